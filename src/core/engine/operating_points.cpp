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

// The ranks in the order of the falling confidences where the rank order
// does not fall already (a stable sort of the negated confidences); empty
// where it does, and the ranks are taken as they are.
std::vector<std::size_t> falling_order(const ClassDetectionsOutcomes& c) {
  bool falls = true;
  for (std::size_t i = 1; i < c.count && falls; ++i) falls = c.confidence[i] <= c.confidence[i - 1];
  std::vector<std::size_t> order;
  if (falls) return order;
  order.resize(c.count);
  std::iota(order.begin(), order.end(), std::size_t(0));
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return sorts_before(-c.confidence[a], -c.confidence[b]); });
  return order;
}

// F1 = 2PR / (P + R), 0 where P + R is 0, in the library's order of operations.
double f1_of(double p, double r) {
  const double total = p + r;
  return total > 0 ? 2.0 * p * r / total : 0.0;
}

// Calls take(confidence, precision, recall, f1) at each of the class's
// levels, falling.
template <class Take>
void each_level(const ClassDetectionsOutcomes& c, Take&& take) {
  const std::vector<std::size_t> order = falling_order(c);
  const auto at = [&](std::size_t i) { return order.empty() ? i : order[i]; };
  long long tp = 0, fp = 0;
  for (std::size_t i = 0; i < c.count; ++i) {
    const std::size_t d = at(i);
    tp += c.outcome[d] == kTruePositive;
    fp += c.outcome[d] == kFalsePositive;
    const double level = c.confidence[d];
    // The last rank of each distinct confidence (a NaN differs from everything).
    if (i + 1 < c.count && c.confidence[at(i + 1)] == level) continue;
    const long long counted = tp + fp;
    const double precision = counted > 0 ? static_cast<double>(tp) / static_cast<double>(counted) : 0.0;
    const double recall = c.npos > 0 ? static_cast<double>(tp) / static_cast<double>(c.npos) : 0.0;
    take(level, precision, recall, f1_of(precision, recall));
  }
}

// The best-F1 level is the first of equal F1s (the highest confidence);
// there is none without levels or counted objects.
void add_class(const ClassDetectionsOutcomes& c, ConfidenceCurves* out) {
  const std::size_t first = out->f1.size();
  each_level(c, [&](double level, double precision, double recall, double f1) {
    out->confidence.push_back(level);
    out->precision.push_back(precision);
    out->recall.push_back(recall);
    out->f1.push_back(f1);
  });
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

// The class's best level alone (or none), as add_class would choose it.
void add_best_of_class(const ClassDetectionsOutcomes& c, ConfidenceCurves* out) {
  bool any = false;
  double best[4] = {0, 0, 0, 0};
  each_level(c, [&](double level, double precision, double recall, double f1) {
    if (any && !(f1 > best[3])) return;
    any = true;
    best[0] = level, best[1] = precision, best[2] = recall, best[3] = f1;
  });
  const bool kept = any && c.npos != 0;
  if (kept) {
    out->confidence.push_back(best[0]);
    out->precision.push_back(best[1]);
    out->recall.push_back(best[2]);
    out->f1.push_back(best[3]);
  }
  out->levels.push_back(kept ? 1 : 0);
  out->best.push_back(kept ? 0 : -1);
}

}  // namespace

ConfidenceCurves confidence_curves(const std::vector<ClassDetectionsOutcomes>& classes, bool best_only) {
  ConfidenceCurves out;
  std::size_t most = 0;  // levels: at most one per detection
  for (const ClassDetectionsOutcomes& c : classes) most += best_only ? 1 : c.count;
  for (std::vector<double>* column : {&out.confidence, &out.precision, &out.recall, &out.f1}) column->reserve(most);
  for (const ClassDetectionsOutcomes& c : classes) (best_only ? add_best_of_class : add_class)(c, &out);
  return out;
}

}  // namespace engine
}  // namespace detscore
