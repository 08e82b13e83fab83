#include "core/engine/ground_truth.h"

namespace detscore {
namespace scoring {

ClassTruth gather_class(const GroundTruthView& truth, std::int32_t class_id) {
  ClassTruth c;
  c.slot_of_image.assign(truth.image_count, -1);
  for (std::size_t o = 0; o < truth.object_count; ++o) {
    if (truth.object_class[o] != class_id) continue;
    const std::int64_t image = truth.object_image[o];
    std::int32_t& slot = c.slot_of_image[image];
    if (slot < 0) {
      slot = static_cast<std::int32_t>(c.first.size());
      c.first.push_back(c.difficult.size());
      c.count.push_back(0);
    }
    ++c.count[slot];
    c.boxes.insert(c.boxes.end(), truth.boxes + 4 * o, truth.boxes + 4 * o + 4);
    c.difficult.push_back(truth.difficult[o]);
    if (!truth.difficult[o]) c.npos += truth.listed_times[image];
  }
  return c;
}

}  // namespace scoring
}  // namespace detscore
