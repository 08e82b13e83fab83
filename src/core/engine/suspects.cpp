#include "core/engine/suspects.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

#include "core/engine/coco_protocol.h"
#include "core/engine/matching.h"
#include "core/engine/operating_points.h"
#include "core/engine/overlap.h"

namespace detscore {
namespace engine {

namespace {

// Every image's objects, in file order: image i holds at[begin[i]] ..
// at[begin[i + 1] - 1].
struct ByImage {
  std::vector<std::size_t> begin;
  std::vector<std::size_t> at;
};

ByImage by_image(const SuspectObjects& objects, std::size_t images) {
  ByImage by;
  by.begin.assign(images + 1, 0);
  for (std::size_t o = 0; o < objects.count; ++o) ++by.begin[objects.image[o] + 1];
  for (std::size_t i = 0; i < images; ++i) by.begin[i + 1] += by.begin[i];
  by.at.resize(objects.count);
  std::vector<std::size_t> next(by.begin.begin(), by.begin.end() - 1);
  for (std::size_t o = 0; o < objects.count; ++o) by.at[next[objects.image[o]]++] = o;
  return by;
}

// The overlap of a detection (or the first of two objects) with an object.
double overlap_of(const double* box, const SuspectObjects& objects, std::size_t o, bool plain) {
  const double* g = objects.boxes + 4 * o;
  if (objects.crowd == nullptr) return overlap_steps(box, detection_area(box), g).overlap;
  return coco::box_overlap(box, g, !plain && objects.crowd[o] != 0);
}

// A detection's highest overlaps over its image's objects: any, its class's
// and another class's, with the object of each (the first of equal ones).
struct Bests {
  double any = -std::numeric_limits<double>::infinity();
  double same = -std::numeric_limits<double>::infinity();
  double other = -std::numeric_limits<double>::infinity();
  std::int64_t same_at = -1, other_at = -1;
};

// A loose box's candidate: an object, a detection of its class and their overlap.
struct Near {
  std::int64_t object, detection;
  double overlap;
};

void find_duplicates(const SuspectObjects& objects, const ByImage& by, std::size_t images, double above,
                     Suspects* found) {
  std::vector<std::tuple<std::int64_t, std::int64_t, double>> pairs;
  for (std::size_t i = 0; i < images; ++i) {
    for (std::size_t x = by.begin[i]; x < by.begin[i + 1]; ++x) {
      const std::size_t a = by.at[x];
      if (objects.label[a] < 0) continue;
      for (std::size_t y = x + 1; y < by.begin[i + 1]; ++y) {
        const std::size_t b = by.at[y];  // after a in the file: the image's objects are in file order
        if (objects.label[b] != objects.label[a] || !(objects.counted[a] || objects.counted[b])) continue;
        const double overlap = overlap_of(objects.boxes + 4 * a, objects, b, true);
        if (overlap > above) pairs.emplace_back(a, b, overlap);
      }
    }
  }
  std::sort(pairs.begin(), pairs.end());
  for (const auto& p : pairs) {
    found->duplicate_first.push_back(std::get<0>(p));
    found->duplicate_second.push_back(std::get<1>(p));
    found->duplicate_overlap.push_back(std::get<2>(p));
  }
}

// Per row its class, confidence flag and the ranking's outcome and claim
// dealt back; `looked` the rows that may point at an annotation, rising.
struct Rows {
  std::vector<std::int64_t> label, claimed;
  std::vector<std::uint8_t> outcome, confident;
  std::vector<std::size_t> looked;
};

// A class's best-F1 confidence (NaN: none), over its ranks not removed by a cap.
double best_confidence(const std::vector<double>& confidence, const std::vector<std::uint8_t>& outcome,
                       long long npos) {
  const ConfidenceCurves curves = confidence_curves({{confidence.size(), confidence.data(), outcome.data(), npos}},
                                                    true);
  return curves.best[0] >= 0 ? curves.confidence[0] : std::numeric_limits<double>::quiet_NaN();
}

Rows rows_of(const SuspectDetections& d) {
  Rows rows;
  std::size_t total = 0;
  for (std::size_t c = 0; c < d.classes; ++c) total += static_cast<std::size_t>(d.counts[c]);
  rows.label.resize(total);
  rows.outcome.resize(total);
  rows.confident.resize(total);
  if (d.claimed != nullptr) rows.claimed.assign(total, -1);
  std::vector<double> ranked_confidence;  // one class's ranks not removed
  std::vector<std::uint8_t> ranked_outcome;
  std::size_t start = 0;
  for (std::size_t c = 0; c < d.classes; ++c) {
    const std::size_t n = static_cast<std::size_t>(d.counts[c]);
    ranked_confidence.clear();
    ranked_outcome.clear();
    for (std::size_t rank = start; rank < start + n; ++rank) {
      const std::size_t row = start + static_cast<std::size_t>(d.order[rank]);
      rows.label[row] = static_cast<std::int64_t>(c);
      rows.outcome[row] = d.outcome[rank];
      if (d.claimed != nullptr) rows.claimed[row] = d.claimed[rank];
      if (d.outcome[rank] == kRemoved) continue;
      ranked_confidence.push_back(d.confidence[row]);
      ranked_outcome.push_back(d.outcome[rank]);
    }
    const double best = best_confidence(ranked_confidence, ranked_outcome, d.npos[c]);
    for (std::size_t row = start; row < start + n; ++row) {
      rows.confident[row] = d.confidence[row] > best;  // NaN: none
      if (rows.confident[row] || rows.outcome[row] == kTruePositive) rows.looked.push_back(row);
    }
    start += n;
  }
  return rows;
}

// The places of `looked` ordered by the image of their row (a stable counting sort).
std::vector<std::size_t> in_image_order(const std::vector<std::size_t>& looked, const std::int64_t* image,
                                        std::size_t images) {
  std::vector<std::size_t> begin(images + 1, 0);
  for (const std::size_t r : looked) ++begin[static_cast<std::size_t>(image[r]) + 1];
  for (std::size_t i = 0; i < images; ++i) begin[i + 1] += begin[i];
  std::vector<std::size_t> order(looked.size());
  for (std::size_t k = 0; k < looked.size(); ++k) order[begin[static_cast<std::size_t>(image[looked[k]])]++] = k;
  return order;
}

}  // namespace

Suspects find_suspects(const SuspectObjects& objects, const SuspectDetections& detections, std::size_t images,
                       const SuspectLimits& limits) {
  const ByImage by = by_image(objects, images);
  const Rows rows = rows_of(detections);
  const bool coco = objects.crowd != nullptr;
  std::vector<Bests> bests(rows.looked.size());  // per looked row
  std::vector<Near> near;
  // Image by image, so that each image's objects are read once from memory.
  for (const std::size_t k : in_image_order(rows.looked, detections.image, images)) {
    const std::size_t r = rows.looked[k];
    const double* box = detections.boxes + 4 * r;
    const std::int64_t image = detections.image[r];
    Bests& b = bests[k];
    for (std::size_t x = by.begin[image]; x < by.begin[image + 1]; ++x) {
      const std::size_t o = by.at[x];
      const double overlap = overlap_of(box, objects, o, false);
      if (std::isnan(overlap)) continue;
      b.any = std::max(b.any, overlap);
      const bool same = objects.label[o] == rows.label[r];
      if (same ? overlap > b.same : overlap > b.other) {  // strictly: the first of equal ones stays
        (same ? b.same : b.other) = overlap;
        (same ? b.same_at : b.other_at) = static_cast<std::int64_t>(o);
      }
      const bool short_of_match = coco ? overlap < limits.threshold : overlap <= limits.threshold;
      if (same && rows.confident[r] && objects.counted[o] && overlap > limits.loose_above && short_of_match)
        near.push_back(Near{static_cast<std::int64_t>(o), static_cast<std::int64_t>(r), overlap});
    }
  }
  std::vector<std::uint8_t> claimed(objects.count, 0);
  Suspects found;
  for (std::size_t k = 0; k < rows.looked.size(); ++k) {
    const std::size_t r = rows.looked[k];
    if (rows.outcome[r] == kTruePositive) {
      const std::int64_t o = detections.claimed != nullptr ? rows.claimed[r] : bests[k].same_at;
      if (o >= 0) claimed[static_cast<std::size_t>(o)] = 1;
    }
    if (!rows.confident[r] || rows.outcome[r] != kFalsePositive) continue;
    if (bests[k].any <= limits.nothing_below) found.missing.push_back(static_cast<std::int64_t>(r));
    if (bests[k].other > limits.wrong_label_above) {
      found.wrong.push_back(static_cast<std::int64_t>(r));
      found.wrong_object.push_back(bests[k].other_at);
      found.wrong_overlap.push_back(bests[k].other);
    }
  }
  // Per object never claimed, its most confident near detection (the first row on ties).
  std::sort(near.begin(), near.end(), [&](const Near& a, const Near& b) {
    if (a.object != b.object) return a.object < b.object;
    const double ca = detections.confidence[a.detection], cb = detections.confidence[b.detection];
    if (ca != cb) return ca > cb;
    return a.detection < b.detection;
  });
  for (std::size_t k = 0; k < near.size(); ++k) {
    if (claimed[static_cast<std::size_t>(near[k].object)] || (k > 0 && near[k].object == near[k - 1].object))
      continue;
    found.loose_object.push_back(near[k].object);
    found.loose_detection.push_back(near[k].detection);
    found.loose_overlap.push_back(near[k].overlap);
  }
  find_duplicates(objects, by, images, limits.duplicate_above, &found);
  return found;
}

}  // namespace engine
}  // namespace detscore
