/*
 * Splits the detection columns by class and ranks each class. One serial counting sort gives every
 * class its own run of `positions`; workers then copy and rank one run each, writing only their
 * own class's entry, so they need no lock.
 */
#include "core/engine/class_split.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/engine/ranking.h"
#include "core/threads/parallel.h"

namespace detscore {
namespace engine {

namespace {

void gather_and_rank(const GivenDetections& given, const std::int64_t* positions, std::size_t n, bool rank,
                     ClassColumns* out) {
  out->image.resize(n);
  out->confidence.resize(n);
  out->boxes.resize(4 * n);
  for (std::size_t j = 0; j < n; ++j) {
    const std::size_t at = static_cast<std::size_t>(positions[j]);
    out->image[j] = given.image[at];
    out->confidence[j] = given.confidence[at];
    std::copy(given.boxes + 4 * at, given.boxes + 4 * at + 4, out->boxes.begin() + 4 * j);
  }
  if (!rank) return;
  std::vector<std::uint64_t> keys(n);
  for (std::size_t j = 0; j < n; ++j) keys[j] = rank_key(out->confidence[j]);
  // The order indexes the columns just copied, not the given ones.
  ranked_positions(keys, &out->order);
}

}  // namespace

bool split_and_rank(const GivenDetections& given, std::size_t class_count, bool rank, unsigned threads,
                    std::vector<ClassColumns>* classes) {
  // Counts sit one slot up so that the running sum turns them into starts: labels 0, 2, 2 with
  // three classes count to {0, 1, 0, 2} and sum to {0, 1, 1, 3}.
  std::vector<std::size_t> begin(class_count + 1, 0);
  for (std::size_t i = 0; i < given.count; ++i) {
    // Checked before `classes` is touched, so a refusal leaves it unchanged.
    if (given.label[i] < 0 || static_cast<std::size_t>(given.label[i]) >= class_count) return false;
    ++begin[static_cast<std::size_t>(given.label[i]) + 1];
  }
  for (std::size_t k = 0; k < class_count; ++k) begin[k + 1] += begin[k];
  // A counting sort keeps each class's detections in the order given.
  std::vector<std::int64_t> positions(given.count);
  // A copy, because the fill advances it while `begin` must still bound the runs.
  std::vector<std::size_t> next(begin.begin(), begin.end() - 1);
  for (std::size_t i = 0; i < given.count; ++i)
    positions[next[static_cast<std::size_t>(given.label[i])]++] = static_cast<std::int64_t>(i);
  classes->assign(class_count, ClassColumns());
  threads::parallel_for(class_count, threads, [&](std::size_t k) {
    gather_and_rank(given, positions.data() + begin[k], begin[k + 1] - begin[k], rank, &(*classes)[k]);
  });
  return true;
}

}  // namespace engine
}  // namespace detscore
