// libFuzzer harness: the native detection-file reader on arbitrary bytes,
// and the plain-decimal parser on each field it defers or keeps.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/readers/detection_lines.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  detscore::readers::DetectionList list;
  const char* text = reinterpret_cast<const char*>(data);
  if (detscore::readers::read_detections(text, size, &list)) {
    // Every line gave a name, a confidence and `columns` box values.
    if (list.confidence.size() != list.image_ids.size() ||
        list.boxes.size() != list.confidence.size() * list.columns)
      std::abort();
  }
  double value;
  detscore::readers::parse_plain_decimal(text, text + size, &value);
  return 0;
}
