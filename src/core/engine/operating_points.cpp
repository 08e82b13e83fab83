#include "core/engine/operating_points.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "core/engine/matching.h"

namespace detscore {
namespace engine {

namespace {

// The array library's ordering of sort keys: NaN after every number.
bool sorts_before(double a, double b) { return a < b || (std::isnan(b) && !std::isnan(a)); }

// The ranks in the order of the falling confidences: the rank order itself
// where it falls already; else a stable sort of the negated confidences.
std::vector<std::size_t> falling_order(const ClassDetectionsOutcomes& c) {
  std::vector<std::size_t> order(c.count);
  std::iota(order.begin(), order.end(), std::size_t(0));
  bool falls = true;
  for (std::size_t i = 1; i < c.count && falls; ++i) falls = c.confidence[i] <= c.confidence[i - 1];
  if (!falls)
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return sorts_before(-c.confidence[a], -c.confidence[b]); });
  return order;
}

// F1 = 2PR / (P + R), 0 where P + R is 0, in the library's order of operations.
double f1_of(double p, double r) {
  const double total = p + r;
  return total > 0 ? 2.0 * p * r / total : 0.0;
}

void add_class(const ClassDetectionsOutcomes& c, ConfidenceCurves* out) {
  const std::vector<std::size_t> order = falling_order(c);
  const std::size_t first = out->f1.size();
  long long tp = 0, fp = 0;
  for (std::size_t i = 0; i < c.count; ++i) {
    const std::size_t d = order[i];
    tp += c.outcome[d] == kTruePositive;
    fp += c.outcome[d] == kFalsePositive;
    const double level = c.confidence[d];
    // The last rank of each distinct confidence (a NaN differs from everything).
    if (i + 1 < c.count && c.confidence[order[i + 1]] == level) continue;
    const long long counted = tp + fp;
    const double precision = counted > 0 ? static_cast<double>(tp) / static_cast<double>(counted) : 0.0;
    const double recall = c.npos > 0 ? static_cast<double>(tp) / static_cast<double>(c.npos) : 0.0;
    out->confidence.push_back(level);
    out->precision.push_back(precision);
    out->recall.push_back(recall);
    out->f1.push_back(f1_of(precision, recall));
  }
  const std::size_t levels = out->f1.size() - first;
  out->levels.push_back(static_cast<std::int64_t>(levels));
  std::int64_t best = -1;
  if (levels > 0 && c.npos != 0) {
    best = 0;
    for (std::size_t k = 1; k < levels; ++k)
      if (out->f1[first + k] > out->f1[first + static_cast<std::size_t>(best)]) best = static_cast<std::int64_t>(k);
  }
  out->best.push_back(best);
}

}  // namespace

ConfidenceCurves confidence_curves(const std::vector<ClassDetectionsOutcomes>& classes) {
  ConfidenceCurves out;
  for (const ClassDetectionsOutcomes& c : classes) add_class(c, &out);
  return out;
}

}  // namespace engine
}  // namespace detscore
