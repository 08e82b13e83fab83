/*
 * Copies one class's objects out of the flat view in a single pass, keeping their order, so each
 * call scans every object of the data set.
 */
#include "core/engine/ground_truth.h"

namespace detscore {
namespace engine {

ClassTruth gather_class(const GroundTruthView& truth, std::int32_t class_id) {
  ClassTruth c(truth.image_count);
  for (std::size_t o = 0; o < truth.object_count; ++o) {
    if (truth.object_class[o] != class_id) continue;
    const std::int64_t image = truth.object_image[o];
    c.add(static_cast<std::size_t>(image), truth.boxes + 4 * o, truth.difficult[o] != 0, truth.listed_times[image]);
  }
  return c;
}

}  // namespace engine
}  // namespace detscore
