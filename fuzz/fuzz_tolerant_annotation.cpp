// libFuzzer harness: the tolerant annotation rules on arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "core/readers/annotation_files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  detscore::readers::read_tolerant(reinterpret_cast<const char*>(data), size);
  return 0;
}
