// One class scored at several IoU thresholds, area ranges and caps on the
// detections kept per image, in one pass over its ranked detections: each
// detection's best overlap is computed once, and each (view, threshold)
// replays its own claims. With every area and no cap, the outcome of
// every detection at every threshold is what the one-threshold evaluation
// decides for it, so its running counts give the same curve. No host types.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/engine/box_form.h"
#include "core/engine/ground_truth.h"
#include "core/engine/matching.h"
#include "core/engine/overlap.h"
#include "core/threads/parallel.h"

namespace detscore {
namespace engine {

// The most detections of one class that the engine takes (a rank is kept
// in 32 bits).
constexpr std::size_t kMostDetectionsOfAClass = 0xffffffffu;

// A class's detections in file order, and their ranking.
struct DetectionsView {
  std::size_t count;          // at most kMostDetectionsOfAClass
  const std::int64_t* image;  // per detection: its image (an index of the ground truth)
  const double* boxes;        // `columns` per detection; the first four are the box
  std::size_t columns;        // at least 4
  const std::int64_t* order;  // rank -> detection, most confident first: a permutation of the detections
  const double* confidence = nullptr;  // per detection, or null (then no ties, repeats or box form are looked for)
};

// kCoco: the COCO protocol's, for replays of its outcomes (the bootstrap):
// the 101-point rule with its precision, tp / (fp + tp + eps), and the
// recall points always given. The scoring of VOC layouts never takes it.
enum class ApMethod { kArea, kElevenPoint, kHundredOnePoint, kCoco };

// An AP method and, for the 101-point and COCO ones, the recall points it
// samples the precision envelope at (empty: k * 0.01, k = 0..100; else the
// caller's, in its order).
struct ApRule {
  ApMethod method;
  std::vector<double> recall_points;
};

// An area range: holds an area (pixels, (xmax - xmin + 1) * (ymax - ymin + 1)
// in float64) when lo <= area <= hi; `any` holds every area, NaN included.
struct AreaRange {
  bool any;
  double lo, hi;
  bool holds(double area) const { return any || (lo <= area && area <= hi); }
};

// The one rule of which objects count under an area range: not difficult,
// and its box's area (the detection_area formula) held by the range. The
// matching, the diagnosis and the bootstrap's objects per image all use it.
inline bool counts_under(const AreaRange& range, bool difficult, const double* box) {
  return !difficult && range.holds(detection_area(box));
}

// What is scored besides the thresholds: every area range with every cap.
// View v is (area v / caps.size(), cap v % caps.size()).
struct Views {
  std::vector<AreaRange> areas;  // at least one
  std::vector<long long> caps;   // per image and class, the first N ranked detections are kept; < 0: all
  std::size_t count() const { return areas.size() * caps.size(); }
};

struct ThresholdResult {
  bool has_ap;  // false: a value on the way was not finite, or the sum order is unknown
  double ap;
  double recall;  // the curve's last recall: 0 without a kept detection, NaN with npos 0
};

// A false positive's type and what each type costs (see diagnosis.h).
struct TypeSummary {
  long long count = 0, count_in_first_npos = 0;
  double dap = 0.0;  // NaN where an AP is not defined
};

// Whether to type the false positives of the first view, and the
// background threshold: an overlap at most this is no overlap at all.
struct DiagnosisSettings {
  bool enabled = false;
  double background = 0.1;
};

struct ClassResult {
  bool tied = false;                          // equal confidences in the ranking (see repeats.h)
  std::size_t repeated = 0;                   // detections that repeat an earlier one exactly
  BoxForm box_form;                           // what the boxes look like (see box_form.h)
  std::vector<long long> npos;                // per area range: the objects that count
  std::vector<ThresholdResult> by_threshold;  // [view * thresholds + threshold]
  std::vector<TypeSummary> errors;            // with diagnosis: [threshold * 5 + type - 1], the first view
};

struct ClassJob {
  std::int32_t class_id;  // as in GroundTruthView::object_class (-2: a class that no object has)
  DetectionsView detections;
  // The outcome of the detection at `rank` in a view at threshold t, packed
  // (see pack_outcomes): row (view * thresholds + t), of packed_row_bytes(count)
  // bytes each. The caller's memory (views x thresholds x packed_row_bytes(count)
  // bytes), so that the host's copy is the only one, a quarter of a byte each.
  std::uint8_t* outcomes;
  // With diagnosis: error_types[t * count + rank], the first view's type of
  // each detection (an ErrorType); the caller's memory. Null otherwise.
  std::uint8_t* error_types = nullptr;
  ClassResult result;     // filled in by score_classes
};

// The AP of one curve (rec and prec of equal length) by `rule`; has_ap
// false where a value is not finite, or for the area method with
// sum_block 0 (the order of sums unknown). `recall` is left 0.
ThresholdResult average_precision(const std::vector<double>& rec, const std::vector<double>& prec, const ApRule& rule,
                                  std::size_t sum_block);

// Scores every job in every view at every threshold on up to `threads`
// threads (the caller has released the host's lock). `thresholds`: IoU
// must be strictly above each. `sum_block`: the running numpy's order of
// np.sum (0: unknown, so the area AP is left to the caller). The work is
// spread as three passes, each item independent: the class truths (with
// the objects that count per range and the detections kept per cap); the
// overlaps, in pieces of 1,024 ranked detections; the matching and AP of
// each class in each view at each threshold. Returns false where
// `stop_requested` (asked now and then by the calling thread) stopped the
// passes: the results are then incomplete and must not be used.
bool score_classes(const GroundTruthView& truth, const std::vector<double>& thresholds, const Views& views,
                   const ApRule& rule, std::size_t sum_block, unsigned threads, std::vector<ClassJob>* jobs,
                   const DiagnosisSettings& diagnosis = DiagnosisSettings(),
                   const threads::StopCheck& stop_requested = nullptr);

}  // namespace engine
}  // namespace detscore
