#include "core/engine/overlap.h"

#include <cmath>

#include "core/metric/average_precision.h"

namespace detscore {
namespace engine {

using metric::array_maximum;
using metric::array_minimum;

OverlapSteps overlap_steps(const double* bb, double area_of_bb, const double* g) {
  OverlapSteps o;
  const double ixmin = array_maximum(g[0], bb[0]);
  const double iymin = array_maximum(g[1], bb[1]);
  const double ixmax = array_minimum(g[2], bb[2]);
  const double iymax = array_minimum(g[3], bb[3]);
  o.iw = array_maximum(ixmax - ixmin + 1.0, 0.0);
  o.ih = array_maximum(iymax - iymin + 1.0, 0.0);
  o.inters = o.iw * o.ih;
  o.truth_area = (g[2] - g[0] + 1.0) * (g[3] - g[1] + 1.0);
  o.both = area_of_bb + o.truth_area;
  o.uni = o.both - o.inters;
  o.overlap = o.inters / o.uni;
  return o;
}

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

}  // namespace engine
}  // namespace detscore
