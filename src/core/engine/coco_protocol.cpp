#include "core/engine/coco_protocol.h"

#include <algorithm>
#include <cfloat>
#include <cstring>
#include <numeric>

#include "core/engine/matching.h"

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

// One category's images, and its detections in rank order.
struct CategoryPlan {
  std::vector<Cell> cells;                  // images in order, those with an object or a detection
  std::vector<std::int64_t> objects;        // object indices, by cell, in the order given
  std::vector<std::int64_t> detections;     // detection indices, by cell, most confident first (ties: order given)
  std::vector<std::uint32_t> rank_in_image;  // per entry of detections
  std::vector<std::uint32_t> position;      // per entry of detections: its place in `order`
  std::vector<std::int64_t> order;          // entries of detections, most confident first across images
  // Per cap: the places in `order` of the detections it keeps, and their scores.
  std::vector<std::vector<std::uint32_t>> kept;
  std::vector<std::vector<double>> kept_score;
  std::vector<std::vector<std::uint8_t>> keeps;  // per cap, per place in `order`: 1 where it keeps it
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

CategoryPlan plan_category(const Objects& objects, const Detections& detections, const std::int64_t* objects_of,
                           std::size_t objects_count, const std::int64_t* detections_of,
                           std::size_t detections_count) {
  CategoryPlan plan;
  plan.objects.assign(objects_of, objects_of + objects_count);
  plan.detections.assign(detections_of, detections_of + detections_count);
  plan.rank_in_image.resize(detections_count);
  std::size_t o = 0, d = 0;
  while (o < objects_count || d < detections_count) {
    const std::int64_t image = std::min(o < objects_count ? objects.image[objects_of[o]] : INT64_MAX,
                                        d < detections_count ? detections.image[detections_of[d]] : INT64_MAX);
    Cell cell{o, o, d, d};
    while (cell.objects_end < objects_count && objects.image[objects_of[cell.objects_end]] == image) ++cell.objects_end;
    while (cell.detections_end < detections_count && detections.image[detections_of[cell.detections_end]] == image)
      ++cell.detections_end;
    std::stable_sort(plan.detections.begin() + cell.detections_begin, plan.detections.begin() + cell.detections_end,
                     [&](std::int64_t a, std::int64_t b) { return detections.score[a] > detections.score[b]; });
    for (std::size_t j = cell.detections_begin; j < cell.detections_end; ++j)
      plan.rank_in_image[j] = static_cast<std::uint32_t>(j - cell.detections_begin);
    plan.cells.push_back(cell);
    o = cell.objects_end;
    d = cell.detections_end;
  }
  // Across images: by confidence, ties in the images' order and then by
  // rank in the image, which is the order of `detections` itself.
  plan.order.resize(detections_count);
  std::iota(plan.order.begin(), plan.order.end(), 0);
  std::stable_sort(plan.order.begin(), plan.order.end(), [&](std::int64_t a, std::int64_t b) {
    return detections.score[plan.detections[a]] > detections.score[plan.detections[b]];
  });
  plan.position.resize(detections_count);
  for (std::size_t p = 0; p < detections_count; ++p) plan.position[plan.order[p]] = static_cast<std::uint32_t>(p);
  return plan;
}

// Scratch of one (category, area range) evaluation, reused across cells.
struct CellScratch {
  std::vector<std::int64_t> objects;  // the cell's objects, those that count first
  std::vector<std::uint8_t> ignored;  // per entry of objects
  std::vector<std::uint8_t> claimed;  // per entry of objects
  // Per kept detection d: its candidates [candidate_begin[d], candidate_begin[d + 1]).
  std::vector<std::size_t> candidate_begin;
  std::vector<std::uint32_t> candidate;  // entries of objects
  std::vector<double> candidate_overlap;
  std::vector<std::uint8_t> outside;     // per kept detection: its own area is outside the range
};

// The outcome codes of one cell's kept detections at every threshold, into
// codes[t * n + position].
std::size_t match_cell(const Objects& objects, const Detections& detections, const CategoryPlan& plan,
                       const Cell& cell, double lo, double hi, const Settings& settings, std::size_t kept,
                       CellScratch* s, std::uint8_t* codes) {
  const std::size_t n = plan.detections.size();
  s->objects.clear();
  s->ignored.clear();
  std::size_t counted = 0;
  for (int pass = 0; pass < 2; ++pass) {  // those that count, then the others, each in the order given
    for (std::size_t j = cell.objects_begin; j < cell.objects_end; ++j) {
      const std::int64_t g = plan.objects[j];
      const bool ignored = objects.ignored[g] != 0 || objects.area[g] < lo || objects.area[g] > hi;
      if (ignored != (pass == 1)) continue;
      s->objects.push_back(g);
      s->ignored.push_back(ignored ? 1 : 0);
      if (!ignored) ++counted;
    }
  }
  const std::size_t g_count = s->objects.size();
  const std::size_t d_count = std::min(kept, cell.detections_end - cell.detections_begin);
  // Per detection, the objects it could match at some threshold, in the
  // objects' order: one below every threshold never changes a match (the
  // scan would pass over it), so the scan looks at these only.
  double lowest = kHighestThreshold;
  for (double t : settings.thresholds) lowest = std::min(lowest, t);
  s->candidate_begin.assign(1, 0);
  s->candidate.clear();
  s->candidate_overlap.clear();
  s->outside.resize(d_count);
  for (std::size_t d = 0; d < d_count; ++d) {
    const double* box = detections.boxes + 4 * plan.detections[cell.detections_begin + d];
    const double area = box[2] * box[3];
    s->outside[d] = area < lo || area > hi;
    for (std::size_t g = 0; g < g_count; ++g) {
      const double overlap = box_overlap(box, objects.boxes + 4 * s->objects[g], objects.crowd[s->objects[g]] != 0);
      if (overlap < lowest) continue;
      s->candidate.push_back(static_cast<std::uint32_t>(g));
      s->candidate_overlap.push_back(overlap);
    }
    s->candidate_begin.push_back(s->candidate.size());
  }
  for (std::size_t t = 0; t < settings.thresholds.size(); ++t) {
    s->claimed.assign(g_count, 0);
    const double threshold = std::min(settings.thresholds[t], kHighestThreshold);
    std::uint8_t* codes_at = codes + t * n;
    for (std::size_t d = 0; d < d_count; ++d) {
      const std::size_t entry = cell.detections_begin + d;
      double best = threshold;
      std::ptrdiff_t match = -1;
      for (std::size_t c = s->candidate_begin[d]; c < s->candidate_begin[d + 1]; ++c) {
        const std::uint32_t g = s->candidate[c];
        if (s->claimed[g] && !objects.crowd[s->objects[g]]) continue;
        if (match >= 0 && !s->ignored[match] && s->ignored[g]) break;
        if (s->candidate_overlap[c] < best) continue;
        best = s->candidate_overlap[c];
        match = static_cast<std::ptrdiff_t>(g);
      }
      bool matched = false, left_out = false;
      if (match >= 0) {
        s->claimed[match] = 1;
        matched = objects.claims[s->objects[match]] != 0;
        left_out = s->ignored[match] != 0;
      }
      if (!matched) left_out = left_out || s->outside[d];
      codes_at[plan.position[entry]] = left_out ? kIgnored : matched ? kTruePositive : kFalsePositive;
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

// Scratch of the curves of one (category, area range): per true positive,
// its place among the kept detections and the precision there.
struct CurveScratch {
  std::vector<std::size_t> place;
  std::vector<double> precision;
};

// The precision at the recall points, the recall and the scores of one
// (category, area, cap, threshold), from the outcome codes (by place in the
// ranking) of the detections the cap keeps.
//
// The precision tp / (fp + tp + eps) and the recall tp / npig change only
// at a true positive, and at any other detection the precision is at most
// that of the one before it (an ignored one keeps it, a false positive
// lowers it: the operations round monotonically). So the envelope (the
// greatest precision from a place on) and the first place whose recall
// reaches a point are found among the first place and the true positives:
// the same values as over every place, with one division per true positive.
void sample_curve(const std::uint8_t* codes, const std::vector<std::uint32_t>& kept,
                  const std::vector<double>& kept_score, std::int64_t counted, const Settings& settings,
                  const Layout& at, std::size_t t, std::size_t k, std::size_t a, std::size_t m, CurveScratch* s,
                  Result* result) {
  const std::size_t nd = kept.size();
  const double npig = static_cast<double>(counted);
  s->place.clear();
  s->precision.clear();
  double tp = 0, fp = 0;
  for (std::size_t i = 0; i < nd; ++i) {
    const std::uint8_t code = codes[kept[i]];
    if (code == kFalsePositive) {
      fp += 1;
    } else if (code == kTruePositive) {
      tp += 1;
      s->place.push_back(i);
      s->precision.push_back(tp / (fp + tp + DBL_EPSILON));
    }
  }
  result->recall[at.recall(t, k, a, m)] = nd ? tp / npig : 0.0;
  const std::size_t positives = s->place.size();
  for (std::size_t j = positives; j-- > 1;)  // the envelope over the true positives
    if (s->precision[j] > s->precision[j - 1]) s->precision[j - 1] = s->precision[j];
  // At the first place: its own precision (a true positive's, or 0), or the
  // envelope beyond it where that is higher.
  const bool first_is_positive = positives > 0 && s->place[0] == 0;
  const double first_recall = first_is_positive ? 1.0 / npig : 0.0;
  const double first_precision = positives > 0 ? s->precision[0] : 0.0;
  for (std::size_t r = 0; r < at.R; ++r) {
    result->precision[at.precision(t, r, k, a, m)] = 0.0;
    result->scores[at.precision(t, r, k, a, m)] = 0.0;
  }
  for (std::size_t r = 0; r < at.R; ++r) {
    const double point = settings.recall_points[r];
    std::size_t place;
    double precision;
    if (nd > 0 && first_recall >= point) {
      place = 0;
      precision = first_precision;
    } else {
      // The first true positive whose recall reaches the point.
      std::size_t lo = 0, hi = positives;
      while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (static_cast<double>(mid + 1) / npig < point) {
          lo = mid + 1;
        } else {
          hi = mid;
        }
      }
      if (lo >= positives) break;  // this point and, as the reference leaves them, every later one: 0
      place = s->place[lo];
      precision = s->precision[lo];
    }
    result->precision[at.precision(t, r, k, a, m)] = precision;
    result->scores[at.precision(t, r, k, a, m)] = kept_score[place];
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
  std::vector<CategoryPlan> plans(at.K);
  auto plan = [&](std::size_t k) {
    plans[k] = plan_category(objects, detections, objects_by.data() + object_starts[k],
                             object_starts[k + 1] - object_starts[k], detections_by.data() + detection_starts[k],
                             detection_starts[k + 1] - detection_starts[k]);
    CategoryPlan& p = plans[k];
    p.kept.assign(at.M, {});
    p.kept_score.assign(at.M, {});
    p.keeps.assign(at.M, std::vector<std::uint8_t>(p.order.size(), 0));
    for (std::size_t m = 0; m < at.M; ++m) {
      // A cap above the last one keeps no more than the last kept.
      const std::size_t cap = std::min(settings.caps[m], kept);
      for (std::size_t q = 0; q < p.order.size(); ++q) {
        if (p.rank_in_image[p.order[q]] >= cap) continue;
        p.keeps[m][q] = 1;
        p.kept[m].push_back(static_cast<std::uint32_t>(q));
        p.kept_score[m].push_back(detections.score[p.detections[p.order[q]]]);
      }
    }
    result->order[k].resize(p.order.size());
    for (std::size_t i = 0; i < p.order.size(); ++i) result->order[k][i] = p.detections[p.order[i]];
    result->outcomes[k].assign(at.A * at.M * at.T * packed_row_bytes(p.order.size()), 0);
  };
  auto score = [&](std::size_t item) {
    const std::size_t k = item / at.A, a = item % at.A;
    const CategoryPlan& p = plans[k];
    const std::size_t n = p.order.size();
    std::vector<std::uint8_t> code(at.T * n, kRemoved);  // [t][position]; beyond the last cap: never matched
    CellScratch cell_scratch;
    std::int64_t counted = 0;
    for (const Cell& cell : p.cells)
      counted += static_cast<std::int64_t>(match_cell(objects, detections, p, cell, settings.area_lo[a],
                                                      settings.area_hi[a], settings, kept, &cell_scratch,
                                                      code.data()));
    result->counted[k * at.A + a] = counted;
    CurveScratch curve;
    for (std::size_t m = 0; m < at.M; ++m) {
      const std::uint8_t* keeps = p.keeps[m].data();
      for (std::size_t t = 0; t < at.T; ++t) {
        const std::uint8_t* codes_at = code.data() + t * n;
        if (counted > 0)
          sample_curve(codes_at, p.kept[m], p.kept_score[m], counted, settings, at, t, k, a, m, &curve, result);
        pack_row(codes_at, keeps, n,
                 result->outcomes[k].data() + ((a * at.M + m) * at.T + t) * packed_row_bytes(n));
      }
    }
  };
  return threads::parallel_steps(threads, {{at.K, plan}, {at.K * at.A, score}}, stop);
}

}  // namespace coco
}  // namespace engine
}  // namespace detscore
