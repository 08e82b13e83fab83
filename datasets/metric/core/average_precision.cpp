/*
 * Computes average precision from recall and precision arrays, either at eleven recall thresholds
 * or as the area under the precision envelope. The area goes through array_sum, which adds in
 * blocks by pairwise_sum. Order of additions matters throughout, because regrouping floating-point
 * terms can change the last bits of the result. Both methods return false, leaving the result
 * unwritten, when a sum or term stops being finite.
 */
#include "metric/core/average_precision.h"

#include <cmath>
#include <vector>

namespace detscore {
namespace metric {

namespace {

constexpr std::size_t kPairwiseBlock = 128;

// Under 8 values are added in turn, up to 128 through eight running sums, and more by halving. For
// n = 20 the running sums cover 0 to 15, and the last four are added one by one.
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
  // Rounding down to a multiple of 8 keeps the left half free of leftovers: n = 200 splits into 96
  // and 104.
  half -= half % 8;
  double low = pairwise_sum(a, half);
  double high = pairwise_sum(a + half, n - half);
  return low + high;
}

}  // namespace

// block must not be 0, or start would not advance. An empty array sums to 0.0.
double array_sum(const double* values, std::size_t count, std::size_t block) {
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

bool eleven_point_ap(const double* rec, const double* prec, std::size_t count,
                     ElevenPointResult* result) {
  double thresholds[11];
  for (int k = 0; k < 11; ++k) thresholds[k] = 0.0 + k * 0.1;  // the library's arange(0.0, 1.1, 0.1)
  // bucket[k]: the highest precision among the recalls that reach
  // thresholds 0..k but not k+1. One pass, then the maxima from the top.
  double bucket[11];
  bool filled[11] = {false};
  for (std::size_t i = 0; i < count; ++i) {
    // The thresholds are computed doubles: 3 * 0.1 is slightly above 0.3, so a recall of 0.3
    // reaches only thresholds 0 to 2 and lands in bucket 2.
    int reached = 0;
    while (reached < 11 && rec[i] >= thresholds[reached]) ++reached;
    if (reached == 0) continue;
    const int k = reached - 1;
    bucket[k] = filled[k] ? array_maximum(bucket[k], prec[i]) : prec[i];
    filled[k] = true;
  }
  double best[11];
  bool any[11];
  // Going down from 10 makes best[k] the maximum over buckets k and up, that is, over the recalls
  // that reach threshold k.
  for (int k = 10; k >= 0; --k) {
    const bool above = k < 10 && any[k + 1];
    any[k] = filled[k] || above;
    if (filled[k] && above)
      best[k] = array_maximum(bucket[k], best[k + 1]);
    else
      best[k] = filled[k] ? bucket[k] : (above ? best[k + 1] : 0.0);
  }
  double ap = 0.0;
  for (int k = 0; k < 11; ++k) {
    const double term = (any[k] ? best[k] : 0.0) / 11.0;
    ap = ap + term;
    if (!std::isfinite(ap)) return false;
  }
  result->ap = ap;
  result->from_max = any[0];
  return true;
}

bool area_ap(const double* rec, const double* prec, std::size_t count, std::size_t block,
             double* result) {
  // mrec = [0.0, rec..., 1.0]; mpre = [0.0, prec..., 0.0], turned into its
  // envelope from the end, as the element-by-element loop does.
  const std::size_t size = count + 2;
  auto mrec = [&](std::size_t k) { return k == 0 ? 0.0 : (k == size - 1 ? 1.0 : rec[k - 1]); };
  std::vector<double> envelope(size);
  envelope[size - 1] = 0.0;
  // Each entry becomes the larger of its own precision and what follows it. Index k - 1 here is
  // prec[k - 2], because of the leading 0.0.
  for (std::size_t k = size - 1; k > 0; --k) {
    const double own = k - 1 == 0 ? 0.0 : prec[k - 2];
    envelope[k - 1] = array_maximum(own, envelope[k]);
  }
  std::vector<double> terms;
  terms.reserve(count + 1);
  for (std::size_t k = 0; k + 1 < size; ++k) {
    const double low = mrec(k), high = mrec(k + 1);
    // Steps without a rise in recall are left out, not added as zeros, since zeros would shift the
    // grouping in array_sum. Recalls 0.5, 0.5, 1.0 with precisions 1.0, 0.5, 0.6 give 0.5 * 1.0 +
    // 0.5 * 0.6 = 0.8.
    if (high != low) {
      const double rise = high - low;
      const double term = rise * envelope[k + 1];
      if (!std::isfinite(rise) || !std::isfinite(term)) return false;
      terms.push_back(term);
    }
  }
  const double sum = array_sum(terms.data(), terms.size(), block);
  if (!std::isfinite(sum)) return false;
  *result = sum;
  return true;
}

}  // namespace metric
}  // namespace detscore
