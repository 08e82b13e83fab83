#include "core/engine/class_scoring.h"

#include <algorithm>
#include <atomic>
#include <limits>

#include "core/metric/average_precision.h"
#include "core/threads/parallel.h"

namespace detscore {
namespace engine {

namespace {

// The ranked detections' best overlaps with the objects of their images.
struct RankedOverlaps {
  std::vector<BestMatch> best;  // per rank
};

void overlaps_of(const ClassTruth& truth, const DetectionsView& detections, std::size_t begin, std::size_t end,
                 RankedOverlaps* out) {
  for (std::size_t rank = begin; rank < end; ++rank) {
    const std::int64_t d = detections.order[rank];
    out->best[rank] = best_match(truth, static_cast<std::size_t>(detections.image[d]),
                                 detections.boxes + d * detections.columns);
  }
}

// The outcomes at one threshold, in rank order.
void mark_at(const ClassTruth& truth, const RankedOverlaps& overlaps, std::size_t count, double threshold,
             std::uint8_t* outcomes) {
  ClaimReplay claims(truth);
  for (std::size_t rank = 0; rank < count; ++rank) {
    const BestMatch& best = overlaps.best[rank];
    outcomes[rank] = claims.next(best.ovmax > threshold, best.object);  // never above with no object: -inf
  }
}

ThresholdResult average_precision(const std::vector<double>& rec, const std::vector<double>& prec,
                                  ApMethod method, std::size_t sum_block) {
  ThresholdResult result{false, 0.0};
  const std::size_t n = rec.size();
  if (!metric::all_finite(rec.data(), n) || !metric::all_finite(prec.data(), n)) return result;
  switch (method) {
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
      result.has_ap = metric::hundred_one_point_ap(rec.data(), prec.data(), n, &result.ap);
      break;
  }
  return result;
}

}  // namespace

void score_classes(const GroundTruthView& truth, const std::vector<double>& thresholds, ApMethod method,
                   std::size_t sum_block, unsigned threads, std::vector<ClassJob>* jobs) {
  const std::size_t levels = thresholds.size();
  std::vector<ClassTruth> truths(jobs->size());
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
  std::vector<std::atomic<std::size_t>> thresholds_left(jobs->size());
  for (auto& left : thresholds_left) left.store(levels);
  auto gather = [&](std::size_t i) {
    truths[i] = gather_class(truth, (*jobs)[i].class_id);
    ClassResult& r = (*jobs)[i].result;
    r.npos = truths[i].npos;
    r.by_threshold.resize(levels);
  };
  for (std::size_t i = 0; i < jobs->size(); ++i) {  // in this thread: see read_batch
    overlaps[i].best.resize((*jobs)[i].detections.count);
  }
  auto overlap = [&](std::size_t p) {
    const Piece& piece = pieces[p];
    overlaps_of(truths[piece.job], (*jobs)[piece.job].detections, piece.begin, piece.end, &overlaps[piece.job]);
  };
  auto match = [&](std::size_t item) {
    const std::size_t i = item / levels, t = item % levels;
    ClassResult& r = (*jobs)[i].result;
    const std::size_t n = (*jobs)[i].detections.count;
    std::uint8_t* outcomes = (*jobs)[i].outcomes + t * n;
    mark_at(truths[i], overlaps[i], n, thresholds[t], outcomes);
    std::vector<double> rec(n), prec(n);
    curve_of(outcomes, n, static_cast<double>(r.npos), rec.data(), prec.data());
    r.by_threshold[t] = average_precision(rec, prec, method, sum_block);
    if (thresholds_left[i].fetch_sub(1) == 1) overlaps[i] = RankedOverlaps();  // the class is done
  };
  threads::parallel_steps(threads, {{jobs->size(), gather}, {pieces.size(), overlap}, {jobs->size() * levels, match}});
}

}  // namespace engine
}  // namespace detscore
