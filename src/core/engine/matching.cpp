/*
 * Finds a detection's best object within its image's group, and turns the outcomes at one
 * threshold into recall and precision points. The two match functions shift a group's local result
 * to an index over the whole class, the index ClaimReplay takes. The curve functions walk outcomes
 * in rank order with running counts, kept as doubles so that the divisions need no conversion.
 */
#include "core/engine/matching.h"

#include <cmath>
#include <limits>

#include "core/engine/overlap.h"
#include "core/metric/average_precision.h"

namespace detscore {
namespace engine {

namespace {
constexpr BestMatch kNoObject{-std::numeric_limits<double>::infinity(), -1};
}  // namespace

BestMatch best_match(const ClassTruth& truth, std::size_t image, const double* box) {
  const std::int32_t group = truth.group_of_image[image];
  if (group < 0) return kNoObject;
  const std::size_t first = truth.first[group];
  const BestOverlap best = best_overlap_of(box, &truth.boxes[4 * first], truth.count[group]);
  // The overlap search counts from the start of the group: with first 10 and jmax 2 the object is
  // 12.
  return BestMatch{best.ovmax, static_cast<std::int32_t>(first + best.jmax)};
}

bool finite_best_match(const ClassTruth& truth, std::size_t image, const double* box, BestMatch* best) {
  if (!std::isfinite(box[0]) || !std::isfinite(box[1]) || !std::isfinite(box[2]) || !std::isfinite(box[3]))
    return false;
  const std::int32_t group = truth.group_of_image[image];
  const std::size_t first = truth.first[group];
  std::size_t jmax = 0;
  // A false return may leave ovmax already overwritten while object is untouched, so neither is to
  // be read then.
  if (!finite_best_overlap_of(box, &truth.boxes[4 * first], truth.count[group], &best->ovmax, &jmax))
    return false;
  best->object = static_cast<std::int32_t>(first + jmax);
  return true;
}

double running_precision(double tp, double fp, bool coco) {
  const double eps = std::numeric_limits<double>::epsilon();
  return coco ? tp / (fp + tp + eps) : tp / metric::array_maximum(tp + fp, eps);
}

std::size_t curve_of(const std::uint8_t* outcomes, std::size_t count, double npos, double* rec, double* prec,
                     bool coco) {
  double tp = 0.0, fp = 0.0;
  std::size_t point = 0;
  for (std::size_t r = 0; r < count; ++r) {
    if (outcomes[r] == kRemoved) continue;
    tp += outcomes[r] == kTruePositive;
    fp += outcomes[r] == kFalsePositive;
    rec[point] = tp / npos;
    prec[point] = running_precision(tp, fp, coco);
    ++point;
  }
  return point;
}

// For outcomes true, false, removed, true with npos 2, curve_of gives recalls 0.5, 0.5, 1 and
// precisions 1, 1/2, 2/3. This keeps the first and last of those points and returns 3.
std::size_t rising_curve_of(const std::uint8_t* outcomes, std::size_t count, double npos, std::vector<double>* rec,
                            std::vector<double>* prec) {
  const double eps = std::numeric_limits<double>::epsilon();
  rec->clear();
  prec->clear();
  double tp = 0.0, fp = 0.0;
  std::size_t points = 0;
  for (std::size_t r = 0; r < count; ++r) {
    if (outcomes[r] == kRemoved) continue;
    // Counted before the true positive test, so the result matches what curve_of returns.
    ++points;
    if (outcomes[r] == kFalsePositive) fp += 1.0;
    if (outcomes[r] != kTruePositive) continue;
    tp += 1.0;
    rec->push_back(tp / npos);
    prec->push_back(tp / metric::array_maximum(tp + fp, eps));
  }
  return points;
}

std::size_t kept_count(const std::uint8_t* outcomes, std::size_t count) {
  std::size_t kept = 0;
  for (std::size_t r = 0; r < count; ++r) kept += outcomes[r] != kRemoved;
  return kept;
}

}  // namespace engine
}  // namespace detscore
