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

// A row's bits mixed into one word: rows that differ almost never share it,
// so a run is sorted by it, and only rows that share it are compared.
std::uint64_t mixed(std::uint64_t h, std::uint64_t word) {
  h ^= word + 0x9e3779b97f4a7c15u + (h << 6) + (h >> 2);
  return h * 0xff51afd7ed558ccdu;
}

}  // namespace

Repeats repeats_in(const DetectionsView& d, const double* confidence, std::size_t begin, std::size_t end) {
  Repeats found;
  const Rows rows(d, confidence);
  auto same_confidence = [&](std::size_t rank) { return confidence[d.order[rank]] == confidence[d.order[rank - 1]]; };
  std::size_t first = begin;
  while (first > 0 && first < end && same_confidence(first)) ++first;  // that run started before `begin`
  std::vector<std::pair<std::uint64_t, std::int64_t>> run;  // (the row's word, the row)
  std::vector<std::int64_t> alike;
  for (std::size_t start = first; start < end;) {
    std::size_t stop = start + 1;
    while (stop < d.count && same_confidence(stop)) ++stop;
    if (stop - start > 1) {
      found.tied = true;
      run.clear();
      for (std::size_t rank = start; rank < stop; ++rank) {
        const std::int64_t at = d.order[rank];
        std::uint64_t h = mixed(0, static_cast<std::uint64_t>(d.image[at]));
        std::uint64_t bits;
        std::memcpy(&bits, &confidence[at], sizeof bits);
        h = mixed(h, bits);
        for (std::size_t k = 0; k < d.columns; ++k) {
          std::memcpy(&bits, &d.boxes[static_cast<std::size_t>(at) * d.columns + k], sizeof bits);
          h = mixed(h, bits);
        }
        run.emplace_back(h, at);
      }
      std::sort(run.begin(), run.end());
      for (std::size_t k = 0; k < run.size();) {
        std::size_t same_word = k + 1;
        while (same_word < run.size() && run[same_word].first == run[k].first) ++same_word;
        if (same_word - k > 1) {
          // The exact count among the rows of one word: sorted by their bits.
          alike.clear();
          for (std::size_t j = k; j < same_word; ++j) alike.push_back(run[j].second);
          std::sort(alike.begin(), alike.end(), [&](std::int64_t a, std::int64_t b) { return rows.less(a, b); });
          for (std::size_t j = 1; j < alike.size(); ++j) found.repeated += rows.equal(alike[j - 1], alike[j]);
        }
        k = same_word;
      }
    }
    start = stop;
  }
  return found;
}

}  // namespace engine
}  // namespace detscore
