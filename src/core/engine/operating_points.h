// Each class's precision, recall and F1 at each of its distinct
// confidences (every detection at or above one kept), and its best-F1
// level, for many classes in one pass. The figures are those of the array
// library's element-wise operations on the same values, to the bit. No host
// types.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace detscore {
namespace engine {

struct ClassDetectionsOutcomes {
  std::size_t count;            // detections kept by the cap (removed ones left out)
  const double* confidence;     // per detection, in rank order (most confident first)
  const std::uint8_t* outcome;  // per detection: an Outcome code (true and false positives count)
  long long npos;               // the class's counted objects
};

struct ConfidenceCurves {
  // Per class its levels, falling (a NaN level last, each its own), back to
  // back: `levels[c]` of them for class c, in class order.
  std::vector<double> confidence, precision, recall, f1;
  std::vector<std::int64_t> levels;
  // Per class the index of its best-F1 level within its own (the first of
  // equal F1s: the highest confidence), -1 without detections or counted
  // objects.
  std::vector<std::int64_t> best;
};

// Levels where the rank order does not fall (a NaN among the confidences)
// are taken in the stable order of the falling confidences, NaN last.
// best_only: each class's best-F1 level alone (levels 1, best 0), or none
// (levels 0, best -1), for those that need no more.
ConfidenceCurves confidence_curves(const std::vector<ClassDetectionsOutcomes>& classes, bool best_only = false);

}  // namespace engine
}  // namespace detscore
