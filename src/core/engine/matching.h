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
// kRemoved: cut by a cap on the detections kept per image, as if the
// detection file did not hold it.
enum Outcome : std::uint8_t { kIgnored = 0, kTruePositive = 1, kFalsePositive = 2, kRemoved = 3 };

// Outcomes as a job keeps them for the host, four to a byte: the outcome
// at rank k in bits 2 * (k % 4) of byte k / 4, each row padded to whole
// bytes (the padding 0). A row of `count` outcomes takes this many bytes.
inline std::size_t packed_row_bytes(std::size_t count) { return (count + 3) / 4; }
inline void pack_outcomes(const std::uint8_t* codes, std::size_t count, std::uint8_t* packed) {
  for (std::size_t b = 0; b < packed_row_bytes(count); ++b) {
    std::uint8_t byte = 0;
    for (std::size_t k = 4 * b, shift = 0; k < count && shift < 8; ++k, shift += 2)
      byte = static_cast<std::uint8_t>(byte | (codes[k] << shift));
    packed[b] = byte;
  }
}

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
// is; a detection on an object that does not count is ignored; any other
// is a false positive, unless it is above no object and its own area is
// outside the range scored: then it is ignored too.
class ClaimReplay {
 public:
  // `counts`: per object, 1 where it counts (not difficult, and the range
  // scored holds its area); nullptr: every object that is not difficult.
  explicit ClaimReplay(const ClassTruth& truth, const std::uint8_t* counts = nullptr)
      : counts_(counts != nullptr ? counts : truth.difficult.data()),
        counts_when_(counts != nullptr ? 1 : 0),
        claimed_(truth.object_count(), 0) {}
  // `above`: the best overlap is above the threshold. `object` is read only
  // then, and is an object of the detection's image. `in_range`: the range
  // scored holds the detection's own area.
  // Inline: it runs once per ranked detection and threshold.
  Outcome next(bool above, std::int32_t object, bool in_range = true) {
    if (!above) return in_range ? kFalsePositive : kIgnored;
    if (counts_[object] != counts_when_) return kIgnored;
    if (claimed_[object]) return kFalsePositive;
    claimed_[object] = 1;
    return kTruePositive;
  }

 private:
  const std::uint8_t* counts_;  // an object counts where counts_[object] == counts_when_
  std::uint8_t counts_when_;
  std::vector<std::uint8_t> claimed_;
};

// The precision of running counts: tp / max(tp + fp, eps) as the classic
// function takes it, or under the COCO protocol tp / (fp + tp + eps).
double running_precision(double tp, double fp, bool coco);

// The curve of one threshold's outcomes, as the running counts give it:
// rec = tp / npos, prec = running_precision, one point per detection that is
// not kRemoved (rec and prec hold `count`). IEEE arithmetic, so npos = 0
// gives what the array library gives (inf or NaN). Returns the number of
// points.
std::size_t curve_of(const std::uint8_t* outcomes, std::size_t count, double npos, double* rec, double* prec,
                     bool coco = false);

// The points of curve_of where the recall rises (the true positives), with
// the very divisions of the full curve, appended to rec and prec (cleared
// first); returns the number of points of the full curve. With npos > 0 this
// is all that an AP needs, by any of the three methods: the precision falls
// between two rising points, so each envelope value and each maximum over a
// suffix is taken at one of them, and the area terms are the same doubles in
// the same order. Memory: the true positives, not every kept detection.
std::size_t rising_curve_of(const std::uint8_t* outcomes, std::size_t count, double npos, std::vector<double>* rec,
                            std::vector<double>* prec);

// How many of the outcomes are not kRemoved.
std::size_t kept_count(const std::uint8_t* outcomes, std::size_t count);

}  // namespace engine
}  // namespace detscore
