#include "core/metric/average_precision.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace detscore {
namespace metric {

namespace {

constexpr std::size_t kPairwiseBlock = 128;

double pairwise_sum(const double* a, std::size_t n) {
  if (n < 8) {
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += a[i];
    return sum;
  }
  if (n <= kPairwiseBlock) {
    double r[8];
    for (int j = 0; j < 8; ++j) r[j] = a[j];
    std::size_t i = 8;
    for (; i < n - (n % 8); i += 8) {
      for (int j = 0; j < 8; ++j) r[j] += a[i + j];
    }
    double sum = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) sum += a[i];
    return sum;
  }
  std::size_t half = n / 2;
  half -= half % 8;
  double low = pairwise_sum(a, half);
  double high = pairwise_sum(a + half, n - half);
  return low + high;
}

}  // namespace

double array_sum(const double* values, std::size_t count, std::size_t block) {
  if (block >= count) return 0.0 + pairwise_sum(values, count);
  double sum = 0.0;
  for (std::size_t start = 0; start < count; start += block) {
    std::size_t length = count - start < block ? count - start : block;
    sum += pairwise_sum(values + start, length);
  }
  return sum;
}

bool all_finite(const double* values, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i)
    if (!std::isfinite(values[i])) return false;
  return true;
}

namespace {
// array_maximum for values known not to be NaN: the same result, signed
// zeros included, in a form the compiler turns into one instruction.
inline double maximum_of_numbers(double a, double b) { return a < b ? b : a; }
}  // namespace

bool eleven_point_ap(const double* rec, const double* prec, std::size_t count,
                     ElevenPointResult* result) {
  double thresholds[11];
  for (int k = 0; k < 11; ++k) thresholds[k] = 0.0 + k * 0.1;  // the library's arange(0.0, 1.1, 0.1)
  // bucket[k]: the highest precision among the recalls that reach
  // thresholds 0..k but not k+1 (slot 11: recalls that reach none). One
  // pass, then the maxima from the top. The inputs are finite.
  const double lowest = -std::numeric_limits<double>::infinity();
  double bucket[12];
  std::size_t filled[12] = {0};
  for (double& b : bucket) b = lowest;
  for (std::size_t i = 0; i < count; ++i) {
    int reached = 0;
    for (int k = 0; k < 11; ++k) reached += rec[i] >= thresholds[k];
    const int slot = reached == 0 ? 11 : reached - 1;
    bucket[slot] = maximum_of_numbers(bucket[slot], prec[i]);
    ++filled[slot];
  }
  double best[11];
  bool any[11];
  for (int k = 10; k >= 0; --k) {
    const bool above = k < 10 && any[k + 1];
    const bool here = filled[k] > 0;
    any[k] = here || above;
    if (here && above)
      best[k] = maximum_of_numbers(bucket[k], best[k + 1]);
    else
      best[k] = here ? bucket[k] : (above ? best[k + 1] : 0.0);
  }
  double ap = 0.0;
  for (int k = 0; k < 11; ++k) {
    const double term = (any[k] ? best[k] : 0.0) / 11.0;
    ap = ap + term;
  }
  if (!std::isfinite(ap)) return false;
  result->ap = ap;
  result->from_max = any[0];
  return true;
}

bool area_ap(const double* rec, const double* prec, std::size_t count, std::size_t block,
             double* result) {
  // mrec = [0.0, rec..., 1.0]; mpre = [0.0, prec..., 0.0], turned into its
  // envelope from the end, as the element-by-element loop does. The inputs
  // are finite, so no NaN takes part. One buffer, not zeroed: fresh memory
  // costs more here than the arithmetic.
  const std::size_t size = count + 2;
  std::unique_ptr<double[]> buffer(new double[size]);
  double* envelope = buffer.get();
  double running = 0.0;
  envelope[size - 1] = running;
  for (std::size_t k = size - 1; k > 0; --k) {
    const double own = k - 1 == 0 ? 0.0 : prec[k - 2];
    running = maximum_of_numbers(own, running);
    envelope[k - 1] = running;
  }
  // The terms at the change points, in order, written over the envelope
  // behind the position being read; a term is kept only where the recall
  // changes.
  auto mrec = [&](std::size_t k) { return k == 0 ? 0.0 : (k == size - 1 ? 1.0 : rec[k - 1]); };
  std::size_t kept = 0;
  double low = mrec(0);
  for (std::size_t k = 0; k + 1 < size; ++k) {
    const double high = mrec(k + 1);
    const double rise = high - low;
    envelope[kept] = rise * envelope[k + 1];
    kept += high != low;
    low = high;
  }
  // With finite inputs, an overflow anywhere leaves the sum not finite.
  const double sum = array_sum(envelope, kept, block);
  if (!std::isfinite(sum)) return false;
  *result = sum;
  return true;
}

bool hundred_one_point_ap(const double* rec, const double* prec, std::size_t count, double* result) {
  double points[101];
  for (int k = 0; k <= 100; ++k) points[k] = k == 100 ? 1.0 : k * 0.01;
  return interpolated_ap(rec, prec, count, points, 101, result);
}

bool interpolated_ap(const double* rec, const double* prec, std::size_t count, const double* points,
                     std::size_t point_count, double* result) {
  std::vector<double> envelope(prec, prec + count);
  for (std::size_t i = count; i > 1; --i) envelope[i - 2] = maximum_of_numbers(envelope[i - 2], envelope[i - 1]);
  std::vector<double> sampled(point_count);
  for (std::size_t k = 0; k < point_count; ++k) {
    // The first rank whose recall reaches the point (rec does not decrease).
    const std::size_t rank =
        static_cast<std::size_t>(std::lower_bound(rec, rec + count, points[k]) - rec);
    sampled[k] = rank < count ? envelope[rank] : 0.0;
  }
  const double ap = array_sum(sampled.data(), point_count, kWholeVector) / static_cast<double>(point_count);
  if (!std::isfinite(ap)) return false;
  *result = ap;
  return true;
}

// Pairwise sums of blocks of the buffer size, 8192, up to 2.2; of the whole
// vector from 2.3, whose iterator no longer splits a reduction that needs no
// buffer. Measured on 1.16 to 2.5; a later release is not known.
std::size_t numpy_sum_block_of(int major, int minor) {
  if (major == 1 || (major == 2 && minor <= 2)) return 8192;
  if (major == 2 && minor <= 5) return kWholeVector;
  return 0;
}

}  // namespace metric
}  // namespace detscore
