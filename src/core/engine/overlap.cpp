#include "core/engine/overlap.h"

#include <cmath>
#include <limits>

#include "core/metric/average_precision.h"

namespace detscore {
namespace evaluation {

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

namespace {

// IoU with each object of the image; false where a step is not finite
// (the library would warn, so the exact path must run it).
bool best_overlap(const double* bb, const ClassImage& image, BestOverlap* best) {
  const std::size_t k = image.difficult.size();
  const double area_of_bb = detection_area(bb);
  if (!std::isfinite(area_of_bb)) return false;
  for (std::size_t j = 0; j < k; ++j) {
    const OverlapSteps o = overlap_steps(bb, area_of_bb, &image.boxes[4 * j]);
    if (!std::isfinite(o.iw) || !std::isfinite(o.ih) || !std::isfinite(o.inters) ||
        !std::isfinite(o.truth_area) || !std::isfinite(o.both) || !std::isfinite(o.uni) ||
        !std::isfinite(o.overlap))
      return false;
    // First occurrence of the maximum, as argmax gives it.
    if (j == 0 || o.overlap > best->ovmax) {
      best->ovmax = o.overlap;
      best->jmax = j;
    }
  }
  return true;
}

}  // namespace

void match_detections(const std::vector<std::size_t>& ranked_images, const double* ranked_boxes,
                      std::size_t columns, double threshold, std::vector<ClassImage>* images,
                      ExactOverlap* exact, void (*poll)(), double* tp, double* fp) {
  constexpr std::size_t kPollEvery = 4096;
  for (std::size_t d = 0; d < ranked_images.size(); ++d) {
    if (d % kPollEvery == kPollEvery - 1) poll();
    ClassImage& image = (*images)[ranked_images[d]];
    const double* bb = ranked_boxes + d * columns;
    const bool handed_over = exact->always();
    if (image.difficult.empty() && !handed_over) {
      fp[d] = 1.0;  // -inf is above no threshold
      continue;
    }
    BestOverlap best{-std::numeric_limits<double>::infinity(), 0};
    bool above;
    if (!handed_over && columns >= 4 && std::isfinite(bb[0]) && std::isfinite(bb[1]) &&
        std::isfinite(bb[2]) && std::isfinite(bb[3]) && best_overlap(bb, image, &best)) {
      above = best.ovmax > threshold;
    } else {
      const OverlapDecision decision = exact->decide(image, bb, columns);
      above = decision.above;
      best.jmax = decision.jmax;
    }
    if (!above) {
      fp[d] = 1.0;
    } else if (image.difficult[best.jmax]) {
      // ignored: neither a true nor a false positive
    } else if (image.claimed[best.jmax]) {
      fp[d] = 1.0;
    } else {
      tp[d] = 1.0;
      image.claimed[best.jmax] = 1;
    }
  }
}

bool precision_recall(const double* tp_marks, const double* fp_marks, std::size_t count,
                      double npos, double* rec, double* prec) {
  if (!(npos > 0.0)) return count == 0 && npos == npos;
  const double eps = std::numeric_limits<double>::epsilon();
  double tp = 0.0, fp = 0.0;
  for (std::size_t d = 0; d < count; ++d) {
    fp += fp_marks[d];
    tp += tp_marks[d];
    rec[d] = tp / npos;
    prec[d] = tp / array_maximum(tp + fp, eps);
  }
  return true;
}

}  // namespace evaluation
}  // namespace detscore
