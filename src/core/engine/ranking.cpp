#include "core/engine/ranking.h"

#include <cmath>
#include <cstring>

namespace detscore {
namespace engine {

std::uint64_t rank_key(double confidence) {
  if (std::isnan(confidence)) return ~std::uint64_t{0};
  if (confidence == 0.0) confidence = 0.0;  // -0.0 ranks as 0.0
  std::uint64_t bits;
  std::memcpy(&bits, &confidence, sizeof bits);
  // Rising in the number: negative ones flipped whole, the others their sign bit set.
  const std::uint64_t rising = (bits >> 63) ? ~bits : (bits | (std::uint64_t{1} << 63));
  return ~rising;  // falling in the number; a number's key is never all ones
}

// One byte a pass, skipping bytes that all keys share.
void ranked_positions(const std::vector<std::uint64_t>& keys, std::vector<std::int64_t>* order) {
  const std::size_t n = keys.size();
  std::vector<std::int64_t> from(n), to(n);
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
