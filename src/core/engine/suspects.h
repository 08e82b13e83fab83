// The annotations that a detector's confident mistakes point at, for one
// view at one threshold: the kinds of docs/api.md's `suspects`, as indices
// for the host to word. Overlaps are the classic formula's (+1 pixels,
// corner boxes), or under the COCO protocol (`crowd` given) the protocol's
// (x, y, width, height boxes; a crowd region's over the detection's own
// area), two annotations' then their plain overlap. A NaN overlap takes
// part in nothing. No host types.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace detscore {
namespace engine {

// Indices are positions in these arrays, which are in file order (it
// decides ties).
struct SuspectObjects {
  std::size_t count;
  const std::int64_t* image;            // [0, images)
  const std::int64_t* label;            // the class's position, or -1 for a class not scored
  const double* boxes;                  // 4 per object
  const std::uint8_t* counted;          // 1: it counts in the view
  const std::uint8_t* crowd = nullptr;  // COCO only: 1 for a crowd region; null under VOC
};

// Every class's detections, class after class (class order), each class's
// in file order: class c holds rows [start(c), start(c) + counts[c]), and
// a row index is global. Per class, `order` is its ranking (rank -> the
// row's place within the class, most confident first) and `outcome` and
// `claimed` are per rank, as the ranking gives them.
struct SuspectDetections {
  std::size_t classes;
  const std::int64_t* counts;   // per class, >= 0
  const std::int64_t* npos;     // per class, its counted objects (for its best-F1 confidence)
  const std::int64_t* image;    // per row, [0, images)
  const double* boxes;          // per row, 4
  const double* confidence;     // per row
  const std::int64_t* order;    // per class, a permutation of [0, counts[c])
  const std::uint8_t* outcome;  // per rank, at the threshold: an Outcome code (engine/matching.h)
  // COCO only: per rank, the object a true positive claimed in the
  // protocol's own pass (-1: none). Null under VOC, where a true positive
  // claims the object of its class it overlaps most (the first in the
  // file on ties).
  const std::int64_t* claimed = nullptr;
};

struct SuspectLimits {
  double threshold;          // the IoU threshold of the view
  double nothing_below;      // a missing object: no overlap above this
  double wrong_label_above;  // a wrong label: another class's object overlapped above this
  double loose_above;        // a loose box: overlapped above this, and not enough to match
  double duplicate_above;    // a duplicate annotation: two objects overlapping above this
};

// A detection is confident when strictly above its class's best-F1
// confidence (engine/operating_points.h, over the ranks not kRemoved; a
// class without one has none). The detections that may point at an
// annotation are the confident ones and the true positives (which say what
// was claimed).
// Each kind as index columns (detections by global row):
//   missing: confident false positives without an overlap above nothing_below;
//   wrong: confident false positives overlapping another class's object
//     above wrong_label_above, with that object (of highest overlap, the
//     first in the file on ties) and the overlap;
//   loose: counted objects never claimed, each once, with its most
//     confident detection of its class (the first row on ties) overlapping
//     it above loose_above and at most the threshold (under COCO, whose
//     match reaches it, below it), and the overlap; objects rising;
//   duplicate: two objects of one class in one image overlapping above
//     duplicate_above, at least one counted; pairs (first < second) in
//     file order.
struct Suspects {
  std::vector<std::int64_t> missing;
  std::vector<std::int64_t> wrong, wrong_object;
  std::vector<double> wrong_overlap;
  std::vector<std::int64_t> loose_object, loose_detection;
  std::vector<double> loose_overlap;
  std::vector<std::int64_t> duplicate_first, duplicate_second;
  std::vector<double> duplicate_overlap;
};

// On up to `threads` threads (the host's lock released).
Suspects find_suspects(const SuspectObjects& objects, const SuspectDetections& detections, std::size_t images,
                       const SuspectLimits& limits, unsigned threads);

}  // namespace engine
}  // namespace detscore
