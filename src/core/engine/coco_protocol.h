// The COCO protocol for boxes: every category at every IoU threshold, area
// range and cap on the detections kept per image, as the field's reference
// tool scores them, to the bit. Its rules differ from the VOC protocol's in
// every step:
//   - boxes are (x, y, width, height), and the overlap has no +1: the
//     intersection over the union of the two areas, or over the
//     detection's own area where the object is a crowd region;
//   - a detection matches the unclaimed object (or any crowd region) of
//     highest overlap at or above the threshold, trying objects that count
//     before those that do not, and stopping at the first that does not
//     once one that counts has matched; of equal overlaps the later wins;
//   - an object counts unless it is a crowd region, ignored, or its
//     annotated area lies outside the range (both ends inside it);
//   - a detection is left out where its match does not count, or where it
//     matched nothing and its own area (width x height) is outside;
//   - each image keeps its most confident detections up to the last cap
//     before matching; each cap then keeps that many of them;
//   - precision is tp / (tp + fp + eps), made non-increasing from the
//     right and sampled at the recall points (the first rank whose recall
//     reaches each point; 0 beyond the last).
// Ties of confidence keep the order given (per image: the detections'
// order; across images: the images' order, then the rank in the image).
// No host types.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/engine/class_scoring.h"
#include "core/threads/parallel.h"

namespace detscore {
namespace engine {
namespace coco {

// The ground truth, one entry per object, in the order given (it decides
// ties of overlap). Indices are positions in the lists of images and of
// categories, which are in the order that ties across images follow.
struct Objects {
  std::size_t count;
  const std::int64_t* image;     // [0, images)
  const std::int64_t* category;  // [0, categories)
  const double* boxes;           // 4 per object: x, y, width, height
  const double* area;            // the annotated area: area ranges look at it
  const std::uint8_t* crowd;     // 1: a crowd region (absorbs any number of detections)
  const std::uint8_t* ignored;   // 1: never counts (crowd regions are also ignored)
  const std::uint8_t* claims;    // 0: a detection matched to it is scored as unmatched (as the
                                 //    reference does for an annotation whose id is 0)
};

// The detections, in the order given (it decides ties of confidence).
struct Detections {
  std::size_t count;
  const std::int64_t* image;     // [0, images)
  const std::int64_t* category;  // [0, categories)
  const double* boxes;           // 4 per detection: x, y, width, height
  const double* score;           // finite
};

// Why a detector loses AP, for one view (an area range and a cap): each
// false positive typed at each threshold as engine/diagnosis.h types them,
// where an overlap "above" a threshold is one that reaches it (the
// protocol's match) and the objects that count are neither crowd regions
// nor ignored, their annotated area in the range; overlaps are the
// protocol's (a crowd region's over the detection's own area). Each type's
// dAP is under the protocol's AP.
struct Diagnosis {
  bool enabled = false;
  double background = 0.1;  // an overlap at most this is no overlap
  std::size_t area = 0, cap = 0;  // the view: indices of the ranges and the caps
};

// Which object each detection claimed, at one area range and threshold:
// what the analyses that point at annotations read.
struct Claims {
  bool enabled = false;
  std::size_t area = 0, threshold = 0;  // indices of the ranges and the thresholds
};

struct Settings {
  std::size_t images;
  std::size_t categories;
  std::vector<double> thresholds;     // IoU, T of them
  std::vector<double> recall_points;  // R of them, non-decreasing
  std::vector<double> area_lo, area_hi;  // A ranges, inclusive at both ends
  std::vector<std::size_t> caps;      // M caps per image; the last one is kept before matching
  Diagnosis diagnosis;
  Claims claims;
};

// The figures, -1 where not defined (a category and area range without an
// object that counts). Row-major:
//   precision, scores [t][r][k][a][m]; recall [t][k][a][m];
//   counted [k][a] (the objects that count).
// Per category k: order[k] its detections (indices of Detections) from most
// to least confident across images, and outcomes[k], rows [a][m][t] of an
// Outcome code (engine/matching.h) per ranked detection, packed four to a
// byte as pack_outcomes does, each row packed_row_bytes(n) long.
// With diagnosis, per category: error_types[k][t * n + rank], 0 or an
// ErrorType, and errors[k][t * 5 + type - 1], of the diagnosed view.
// With claims, per category: claimed[k][rank], the object (an index of
// Objects) that the ranked detection matched at the claims' range and
// threshold, crowd regions and objects that do not count included; -1
// where it matched none or the last cap removed it.
struct Result {
  std::vector<double> precision, scores, recall;
  std::vector<std::int64_t> counted;
  std::vector<std::vector<std::int64_t>> order;
  std::vector<std::vector<std::uint8_t>> outcomes;
  std::vector<std::vector<std::uint8_t>> error_types;
  std::vector<std::vector<TypeSummary>> errors;
  std::vector<std::vector<std::int64_t>> claimed;
};

// Scores everything on up to `threads` threads; false where stop() stopped
// it (the result is then incomplete).
bool evaluate(const Objects& objects, const Detections& detections, const Settings& settings, unsigned threads,
              Result* result, const threads::StopCheck& stop = nullptr);

// The overlap of a detection with an object, both (x, y, width, height).
double box_overlap(const double* detection, const double* object, bool crowd);

}  // namespace coco
}  // namespace engine
}  // namespace detscore
