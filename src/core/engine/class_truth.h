// One class's annotated objects, grouped by image: the ground truth that
// every matching in the engine reads. Built once per class and then only
// read, so threads and later calls share it. No host types.
//
// Index meanings: an image is an index of the caller's image table (a
// listed image's slot, or a data set's image); a group is the place of one
// image's objects; an object is an index into `boxes` / 4 and `difficult`.
// Within a group the objects keep record order: of two equal overlaps the
// first object wins, as argmax gives it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace detscore {
namespace engine {

struct ClassTruth {
  std::vector<std::int32_t> group_of_image;  // per image: its group, -1 without objects of the class
  std::vector<std::size_t> first;            // per group: its first object
  std::vector<std::size_t> count;            // per group: how many objects (> 0)
  std::vector<double> boxes;                 // 4 per object: xmin, ymin, xmax, ymax
  std::vector<std::uint8_t> difficult;       // per object: 0 or 1
  // Objects that are not difficult, each counted as often as its image is
  // listed (a list that names an image twice counts its objects twice).
  long long npos = 0;

  explicit ClassTruth(std::size_t image_count = 0) : group_of_image(image_count, -1) {}

  // Appends one object to `image`'s group. The objects of one image must
  // come together (a group is one run of objects).
  void add(std::size_t image, const double box[4], bool is_difficult, long long listings);

  std::size_t object_count() const { return difficult.size(); }
};

}  // namespace engine
}  // namespace detscore
