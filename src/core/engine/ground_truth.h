// The ground truth of a whole data set, flat: every object of the listed
// images, grouped by image in list order and in record order within an
// image (the order decides which of two equal overlaps wins). No host types.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/engine/class_truth.h"

namespace detscore {
namespace engine {

struct GroundTruthView {
  std::size_t image_count;             // distinct images, in first-listed order
  const std::int64_t* listed_times;    // per image: how often the list names it
  std::size_t object_count;
  const std::int64_t* object_image;    // per object: its image; never decreasing
  const std::int32_t* object_class;    // per object: its class, -1 for none
  const std::uint8_t* difficult;       // per object: 0 or 1
  const double* boxes;                 // 4 per object: xmin, ymin, xmax, ymax
};

// The objects of class `class_id`, per image of the view.
ClassTruth gather_class(const GroundTruthView& truth, std::int32_t class_id);

}  // namespace engine
}  // namespace detscore
