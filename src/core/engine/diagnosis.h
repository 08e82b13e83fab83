// Why a detector loses AP: each false positive of a class at a threshold
// gets one type, the first that applies (duplicate, classification,
// localisation, both, background), and each type's dAP is the AP with that
// type's false positives removed, minus the AP. No host types.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/engine/class_scoring.h"
#include "core/engine/ground_truth.h"
#include "core/engine/matching.h"

namespace detscore {
namespace engine {

// The types, in the order they are tried. The values cross to Python.
enum ErrorType : std::uint8_t {
  kNoError = 0,  // not a false positive
  kDuplicate = 1,
  kClassification = 2,
  kLocalisation = 3,
  kBoth = 4,
  kBackground = 5,
};
constexpr std::size_t kErrorTypes = 5;

// Where each image's objects are in a GroundTruthView (objects are grouped
// by image): image i holds [first[i], first[i] + count[i]).
struct ImageObjects {
  std::vector<std::size_t> first, count;
  explicit ImageObjects(const GroundTruthView& truth);
  ImageObjects() = default;
};

// A detection's best overlaps with the objects of other classes in its
// image, as np.max gives them (NaN wins; -inf with none).
struct CrossOverlap {
  double counted;  // with those that count (not difficult, the range holds their area)
  double any;      // with any of them
};
CrossOverlap cross_overlap(const GroundTruthView& truth, const ImageObjects& objects, std::size_t image,
                           std::int32_t class_id, const AreaRange& range, const double* box);

// The type of each ranked detection at one threshold (kNoError where it is
// not a false positive). `own`: its best overlap with its class's objects.
void type_false_positives(const std::uint8_t* outcomes, const std::vector<BestMatch>& own,
                          const std::vector<CrossOverlap>& cross, std::size_t count, double threshold,
                          double background, std::uint8_t* types);

// Per type: its false positives, those among the first `npos` kept
// detections, and dAP: the AP with them removed minus `ap` (NaN where an AP
// is not defined).
std::vector<TypeSummary> summarise_types(const std::uint8_t* outcomes, const std::uint8_t* types, std::size_t count,
                                         long long npos, double ap, const ApRule& rule, std::size_t sum_block);

}  // namespace engine
}  // namespace detscore
