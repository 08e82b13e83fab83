#include "core/engine/class_split.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/threads/parallel.h"

namespace detscore {
namespace engine {

namespace {

// A key per confidence whose rising order is the ranking: falling
// confidence, -0.0 as 0.0, NaN after every number. A stable sort of the
// keys then keeps equal confidences in the order given.
std::uint64_t rank_key(double confidence) {
  if (std::isnan(confidence)) return ~std::uint64_t{0};
  if (confidence == 0.0) confidence = 0.0;  // -0.0 ranks as 0.0
  std::uint64_t bits;
  std::memcpy(&bits, &confidence, sizeof bits);
  // Rising in the number: negative ones flipped whole, the others their sign bit set.
  const std::uint64_t rising = (bits >> 63) ? ~bits : (bits | (std::uint64_t{1} << 63));
  return ~rising;  // falling in the number; a number's key is never all ones
}

// The positions 0..n-1 ordered by rising key, equal keys in position order:
// an LSD radix sort of one byte a pass, skipping bytes that all keys share.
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

void gather_and_rank(const GivenDetections& given, const std::int64_t* positions, std::size_t n, bool rank,
                     ClassColumns* out) {
  out->image.resize(n);
  out->confidence.resize(n);
  out->boxes.resize(4 * n);
  for (std::size_t j = 0; j < n; ++j) {
    const std::size_t at = static_cast<std::size_t>(positions[j]);
    out->image[j] = given.image[at];
    out->confidence[j] = given.confidence[at];
    std::copy(given.boxes + 4 * at, given.boxes + 4 * at + 4, out->boxes.begin() + 4 * j);
  }
  if (!rank) return;
  std::vector<std::uint64_t> keys(n);
  for (std::size_t j = 0; j < n; ++j) keys[j] = rank_key(out->confidence[j]);
  ranked_positions(keys, &out->order);
}

}  // namespace

bool split_and_rank(const GivenDetections& given, std::size_t class_count, bool rank, unsigned threads,
                    std::vector<ClassColumns>* classes) {
  std::vector<std::size_t> begin(class_count + 1, 0);
  for (std::size_t i = 0; i < given.count; ++i) {
    if (given.label[i] < 0 || static_cast<std::size_t>(given.label[i]) >= class_count) return false;
    ++begin[static_cast<std::size_t>(given.label[i]) + 1];
  }
  for (std::size_t k = 0; k < class_count; ++k) begin[k + 1] += begin[k];
  // A counting sort keeps each class's detections in the order given.
  std::vector<std::int64_t> positions(given.count);
  std::vector<std::size_t> next(begin.begin(), begin.end() - 1);
  for (std::size_t i = 0; i < given.count; ++i)
    positions[next[static_cast<std::size_t>(given.label[i])]++] = static_cast<std::int64_t>(i);
  classes->assign(class_count, ClassColumns());
  threads::parallel_for(class_count, threads, [&](std::size_t k) {
    gather_and_rank(given, positions.data() + begin[k], begin[k + 1] - begin[k], rank, &(*classes)[k]);
  });
  return true;
}

}  // namespace engine
}  // namespace detscore
