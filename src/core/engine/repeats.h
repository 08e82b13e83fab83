// Ties and exact repeats among one class's ranked detections, for the
// report's warnings: equal confidences rank in an order that depends on the
// sort, and a detection that repeats an earlier one (a file appended twice)
// is scored again, as a false positive. No host types.
#pragma once
#include <cstddef>

#include "core/engine/class_scoring.h"

namespace detscore {
namespace engine {

struct Repeats {
  bool tied = false;         // two neighbours in the ranking have equal confidences (==)
  std::size_t repeated = 0;  // detections equal, bit for bit, to an earlier one
};

// Repeats share a confidence, so only the runs of equal confidences in the
// ranking are compared: image, then the bits of the confidence and of every
// column of the box row. `confidence` per detection, in file order. The runs
// that start at ranks [begin, end) only, so that pieces of one ranking can
// be looked at apart and their findings added.
Repeats repeats_in(const DetectionsView& detections, const double* confidence, std::size_t begin, std::size_t end);

}  // namespace engine
}  // namespace detscore
