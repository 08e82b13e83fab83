// libFuzzer harness: the COCO file readers on arbitrary bytes. Each input is
// read as a ground truth and as a results list; a read that succeeds must
// hold whole records (four box values per object or detection, widths and
// heights not negative, numbers finite), and a refusal must say something.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/readers/coco_json.h"

namespace {

void check_boxes(const std::vector<double>& boxes, std::size_t count) {
  if (boxes.size() != 4 * count) std::abort();
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    if (!std::isfinite(boxes[i])) std::abort();
    if (i % 4 >= 2 && boxes[i] < 0) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  using namespace detscore::readers::coco;
  Truth truth;
  std::string refusal;
  if (read_truth(text, size, &truth, &refusal)) {
    const std::size_t n = truth.object_id.size();
    if (truth.object_image_id.size() != n || truth.object_category_id.size() != n || truth.object_area.size() != n ||
        truth.object_crowd.size() != n || truth.image_name.size() != truth.image_id.size() ||
        truth.category_name.size() != truth.category_id.size())
      std::abort();
    check_boxes(truth.object_box, n);
    for (double a : truth.object_area)
      if (!std::isfinite(a)) std::abort();
  } else if (refusal.empty()) {
    std::abort();
  }
  Results results;
  refusal.clear();
  if (read_results(text, size, &results, &refusal, 2)) {
    const std::size_t n = results.score.size();
    if (results.image_id.size() != n || results.category_id.size() != n) std::abort();
    check_boxes(results.box, n);
    for (double s : results.score)
      if (!std::isfinite(s)) std::abort();
  } else if (refusal.empty()) {
    std::abort();
  }
  return 0;
}
