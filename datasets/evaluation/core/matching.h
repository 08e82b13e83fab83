// Matching of ranked detections to ground truth, and the curve, on plain
// doubles, with the array library's operations in its order. No host types.
//
// Every function answers false where the reference path must decide: a
// value that is not finite along the way (where the library would warn),
// or a NaN coordinate. Nothing has been reported to anyone at that point,
// so the caller can still run the reference path from the start.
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

// Marks tp/fp (each `ranked_images.size()` long, zero on entry) for the
// detections in rank order. ranked_images[d]: index into `images`;
// ranked_boxes: `columns` values per detection, the first four used.
bool match_detections(const std::vector<std::size_t>& ranked_images, const double* ranked_boxes,
                      std::size_t columns, double threshold, std::vector<ClassImage>* images,
                      double* tp, double* fp);

// Running counts into recall and precision: rec = tp / npos,
// prec = tp / max(tp + fp, eps). False when npos is 0 (a 0/0 the library
// reports) and nothing is written then.
bool precision_recall(const double* tp_marks, const double* fp_marks, std::size_t count,
                      double npos, double* rec, double* prec);

}  // namespace evaluation
}  // namespace detscore
