// The overlap (IoU) of one detection box with object boxes, on plain
// doubles, with the array library's element-wise operations in its order
// and its +1 pixel convention. No host types.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/metric/average_precision.h"

namespace detscore {
namespace engine {

// The element-wise steps of one detection's overlap with one object box
// `g` (xmin, ymin, xmax, ymax), in the library's order. IEEE arithmetic
// throughout: values that are not finite come out as the library's do.
struct OverlapSteps {
  double iw, ih, inters, truth_area, both, uni, overlap;
};
inline double detection_area(const double* bb) { return (bb[2] - bb[0] + 1.0) * (bb[3] - bb[1] + 1.0); }
// Inline: the best overlap's loop uses only the overlap, and the rest folds away.
inline OverlapSteps overlap_steps(const double* bb, double area_of_bb, const double* g) {
  OverlapSteps o;
  const double ixmin = metric::array_maximum(g[0], bb[0]);
  const double iymin = metric::array_maximum(g[1], bb[1]);
  const double ixmax = metric::array_minimum(g[2], bb[2]);
  const double iymax = metric::array_minimum(g[3], bb[3]);
  o.iw = metric::array_maximum(ixmax - ixmin + 1.0, 0.0);
  o.ih = metric::array_maximum(iymax - iymin + 1.0, 0.0);
  o.inters = o.iw * o.ih;
  o.truth_area = (g[2] - g[0] + 1.0) * (g[3] - g[1] + 1.0);
  o.both = area_of_bb + o.truth_area;
  o.uni = o.both - o.inters;
  o.overlap = o.inters / o.uni;
  return o;
}

struct BestOverlap {
  double ovmax;      // np.max of the overlaps: NaN when any is NaN
  std::size_t jmax;  // np.argmax: the first NaN, else the first maximum
};
// The best overlap of `bb` with `count` boxes (4 values each), as np.max and
// np.argmax give it, values that are not finite included. count > 0.
BestOverlap best_overlap_of(const double* bb, const double* boxes, std::size_t count);

// The same, but false as soon as a step is not finite (where the library
// would warn). count > 0.
bool finite_best_overlap_of(const double* bb, const double* boxes, std::size_t count, double* ovmax,
                            std::size_t* jmax);

// out[k]: the overlap of boxes[first[k]] (the detection's side of the
// formula) with others[second[k]], k < count; 4 values a box, the indices
// checked by the caller.
void pair_overlaps(const double* boxes, const std::int64_t* first, const double* others, const std::int64_t* second,
                   std::size_t count, double* out);

// Per row r (a detection), over its pairs: the highest overlap with any
// object, and with objects of its own class (same[k] != 0) and of others,
// each with the object it is of (the first in pair order among equal ones).
// NaN overlaps take part in none; -inf and -1 where a row has no such pair.
struct PairBests {
  std::vector<double> overlap;     // per pair, as pair_overlaps gives it
  std::vector<double> any_best;    // per row
  std::vector<double> same_best;   // per row
  std::vector<std::int64_t> same_at;
  std::vector<double> other_best;  // per row
  std::vector<std::int64_t> other_at;
};
// first[k] < rows indexes both `boxes` and the rows; the indices checked by the caller.
PairBests pair_bests(const double* boxes, const std::int64_t* first, const double* others, const std::int64_t* second,
                     const std::uint8_t* same, std::size_t count, std::size_t rows);

}  // namespace engine
}  // namespace detscore
