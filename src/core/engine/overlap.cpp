#include "core/engine/overlap.h"

#include <cmath>

#include "core/metric/average_precision.h"

namespace detscore {
namespace engine {

BestOverlap best_overlap_of(const double* bb, const double* boxes, std::size_t count) {
  const double area_of_bb = detection_area(bb);
  BestOverlap best{0.0, 0};
  for (std::size_t j = 0; j < count; ++j) {
    const double overlap = overlap_steps(bb, area_of_bb, boxes + 4 * j).overlap;
    if (overlap != overlap) return BestOverlap{overlap, j};  // NaN propagates and wins argmax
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
    out[k] = overlap_steps(bb, detection_area(bb), others + 4 * second[k]).overlap;
  }
}

}  // namespace engine
}  // namespace detscore
