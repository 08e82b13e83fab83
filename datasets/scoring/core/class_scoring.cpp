/*
 * Scores one class's ranked detections against its ground truth at several overlap thresholds.
 * score_class gathers the class's objects, has mark_detections give each detection an outcome per
 * threshold, then turns each threshold's row into a recall and precision curve and that into an
 * average precision. Outcomes are stored by threshold and then by rank, so row t starts at t * n,
 * and by_threshold keeps the order of thresholds.
 */
#include "scoring/core/class_scoring.h"

#include <limits>

#include "evaluation/core/matching.h"
#include "metric/core/average_precision.h"

namespace detscore {
namespace scoring {

namespace {

// Detections must be visited in rank order, because the first to match an object claims it and
// later ones count as false positives. Claims are kept apart for each threshold.
void mark_detections(const ClassTruth& truth, const DetectionsView& detections,
                     const std::vector<double>& thresholds, std::uint8_t* outcomes) {
  const std::size_t n = detections.count;
  const std::size_t levels = thresholds.size();
  // claimed[t * objects + j]: object j of the class is taken at threshold t.
  std::vector<std::uint8_t> claimed(levels * truth.difficult.size(), 0);
  for (std::size_t rank = 0; rank < n; ++rank) {
    const std::int64_t d = detections.order[rank];
    const std::int32_t slot = truth.slot_of_image[detections.image[d]];
    if (slot < 0) {  // no object of the class: -inf is above no threshold
      for (std::size_t t = 0; t < levels; ++t) outcomes[t * n + rank] = kFalsePositive;
      continue;
    }
    const std::size_t first = truth.first[slot];
    // The best object does not depend on the threshold, so one search serves all levels.
    const evaluation::BestOverlap best = evaluation::best_overlap_of(
        detections.boxes + d * detections.columns, &truth.boxes[4 * first], truth.count[slot]);
    // jmax counts within the image's own objects; adding first gives the index within the class.
    const std::size_t j = first + best.jmax;
    for (std::size_t t = 0; t < levels; ++t) {
      std::uint8_t outcome = kFalsePositive;
      if (best.ovmax > thresholds[t]) {
        std::uint8_t& taken = claimed[t * truth.difficult.size() + j];
        // A difficult object is not claimed, so further detections on it are ignored too.
        if (truth.difficult[j]) {
          outcome = kIgnored;
        } else if (!taken) {
          outcome = kTruePositive;
          taken = 1;
        }
      }
      outcomes[t * n + rank] = outcome;
    }
  }
}

ThresholdResult average_precision(const std::vector<double>& rec, const std::vector<double>& prec,
                                  ApMethod method, std::size_t sum_block) {
  ThresholdResult result{false, 0.0};
  const std::size_t n = rec.size();
  // A non-finite curve, such as one divided by an npos of 0, leaves has_ap false.
  if (!metric::all_finite(rec.data(), n) || !metric::all_finite(prec.data(), n)) return result;
  switch (method) {
    case ApMethod::kArea:
      // The zero test comes first because array_sum would not end with a block of 0.
      result.has_ap = sum_block != 0 && metric::area_ap(rec.data(), prec.data(), n, sum_block, &result.ap);
      break;
    case ApMethod::kElevenPoint: {
      metric::ElevenPointResult eleven;
      result.has_ap = metric::eleven_point_ap(rec.data(), prec.data(), n, &eleven);
      result.ap = eleven.ap;
      break;
    }
    case ApMethod::kHundredOnePoint:
      result.has_ap = metric::hundred_one_point_ap(rec.data(), prec.data(), n, &result.ap);
      break;
  }
  return result;
}

}  // namespace

// Ignored detections raise neither count and repeat the previous point. With npos 2, the outcomes
// true, ignored, false give recalls 0.5, 0.5, 0.5 and precisions 1, 1, 0.5.
void curve_of(const std::uint8_t* outcomes, std::size_t count, double npos, double* rec, double* prec) {
  const double eps = std::numeric_limits<double>::epsilon();
  double tp = 0.0, fp = 0.0;
  for (std::size_t r = 0; r < count; ++r) {
    tp += outcomes[r] == kTruePositive;
    fp += outcomes[r] == kFalsePositive;
    rec[r] = tp / npos;
    // While only ignored detections have been seen, eps makes this 0 rather than 0/0.
    prec[r] = tp / metric::array_maximum(tp + fp, eps);
  }
}

ClassResult score_class(const GroundTruthView& truth, std::int32_t class_id,
                        const DetectionsView& detections, const std::vector<double>& thresholds,
                        ApMethod method, std::size_t sum_block) {
  const ClassTruth class_truth = gather_class(truth, class_id);
  ClassResult result;
  result.npos = class_truth.npos;
  const std::size_t n = detections.count;
  result.outcomes.resize(thresholds.size() * n);
  mark_detections(class_truth, detections, thresholds, result.outcomes.data());
  std::vector<double> rec(n), prec(n);
  for (std::size_t t = 0; t < thresholds.size(); ++t) {
    curve_of(&result.outcomes[t * n], n, static_cast<double>(result.npos), rec.data(), prec.data());
    result.by_threshold.push_back(average_precision(rec, prec, method, sum_block));
  }
  return result;
}

}  // namespace scoring
}  // namespace detscore
