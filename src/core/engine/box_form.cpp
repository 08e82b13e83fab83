/*
 * Scans rows into counts and a maximum that do not depend on how the rows are split, so pieces
 * scanned apart add up to one pass.
 */
#include "core/engine/box_form.h"

#include <cmath>

namespace detscore {
namespace engine {

namespace {
double larger(double a, double b) {  // NaN where both are
  if (a != a) return b;
  if (b != b) return a;
  return a < b ? b : a;
}
}  // namespace

BoxForm box_form_of(const double* boxes, std::size_t columns, std::size_t begin, std::size_t end) {
  BoxForm form;
  for (std::size_t row = begin; row < end; ++row) {
    const double* box = boxes + row * columns;
    for (int k = 0; k < 4; ++k) {
      const double magnitude = std::fabs(box[k]);
      form.within_one += magnitude <= 1.0;
      // The maximum starts as NaN, so the first number replaces it and later NaNs leave it alone.
      form.largest = larger(form.largest, magnitude);
    }
    // A row reversed on both axes adds one; comparisons with NaN add nothing.
    form.reversed += (box[2] < box[0]) || (box[3] < box[1]);
  }
  return form;
}

BoxForm& operator+=(BoxForm& total, const BoxForm& piece) {
  total.within_one += piece.within_one;
  // A piece without numbers holds NaN, which std::max could let through.
  total.largest = larger(total.largest, piece.largest);
  total.reversed += piece.reversed;
  return total;
}

}  // namespace engine
}  // namespace detscore
