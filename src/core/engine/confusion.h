// The confusion matrix of a data set at one overlap threshold: which
// class each detection finds, across classes, with the classic overlap
// (+1 pixels). No host types.
//
// Under the COCO protocol (`crowd` given): boxes are (x, y, width, height),
// overlaps the protocol's (a crowd region's over the detection's own area),
// an overlap that reaches the threshold is above it, and `difficult` marks
// the objects that do not count (crowd regions and ignored ones).
//
// Per image, the detections of every class at or above their class's
// confidence go in falling confidence (equal ones: class order, then the
// class's own rank). Each takes, among the objects of any scored class whose
// overlap with it is above the threshold, the one of highest overlap that no
// earlier detection took (equal overlaps: the first in the file); difficult
// objects are never used up. Rows are the object's class, then background
// (K); columns the detection's class, then missed (K).
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace detscore {
namespace engine {

struct ConfusionObjects {
  std::size_t count;
  const std::int64_t* image;     // [0, images), grouped by image in file order
  const std::int32_t* label;     // [0, classes), or -1: a class not scored (never taken)
  const std::uint8_t* difficult;
  const double* boxes;           // 4 per object: xmin, ymin, xmax, ymax (COCO: x, y, width, height)
  const std::uint8_t* crowd = nullptr;  // COCO only: 1 for a crowd region; null under VOC
};

struct ConfusionDetections {
  std::size_t count;
  const std::int64_t* image;  // [0, images)
  const std::int32_t* label;  // [0, classes)
  const double* confidence;
  const std::int64_t* rank;   // its rank within its class (0: the most confident)
  const double* boxes;        // 4 per detection
};

// The (classes + 1) x (classes + 1) counts, row-major. `kept_from[c]`: the
// lowest confidence kept of class c. On up to `threads` threads (the
// host's lock released).
std::vector<std::int64_t> confusion_matrix(const ConfusionObjects& objects, const ConfusionDetections& detections,
                                           std::size_t images, std::size_t classes, double threshold,
                                           const std::vector<double>& kept_from, unsigned threads);

}  // namespace engine
}  // namespace detscore
