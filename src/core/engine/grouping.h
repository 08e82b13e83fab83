// Entries grouped by a key in one stable counting sort, as the passes that
// go image by image need them. No host types.
#pragma once
#include <cstddef>
#include <vector>

namespace detscore {
namespace engine {

// Group g holds order[starts[g]] .. order[starts[g + 1] - 1]: the entries
// whose key is g, rising (the order given).
struct Groups {
  std::vector<std::size_t> starts;  // groups + 1
  std::vector<std::size_t> order;   // one per entry
};

// Entries [0, count), entry i in group key_of(i), which is in [0, groups).
template <class KeyOf>
Groups grouped(std::size_t count, std::size_t groups, KeyOf&& key_of) {
  Groups g;
  g.starts.assign(groups + 1, 0);
  for (std::size_t i = 0; i < count; ++i) ++g.starts[static_cast<std::size_t>(key_of(i)) + 1];
  for (std::size_t k = 0; k < groups; ++k) g.starts[k + 1] += g.starts[k];
  std::vector<std::size_t> next(g.starts.begin(), g.starts.end() - 1);
  g.order.resize(count);
  for (std::size_t i = 0; i < count; ++i) g.order[next[static_cast<std::size_t>(key_of(i))]++] = i;
  return g;
}

}  // namespace engine
}  // namespace detscore
