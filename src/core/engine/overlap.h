// Matching of ranked detections to ground truth, and the curve, on plain
// doubles, with the array library's operations in its order. No host types.
//
// Where the library would report something for a detection (a value that
// is not finite along the way, a zero union, a short box row), the native
// arithmetic is not used for it: the detection is handed over to the
// caller's exact path, which runs the library's own operations for it, so
// that its warnings come as they would, in rank order.
#pragma once
#include <cstddef>
#include <vector>

namespace detscore {
namespace evaluation {

struct ClassImage {
  std::vector<double> boxes;   // 4 per object of the class: xmin, ymin, xmax, ymax
  std::vector<char> difficult;  // per object
  std::vector<char> claimed;    // per object; starts all false
};

// The element-wise steps of one detection's overlap with one object box
// `g` (xmin, ymin, xmax, ymax), in the library's order. IEEE arithmetic
// throughout: values that are not finite come out as the library's do.
struct OverlapSteps {
  double iw, ih, inters, truth_area, both, uni, overlap;
};
inline double detection_area(const double* bb) { return (bb[2] - bb[0] + 1.0) * (bb[3] - bb[1] + 1.0); }
OverlapSteps overlap_steps(const double* bb, double area_of_bb, const double* g);

struct BestOverlap {
  double ovmax;      // np.max of the overlaps: NaN when any is NaN
  std::size_t jmax;  // np.argmax: the first NaN, else the first maximum
};
// The best overlap of `bb` with `count` boxes (4 values each), as np.max and
// np.argmax give it, values that are not finite included. count > 0.
BestOverlap best_overlap_of(const double* bb, const double* boxes, std::size_t count);

// What the exact path decided for one handed-over detection.
struct OverlapDecision {
  bool above;        // the best overlap is above the threshold
  std::size_t jmax;  // the first object of the best overlap (read when above)
};

class ExactOverlap {
 public:
  virtual ~ExactOverlap() = default;
  // True once every later detection must be handed over as well (the
  // caller's code, run by a warning, changed what the native path assumes).
  virtual bool always() const = 0;
  // The overlap of detection box `bb` (`columns` values) with the objects
  // of `image`. The image has at least one, unless always() holds. May
  // throw to end the call.
  virtual OverlapDecision decide(const ClassImage& image, const double* bb, std::size_t columns) = 0;
};

// Marks tp/fp (each `ranked_images.size()` long, zero on entry) for the
// detections in rank order. ranked_images[d]: index into `images`;
// ranked_boxes: `columns` values per detection, the first four used.
// `poll` is called every few thousand detections; it may throw to stop.
void match_detections(const std::vector<std::size_t>& ranked_images, const double* ranked_boxes,
                      std::size_t columns, double threshold, std::vector<ClassImage>* images,
                      ExactOverlap* exact, void (*poll)(), double* tp, double* fp);

// Running counts into recall and precision: rec = tp / npos,
// prec = tp / max(tp + fp, eps). False when npos is not above 0 and there
// are detections (a 0/0 that the library reports): nothing is written
// then. With no detections there is nothing to divide, and it is true.
bool precision_recall(const double* tp_marks, const double* fp_marks, std::size_t count,
                      double npos, double* rec, double* prec);

}  // namespace evaluation
}  // namespace detscore
