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
// order.
void ranked_positions(const std::vector<std::uint64_t>& keys, std::vector<std::int64_t>* order);

}  // namespace engine
}  // namespace detscore
