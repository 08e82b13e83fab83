// libFuzzer harness: a cache load on arbitrary bytes, in each host's rules:
// the shape check and the native protocol-0 table reader, as the classic
// function runs them, then score's reading of the listed images' objects
// (the images the table holds, and one it lacks).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/cache/ground_truth_table.h"
#include "core/cache/listed_objects.h"
#include "core/cache/table_shape.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace detscore::cache;
  const char* bytes = reinterpret_cast<const char*>(data);
  const LoadRules hosts[] = {{{false, true}, true}, {{true, false}, false}};  // 2.7, 3.x
  for (const LoadRules& rules : hosts) {
    if (!has_table_shape(bytes, size, rules.put_may_follow_mark)) continue;
    GroundTruthTable table;
    if (!read_protocol0_table(bytes, size, rules.strings, &table)) continue;
    std::vector<std::string> ids;
    for (const auto& image : table.images) ids.push_back(image.first);
    for (const long long limit : {1LL << 52, 3LL}) {
      FlatObjects flat;
      read_listed_objects(bytes, size, rules, ids, limit, &flat);
    }
    ids.push_back(std::string("\0missing", 8));
    FlatObjects flat;
    read_listed_objects(bytes, size, rules, ids, 1LL << 52, &flat);
  }
  return 0;
}
