// libFuzzer harness: the tolerant annotation rules on arbitrary bytes, and
// the reading of every object's children (slices) on the same bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/readers/annotation_files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  detscore::readers::read_tolerant(bytes, size);
  detscore::readers::AnnotationReader reader;
  reader.keep_children();
  std::vector<detscore::readers::ObjectElements> objects;
  if (reader.feed(bytes, size) && reader.finish_elements(&objects))
    for (const auto& object : objects) object.child("occluded");
  return 0;
}
