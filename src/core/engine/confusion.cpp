/*
 * Counts which class each detection finds, as a square matrix over all images. Objects and
 * detections are first grouped by image, and the images are split into pieces that run in
 * parallel. Within an image, detections claim objects greedily from the most confident down, so an
 * earlier claim limits what later ones can find. Each piece fills its own matrix, and the matrices
 * are added together at the end.
 */
#include "core/engine/confusion.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/engine/coco_protocol.h"
#include "core/engine/grouping.h"
#include "core/engine/overlap.h"
#include "core/threads/parallel.h"

namespace detscore {
namespace engine {

namespace {

// Images a piece of the work: large enough that taking one costs little
// beside it.
constexpr std::size_t kImagesPerPiece = 128;

// Each image's objects and detections, in file order.
struct ByImage {
  Groups objects, detections;
};

// One image's detections kept, taking objects in falling confidence, into `cells`.
void confuse_image(const ConfusionObjects& objects, const ConfusionDetections& detections, const ByImage& by,
                   std::size_t image, std::size_t classes, double above, const std::vector<double>& kept_from,
                   std::vector<std::int64_t>* cells) {
  const std::size_t side = classes + 1;
  const bool coco = objects.crowd != nullptr;
  std::vector<std::size_t> here;
  for (std::size_t j = by.detections.starts[image]; j < by.detections.starts[image + 1]; ++j) {
    const std::size_t d = by.detections.order[j];
    // The cut-off is inclusive and looked up by the detection's own label. A NaN confidence fails
    // the comparison and is dropped, which also keeps the sort below well ordered.
    if (detections.confidence[d] >= kept_from[detections.label[d]]) here.push_back(d);
  }
  // std::sort is not stable, so ties are settled explicitly by label and then rank; otherwise
  // equal confidences could claim objects in an unspecified order.
  std::sort(here.begin(), here.end(), [&](std::size_t a, std::size_t b) {
    if (detections.confidence[a] != detections.confidence[b]) return detections.confidence[a] > detections.confidence[b];
    if (detections.label[a] != detections.label[b]) return detections.label[a] < detections.label[b];
    return detections.rank[a] < detections.rank[b];
  });
  const std::size_t first = by.objects.starts[image], end = by.objects.starts[image + 1];
  // Indexed by position within the image's group (j - first), not by object index.
  std::vector<std::uint8_t> taken(end - first, 0);
  for (std::size_t d : here) {
    const double* bb = detections.boxes + 4 * d;
    const double area = coco ? 0.0 : detection_area(bb);
    // Starting at the threshold lets one strict comparison below both reject weak overlaps and
    // keep the first of equal ones.
    double best = above;
    std::ptrdiff_t found = -1;
    for (std::size_t j = first; j < end; ++j) {
      const std::size_t o = by.objects.order[j];
      // Objects with a negative label cannot be found, so a detection lying only on one of them
      // counts as background.
      if (objects.label[o] < 0 || (taken[j - first] && !objects.difficult[o])) continue;
      const double overlap = coco ? coco::box_overlap(bb, objects.boxes + 4 * o, objects.crowd[o] != 0)
                                  : overlap_steps(bb, area, objects.boxes + 4 * o).overlap;
      if (overlap > best) {  // above the threshold, and strictly above an earlier equal one
        best = overlap;
        found = static_cast<std::ptrdiff_t>(j);
      }
    }
    const std::size_t column = static_cast<std::size_t>(detections.label[d]);
    if (found < 0) {
      // With 3 classes a row has 4 cells, so an unmatched detection of class 1 goes to cell 3 * 4
      // + 1 = 13.
      ++(*cells)[classes * side + column];  // background
      continue;
    }
    const std::size_t o = by.objects.order[found];
    // Leaving before the object is marked taken lets one difficult object absorb several
    // detections.
    if (objects.difficult[o]) continue;  // ignored: in no cell
    taken[found - first] = 1;
    ++(*cells)[static_cast<std::size_t>(objects.label[o]) * side + column];
  }
  // An object that counts lands in exactly one cell, at its match above or here, so a class's row
  // sums to its number of such objects.
  for (std::size_t j = first; j < end; ++j) {
    const std::size_t o = by.objects.order[j];
    if (objects.label[o] >= 0 && !objects.difficult[o] && !taken[j - first])
      ++(*cells)[static_cast<std::size_t>(objects.label[o]) * side + classes];  // missed
  }
}

}  // namespace

std::vector<std::int64_t> confusion_matrix(const ConfusionObjects& objects, const ConfusionDetections& detections,
                                           std::size_t images, std::size_t classes, double threshold,
                                           const std::vector<double>& kept_from, unsigned threads) {
  const std::size_t side = classes + 1;
  const ByImage by{grouped(objects.count, images, [&](std::size_t o) { return objects.image[o]; }),
                   grouped(detections.count, images, [&](std::size_t d) { return detections.image[d]; })};
  // Under COCO an overlap that reaches the threshold is above it: above the largest double below it.
  const double above =
      objects.crowd != nullptr ? std::nextafter(threshold, -std::numeric_limits<double>::infinity()) : threshold;
  // Each piece of images counts apart; counts add up in any order.
  const std::size_t pieces = (images + kImagesPerPiece - 1) / kImagesPerPiece;
  // One matrix per piece means threads never write to the same counts. For 300 images, (300 + 127)
  // / 128 gives 3 pieces, the last covering images 256 to 299; no images gives no pieces and a
  // zero matrix.
  std::vector<std::vector<std::int64_t>> cells_of(pieces, std::vector<std::int64_t>(side * side, 0));
  threads::parallel_for(pieces, threads, [&](std::size_t piece) {
    const std::size_t end = std::min(images, (piece + 1) * kImagesPerPiece);
    for (std::size_t image = piece * kImagesPerPiece; image < end; ++image)
      confuse_image(objects, detections, by, image, classes, above, kept_from, &cells_of[piece]);
  });
  std::vector<std::int64_t> cells(side * side, 0);
  for (const auto& of_piece : cells_of)
    for (std::size_t k = 0; k < cells.size(); ++k) cells[k] += of_piece[k];
  return cells;
}

}  // namespace engine
}  // namespace detscore
