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

// The reading of a file whose lines are rows of one width, in place, for
// readers that cut a file into pieces of whole lines. First count_sure_lines
// on a piece: the lines of [data, data + size), a last one without a line
// feed included, and false where a byte is not sure (as above). Then
// read_detection_rows on it, with `confidence` and `boxes` room for that
// many rows (columns per row in `boxes`): each line must have 2 + columns
// fields, every number a plain decimal, else the result is false. Field 0
// goes to `names`. fields_of_first_line gives a file's width, as split
// here (2 + columns).
bool count_sure_lines(const char* data, std::size_t size, std::size_t* lines);
std::size_t fields_of_first_line(const char* data, std::size_t size);
bool read_detection_rows(const char* data, std::size_t size, std::size_t columns, ImageNameSink* names,
                         double* confidence, double* boxes);

// What a reader of lines is told of each one, in order (lines and fields
// counted from 0; field 0 is the image name, then the confidence, then the
// box). Each returns false to stop the reading.
class LineVisitor {
 public:
  virtual ~LineVisitor() = default;
  virtual void one_field(std::size_t line) = 0;  // a line without a space (an empty one too): the last call
  virtual bool name(std::size_t line, const char* begin, const char* end) = 0;
  // `plain`: the field is a plain decimal, and `value` is its value; else
  // the field's bytes are the caller's to convert.
  virtual bool value(std::size_t line, std::size_t field, bool plain, double value, const char* begin,
                     const char* end) = 0;
  virtual bool end_line(std::size_t line, std::size_t fields) = 0;
};

// The lines of [data, data + size), each ended by a line feed, split at
// single spaces as read_detections splits them, to `visitor`. For lines
// that the host's text reading already gave and stripped: any byte but a
// line feed may be in them (the ASCII stripping here then changes nothing).
// False where the visitor stopped. `poll` as read_detections has it.
bool visit_lines(const char* data, std::size_t size, LineVisitor* visitor, void (*poll)() = nullptr);

// A plain decimal: optional sign, digits with an optional point (or a point
// and digits), an optional exponent. Parsed with correct rounding.
bool parse_plain_decimal(const char* start, const char* stop, double* value);

}  // namespace readers
}  // namespace detscore
