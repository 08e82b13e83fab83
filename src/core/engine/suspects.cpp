#include "core/engine/suspects.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

#include "core/engine/coco_protocol.h"
#include "core/engine/matching.h"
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

}  // namespace

Suspects find_suspects(const SuspectObjects& objects, const SuspectDetections& detections, std::size_t images,
                       const SuspectLimits& limits) {
  const ByImage by = by_image(objects, images);
  const bool coco = objects.crowd != nullptr;
  std::vector<Bests> bests(detections.count);
  std::vector<Near> near;
  for (std::size_t r = 0; r < detections.count; ++r) {
    const double* box = detections.boxes + 4 * r;
    const std::int64_t image = detections.image[r];
    Bests& b = bests[r];
    for (std::size_t x = by.begin[image]; x < by.begin[image + 1]; ++x) {
      const std::size_t o = by.at[x];
      const double overlap = overlap_of(box, objects, o, false);
      if (std::isnan(overlap)) continue;
      b.any = std::max(b.any, overlap);
      const bool same = objects.label[o] == detections.label[r];
      if (same ? overlap > b.same : overlap > b.other) {  // strictly: the first of equal ones stays
        (same ? b.same : b.other) = overlap;
        (same ? b.same_at : b.other_at) = static_cast<std::int64_t>(o);
      }
      const bool short_of_match = coco ? overlap < limits.threshold : overlap <= limits.threshold;
      if (same && detections.confident[r] && objects.counted[o] && overlap > limits.loose_above && short_of_match)
        near.push_back(Near{static_cast<std::int64_t>(o), static_cast<std::int64_t>(r), overlap});
    }
  }
  std::vector<std::uint8_t> claimed(objects.count, 0);
  Suspects found;
  for (std::size_t r = 0; r < detections.count; ++r) {
    if (detections.outcome[r] == kTruePositive) {
      const std::int64_t o = detections.claimed != nullptr ? detections.claimed[r] : bests[r].same_at;
      if (o >= 0) claimed[static_cast<std::size_t>(o)] = 1;
    }
    if (!detections.confident[r] || detections.outcome[r] != kFalsePositive) continue;
    if (bests[r].any <= limits.nothing_below) found.missing.push_back(static_cast<std::int64_t>(r));
    if (bests[r].other > limits.wrong_label_above) {
      found.wrong.push_back(static_cast<std::int64_t>(r));
      found.wrong_object.push_back(bests[r].other_at);
      found.wrong_overlap.push_back(bests[r].other);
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
