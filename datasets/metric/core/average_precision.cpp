#include "metric/core/average_precision.h"

#include <cmath>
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
  double ap = 0.0;
  bool from_max = false;
  for (int k = 0; k < 11; ++k) {
    const double t = 0.0 + k * 0.1;  // the library's arange(0.0, 1.1, 0.1)
    bool reached = false;
    double p = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
      if (rec[i] >= t) {
        p = reached ? array_maximum(p, prec[i]) : prec[i];
        reached = true;
      }
    }
    from_max = from_max || reached;
    const double term = (reached ? p : 0.0) / 11.0;
    ap = ap + term;
    if (!std::isfinite(ap)) return false;
  }
  result->ap = ap;
  result->from_max = from_max;
  return true;
}

bool area_ap(const double* rec, const double* prec, std::size_t count, std::size_t block,
             double* result) {
  std::vector<double> mrec(count + 2), mpre(count + 2);
  mrec[0] = 0.0;
  mpre[0] = 0.0;
  for (std::size_t i = 0; i < count; ++i) {
    mrec[i + 1] = rec[i];
    mpre[i + 1] = prec[i];
  }
  mrec[count + 1] = 1.0;
  mpre[count + 1] = 0.0;
  for (std::size_t i = mpre.size() - 1; i > 0; --i) mpre[i - 1] = array_maximum(mpre[i - 1], mpre[i]);
  std::vector<double> terms;
  terms.reserve(count + 1);
  for (std::size_t k = 0; k + 1 < mrec.size(); ++k) {
    if (mrec[k + 1] != mrec[k]) {
      const double rise = mrec[k + 1] - mrec[k];
      const double term = rise * mpre[k + 1];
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
