/*
 * Explains a class's false positives at one threshold and measures what each kind costs in AP.
 * Cross-class overlaps are gathered per detection through an index of each image's objects, then
 * combined with the detection's own-class overlap to choose a type. The summary counts the types
 * and rescores the ranking once per type with those detections removed.
 */
#include "core/engine/diagnosis.h"

#include <limits>

#include "core/engine/overlap.h"

namespace detscore {
namespace engine {

ImageObjects::ImageObjects(const GroundTruthView& truth) : first(truth.image_count, 0), count(truth.image_count, 0) {
  // The test comes before the decrement, so the body sees the last index down to 0 and an empty
  // list is skipped without the unsigned index wrapping. An image without objects keeps a count of
  // 0.
  for (std::size_t o = truth.object_count; o-- > 0;) {  // from the end: `first` ends at each image's first object
    const std::size_t image = static_cast<std::size_t>(truth.object_image[o]);
    first[image] = o;
    ++count[image];
  }
}

namespace {
// np.max of a running maximum: a NaN stays.
void take(double overlap, double* best) {
  if (*best != *best) return;
  if (overlap != overlap || overlap > *best) *best = overlap;
}
}  // namespace

// With no object of another class both values stay at minus infinity, which fails the threshold
// and background tests when types are chosen.
CrossOverlap cross_overlap(const GroundTruthView& truth, const ImageObjects& objects, std::size_t image,
                           std::int32_t class_id, const AreaRange& range, const double* box) {
  const double minus_infinity = -std::numeric_limits<double>::infinity();
  CrossOverlap best{minus_infinity, minus_infinity};
  const double area_of_box = detection_area(box);
  for (std::size_t o = objects.first[image]; o < objects.first[image] + objects.count[image]; ++o) {
    if (truth.object_class[o] == class_id) continue;
    const double* g = truth.boxes + 4 * o;
    const double overlap = overlap_steps(box, area_of_box, g).overlap;
    take(overlap, &best.any);
    if (counts_under(range, truth.difficult[o] != 0, g)) take(overlap, &best.counted);
  }
  return best;
}

// The order of the tests decides the type. With threshold 0.5 and background 0.1, an own overlap
// of 0.3 is a classification error if a counted object of another class reaches 0.6, but a
// localisation error if that one reaches only 0.4. NaN overlaps fail each comparison, so a
// detection with nothing else falls through to background.
void type_false_positives(const std::uint8_t* outcomes, const std::vector<BestMatch>& own,
                          const std::vector<CrossOverlap>& cross, std::size_t count, double threshold,
                          double background, std::uint8_t* types) {
  for (std::size_t r = 0; r < count; ++r) {
    if (outcomes[r] != kFalsePositive) {
      types[r] = kNoError;
      continue;
    }
    const double mine = own[r].ovmax, theirs_counted = cross[r].counted, theirs = cross[r].any;
    if (mine > threshold)  // above, on an object that counts: claimed before
      types[r] = kDuplicate;
    else if (theirs_counted > threshold)
      types[r] = kClassification;
    else if (mine > background)  // and at most the threshold
      types[r] = kLocalisation;
    else if (theirs > background && theirs <= threshold)
      types[r] = kBoth;
    else
      types[r] = kBackground;
  }
}

std::vector<TypeSummary> summarise_types(const std::uint8_t* outcomes, const std::uint8_t* types, std::size_t count,
                                         long long npos, double ap, const ApRule& rule, std::size_t sum_block) {
  std::vector<TypeSummary> summary(kErrorTypes);
  long long kept = 0;
  for (std::size_t r = 0; r < count; ++r) {
    if (outcomes[r] == kRemoved) continue;
    if (types[r] != kNoError) {
      ++summary[types[r] - 1].count;
      // Here kept is the rank among detections not removed. With npos 2 and outcomes true,
      // removed, false, false, the first false positive has rank 1 and is counted, the second has
      // rank 2 and is not.
      if (kept < npos) ++summary[types[r] - 1].count_in_first_npos;
    }
    ++kept;
  }
  std::vector<std::uint8_t> without(outcomes, outcomes + count);
  std::vector<double> rec(count), prec(count);
  for (std::size_t type = 1; type <= kErrorTypes; ++type) {
    // The whole row is rewritten on each pass, so the previous type's removals are undone and each
    // type is measured alone.
    for (std::size_t r = 0; r < count; ++r) without[r] = types[r] == type ? kRemoved : outcomes[r];
    const std::size_t points = curve_of(without.data(), count, static_cast<double>(npos), rec.data(), prec.data(),
                                        rule.method == ApMethod::kCoco);
    const std::vector<double> r_(rec.begin(), rec.begin() + points), p_(prec.begin(), prec.begin() + points);
    const ThresholdResult result = average_precision(r_, p_, rule, sum_block);
    // Positive when removing the type raises the AP: from 0.60 to 0.65 gives 0.05.
    summary[type - 1].dap = result.has_ap ? result.ap - ap : std::numeric_limits<double>::quiet_NaN();
  }
  return summary;
}

}  // namespace engine
}  // namespace detscore
