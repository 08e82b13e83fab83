// Ranking detections by falling confidence, ties in the order given: an
// LSD radix sort of 64-bit keys, as a stable sort of the negated
// confidences orders them. No host types.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace detscore {
namespace engine {

// A key per confidence whose rising order is the ranking: falling
// confidence, -0.0 as 0.0, NaN after every number.
std::uint64_t rank_key(double confidence);

// The positions 0..n-1 of `keys` by rising key, equal keys in position
// order, into `order` (a vector of int64, its scratch of the same
// allocator): one byte a pass, skipping bytes that all keys share.
template <class Keys, class Order>
void ranked_positions(const Keys& keys, Order* order) {
  const std::size_t n = keys.size();
  Order from(n), to(n);
  for (std::size_t j = 0; j < n; ++j) from[j] = static_cast<std::int64_t>(j);
  for (unsigned shift = 0; shift < 64; shift += 8) {
    std::size_t count[257] = {0};
    for (std::size_t j = 0; j < n; ++j) ++count[((keys[j] >> shift) & 0xff) + 1];
    if (n == 0 || count[((keys[0] >> shift) & 0xff) + 1] == n) continue;  // one byte value: the order stays
    for (std::size_t b = 0; b < 256; ++b) count[b + 1] += count[b];
    for (std::size_t j = 0; j < n; ++j) {
      const std::int64_t at = from[j];
      to[count[(keys[static_cast<std::size_t>(at)] >> shift) & 0xff]++] = at;
    }
    from.swap(to);
  }
  order->swap(from);
}

}  // namespace engine
}  // namespace detscore
