// libFuzzer harness: the native protocol-0 table reader on arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "evaluation/core/ground_truth_table.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  detscore::evaluation::GroundTruthTable table;
  detscore::evaluation::read_protocol0_table(reinterpret_cast<const char*>(data), size, &table);
  return 0;
}
