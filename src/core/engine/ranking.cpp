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

}  // namespace engine
}  // namespace detscore
