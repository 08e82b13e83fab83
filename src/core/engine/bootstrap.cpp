#include "core/engine/bootstrap.h"

#include <limits>

#include "core/engine/matching.h"
#include "core/metric/average_precision.h"
#include "core/threads/parallel.h"

namespace detscore {
namespace engine {

namespace {

std::uint64_t splitmix64(std::uint64_t* state) {
  std::uint64_t z = (*state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// The class's counted objects under `weights`: an exact integer in a double.
double weighted_npos(const BootstrapClass& c, const std::int32_t* weights, std::size_t image_count) {
  long long npos = 0;
  for (std::size_t i = 0; i < image_count; ++i) npos += c.counted[i] * weights[i];
  return static_cast<double>(npos);
}

// The area AP needs the curve only where the recall rises: the terms are
// kept at those points, and the precision envelope there is a maximum over
// later points at which the recall rises too (precision falls between
// them). So only the true positives' points are computed, with the very
// divisions of the full curve: the same doubles, summed in the same order.
// The ranked positives of one class at one threshold, compact: the image
// of each true positive, and ~image (negative) of each false positive.
std::vector<std::int32_t> positives_of(const BootstrapClass& c, const std::uint8_t* outcomes) {
  std::vector<std::int32_t> entries;
  for (std::size_t r = 0; r < c.count; ++r) {
    if (outcomes[r] == kTruePositive) entries.push_back(static_cast<std::int32_t>(c.image[r]));
    if (outcomes[r] == kFalsePositive) entries.push_back(~static_cast<std::int32_t>(c.image[r]));
  }
  return entries;
}

double weighted_area_ap(const std::vector<std::int32_t>& positives, const std::int32_t* weights, double npos,
                        std::size_t sum_block, std::vector<double>* rec, std::vector<double>* prec) {
  const double eps = std::numeric_limits<double>::epsilon();
  rec->clear();
  prec->clear();
  double tp = 0.0, fp = 0.0;
  for (const std::int32_t entry : positives) {
    if (entry < 0) {
      fp += weights[~entry];  // k exact steps of 1 in a double: the same value
      continue;
    }
    const std::int32_t k = weights[entry];
    for (std::int32_t j = 0; j < k; ++j) {
      tp += 1.0;
      rec->push_back(tp / npos);
      prec->push_back(tp / metric::array_maximum(tp + fp, eps));
    }
  }
  double ap;
  return metric::area_ap(rec->data(), prec->data(), rec->size(), sum_block, &ap) ? ap
                                                                                 : std::numeric_limits<double>::quiet_NaN();
}

// One class's AP at one threshold under `weights`, by the full curve.
double weighted_ap(const BootstrapClass& c, std::size_t t, const std::int32_t* weights, double npos,
                   const ApRule& rule, std::size_t sum_block, std::vector<double>* rec, std::vector<double>* prec) {
  const std::uint8_t* outcomes = c.outcomes + t * c.count;
  rec->clear();
  prec->clear();
  double tp = 0.0, fp = 0.0;
  const bool coco = rule.method == ApMethod::kCoco;
  for (std::size_t r = 0; r < c.count; ++r) {
    if (outcomes[r] == kRemoved) continue;
    for (std::int32_t k = weights[c.image[r]]; k > 0; --k) {  // as k written copies, one after another
      tp += outcomes[r] == kTruePositive;
      fp += outcomes[r] == kFalsePositive;
      rec->push_back(tp / npos);
      prec->push_back(running_precision(tp, fp, coco));
    }
  }
  const ThresholdResult result = average_precision(*rec, *prec, rule, sum_block);
  return result.has_ap ? result.ap : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace

void draw_weights(std::uint64_t seed, std::size_t sample, std::size_t image_count, std::int32_t* weights) {
  std::uint64_t state = seed ^ (0xD1B54A32D192ED03ULL * (static_cast<std::uint64_t>(sample) + 1));
  for (std::size_t i = 0; i < image_count; ++i) weights[i] = 0;
  for (std::size_t draw = 0; draw < image_count; ++draw) {
    const unsigned __int128 scaled = static_cast<unsigned __int128>(splitmix64(&state)) * image_count;
    ++weights[static_cast<std::size_t>(scaled >> 64)];
  }
}

bool bootstrap_ap(const std::vector<BootstrapClass>& classes, std::size_t image_count, std::size_t thresholds,
                  const ApRule& rule, std::size_t sum_block, std::size_t samples, std::uint64_t seed,
                  const std::int32_t* weights, unsigned threads, double* ap,
                  const threads::StopCheck& stop_requested) {
  const std::size_t block = sum_block != 0 ? sum_block : 128;
  std::vector<std::vector<std::int32_t>> positives;  // [c * thresholds + t], for the area AP
  if (rule.method == ApMethod::kArea)
    for (const BootstrapClass& c : classes)
      for (std::size_t t = 0; t < thresholds; ++t) positives.push_back(positives_of(c, c.outcomes + t * c.count));
  auto one_sample = [&](std::size_t s) {
    std::vector<std::int32_t> drawn;
    const std::int32_t* w = weights != nullptr ? weights + s * image_count : nullptr;
    if (w == nullptr) {
      drawn.resize(image_count);
      draw_weights(seed, s, image_count, drawn.data());
      w = drawn.data();
    }
    std::vector<double> rec, prec;
    for (std::size_t c = 0; c < classes.size(); ++c) {
      const double npos = weighted_npos(classes[c], w, image_count);
      for (std::size_t t = 0; t < thresholds; ++t) {
        double& out = ap[(s * classes.size() + c) * thresholds + t];
        if (npos == 0.0)
          out = std::numeric_limits<double>::quiet_NaN();
        else if (rule.method == ApMethod::kArea)
          out = weighted_area_ap(positives[c * thresholds + t], w, npos, block, &rec, &prec);
        else
          out = weighted_ap(classes[c], t, w, npos, rule, block, &rec, &prec);
      }
    }
  };
  return threads::parallel_steps(threads, {{samples, one_sample}}, stop_requested);
}

namespace {

// One class's rows as the walks without an image read them: its true
// positives in rank order (the entry of each, and the false positives
// before it), each image's entries in rank order, and its counted objects.
struct WithoutEachPlan {
  std::vector<std::int32_t> positives;
  std::vector<std::size_t> hit_entry, misses_before;
  std::vector<std::size_t> first, entries;  // image i: entries[first[i]] .. entries[first[i + 1] - 1]
  long long all_counted = 0;
};

WithoutEachPlan plan_without_each(const BootstrapClass& c, std::size_t image_count) {
  WithoutEachPlan p;
  p.positives = positives_of(c, c.outcomes);
  std::size_t misses = 0;
  for (std::size_t e = 0; e < p.positives.size(); ++e) {
    if (p.positives[e] < 0) {
      ++misses;
      continue;
    }
    p.hit_entry.push_back(e);
    p.misses_before.push_back(misses);
  }
  p.first.assign(image_count + 1, 0);
  p.entries.resize(p.positives.size());
  for (const std::int32_t entry : p.positives) ++p.first[static_cast<std::size_t>(entry < 0 ? ~entry : entry) + 1];
  for (std::size_t i = 0; i < image_count; ++i) p.first[i + 1] += p.first[i];
  std::vector<std::size_t> next(p.first.begin(), p.first.end() - 1);
  for (std::size_t e = 0; e < p.positives.size(); ++e) {
    const std::int32_t entry = p.positives[e];
    p.entries[next[static_cast<std::size_t>(entry < 0 ? ~entry : entry)]++] = e;
  }
  for (std::size_t i = 0; i < image_count; ++i) p.all_counted += c.counted[i];
  return p;
}

// The class's area AP without `image`: a walk over its true positives.
double ap_without(const WithoutEachPlan& p, const BootstrapClass& c, std::size_t image, std::size_t block) {
  const double npos = static_cast<double>(p.all_counted - c.counted[image]);
  if (npos == 0.0) return std::numeric_limits<double>::quiet_NaN();
  const double eps = std::numeric_limits<double>::epsilon();
  std::vector<double> rec, prec;
  rec.reserve(p.hit_entry.size());
  prec.reserve(p.hit_entry.size());
  // The image's own entries before each true positive, counted as the walk passes them.
  std::size_t own = p.first[image], own_hits = 0, own_misses = 0;
  for (std::size_t k = 0; k < p.hit_entry.size(); ++k) {
    while (own < p.first[image + 1] && p.entries[own] < p.hit_entry[k]) {
      (p.positives[p.entries[own]] < 0 ? own_misses : own_hits) += 1;
      ++own;
    }
    if (own < p.first[image + 1] && p.entries[own] == p.hit_entry[k]) {  // the image's own: taken out
      ++own_hits;
      ++own;
      continue;
    }
    // Counts as exact integers in doubles: the very values the bootstrap's running sums reach.
    const double tp = static_cast<double>(k + 1 - own_hits);
    const double fp = static_cast<double>(p.misses_before[k] - own_misses);
    rec.push_back(tp / npos);
    prec.push_back(tp / metric::array_maximum(tp + fp, eps));
  }
  double ap;
  return metric::area_ap(rec.data(), prec.data(), rec.size(), block, &ap) ? ap
                                                                         : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace

bool area_ap_without_each(const std::vector<WithoutEach>& jobs, std::size_t image_count, std::size_t sum_block,
                          unsigned threads, const threads::StopCheck& stop_requested) {
  const std::size_t block = sum_block != 0 ? sum_block : 128;
  std::vector<WithoutEachPlan> plans(jobs.size());
  // Every (class, image) pair is one item of the team: item q is job
  // job_of[q]'s image at q - start[job_of[q]].
  std::vector<std::size_t> start(jobs.size() + 1, 0), job_of;
  for (std::size_t k = 0; k < jobs.size(); ++k) {
    start[k + 1] = start[k] + jobs[k].removed_count;
    job_of.insert(job_of.end(), jobs[k].removed_count, k);
  }
  auto plan = [&](std::size_t k) { plans[k] = plan_without_each(*jobs[k].job, image_count); };
  auto without = [&](std::size_t q) {
    const WithoutEach& w = jobs[job_of[q]];
    const std::size_t j = q - start[job_of[q]];
    w.out[j] = ap_without(plans[job_of[q]], *w.job, static_cast<std::size_t>(w.removed[j]), block);
  };
  return threads::parallel_steps(threads, {{jobs.size(), plan}, {start.back(), without}}, stop_requested);
}

}  // namespace engine
}  // namespace detscore
