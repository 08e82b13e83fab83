#include "core/engine/suspects.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/engine/coco_protocol.h"
#include "core/engine/grouping.h"
#include "core/engine/matching.h"
#include "core/engine/operating_points.h"
#include "core/engine/overlap.h"
#include "core/threads/parallel.h"

namespace detscore {
namespace engine {

namespace {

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

// Two objects of one class in one image overlapping above a limit.
struct Pair {
  std::int64_t first, second;
  double overlap;
};

// The duplicate pairs of images [from, to).
void duplicates_in(const SuspectObjects& objects, const Groups& by, std::size_t from, std::size_t to, double above,
                   std::vector<Pair>* pairs) {
  for (std::size_t i = from; i < to; ++i) {
    for (std::size_t x = by.starts[i]; x < by.starts[i + 1]; ++x) {
      const std::size_t a = by.order[x];
      if (objects.label[a] < 0) continue;
      for (std::size_t y = x + 1; y < by.starts[i + 1]; ++y) {
        const std::size_t b = by.order[y];  // after a in the file: the image's objects are in file order
        if (objects.label[b] != objects.label[a] || !(objects.counted[a] || objects.counted[b])) continue;
        const double overlap = overlap_of(objects.boxes + 4 * a, objects, b, true);
        if (overlap > above)
          pairs->push_back(Pair{static_cast<std::int64_t>(a), static_cast<std::int64_t>(b), overlap});
      }
    }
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

// Class c's rows [start, start + n): their label, outcome, claim and
// confidence flag, and those looked at, rising.
void class_rows(const SuspectDetections& d, std::size_t c, std::size_t start, Rows* rows,
                std::vector<std::size_t>* looked) {
  const std::size_t n = static_cast<std::size_t>(d.counts[c]);
  std::vector<double> ranked_confidence;  // the class's ranks not removed
  std::vector<std::uint8_t> ranked_outcome;
  ranked_confidence.reserve(n);
  ranked_outcome.reserve(n);
  for (std::size_t rank = start; rank < start + n; ++rank) {
    const std::size_t row = start + static_cast<std::size_t>(d.order[rank]);
    rows->label[row] = static_cast<std::int64_t>(c);
    rows->outcome[row] = d.outcome[rank];
    if (d.claimed != nullptr) rows->claimed[row] = d.claimed[rank];
    if (d.outcome[rank] == kRemoved) continue;
    ranked_confidence.push_back(d.confidence[row]);
    ranked_outcome.push_back(d.outcome[rank]);
  }
  const double best = best_confidence(ranked_confidence, ranked_outcome, d.npos[c]);
  for (std::size_t row = start; row < start + n; ++row) {
    rows->confident[row] = d.confidence[row] > best;  // NaN: none
    if (rows->confident[row] || rows->outcome[row] == kTruePositive) looked->push_back(row);
  }
}

Rows rows_of(const SuspectDetections& d, unsigned threads) {
  Rows rows;
  std::vector<std::size_t> start(d.classes + 1, 0);
  for (std::size_t c = 0; c < d.classes; ++c) start[c + 1] = start[c] + static_cast<std::size_t>(d.counts[c]);
  const std::size_t total = start.back();
  rows.label.resize(total);
  rows.outcome.resize(total);
  rows.confident.resize(total);
  if (d.claimed != nullptr) rows.claimed.assign(total, -1);
  std::vector<std::vector<std::size_t>> looked(d.classes);
  threads::parallel_for(d.classes, threads, [&](std::size_t c) { class_rows(d, c, start[c], &rows, &looked[c]); });
  for (const auto& of_class : looked) rows.looked.insert(rows.looked.end(), of_class.begin(), of_class.end());
  return rows;
}

// Pieces of work small enough to spread over the threads, large enough
// that taking one costs little beside it.
constexpr std::size_t kPiece = 512;
std::size_t pieces(std::size_t items) { return (items + kPiece - 1) / kPiece; }

}  // namespace

Suspects find_suspects(const SuspectObjects& objects, const SuspectDetections& detections, std::size_t images,
                       const SuspectLimits& limits, unsigned threads) {
  // Every image's objects, in file order.
  const Groups by = grouped(objects.count, images, [&](std::size_t o) { return objects.image[o]; });
  const Rows rows = rows_of(detections, threads);
  const bool coco = objects.crowd != nullptr;
  std::vector<Bests> bests(rows.looked.size());  // per looked row
  // Image by image, so that each image's objects are read once from
  // memory; each piece's near candidates apart, and each image piece's
  // duplicate pairs.
  const std::vector<std::size_t> by_image_order =
      grouped(rows.looked.size(), images, [&](std::size_t k) { return detections.image[rows.looked[k]]; }).order;
  std::vector<std::vector<Near>> near_of(pieces(by_image_order.size()));
  std::vector<std::vector<Pair>> pairs_of(pieces(images));
  const auto look = [&](std::size_t piece) {
    const std::size_t end = std::min(by_image_order.size(), (piece + 1) * kPiece);
    for (std::size_t place = piece * kPiece; place < end; ++place) {
      const std::size_t k = by_image_order[place];
      const std::size_t r = rows.looked[k];
      const double* box = detections.boxes + 4 * r;
      const std::int64_t image = detections.image[r];
      Bests& b = bests[k];
      for (std::size_t x = by.starts[image]; x < by.starts[image + 1]; ++x) {
        const std::size_t o = by.order[x];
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
          near_of[piece].push_back(Near{static_cast<std::int64_t>(o), static_cast<std::int64_t>(r), overlap});
      }
    }
  };
  threads::parallel_for(near_of.size() + pairs_of.size(), threads, [&](std::size_t item) {
    if (item < near_of.size()) return look(item);
    const std::size_t piece = item - near_of.size();
    duplicates_in(objects, by, piece * kPiece, std::min(images, (piece + 1) * kPiece), limits.duplicate_above,
                  &pairs_of[piece]);
  });
  std::vector<Near> near;
  for (const auto& of_piece : near_of) near.insert(near.end(), of_piece.begin(), of_piece.end());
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
  // In file order: by first, then second (objects need not come image by image).
  std::vector<Pair> pairs;
  for (const auto& of_piece : pairs_of) pairs.insert(pairs.end(), of_piece.begin(), of_piece.end());
  std::sort(pairs.begin(), pairs.end(),
            [](const Pair& p, const Pair& q) { return p.first != q.first ? p.first < q.first : p.second < q.second; });
  for (const Pair& p : pairs) {
    found.duplicate_first.push_back(p.first);
    found.duplicate_second.push_back(p.second);
    found.duplicate_overlap.push_back(p.overlap);
  }
  return found;
}

}  // namespace engine
}  // namespace detscore
