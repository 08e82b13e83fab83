#include "core/engine/coco_protocol.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>

#include "core/engine/diagnosis.h"
#include "core/engine/matching.h"
#include "core/engine/ranking.h"
#include "core/metric/average_precision.h"
#include "core/threads/memory.h"

namespace detscore {
namespace engine {
namespace coco {

namespace {

// The highest threshold a match may need: an overlap of exactly 1 still
// matches at a threshold of 1.
constexpr double kHighestThreshold = 1 - 1e-10;

// One image's objects and detections of one category.
struct Cell {
  std::size_t objects_begin, objects_end;        // into CategoryPlan::objects
  std::size_t detections_begin, detections_end;  // into CategoryPlan::detections
};

// The plans' buffers: made and freed by the workers (see PagedAllocator).
// The pass's items on several threads want them paged.
template <class T>
using Paged = threads::PagedVector<T>;

// One category's images, and its detections in rank order.
struct CategoryPlan {
  Paged<Cell> cells;                  // images in order, those with an object or a detection
  Paged<std::int64_t> objects;        // object indices, by cell, in the order given
  Paged<std::int64_t> detections;     // detection indices, by cell, most confident first (ties: order given)
  Paged<std::uint32_t> rank_in_image;  // per entry of detections
  Paged<std::uint32_t> position;      // per entry of detections: its place in `order`
  Paged<std::uint32_t> order;         // entries of detections, most confident first across images
  // Per entry of detections that the last cap keeps: the objects of its
  // cell it overlaps at or above the lowest threshold (entries of
  // `objects`, in the order given), [candidate_begin[e], candidate_begin[e + 1]).
  // One below every threshold never changes a match (the scan would pass
  // over it), and the overlaps do not depend on the area range, so every
  // range's matching reads these.
  Paged<std::size_t> candidate_begin;
  Paged<std::uint32_t> candidate;
  Paged<double> candidate_overlap;
  // Per place in `order`: 1 where its detection has a candidate, so that
  // its outcome may differ between thresholds (the others' never does).
  Paged<std::uint8_t> varies;
  Paged<double> area;         // per place in `order`: its detection's own area (width x height)
  Paged<std::uint8_t> matched;  // per place in `order`: 1 where the last cap keeps it for matching
  Paged<double> score;        // per place in `order`: its detection's score
  // Per cap: the places in `order` of the detections it keeps.
  std::vector<Paged<std::uint32_t>> kept;
  std::vector<Paged<std::uint8_t>> keeps;  // per cap, per place in `order`: 1 where it keeps it
};

// The indices [0, count) grouped by (category, image), each group in the
// order given, and where each category's group starts: two stable counting
// sorts, by image and then by category.
std::vector<std::int64_t> grouped(std::size_t count, const std::int64_t* category, const std::int64_t* image,
                                  std::size_t categories, std::size_t images, std::vector<std::size_t>* starts) {
  std::vector<std::size_t> at(images + 1, 0);
  for (std::size_t i = 0; i < count; ++i) ++at[image[i] + 1];
  for (std::size_t j = 1; j <= images; ++j) at[j] += at[j - 1];
  std::vector<std::int64_t> by_image(count);
  for (std::size_t i = 0; i < count; ++i) by_image[at[image[i]]++] = static_cast<std::int64_t>(i);
  starts->assign(categories + 1, 0);
  for (std::size_t i = 0; i < count; ++i) ++(*starts)[category[i] + 1];
  for (std::size_t k = 1; k <= categories; ++k) (*starts)[k] += (*starts)[k - 1];
  std::vector<std::size_t> next(starts->begin(), starts->end() - 1);
  std::vector<std::int64_t> out(count);
  for (std::int64_t i : by_image) out[next[category[i]]++] = i;
  return out;
}

// The overlaps of one cell's kept detections (the first `kept` of its
// image) with its objects, those at or above `lowest`, into the plan.
void add_candidates(const Objects& objects, const Detections& detections, const Cell& cell, std::size_t kept,
                    double lowest, CategoryPlan* plan) {
  for (std::size_t e = cell.detections_begin; e < cell.detections_end; ++e) {
    if (e - cell.detections_begin < kept) {
      const double* box = detections.boxes + 4 * plan->detections[e];
      for (std::size_t j = cell.objects_begin; j < cell.objects_end; ++j) {
        const std::int64_t g = plan->objects[j];
        const double overlap = box_overlap(box, objects.boxes + 4 * g, objects.crowd[g] != 0);
        if (overlap < lowest) continue;
        plan->candidate.push_back(static_cast<std::uint32_t>(j));
        plan->candidate_overlap.push_back(overlap);
      }
    }
    plan->candidate_begin.push_back(plan->candidate.size());
  }
}

CategoryPlan plan_category(const Objects& objects, const Detections& detections, const std::int64_t* objects_of,
                           std::size_t objects_count, const std::int64_t* detections_of, std::size_t detections_count,
                           std::size_t kept, double lowest) {
  CategoryPlan plan;
  plan.objects.assign(objects_of, objects_of + objects_count);
  Paged<std::uint32_t> cell_of(detections_count);  // per entry of detections_of
  std::size_t o = 0, d = 0;
  while (o < objects_count || d < detections_count) {
    const std::int64_t image = std::min(o < objects_count ? objects.image[objects_of[o]] : INT64_MAX,
                                        d < detections_count ? detections.image[detections_of[d]] : INT64_MAX);
    Cell cell{o, o, d, d};
    while (cell.objects_end < objects_count && objects.image[objects_of[cell.objects_end]] == image) ++cell.objects_end;
    while (cell.detections_end < detections_count && detections.image[detections_of[cell.detections_end]] == image)
      cell_of[cell.detections_end++] = static_cast<std::uint32_t>(plan.cells.size());
    plan.cells.push_back(cell);
    o = cell.objects_end;
    d = cell.detections_end;
  }
  // detections_of is in the images' order and then the order given, so its
  // stable ranking by confidence is the ranking across images (ties: the
  // images' order, then the rank in the image); dealt out to the cells in
  // that order, each cell's detections are ranked too.
  Paged<std::uint64_t> keys(detections_count);
  for (std::size_t e = 0; e < detections_count; ++e) keys[e] = rank_key(detections.score[detections_of[e]]);
  Paged<std::int64_t> ranked;
  ranked_positions(keys, &ranked);
  plan.detections.resize(detections_count);
  plan.rank_in_image.resize(detections_count);
  plan.order.resize(detections_count);
  plan.position.resize(detections_count);
  std::vector<std::size_t> next(plan.cells.size());
  for (std::size_t c = 0; c < plan.cells.size(); ++c) next[c] = plan.cells[c].detections_begin;
  for (std::size_t p = 0; p < detections_count; ++p) {
    const std::size_t given = static_cast<std::size_t>(ranked[p]);
    const Cell& cell = plan.cells[cell_of[given]];
    const std::size_t entry = next[cell_of[given]]++;
    plan.detections[entry] = detections_of[given];
    plan.rank_in_image[entry] = static_cast<std::uint32_t>(entry - cell.detections_begin);
    plan.order[p] = static_cast<std::uint32_t>(entry);
    plan.position[entry] = static_cast<std::uint32_t>(p);
  }
  plan.candidate_begin.assign(1, 0);
  for (const Cell& cell : plan.cells) add_candidates(objects, detections, cell, kept, lowest, &plan);
  plan.varies.resize(detections_count);
  plan.area.resize(detections_count);
  plan.score.resize(detections_count);
  plan.matched.resize(detections_count);
  for (std::size_t p = 0; p < detections_count; ++p) {
    const std::uint32_t entry = plan.order[p];
    plan.varies[p] = plan.candidate_begin[entry] != plan.candidate_begin[entry + 1];
    const double* box = detections.boxes + 4 * plan.detections[entry];
    plan.area[p] = box[2] * box[3];
    plan.score[p] = detections.score[plan.detections[entry]];
    plan.matched[p] = plan.rank_in_image[entry] < kept;
  }
  return plan;
}

// The outcome of each detection (by place) that no threshold can change:
// removed beyond the last cap; else, without a candidate, a false positive
// or, where its own area is outside [lo, hi], ignored. Written at every
// threshold; match_cell then writes the others'.
void base_codes(const CategoryPlan& plan, double lo, double hi, std::size_t thresholds, std::uint8_t* codes) {
  const std::size_t n = plan.order.size();
  if (n == 0) return;  // a category without detections: no codes (and no buffer to copy)
  for (std::size_t q = 0; q < n; ++q) {
    const bool left_out = plan.area[q] < lo || plan.area[q] > hi;
    codes[q] = plan.matched[q] ? (left_out ? kIgnored : kFalsePositive) : kRemoved;
  }
  for (std::size_t t = 1; t < thresholds; ++t) std::memcpy(codes + t * n, codes, n);
}

// Scratch of one (category, area range) evaluation, reused across cells.
struct CellScratch {
  std::vector<std::uint8_t> ignored;  // per object of the cell: it does not count in this range
  std::vector<std::uint8_t> claimed;  // per object of the cell
  std::vector<std::size_t> active;    // entries of the kept detections with a candidate
};

// The outcome codes of one cell's kept detections that have a candidate, at
// every threshold, into codes[t * n + position], and where `object_of` is
// given the object each one matched at the claims' threshold, into
// object_of[position]; the number of the cell's objects that count.
std::size_t match_cell(const Objects& objects, const CategoryPlan& plan,
                       const Cell& cell, double lo, double hi, const Settings& settings, std::size_t kept,
                       CellScratch* s, std::uint8_t* codes, std::int64_t* object_of) {
  const std::size_t n = plan.detections.size();
  const std::size_t g_count = cell.objects_end - cell.objects_begin;
  s->ignored.resize(g_count);
  std::size_t counted = 0;
  for (std::size_t j = 0; j < g_count; ++j) {
    const std::int64_t g = plan.objects[cell.objects_begin + j];
    const bool ignored = objects.ignored[g] != 0 || objects.area[g] < lo || objects.area[g] > hi;
    s->ignored[j] = ignored ? 1 : 0;
    if (!ignored) ++counted;
  }
  const std::size_t d_count = std::min(kept, cell.detections_end - cell.detections_begin);
  const std::size_t thresholds = settings.thresholds.size();
  // The others' outcomes are in the codes already (see base_codes).
  s->active.clear();
  for (std::size_t d = 0; d < d_count; ++d) {
    const std::size_t entry = cell.detections_begin + d;
    if (plan.candidate_begin[entry] != plan.candidate_begin[entry + 1]) s->active.push_back(entry);
  }
  if (s->active.empty()) return counted;
  for (std::size_t t = 0; t < thresholds; ++t) {
    s->claimed.assign(g_count, 0);
    const double threshold = std::min(settings.thresholds[t], kHighestThreshold);
    std::uint8_t* codes_at = codes + t * n;
    for (const std::size_t entry : s->active) {
      double best = threshold;
      std::ptrdiff_t match = -1;
      // Objects that count first, then the others, each in the order given;
      // the others only where none that counts matched.
      for (int pass = 0; pass < 2 && match < 0; ++pass) {
        for (std::size_t c = plan.candidate_begin[entry]; c < plan.candidate_begin[entry + 1]; ++c) {
          const std::size_t g = plan.candidate[c] - cell.objects_begin;
          if (s->ignored[g] != pass) continue;
          if (s->claimed[g] && !objects.crowd[plan.objects[plan.candidate[c]]]) continue;
          if (plan.candidate_overlap[c] < best) continue;
          best = plan.candidate_overlap[c];
          match = static_cast<std::ptrdiff_t>(g);
        }
      }
      bool matched = false, left_out = false;
      if (match >= 0) {
        s->claimed[match] = 1;
        matched = objects.claims[plan.objects[cell.objects_begin + match]] != 0;
        left_out = s->ignored[match] != 0;
      }
      const std::size_t place = plan.position[entry];
      if (object_of != nullptr && t == settings.claims.threshold && match >= 0)
        object_of[place] = plan.objects[cell.objects_begin + match];
      if (!matched && !left_out) left_out = plan.area[place] < lo || plan.area[place] > hi;
      codes_at[place] = left_out ? kIgnored : matched ? kTruePositive : kFalsePositive;
    }
  }
  return counted;
}

// Index of the (t, r, k, a, m) cell of the precision array.
struct Layout {
  std::size_t T, R, K, A, M;
  std::size_t precision(std::size_t t, std::size_t r, std::size_t k, std::size_t a, std::size_t m) const {
    return (((t * R + r) * K + k) * A + a) * M + m;
  }
  std::size_t recall(std::size_t t, std::size_t k, std::size_t a, std::size_t m) const {
    return ((t * K + k) * A + a) * M + m;
  }
};

// The detections a cap keeps whose outcome may differ between thresholds,
// for one (category, area range): per such detection its index among those
// kept, its place in the ranking and the false positives among the other
// kept detections before it (their outcomes are the same at every threshold).
struct VaryingRun {
  std::size_t kept_count = 0;
  Paged<std::uint32_t> kept_index, place;
  Paged<std::size_t> false_before;
};

void find_varying(const std::uint8_t* codes, const std::uint8_t* varies, const Paged<std::uint32_t>& kept,
                  VaryingRun* run) {
  run->kept_count = kept.size();
  run->kept_index.clear();
  run->place.clear();
  run->false_before.clear();
  std::size_t false_count = 0;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const std::uint32_t q = kept[i];
    if (varies[q]) {
      run->kept_index.push_back(static_cast<std::uint32_t>(i));
      run->place.push_back(q);
      run->false_before.push_back(false_count);
    } else {
      false_count += codes[q] == kFalsePositive;
    }
  }
}

// Scratch of the curves of one (category, area range): per true positive,
// its place among the kept detections, the false positives before it and
// then the precision there.
struct CurveScratch {
  Paged<std::size_t> place;
  Paged<std::size_t> false_before;
  Paged<double> precision;
};

// The precision at the recall points, the recall and the scores of one
// (category, area, cap, threshold), from the outcome codes (by place in the
// ranking) of the detections the cap keeps (`kept`, places), of which `run`
// names those whose outcome may differ between thresholds (the only ones
// that can be true positives); `score_at` is the score by place.
//
// The precision tp / (fp + tp + eps) and the recall tp / npig change only
// at a true positive, and at any other detection the precision is at most
// that of the one before it (an ignored one keeps it, a false positive
// lowers it: the operations round monotonically). So the envelope (the
// greatest precision from a place on) and the first place whose recall
// reaches a point are found among the first place and the true positives:
// the same values as over every place, with one division per true positive.
void sample_curve(const std::uint8_t* codes, const VaryingRun& run, const std::vector<std::size_t>& reach,
                  const Paged<std::uint32_t>& kept, const Paged<double>& score_at,
                  std::int64_t counted, const Settings& settings, const Layout& at, std::size_t t, std::size_t k,
                  std::size_t a, std::size_t m, CurveScratch* s, Result* result) {
  const std::size_t nd = run.kept_count;
  const double npig = static_cast<double>(counted);
  // Without branches on the codes, which follow no pattern: every place is
  // written at the slot of the next true positive, which a true positive
  // then keeps.
  const std::size_t varying = run.place.size();
  s->place.resize(varying + 1);
  s->false_before.resize(varying + 1);
  std::size_t true_count = 0, false_count = 0;
  for (std::size_t v = 0; v < varying; ++v) {
    const std::uint8_t code = codes[run.place[v]];
    s->place[true_count] = run.kept_index[v];
    s->false_before[true_count] = run.false_before[v] + false_count;
    true_count += code == kTruePositive;
    false_count += code == kFalsePositive;
  }
  s->precision.resize(true_count);
  for (std::size_t j = 0; j < true_count; ++j) {
    const double tp = static_cast<double>(j + 1), fp = static_cast<double>(s->false_before[j]);
    s->precision[j] = tp / (fp + tp + DBL_EPSILON);
  }
  const double tp = static_cast<double>(true_count);
  result->recall[at.recall(t, k, a, m)] = nd ? tp / npig : 0.0;
  const std::size_t positives = true_count;
  for (std::size_t j = positives; j-- > 1;)  // the envelope over the true positives
    if (s->precision[j] > s->precision[j - 1]) s->precision[j - 1] = s->precision[j];
  // At the first place: its own precision (a true positive's, or 0), or the
  // envelope beyond it where that is higher.
  const bool first_is_positive = positives > 0 && s->place[0] == 0;
  const double first_recall = first_is_positive ? 1.0 / npig : 0.0;
  const double first_precision = positives > 0 ? s->precision[0] : 0.0;
  bool beyond = false;  // past the last true positive: this point and, as the reference leaves them, every later one: 0
  for (std::size_t r = 0; r < at.R; ++r) {
    double precision = 0.0, score = 0.0;
    if (!beyond && nd > 0 && first_recall >= settings.recall_points[r]) {
      precision = first_precision;
      score = score_at[kept[0]];
    } else if (!beyond && reach[r] < positives) {
      precision = s->precision[reach[r]];
      score = score_at[kept[s->place[reach[r]]]];
    } else {
      beyond = true;
    }
    result->precision[at.precision(t, r, k, a, m)] = precision;
    result->scores[at.precision(t, r, k, a, m)] = score;
  }
}

// Per recall point, the first true positive (0-based, in rank order) whose
// recall (its count over the `counted` objects) reaches it: the same for
// every cap and threshold of a (category, area range).
void find_reach(const std::vector<double>& recall_points, std::int64_t counted, std::vector<std::size_t>* reach) {
  const double npig = static_cast<double>(counted);
  reach->resize(recall_points.size());
  for (std::size_t r = 0; r < recall_points.size(); ++r) {
    std::size_t lo = 0, hi = static_cast<std::size_t>(counted);
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (static_cast<double>(mid + 1) / npig < recall_points[r]) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    (*reach)[r] = lo;
  }
}

// Every image's objects of every category, in the order given:
// image i holds at[begin[i]] .. at[begin[i + 1] - 1].
struct ObjectsByImage {
  std::vector<std::size_t> begin;
  std::vector<std::int64_t> at;
};

ObjectsByImage objects_by_image(const Objects& objects, std::size_t images) {
  ObjectsByImage by{std::vector<std::size_t>(images + 1, 0), std::vector<std::int64_t>(objects.count)};
  for (std::size_t g = 0; g < objects.count; ++g) ++by.begin[objects.image[g] + 1];
  for (std::size_t i = 0; i < images; ++i) by.begin[i + 1] += by.begin[i];
  std::vector<std::size_t> next(by.begin.begin(), by.begin.end() - 1);
  for (std::size_t g = 0; g < objects.count; ++g) by.at[next[objects.image[g]]++] = static_cast<std::int64_t>(g);
  return by;
}

// The diagnosis of category k at the diagnosed view, from that range's codes
// ([t][place], before the caps): see Diagnosis.
void diagnose_category(const Objects& objects, const Detections& detections, const ObjectsByImage& by_image,
                       const CategoryPlan& plan, std::size_t k, const std::uint8_t* code, std::int64_t counted,
                       const Settings& settings, std::vector<std::uint8_t>* types,
                       std::vector<TypeSummary>* errors) {
  const Diagnosis& view = settings.diagnosis;
  const double lo = settings.area_lo[view.area], hi = settings.area_hi[view.area];
  const std::size_t n = plan.order.size(), thresholds = settings.thresholds.size();
  const double none = -std::numeric_limits<double>::infinity();
  std::vector<BestMatch> own(n, BestMatch{none, -1});
  std::vector<CrossOverlap> cross(n, CrossOverlap{none, none});
  for (std::size_t q = 0; q < n; ++q) {
    const std::int64_t d = plan.detections[plan.order[q]];
    const double* box = detections.boxes + 4 * d;
    const std::int64_t image = detections.image[d];
    for (std::size_t j = by_image.begin[image]; j < by_image.begin[image + 1]; ++j) {
      const std::int64_t g = by_image.at[j];
      const double overlap = box_overlap(box, objects.boxes + 4 * g, objects.crowd[g] != 0);
      if (static_cast<std::size_t>(objects.category[g]) == k) {
        if (overlap > own[q].ovmax) own[q] = BestMatch{overlap, static_cast<std::int32_t>(g)};
        continue;
      }
      cross[q].any = std::max(cross[q].any, overlap);
      if (!objects.ignored[g] && objects.area[g] >= lo && objects.area[g] <= hi)
        cross[q].counted = std::max(cross[q].counted, overlap);
    }
  }
  const ApRule rule{ApMethod::kCoco, settings.recall_points};
  const std::uint8_t* keeps = plan.keeps[view.cap].data();
  std::vector<std::uint8_t> row(n);
  std::vector<double> rec(n), prec(n);
  types->assign(thresholds * n, kNoError);
  errors->clear();
  for (std::size_t t = 0; t < thresholds; ++t) {
    for (std::size_t q = 0; q < n; ++q) row[q] = keeps[q] ? code[t * n + q] : static_cast<std::uint8_t>(kRemoved);
    // "Above" the largest double below the threshold: reaching it.
    const double reaches = std::nextafter(std::min(settings.thresholds[t], kHighestThreshold),
                                          -std::numeric_limits<double>::infinity());
    type_false_positives(row.data(), own, cross, n, reaches, view.background, types->data() + t * n);
    const std::size_t points = curve_of(row.data(), n, static_cast<double>(counted), rec.data(), prec.data(), true);
    const ThresholdResult whole = average_precision(std::vector<double>(rec.begin(), rec.begin() + points),
                                                    std::vector<double>(prec.begin(), prec.begin() + points), rule,
                                                    metric::kWholeVector);
    const std::vector<TypeSummary> found =
        summarise_types(row.data(), types->data() + t * n, n, counted,
                        whole.has_ap ? whole.ap : std::numeric_limits<double>::quiet_NaN(), rule,
                        metric::kWholeVector);
    errors->insert(errors->end(), found.begin(), found.end());
  }
}

// Four outcome codes (bytes, each at most 3) into one byte of the packed
// form: code j into bits 2j. The product moves byte j's bits from 8j to
// 24 + 2j, where no other term lands.
inline std::uint8_t packed_byte(std::uint32_t four_codes) {
  return static_cast<std::uint8_t>((static_cast<std::uint64_t>(four_codes) * 0x1041040ULL) >> 24);
}

// One row of outcomes, packed: codes[q] where keeps[q], else kRemoved.
void pack_row(const std::uint8_t* codes, const std::uint8_t* keeps, std::size_t n, std::uint8_t* packed) {
  std::size_t q = 0;
  for (; q + 4 <= n; q += 4) {
    std::uint32_t four, kept_four;
    std::memcpy(&four, codes + q, 4);
    std::memcpy(&kept_four, keeps + q, 4);
    four |= (kept_four ^ 0x01010101u) * kRemoved;  // kRemoved is 3: every bit of a code
    packed[q / 4] = packed_byte(four);
  }
  for (; q < n; ++q) {
    const std::uint8_t outcome = keeps[q] ? codes[q] : static_cast<std::uint8_t>(kRemoved);
    packed[q / 4] = static_cast<std::uint8_t>(packed[q / 4] | (outcome << (2 * (q % 4))));
  }
}

}  // namespace

double box_overlap(const double* d, const double* g, bool crowd) {
  const double w = std::min(d[2] + d[0], g[2] + g[0]) - std::max(d[0], g[0]);
  if (w <= 0) return 0.0;
  const double h = std::min(d[3] + d[1], g[3] + g[1]) - std::max(d[1], g[1]);
  if (h <= 0) return 0.0;
  const double inter = w * h;
  const double detection_area = d[2] * d[3];
  const double united = crowd ? detection_area : detection_area + g[2] * g[3] - inter;
  return inter / united;
}

bool evaluate(const Objects& objects, const Detections& detections, const Settings& settings, unsigned threads,
              Result* result, const threads::StopCheck& stop) {
  const Layout at{settings.thresholds.size(), settings.recall_points.size(), settings.categories,
                  settings.area_lo.size(), settings.caps.size()};
  const std::size_t kept = settings.caps.empty() ? 0 : settings.caps.back();
  result->precision.assign(at.T * at.R * at.K * at.A * at.M, -1.0);
  result->scores.assign(result->precision.size(), -1.0);
  result->recall.assign(at.T * at.K * at.A * at.M, -1.0);
  result->counted.assign(at.K * at.A, 0);
  result->order.assign(at.K, {});
  result->outcomes.assign(at.K, {});
  std::vector<std::size_t> object_starts, detection_starts;
  const std::vector<std::int64_t> objects_by =
      grouped(objects.count, objects.category, objects.image, at.K, settings.images, &object_starts);
  const std::vector<std::int64_t> detections_by =
      grouped(detections.count, detections.category, detections.image, at.K, settings.images, &detection_starts);
  double lowest = kHighestThreshold;
  for (double t : settings.thresholds) lowest = std::min(lowest, t);
  std::vector<std::unique_ptr<CategoryPlan>> plans(at.K);
  const bool diagnose = settings.diagnosis.enabled && settings.diagnosis.area < at.A && settings.diagnosis.cap < at.M;
  const ObjectsByImage by_image = diagnose ? objects_by_image(objects, settings.images) : ObjectsByImage();
  result->error_types.assign(diagnose ? at.K : 0, {});
  result->errors.assign(diagnose ? at.K : 0, {});
  const bool claims = settings.claims.enabled && settings.claims.area < at.A && settings.claims.threshold < at.T;
  result->claimed.assign(claims ? at.K : 0, {});
  // On several threads, what the result keeps is reserved here, on the
  // calling thread, and filled by the workers: kept in the workers' own
  // heaps, between their plans, it would hold those heaps' freed memory in
  // place. (On one, it is made as each plan is: reserved at once, it costs
  // 13 MB more at ten times VOC2007 test.)
  for (std::size_t k = 0; k < at.K && threads > 1; ++k) {
    const std::size_t n = detection_starts[k + 1] - detection_starts[k];
    result->order[k].reserve(n);
    result->outcomes[k].reserve(at.A * at.M * at.T * packed_row_bytes(n));
    if (claims) result->claimed[k].reserve(n);
  }
  auto plan = [&](std::size_t k) {
    plans[k].reset(new CategoryPlan(plan_category(
        objects, detections, objects_by.data() + object_starts[k], object_starts[k + 1] - object_starts[k],
        detections_by.data() + detection_starts[k], detection_starts[k + 1] - detection_starts[k], kept, lowest)));
    CategoryPlan& p = *plans[k];
    p.kept.assign(at.M, Paged<std::uint32_t>());
    p.keeps.assign(at.M, Paged<std::uint8_t>(p.order.size(), 0));
    for (std::size_t m = 0; m < at.M; ++m) {
      // A cap above the last one keeps no more than the last kept.
      const std::size_t cap = std::min(settings.caps[m], kept);
      for (std::size_t q = 0; q < p.order.size(); ++q) {
        if (p.rank_in_image[p.order[q]] >= cap) continue;
        p.keeps[m][q] = 1;
        p.kept[m].push_back(static_cast<std::uint32_t>(q));
      }
    }
    result->order[k].resize(p.order.size());
    for (std::size_t i = 0; i < p.order.size(); ++i) result->order[k][i] = p.detections[p.order[i]];
    result->outcomes[k].assign(at.A * at.M * at.T * packed_row_bytes(p.order.size()), 0);
    if (claims) result->claimed[k].assign(p.order.size(), -1);
  };
  auto score_range = [&](std::size_t k, std::size_t a) {
    const CategoryPlan& p = *plans[k];
    const std::size_t n = p.order.size();
    Paged<std::uint8_t> code(at.T * n);  // [t][position]
    base_codes(p, settings.area_lo[a], settings.area_hi[a], at.T, code.data());
    CellScratch cell_scratch;
    std::int64_t* object_of = claims && a == settings.claims.area ? result->claimed[k].data() : nullptr;
    std::int64_t counted = 0;
    for (const Cell& cell : p.cells)
      counted += static_cast<std::int64_t>(match_cell(objects, p, cell, settings.area_lo[a],
                                                      settings.area_hi[a], settings, kept, &cell_scratch,
                                                      code.data(), object_of));
    result->counted[k * at.A + a] = counted;
    if (diagnose && a == settings.diagnosis.area)
      diagnose_category(objects, detections, by_image, p, k, code.data(), counted, settings, &result->error_types[k],
                        &result->errors[k]);
    CurveScratch curve;
    VaryingRun run;
    std::vector<std::size_t> reach;
    if (counted > 0) find_reach(settings.recall_points, counted, &reach);
    for (std::size_t m = 0; m < at.M; ++m) {
      const std::uint8_t* keeps = p.keeps[m].data();
      if (counted > 0 && at.T > 0) find_varying(code.data(), p.varies.data(), p.kept[m], &run);
      for (std::size_t t = 0; t < at.T; ++t) {
        const std::uint8_t* codes_at = code.data() + t * n;
        if (counted > 0)
          sample_curve(codes_at, run, reach, p.kept[m], p.score, counted, settings, at, t, k, a, m, &curve, result);
        pack_row(codes_at, keeps, n,
                 result->outcomes[k].data() + ((a * at.M + m) * at.T + t) * packed_row_bytes(n));
      }
    }
  };
  if (at.A == 0) return threads::parallel_steps(threads, {{at.K, plan}}, stop);
  // Per category, the categories with the most detections first (so that
  // no long one is left alone at the end): an item that builds its plan,
  // then one item per area range. Items are taken in this order, so a plan
  // is begun before its ranges; a range taken while its plan is still being
  // built waits for it (the first categories' plans take longest, and the
  // rest of the team scores the smaller ones meanwhile). The last range
  // frees the plan, so only the plans in use are in memory, not every
  // category's.
  std::vector<std::size_t> by_size(at.K);
  for (std::size_t k = 0; k < at.K; ++k) by_size[k] = k;
  std::stable_sort(by_size.begin(), by_size.end(), [&](std::size_t x, std::size_t y) {
    return detection_starts[x + 1] - detection_starts[x] > detection_starts[y + 1] - detection_starts[y];
  });
  std::vector<std::once_flag> planned(at.K);
  std::vector<std::atomic<std::size_t>> ranges_left(at.K);
  for (auto& left : ranges_left) left.store(at.A);
  auto item = [&](std::size_t i) {
    const threads::PagingScope paging(threads > 1);
    const std::size_t k = by_size[i / (at.A + 1)], step = i % (at.A + 1);
    std::call_once(planned[k], plan, k);
    if (step == 0) return;
    score_range(k, step - 1);
    if (ranges_left[k].fetch_sub(1) == 1) plans[k].reset();
  };
  return threads::parallel_steps(threads, {{at.K * (at.A + 1), item}}, stop);
}

}  // namespace coco
}  // namespace engine
}  // namespace detscore
