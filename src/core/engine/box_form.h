// What a class's boxes look like, for the report's warning that they may
// not be corners in pixels (normalised, or x, y, width, height): counts
// over the first four columns of each row. No host types.
#pragma once
#include <cstddef>
#include <limits>

namespace detscore {
namespace engine {

struct BoxForm {
  std::size_t within_one = 0;  // corner values v with |v| <= 1 (NaN is not)
  double largest = std::numeric_limits<double>::quiet_NaN();  // the largest |v| that is not NaN; NaN if none
  std::size_t reversed = 0;    // rows with xmax < xmin or ymax < ymin
};

// Rows [begin, end) of `boxes` (`columns` values per row, at least four).
BoxForm box_form_of(const double* boxes, std::size_t columns, std::size_t begin, std::size_t end);

// Two pieces' counts as one.
BoxForm& operator+=(BoxForm& total, const BoxForm& piece);

}  // namespace engine
}  // namespace detscore
