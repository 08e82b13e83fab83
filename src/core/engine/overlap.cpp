/*
 * Computes overlaps for a single detection against a run of boxes, or for a list of index pairs,
 * with overlap_steps as the one formula behind both. The single-detection searches differ in how
 * they meet values that are not finite: one carries them into its result, the other gives up. The
 * pair functions first fill every overlap, then reduce them per row.
 */
#include "core/engine/overlap.h"

#include <cmath>
#include <limits>

#include "core/metric/average_precision.h"

namespace detscore {
namespace engine {

BestOverlap best_overlap_of(const double* bb, const double* boxes, std::size_t count) {
  const double area_of_bb = detection_area(bb);
  BestOverlap best{0.0, 0};
  for (std::size_t j = 0; j < count; ++j) {
    const double overlap = overlap_steps(bb, area_of_bb, boxes + 4 * j).overlap;
    if (overlap != overlap) return BestOverlap{overlap, j};  // NaN propagates and wins argmax
    // The first box is taken whatever its overlap: inverted corners can make the union negative,
    // and a start from 0.0 would then win wrongly.
    if (j == 0 || overlap > best.ovmax) best = BestOverlap{overlap, j};
  }
  return best;
}

bool finite_best_overlap_of(const double* bb, const double* boxes, std::size_t count, double* ovmax,
                            std::size_t* jmax) {
  const double area_of_bb = detection_area(bb);
  if (!std::isfinite(area_of_bb)) return false;
  for (std::size_t j = 0; j < count; ++j) {
    const OverlapSteps o = overlap_steps(bb, area_of_bb, boxes + 4 * j);
    // Checking the overlap alone would not do: an infinite truth area makes the union infinite,
    // and a finite intersection over it gives a plain 0.
    if (!std::isfinite(o.iw) || !std::isfinite(o.ih) || !std::isfinite(o.inters) ||
        !std::isfinite(o.truth_area) || !std::isfinite(o.both) || !std::isfinite(o.uni) ||
        !std::isfinite(o.overlap))
      return false;
    // First occurrence of the maximum, as argmax gives it.
    if (j == 0 || o.overlap > *ovmax) {
      *ovmax = o.overlap;
      *jmax = j;
    }
  }
  return true;
}

void pair_overlaps(const double* boxes, const std::int64_t* first, const double* others, const std::int64_t* second,
                   std::size_t count, double* out) {
  for (std::size_t k = 0; k < count; ++k) {
    const double* bb = boxes + 4 * first[k];
    // Boxes 0, 0, 9, 9 and 5, 0, 14, 9 have areas of 100 each and share 5 * 10 = 50, so the
    // overlap is 50 / 150.
    out[k] = overlap_steps(bb, detection_area(bb), others + 4 * second[k]).overlap;
  }
}

PairBests pair_bests(const double* boxes, const std::int64_t* first, const double* others, const std::int64_t* second,
                     const std::uint8_t* same, std::size_t count, std::size_t rows) {
  const double none = -std::numeric_limits<double>::infinity();
  PairBests b;
  b.overlap.resize(count);
  pair_overlaps(boxes, first, others, second, count, b.overlap.data());
  b.any_best.assign(rows, none);
  b.same_best.assign(rows, none);
  b.other_best.assign(rows, none);
  b.same_at.assign(rows, -1);
  b.other_at.assign(rows, -1);
  for (std::size_t k = 0; k < count; ++k) {
    const double v = b.overlap[k];
    if (std::isnan(v)) continue;
    const std::size_t r = static_cast<std::size_t>(first[k]);
    if (v > b.any_best[r]) b.any_best[r] = v;
    // Each pair feeds any_best and just one of the two split bests: overlaps 0.6 (same class) and
    // 0.7 (other) leave 0.7, 0.6 and 0.7. The position stored beside a best is the object's index
    // in others, not the pair's.
    double& best = same[k] ? b.same_best[r] : b.other_best[r];
    if (v > best) {  // strictly: the first of equal ones stays
      best = v;
      (same[k] ? b.same_at[r] : b.other_at[r]) = second[k];
    }
  }
  return b;
}

}  // namespace engine
}  // namespace detscore
