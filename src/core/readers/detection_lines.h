// The detection results file, read natively: one detection per line, the
// line stripped of surrounding whitespace and split at single spaces into
// an image name, a confidence and the box fields. No host types here.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

namespace detscore {
namespace readers {

struct DetectionList {
  // Fields are counted from 0: the image name, the confidence, then the box.
  std::vector<std::string> image_ids;  // field 0 of each line, file order
  std::vector<double> confidence;      // field 1
  std::size_t columns = 0;             // box fields per line (fields 2..)
  std::vector<double> boxes;           // row-major, columns per line
  // Fields that are not plain decimals: the host's float() decides them.
  struct Deferred {
    std::size_t line;
    std::size_t field;  // 1: the confidence, 2 and up: box field
    std::string text;
  };
  std::vector<Deferred> deferred;
};

// Where a reader that needs no copy of the image names sends them: field 0
// of each line, in order, as a view into the bytes being parsed.
class ImageNameSink {
 public:
  virtual ~ImageNameSink() = default;
  virtual void take(const char* name, std::size_t size) = 0;
};

// Parses the whole file's bytes. False when the file needs the reference
// reading: a line with fewer than two fields, lines of different widths,
// a non-ASCII or NUL byte (whose whitespace rules depend on the locale), a
// carriage return not followed by a line feed, or a byte from 0x1c to 0x1f
// (both read differently by the two hosts' text mode and strip()).
// `poll` (if any) is called every few thousand lines; it may throw to stop.
// With `names`, field 0 goes there and list->image_ids stays empty.
bool read_detections(const char* data, std::size_t size, DetectionList* list, void (*poll)() = nullptr,
                     ImageNameSink* names = nullptr);

// A plain decimal: optional sign, digits with an optional point (or a point
// and digits), an optional exponent. Parsed with correct rounding.
bool parse_plain_decimal(const char* start, const char* stop, double* value);

}  // namespace readers
}  // namespace detscore
