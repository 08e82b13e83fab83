// The one matching of the engine: a ranked detection's best overlap with
// the objects of its image, the claims at a threshold, and the curve of
// the outcomes. The classic module and the scoring API both run these;
// only the classic's hand-over of one detection to the reference
// statements lives above. No host types.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/engine/class_truth.h"

namespace detscore {
namespace engine {

// What a detection counts as at one threshold. The values cross to Python
// (the scoring API's outcome arrays): the binding exports them by name.
enum Outcome : std::uint8_t { kIgnored = 0, kTruePositive = 1, kFalsePositive = 2 };

// A detection's best overlap in its image.
struct BestMatch {
  double ovmax;         // -inf when the image has no object of the class (above no threshold)
  std::int32_t object;  // the best object (an index of the class truth); -1 with none
};

// The best overlap of `box` (xmin, ymin, xmax, ymax) with the objects of
// `image`, as np.max and np.argmax give it: a NaN overlap wins.
BestMatch best_match(const ClassTruth& truth, std::size_t image, const double* box);

// The same where every step is finite; false where one is not, or a
// corner is not (the array library would warn: the caller's exact path
// decides that detection). The image has objects of the class.
bool finite_best_match(const ClassTruth& truth, std::size_t image, const double* box, BestMatch* best);

// The claims at one threshold, replayed in rank order: an object is
// claimed by the first detection above the threshold whose best object it
// is; a detection on a difficult object is ignored; any other is a false
// positive.
class ClaimReplay {
 public:
  explicit ClaimReplay(const ClassTruth& truth) : truth_(truth), claimed_(truth.object_count(), 0) {}
  // `above`: the best overlap is above the threshold. `object` is read only
  // then, and is an object of the detection's image.
  Outcome next(bool above, std::int32_t object);

 private:
  const ClassTruth& truth_;
  std::vector<std::uint8_t> claimed_;
};

// The curve of one threshold's outcomes, as the running counts give it:
// rec = tp / npos, prec = tp / max(tp + fp, eps). IEEE arithmetic, so
// npos = 0 gives what the array library gives (inf or NaN).
void curve_of(const std::uint8_t* outcomes, std::size_t count, double npos, double* rec, double* prec);

}  // namespace engine
}  // namespace detscore
