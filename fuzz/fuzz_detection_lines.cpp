// libFuzzer harness: the native detection-file reader on arbitrary bytes,
// the plain-decimal parser on each field it defers or keeps, and the
// in-place reading of rows (as score reads a file's pieces) against it.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/readers/detection_lines.h"

namespace {

class Names : public detscore::readers::ImageNameSink {
 public:
  void take(const char* name, std::size_t size) override { names.emplace_back(name, size); }
  std::vector<std::string> names;
};

bool same_bits(const std::vector<double>& a, const double* b) {
  return a.empty() || std::memcmp(a.data(), b, a.size() * sizeof(double)) == 0;
}

// Where the whole reading takes every field as a plain decimal, the rows
// reading gives the same names and numbers, bit for bit; where it does
// not, the rows reading refuses too.
void check_rows(const char* text, std::size_t size, const detscore::readers::DetectionList* list) {
  std::size_t lines = 0;
  if (!detscore::readers::count_sure_lines(text, size, &lines)) {
    if (list != nullptr) std::abort();  // both look at the same bytes
    return;
  }
  const std::size_t fields = detscore::readers::fields_of_first_line(text, size);
  if (lines == 0 || fields < 2) return;
  const std::size_t columns = fields - 2;
  std::vector<double> confidence(lines), boxes(lines * columns);
  Names names;
  const bool read = detscore::readers::read_detection_rows(text, size, columns, &names, confidence.data(),
                                                          boxes.data());
  const bool plain = list != nullptr && list->deferred.empty();
  if (read != plain) std::abort();
  if (!read) return;
  if (names.names != list->image_ids || list->columns != columns || !same_bits(list->confidence, confidence.data()) ||
      !same_bits(list->boxes, boxes.data()))
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  detscore::readers::DetectionList list;
  const char* text = reinterpret_cast<const char*>(data);
  const bool read = detscore::readers::read_detections(text, size, &list);
  if (read) {
    // Every line gave a name, a confidence and `columns` box values.
    if (list.confidence.size() != list.image_ids.size() ||
        list.boxes.size() != list.confidence.size() * list.columns)
      std::abort();
  }
  check_rows(text, size, read ? &list : nullptr);
  double value;
  detscore::readers::parse_plain_decimal(text, text + size, &value);
  return 0;
}
