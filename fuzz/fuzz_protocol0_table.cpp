// libFuzzer harness: the shape check and the native protocol-0 table reader
// on arbitrary bytes, as a cache load runs them, in each host's string forms.
#include <cstddef>
#include <cstdint>

#include "core/cache/ground_truth_table.h"
#include "core/cache/table_shape.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  if (!detscore::cache::has_table_shape(bytes, size, true)) return 0;  // the rule that lets more through
  const detscore::cache::StringForms forms[] = {{false, true}, {true, false}};
  for (const auto& host_forms : forms) {
    detscore::cache::GroundTruthTable table;
    detscore::cache::read_protocol0_table(bytes, size, host_forms, &table);
  }
  return 0;
}
