// The ground truth of a whole data set, flat: every object of the listed
// images, grouped by image in list order and in record order within an
// image (the order decides which of two equal overlaps wins). No host types.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace detscore {
namespace scoring {

struct GroundTruthView {
  std::size_t image_count;             // distinct images, in first-listed order
  const std::int64_t* listed_times;    // per image: how often the list names it
  std::size_t object_count;
  const std::int64_t* object_image;    // per object: its image; never decreasing
  const std::int32_t* object_class;    // per object: its class, -1 for none
  const std::uint8_t* difficult;       // per object: 0 or 1
  const double* boxes;                 // 4 per object: xmin, ymin, xmax, ymax
};

// The objects of one class, per image.
struct ClassTruth {
  std::vector<std::int32_t> slot_of_image;  // per image: its slot, -1 without objects
  std::vector<std::size_t> first;           // per slot: its first object in `boxes`
  std::vector<std::size_t> count;           // per slot: how many objects
  std::vector<double> boxes;                // 4 per object of the class
  std::vector<std::uint8_t> difficult;      // per object of the class
  // Objects that are not difficult, each counted as often as its image is
  // listed (so the count of a list that names an image twice).
  long long npos = 0;
};

ClassTruth gather_class(const GroundTruthView& truth, std::int32_t class_id);

}  // namespace scoring
}  // namespace detscore
