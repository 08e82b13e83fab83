// Average precision on plain double vectors, computed with exactly the
// operations, in exactly the order, that the array-library path performs,
// so that the results are the same to the last bit.
//
// No host types here. Every function reports `false` when an intermediate
// value is not finite: with finite inputs that is where the array library
// would have warned (overflow, division by zero, invalid), and the caller
// then takes the reference path instead.
#pragma once
#include <cstddef>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace detscore {
namespace metric {

// A `block` that sums the whole vector in one pairwise pass.
constexpr std::size_t kWholeVector = static_cast<std::size_t>(-1);

// The array library's sum of a contiguous float64 vector: pairwise sums of
// blocks of `block` elements (its buffer size, or kWholeVector), added in
// order to 0.0.
double array_sum(const double* values, std::size_t count, std::size_t block = 8192);

// max(a, b) and min(a, b) as the library's element-wise maximum and minimum
// compute them: a where a >= b (a <= b) or a is NaN, else b. So a NaN on
// either side comes out, and of two equal zeros the first.
#if defined(__SSE2__)
// Without branches: in the overlaps the comparison goes either way at random,
// and a mispredicted branch cost more than the rest of the step.
inline double take_first_where(__m128d mask, __m128d a, __m128d b) {
  return _mm_cvtsd_f64(_mm_or_pd(_mm_and_pd(mask, a), _mm_andnot_pd(mask, b)));
}
inline double array_maximum(double a, double b) {
  const __m128d va = _mm_set_sd(a), vb = _mm_set_sd(b);
  return take_first_where(_mm_or_pd(_mm_cmpge_sd(va, vb), _mm_cmpunord_sd(va, va)), va, vb);
}
inline double array_minimum(double a, double b) {
  const __m128d va = _mm_set_sd(a), vb = _mm_set_sd(b);
  return take_first_where(_mm_or_pd(_mm_cmple_sd(va, vb), _mm_cmpunord_sd(va, va)), va, vb);
}
#else
inline double array_maximum(double a, double b) { return (a >= b || a != a) ? a : b; }
inline double array_minimum(double a, double b) { return (a <= b || a != a) ? a : b; }
#endif

struct ElevenPointResult {
  double ap;
  bool from_max;  // some threshold's precision came from a max (numpy scalar result)
};

// 11-point AP of finite rec/prec (count elements each). False: not finite.
bool eleven_point_ap(const double* rec, const double* prec, std::size_t count,
                     ElevenPointResult* result);

// Area under the precision envelope of finite rec/prec. False: not finite.
bool area_ap(const double* rec, const double* prec, std::size_t count, std::size_t block,
             double* result);

// 101-point AP of finite rec/prec (rec not decreasing): the mean of the
// precision envelope (the highest precision at this rank or later) taken at
// the first rank whose recall reaches r_k = k * 0.01 (the double product;
// r_100 = 1.0), and 0 where no rank reaches r_k. False: not finite.
bool hundred_one_point_ap(const double* rec, const double* prec, std::size_t count, double* result);

// The same mean at `points` recall points of the caller's (in the order
// given, each in [0, 1]): the 101-point AP is this at k * 0.01 (1.0 last).
bool interpolated_ap(const double* rec, const double* prec, std::size_t count, const double* points,
                     std::size_t point_count, double* result);

// How a numpy release adds a contiguous float64 vector (np.sum): the block
// for array_sum, or 0 where that release's order is not known.
std::size_t numpy_sum_block_of(int major, int minor);

// True when every value is finite.
bool all_finite(const double* values, std::size_t count);

}  // namespace metric
}  // namespace detscore
