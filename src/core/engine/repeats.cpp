#include "core/engine/repeats.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace detscore {
namespace engine {

namespace {

// A detection's row as bits: its image, its confidence, its columns.
class Rows {
 public:
  Rows(const DetectionsView& d, const double* confidence) : d_(d), confidence_(confidence) {}

  // The rows' order: lexicographic by image, then bits.
  bool less(std::int64_t a, std::int64_t b) const {
    if (d_.image[a] != d_.image[b]) return d_.image[a] < d_.image[b];
    for (std::size_t k = 0; k <= d_.columns; ++k) {
      const std::uint64_t x = bits(a, k), y = bits(b, k);
      if (x != y) return x < y;
    }
    return false;
  }

  bool equal(std::int64_t a, std::int64_t b) const { return !less(a, b) && !less(b, a); }

 private:
  // Field k: the confidence (0), then box column k - 1.
  std::uint64_t bits(std::int64_t at, std::size_t k) const {
    const double value = k == 0 ? confidence_[at] : d_.boxes[static_cast<std::size_t>(at) * d_.columns + k - 1];
    std::uint64_t out;
    std::memcpy(&out, &value, sizeof out);
    return out;
  }

  const DetectionsView& d_;
  const double* confidence_;
};

}  // namespace

Repeats repeats_of(const DetectionsView& d, const double* confidence) {
  Repeats found;
  const Rows rows(d, confidence);
  std::vector<std::int64_t> run;
  for (std::size_t begin = 0; begin < d.count;) {
    std::size_t end = begin + 1;
    while (end < d.count && confidence[d.order[end]] == confidence[d.order[end - 1]]) ++end;
    if (end - begin > 1) {
      found.tied = true;
      run.assign(d.order + begin, d.order + end);
      std::sort(run.begin(), run.end(), [&](std::int64_t a, std::int64_t b) { return rows.less(a, b); });
      for (std::size_t k = 1; k < run.size(); ++k) found.repeated += rows.equal(run[k - 1], run[k]);
    }
    begin = end;
  }
  return found;
}

}  // namespace engine
}  // namespace detscore
