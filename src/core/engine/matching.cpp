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
  return BestMatch{best.ovmax, static_cast<std::int32_t>(first + best.jmax)};
}

bool finite_best_match(const ClassTruth& truth, std::size_t image, const double* box, BestMatch* best) {
  if (!std::isfinite(box[0]) || !std::isfinite(box[1]) || !std::isfinite(box[2]) || !std::isfinite(box[3]))
    return false;
  const std::int32_t group = truth.group_of_image[image];
  const std::size_t first = truth.first[group];
  std::size_t jmax = 0;
  if (!finite_best_overlap_of(box, &truth.boxes[4 * first], truth.count[group], &best->ovmax, &jmax))
    return false;
  best->object = static_cast<std::int32_t>(first + jmax);
  return true;
}

Outcome ClaimReplay::next(bool above, std::int32_t object) {
  if (!above) return kFalsePositive;
  if (truth_.difficult[object]) return kIgnored;
  if (claimed_[object]) return kFalsePositive;
  claimed_[object] = 1;
  return kTruePositive;
}

void curve_of(const std::uint8_t* outcomes, std::size_t count, double npos, double* rec, double* prec) {
  const double eps = std::numeric_limits<double>::epsilon();
  double tp = 0.0, fp = 0.0;
  for (std::size_t r = 0; r < count; ++r) {
    tp += outcomes[r] == kTruePositive;
    fp += outcomes[r] == kFalsePositive;
    rec[r] = tp / npos;
    prec[r] = tp / metric::array_maximum(tp + fp, eps);
  }
}

}  // namespace engine
}  // namespace detscore
