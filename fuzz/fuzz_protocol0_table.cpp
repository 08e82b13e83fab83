// libFuzzer harness: the shape check and the native protocol-0 table reader
// on arbitrary bytes, as a cache load runs them.
#include <cstddef>
#include <cstdint>

#include "evaluation/core/ground_truth_table.h"
#include "evaluation/core/table_shape.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  if (!detscore::evaluation::has_table_shape(bytes, size)) return 0;
  detscore::evaluation::GroundTruthTable table;
  detscore::evaluation::read_protocol0_table(bytes, size, &table);
  return 0;
}
