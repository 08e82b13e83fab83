// libFuzzer harness: the native annotation reader on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/readers/annotation_xml.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<detscore::readers::ObjectRecord> objects;
  detscore::readers::read_annotation(reinterpret_cast<const char*>(data), size, &objects);
  return 0;
}
