// The detections of a training loop's columns split by class and ranked,
// in one pass on threads. No host types.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace detscore {
namespace engine {

// The columns given: per detection its image index, label (a class
// index), confidence and box (4 doubles).
struct GivenDetections {
  const std::int64_t* image;
  const std::int32_t* label;
  const double* confidence;
  const double* boxes;
  std::size_t count;
};

// One class's detections, in the order given, and their ranking: indices
// into them (0 for the first) by falling confidence, equal confidences in
// the order given, NaN last (as a stable sort of the negated confidences
// orders them).
struct ClassColumns {
  std::vector<std::int64_t> image;
  std::vector<double> confidence;
  std::vector<double> boxes;  // 4 per detection
  std::vector<std::int64_t> order;
};

// False where a label is outside [0, class_count); else classes[k] is
// class k's (its `order` empty unless `rank`). `threads` gather and rank
// the classes side by side.
bool split_and_rank(const GivenDetections& given, std::size_t class_count, bool rank, unsigned threads,
                    std::vector<ClassColumns>* classes);

}  // namespace engine
}  // namespace detscore
