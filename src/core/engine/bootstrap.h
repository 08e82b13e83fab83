// The bootstrap over images: each sample draws the listed images with
// replacement, and an image drawn k times counts k times. A detection's
// outcome depends only on its own image, so a sample needs no matching:
// each ranked detection of an image drawn k times stands for k detections
// at consecutive ranks, and the image's counted objects add k times to
// npos. The curve is built exactly as for k written copies (the running
// counts step k times), so a sample's AP is, bit for bit, the AP of the
// data set with those copies. No host types.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/engine/class_scoring.h"

namespace detscore {
namespace engine {

// One class as scored: its outcomes and the images of its ranked detections.
struct BootstrapClass {
  std::size_t count;             // ranked detections
  const std::uint8_t* outcomes;  // [t * count + rank], OUTCOME codes (kRemoved ones are skipped)
  const std::int64_t* image;     // per rank: its image
  const std::int64_t* counted;   // per image: its objects that count (each listing counted)
};

// Per sample, the weight of each of `image_count` images: how often the
// draw of `image_count` images with replacement took it. The draws come
// from `seed` and the sample's index alone (SplitMix64, then Lemire's
// multiply-shift), the same on every machine and thread count.
void draw_weights(std::uint64_t seed, std::size_t sample, std::size_t image_count, std::int32_t* weights);

// ap[(sample * classes + c) * thresholds + t]: each class's AP at each
// threshold in each sample; NaN where it is not defined (no counted object
// drawn, or a value on the way not finite). `weights` (samples x
// image_count), or null to draw them from `seed`. `sum_block` 0 (numpy's
// order unknown) sums the area AP in blocks of 128. Returns false where
// `stop_requested` stopped the samples (then `ap` is incomplete).
bool bootstrap_ap(const std::vector<BootstrapClass>& classes, std::size_t image_count, std::size_t thresholds,
                  const ApRule& rule, std::size_t sum_block, std::size_t samples, std::uint64_t seed,
                  const std::int32_t* weights, unsigned threads, double* ap,
                  const threads::StopCheck& stop_requested = nullptr);

// Each of `removed` images taken out of one class at its first threshold
// (its detections and counted objects; every other row in place): out[j]
// is the area AP without removed[j], NaN where no counted object is left
// or a value on the way is not finite. Bit for bit the bootstrap's AP of a
// sample that weighs removed[j] 0 and every other image 1, at the cost of
// the class's true positives and the image's own rows, not of every row.
struct WithoutEach {
  const BootstrapClass* job;
  const std::int64_t* removed;  // images in [0, image_count)
  std::size_t removed_count;
  double* out;                  // removed_count of them
};
// Every class's on one team (each (class, image) pair an item). Returns
// false where `stop_requested` stopped it.
bool area_ap_without_each(const std::vector<WithoutEach>& jobs, std::size_t image_count, std::size_t sum_block,
                          unsigned threads, const threads::StopCheck& stop_requested = nullptr);

}  // namespace engine
}  // namespace detscore
