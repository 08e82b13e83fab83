/*
 * Builds a class's truth object by object, opening a group at an image's first one.
 */
#include "core/engine/class_truth.h"

namespace detscore {
namespace engine {

void ClassTruth::add(std::size_t image, const double box[4], bool is_difficult, long long listings) {
  std::int32_t& group = group_of_image[image];
  if (group < 0) {
    group = static_cast<std::int32_t>(first.size());
    // Read before this object is pushed, so it is the object's own index.
    first.push_back(difficult.size());
    count.push_back(0);
  }
  ++count[group];
  boxes.insert(boxes.end(), box, box + 4);
  difficult.push_back(is_difficult ? 1 : 0);
  if (!is_difficult) npos += listings;
}

}  // namespace engine
}  // namespace detscore
