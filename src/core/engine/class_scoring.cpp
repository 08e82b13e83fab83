#include "core/engine/class_scoring.h"

#include <algorithm>
#include <atomic>
#include <limits>

#include "core/engine/diagnosis.h"
#include "core/engine/overlap.h"
#include "core/engine/repeats.h"
#include "core/metric/average_precision.h"
#include "core/threads/parallel.h"

namespace detscore {
namespace engine {

namespace {

// The ranked detections' best overlaps with the objects of their images.
struct RankedOverlaps {
  std::vector<std::uint32_t> rank_of;  // per detection: its rank; until every detection's match is in place
  std::vector<BestMatch> best;         // per rank
  std::vector<CrossOverlap> cross;  // per rank, with diagnosis: the other classes' objects
};

// What a class needs per view besides its overlaps: per area range the
// objects that count and the ranked detections whose own area it holds;
// per cap the ranked detections kept.
struct ClassViews {
  std::vector<std::vector<std::uint8_t>> counts;    // [area][object]; empty for an `any` range
  std::vector<std::vector<std::uint8_t>> in_range;  // [area][rank]; empty for an `any` range
  std::vector<std::vector<std::uint8_t>> kept;      // [cap][rank]; empty without a cap
};

// The ranks of the detections in [begin, end) of the ranking.
void ranks_of(const std::int64_t* order, std::size_t begin, std::size_t end, std::uint32_t* rank_of) {
  for (std::size_t rank = begin; rank < end; ++rank) rank_of[order[rank]] = static_cast<std::uint32_t>(rank);
}

// The best matches of the detections [begin, end) of the file, each put at
// its rank. In file order a file lists an image's detections together, so
// its objects stay in cache and the rows are read in sequence; in rank order
// every detection and its image's objects were a cache miss. (The scattered
// writes do not wait, as the reads did.)
void matches_in_file_order(const ClassTruth& truth, const DetectionsView& detections, const std::uint32_t* rank_of,
                           std::size_t begin, std::size_t end, BestMatch* ranked) {
  for (std::size_t d = begin; d < end; ++d)
    ranked[rank_of[d]] =
        best_match(truth, static_cast<std::size_t>(detections.image[d]), detections.boxes + d * detections.columns);
}

// The objects that count under each range, and npos per range: each
// object as often as its image is listed.
void count_objects(const GroundTruthView& data, const ClassTruth& truth, const Views& views, ClassViews* out,
                   std::vector<long long>* npos) {
  out->counts.assign(views.areas.size(), std::vector<std::uint8_t>());
  npos->assign(views.areas.size(), 0);
  for (std::size_t a = 0; a < views.areas.size(); ++a) {
    const AreaRange& range = views.areas[a];
    if (range.any) {
      (*npos)[a] = truth.npos;
      continue;
    }
    std::vector<std::uint8_t>& counts = out->counts[a];
    counts.assign(truth.object_count(), 0);
    for (std::size_t image = 0; image < truth.group_of_image.size(); ++image) {
      const std::int32_t group = truth.group_of_image[image];
      if (group < 0) continue;
      for (std::size_t o = truth.first[group]; o < truth.first[group] + truth.count[group]; ++o) {
        counts[o] = counts_under(range, truth.difficult[o] != 0, &truth.boxes[4 * o]);
        if (counts[o]) (*npos)[a] += data.listed_times[image];
      }
    }
  }
}

// The ranked detections that each range holds and each cap keeps.
void rank_views(const DetectionsView& detections, std::size_t image_count, const Views& views, ClassViews* out) {
  const std::size_t n = detections.count;
  out->in_range.assign(views.areas.size(), std::vector<std::uint8_t>());
  for (std::size_t a = 0; a < views.areas.size(); ++a) {
    if (views.areas[a].any) continue;
    out->in_range[a].resize(n);
    for (std::size_t rank = 0; rank < n; ++rank)
      out->in_range[a][rank] = views.areas[a].holds(
          detection_area(detections.boxes + detections.order[rank] * detections.columns));
  }
  out->kept.assign(views.caps.size(), std::vector<std::uint8_t>());
  std::vector<long long> seen;
  for (std::size_t c = 0; c < views.caps.size(); ++c) {
    if (views.caps[c] < 0) continue;
    seen.assign(image_count, 0);
    out->kept[c].resize(n);
    for (std::size_t rank = 0; rank < n; ++rank)
      out->kept[c][rank] = ++seen[static_cast<std::size_t>(detections.image[detections.order[rank]])] <= views.caps[c];
  }
}

// The outcomes in one view at one threshold, in rank order. (The curve is
// a pass of its own: taken in this loop, it made both slower.)
void mark_at(const ClassTruth& truth, const RankedOverlaps& overlaps, const ClassViews& views, std::size_t area,
             std::size_t cap, std::size_t count, double threshold, std::uint8_t* outcomes) {
  const std::vector<std::uint8_t>& counts = views.counts[area];
  const std::vector<std::uint8_t>& in_range = views.in_range[area];
  const std::vector<std::uint8_t>& kept = views.kept[cap];
  ClaimReplay claims(truth, counts.empty() ? nullptr : counts.data());
  for (std::size_t rank = 0; rank < count; ++rank) {
    if (!kept.empty() && !kept[rank]) {
      outcomes[rank] = kRemoved;
      continue;
    }
    const BestMatch& best = overlaps.best[rank];
    // Never above with no object: -inf.
    outcomes[rank] = claims.next(best.ovmax > threshold, best.object, in_range.empty() || in_range[rank]);
  }
}

}  // namespace

ThresholdResult average_precision(const std::vector<double>& rec, const std::vector<double>& prec,
                                  const ApRule& rule, std::size_t sum_block) {
  ThresholdResult result{false, 0.0, 0.0};
  const std::size_t n = rec.size();
  if (!metric::all_finite(rec.data(), n) || !metric::all_finite(prec.data(), n)) return result;
  switch (rule.method) {
    case ApMethod::kArea:
      result.has_ap = sum_block != 0 && metric::area_ap(rec.data(), prec.data(), n, sum_block, &result.ap);
      break;
    case ApMethod::kElevenPoint: {
      metric::ElevenPointResult eleven;
      result.has_ap = metric::eleven_point_ap(rec.data(), prec.data(), n, &eleven);
      result.ap = eleven.ap;
      break;
    }
    case ApMethod::kHundredOnePoint:
    case ApMethod::kCoco:
      result.has_ap = rule.recall_points.empty()
                          ? metric::hundred_one_point_ap(rec.data(), prec.data(), n, &result.ap)
                          : metric::interpolated_ap(rec.data(), prec.data(), n, rule.recall_points.data(),
                                                    rule.recall_points.size(), &result.ap);
      break;
  }
  return result;
}

bool score_classes(const GroundTruthView& truth, const std::vector<double>& thresholds, const Views& views,
                   const ApRule& rule, std::size_t sum_block, unsigned threads, std::vector<ClassJob>* jobs,
                   const DiagnosisSettings& diagnosis, const threads::StopCheck& stop_requested) {
  const ImageObjects image_objects = diagnosis.enabled ? ImageObjects(truth) : ImageObjects();
  const std::size_t levels = thresholds.size();
  const std::size_t items_per_class = views.count() * levels;
  std::vector<ClassTruth> truths(jobs->size());
  std::vector<ClassViews> class_views(jobs->size());
  constexpr std::size_t kPiece = 1024;
  struct Piece {
    std::size_t job, begin, end;
  };
  std::vector<Piece> pieces;
  std::vector<RankedOverlaps> overlaps(jobs->size());
  for (std::size_t i = 0; i < jobs->size(); ++i) {
    const std::size_t n = (*jobs)[i].detections.count;
    for (std::size_t begin = 0; begin < n; begin += kPiece) pieces.push_back(Piece{i, begin, std::min(n, begin + kPiece)});
  }
  std::vector<std::atomic<std::size_t>> items_left(jobs->size());
  for (auto& left : items_left) left.store(items_per_class);
  auto gather = [&](std::size_t i) {
    truths[i] = gather_class(truth, (*jobs)[i].class_id);
    ClassResult& r = (*jobs)[i].result;
    count_objects(truth, truths[i], views, &class_views[i], &r.npos);
    rank_views((*jobs)[i].detections, truth.image_count, views, &class_views[i]);
    r.by_threshold.resize(items_per_class);
    if (diagnosis.enabled) r.errors.resize(levels * kErrorTypes);
  };
  for (std::size_t i = 0; i < jobs->size(); ++i) {  // in this thread: see read_batch
    overlaps[i].rank_of.resize((*jobs)[i].detections.count);
    overlaps[i].best.resize((*jobs)[i].detections.count);
    if (diagnosis.enabled) overlaps[i].cross.resize((*jobs)[i].detections.count);
  }
  std::vector<Repeats> repeats(pieces.size());  // of the runs that start in each piece
  std::vector<BoxForm> forms(pieces.size());    // of the rows of each piece, in file order
  std::vector<std::atomic<std::size_t>> pieces_left(jobs->size());
  for (auto& left : pieces_left) left.store(0);
  for (const Piece& piece : pieces) pieces_left[piece.job].fetch_add(1);
  // Pieces of rank order: each detection's rank, the ties and repeats, and
  // the other classes' overlaps for diagnosis.
  auto rank = [&](std::size_t p) {
    const Piece& piece = pieces[p];
    const ClassJob& job = (*jobs)[piece.job];
    const DetectionsView& d = job.detections;
    RankedOverlaps& o = overlaps[piece.job];
    if (d.confidence != nullptr) repeats[p] = repeats_in(d, d.confidence, piece.begin, piece.end);
    ranks_of(d.order, piece.begin, piece.end, o.rank_of.data());
    if (!diagnosis.enabled) return;
    for (std::size_t rank = piece.begin; rank < piece.end; ++rank) {
      const std::int64_t at = d.order[rank];
      o.cross[rank] = cross_overlap(truth, image_objects, static_cast<std::size_t>(d.image[at]), job.class_id,
                                    views.areas[0], d.boxes + at * d.columns);
    }
  };
  // Pieces of file order: the rows' best matches and their boxes' form.
  auto overlap = [&](std::size_t p) {
    const Piece& piece = pieces[p];
    const ClassJob& job = (*jobs)[piece.job];
    RankedOverlaps& o = overlaps[piece.job];
    if (job.detections.confidence != nullptr)
      forms[p] = box_form_of(job.detections.boxes, job.detections.columns, piece.begin, piece.end);
    matches_in_file_order(truths[piece.job], job.detections, o.rank_of.data(), piece.begin, piece.end, o.best.data());
    if (pieces_left[piece.job].fetch_sub(1) == 1) o.rank_of = std::vector<std::uint32_t>();
  };
  auto match = [&](std::size_t item) {
    const std::size_t i = item / items_per_class, within = item % items_per_class;
    const std::size_t view = within / levels, t = within % levels;
    const std::size_t area = view / views.caps.size(), cap = view % views.caps.size();
    ClassResult& r = (*jobs)[i].result;
    const std::size_t n = (*jobs)[i].detections.count;
    // One byte each while this row is worked on; packed for the host at its end.
    std::vector<std::uint8_t> row(n);
    std::uint8_t* outcomes = row.data();
    mark_at(truths[i], overlaps[i], class_views[i], area, cap, n, thresholds[t], outcomes);
    ThresholdResult& result = r.by_threshold[within];
    const double npos = static_cast<double>(r.npos[area]);
    std::vector<double> rec, prec;
    if (r.npos[area] > 0) {
      // Only the true positives' points: a class's full curve, on as many
      // threads at once, would be the largest memory of the call.
      rec.reserve(static_cast<std::size_t>(std::min<long long>(r.npos[area], static_cast<long long>(n))));
      prec.reserve(rec.capacity());
      rising_curve_of(outcomes, n, npos, &rec, &prec);
      result = average_precision(rec, prec, rule, sum_block);
      result.recall = rec.empty() ? 0.0 : rec.back();
    } else {
      // No objects: the full curve, whose values are not finite, as the
      // classic statements have them.
      rec.resize(n);
      prec.resize(n);
      const std::size_t points = curve_of(outcomes, n, npos, rec.data(), prec.data());
      rec.resize(points);
      prec.resize(points);
      result = average_precision(rec, prec, rule, sum_block);
      result.recall = std::numeric_limits<double>::quiet_NaN();
    }
    if (diagnosis.enabled && view == 0) {
      std::uint8_t* types = (*jobs)[i].error_types + t * n;
      type_false_positives(outcomes, overlaps[i].best, overlaps[i].cross, n, thresholds[t], diagnosis.background, types);
      const double ap = result.has_ap ? result.ap : std::numeric_limits<double>::quiet_NaN();
      const std::vector<TypeSummary> found =
          summarise_types(outcomes, types, n, r.npos[area], ap, rule, sum_block);
      std::copy(found.begin(), found.end(), r.errors.begin() + t * kErrorTypes);
    }
    pack_outcomes(outcomes, n, (*jobs)[i].outcomes + within * packed_row_bytes(n));
    if (items_left[i].fetch_sub(1) == 1) {  // the class is done
      overlaps[i] = RankedOverlaps();
      class_views[i] = ClassViews();
    }
  };
  const bool finished = threads::parallel_steps(threads,
                                                {{jobs->size(), gather},
                                                 {pieces.size(), rank},
                                                 {pieces.size(), overlap},
                                                 {jobs->size() * items_per_class, match}},
                                                stop_requested);
  for (std::size_t p = 0; p < pieces.size(); ++p) {
    ClassResult& r = (*jobs)[pieces[p].job].result;
    r.tied = r.tied || repeats[p].tied;
    r.repeated += repeats[p].repeated;
    r.box_form += forms[p];
  }
  return finished;
}

}  // namespace engine
}  // namespace detscore
