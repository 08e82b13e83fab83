#include "core/readers/detection_lines.h"

#include "core/io/plain_text.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace detscore {
namespace readers {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

const char* skip_digits(const char* p, const char* stop) {
  while (p < stop && is_digit(*p)) ++p;
  return p;
}

}  // namespace

namespace {

// Powers of ten that are exact doubles.
constexpr double kExactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                        1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

constexpr std::uint64_t kPowersOfTen[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

// The run of digits at p: *w becomes w * 10**n + their value, p moves past
// them, and n is returned. Eight bytes at a time where eight can be read
// before `readable` (no digit lies between `stop` and `readable`: a line's
// end is followed by whitespace); a byte at a time otherwise. Past 19
// digits *w is meaningless, and the caller refuses the field.
int take_digits(const char** at, const char* stop, const char* readable, std::uint64_t* w) {
  const char* p = *at;
  int count = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  while (readable - p >= 8 && count <= 19) {
    std::uint64_t bytes;
    std::memcpy(&bytes, p, 8);
    const std::uint64_t values = bytes ^ 0x3030303030303030u;  // a digit's byte: 0 to 9
    const std::uint64_t others =
        (((values & 0x7f7f7f7f7f7f7f7fu) + 0x7676767676767676u) | values) & 0x8080808080808080u;
    const int n = others == 0 ? 8 : __builtin_ctzll(others) / 8;
    if (n > 0) {
      // The n digits as the high bytes, under leading zeros; then pairs,
      // fours and eights combined (most significant digit first).
      std::uint64_t v = values << (8 * (8 - n));
      v = v * 10 + (v >> 8);
      v = (((v & 0x000000ff000000ffu) * 0x000f424000000064u) +
           (((v >> 16) & 0x000000ff000000ffu) * 0x0000271000000001u)) >> 32;
      *w = *w * kPowersOfTen[n] + v;
    }
    p += n;
    count += n;
    if (n < 8) {
      *at = p;
      return count;
    }
  }
#else
  (void)readable;
#endif
  for (; p < stop && is_digit(*p); ++p, ++count) *w = *w * 10 + static_cast<std::uint64_t>(*p - '0');
  *at = p;
  return count;
}

// Decimals without an exponent whose digits form an integer w <= 2**53
// and that have at most 22 fraction digits: w and 10**f are exact doubles,
// so one IEEE division rounds w / 10**f correctly. Detection files are
// almost all of this form. The decimal starts at p, after any sign, and
// ends at `stop` or at the first space before it: that end, or nullptr
// where the field is not of this form (the full parser then decides).
// Bytes up to `readable` (at least `stop`) may be read.
const char* parse_short_decimal(const char* p, const char* stop, const char* readable, bool negative,
                                double* value) {
  constexpr std::uint64_t kExactIntegers = std::uint64_t(1) << 53;
  std::uint64_t w = 0;
  const int digits = take_digits(&p, stop, readable, &w);
  int fraction = 0;
  if (p < stop && *p == '.') {
    ++p;
    fraction = take_digits(&p, stop, readable, &w);
  }
  if ((p != stop && *p != ' ') || digits + fraction == 0 || digits + fraction > 19 || fraction > 22 ||
      w > kExactIntegers)
    return nullptr;
  const double magnitude = static_cast<double>(w) / kExactPowersOfTen[fraction];
  *value = negative ? -magnitude : magnitude;
  return p;
}

// Bytes whose meaning differs between the hosts' text reading: NUL, bytes
// beyond ASCII (decoded by the locale), a lone carriage return (it ends a
// line in 3.x's text mode), and the separators 0x1c to 0x1f (whitespace to
// 3.x's strip()). Bytes [first, stop) are looked at; the one after `stop`
// only to see what follows a carriage return.
bool bytes_are_sure(const char* data, std::size_t size, std::size_t first, std::size_t stop) {
  for (std::size_t i = first; i < stop; ++i) {
    const unsigned char c = static_cast<unsigned char>(data[i]);
    if (c == 0 || c >= 0x80 || (c >= 0x1c && c <= 0x1f) || (c == '\r' && (i + 1 == size || data[i + 1] != '\n')))
      return false;
  }
  return true;
}

// Whether every byte is sure (above), and the number of line feeds: one
// pass, in blocks that the compiler can vectorise; a block with a byte
// that may not be sure is looked at byte by byte.
bool scan_bytes(const char* data, std::size_t size, std::size_t* line_feeds) {
  constexpr std::size_t kBlock = 64;
  std::size_t feeds = 0;
  std::size_t i = 0;
  for (; i + kBlock <= size; i += kBlock) {
    unsigned char suspect = 0, block_feeds = 0;
    for (std::size_t k = 0; k < kBlock; ++k) {
      const unsigned char c = static_cast<unsigned char>(data[i + k]);
      suspect |= static_cast<unsigned char>((c == 0) | (c >= 0x80) | (static_cast<unsigned char>(c - 0x1c) < 4) |
                                            (c == '\r'));
      block_feeds += static_cast<unsigned char>(c == '\n');
    }
    feeds += block_feeds;
    if (suspect && !bytes_are_sure(data, size, i, i + kBlock)) return false;
  }
  if (!bytes_are_sure(data, size, i, size)) return false;
  for (; i < size; ++i) feeds += data[i] == '\n';
  *line_feeds = feeds;
  return true;
}

}  // namespace

bool parse_plain_decimal(const char* start, const char* stop, double* value) {
  const char* p = start;
  bool negative = false;
  if (p < stop && (*p == '+' || *p == '-')) negative = *p++ == '-';
  if (parse_short_decimal(p, stop, stop, negative, value) == stop) return true;
  const char* digits = p;
  const char* after_integer = skip_digits(p, stop);
  const char* after_fraction = after_integer;
  if (after_integer < stop && *after_integer == '.') after_fraction = skip_digits(after_integer + 1, stop);
  const std::ptrdiff_t mantissa_digits = (after_integer - digits) + (after_fraction - after_integer - (after_integer < after_fraction ? 1 : 0));
  if (mantissa_digits <= 0) return false;
  const char* end = after_fraction;
  if (end < stop && (*end == 'e' || *end == 'E')) {
    const char* q = end + 1;
    if (q < stop && (*q == '+' || *q == '-')) ++q;
    const char* exponent_end = skip_digits(q, stop);
    if (exponent_end == q) return false;
    end = exponent_end;
  }
  if (end != stop) return false;
  double magnitude;
  auto parsed = std::from_chars(digits, stop, magnitude, std::chars_format::general);
  if (parsed.ec != std::errc() || parsed.ptr != stop) return false;  // out of range: let the host decide
  *value = negative ? -magnitude : magnitude;
  return true;
}

namespace {

// The line that starts at `line` (its line feed, if any, before `end`):
// where it ends, and its stripped bytes [*start, *stop).
const char* stripped_line(const char* line, const char* end, const char** start, const char** stop) {
  const char* newline = static_cast<const char*>(std::memchr(line, '\n', end - line));
  const char* line_end = newline ? newline + 1 : end;
  *start = line;
  *stop = line_end;
  while (*start < *stop && is_ascii_space(**start)) ++*start;
  while (*stop > *start && is_ascii_space((*stop)[-1])) --*stop;
  return line_end;
}

// One field of a line, from `start`: its end (the next space, or `stop`)
// and its value; false where it is not a plain decimal. Bytes up to
// `readable`, the end of the text, may be read.
bool parse_field(const char* start, const char* stop, const char* readable, const char** end, double* value) {
  const char* p = start;
  const bool negative = p < stop && *p == '-';
  if (p < stop && (*p == '+' || *p == '-')) ++p;
  *end = parse_short_decimal(p, stop, readable, negative, value);
  if (*end != nullptr) return true;
  *end = static_cast<const char*>(std::memchr(start, ' ', stop - start));
  if (*end == nullptr) *end = stop;
  return parse_plain_decimal(start, *end, value);
}

// The lines of [data, end), each stripped and split at single spaces, to
// the handler: name(line, begin, end) for field 0; value(line, field,
// value, begin, end) for each later one, `ok` false where the field is not
// a plain decimal; end_line(line, fields); one_field(line) for a line of
// fewer than two fields, which stops the reading. A handler that returns
// false stops the reading, which is then false.
template <class Handler>
bool read_lines(const char* data, const char* end, Handler* handler, void (*poll)()) {
  std::size_t line_number = 0;
  for (const char* line = data; line < end; ++line_number) {
    if (poll != nullptr && line_number % 8192 == 8191) poll();
    const char *start, *stop;
    const char* line_end = stripped_line(line, end, &start, &stop);
    const char* name_end = static_cast<const char*>(std::memchr(start, ' ', stop - start));
    if (name_end == nullptr) {  // one field: the reading stops
      handler->one_field(line_number);
      return false;
    }
    if (!handler->name(line_number, start, name_end)) return false;
    std::size_t field = 1;
    for (const char* p = name_end; p < stop; ++field) {
      const char* field_start = p + 1;  // after the space
      double value = 0.0;
      const bool ok = parse_field(field_start, stop, end, &p, &value);
      if (!handler->value(line_number, field, ok, value, field_start, p)) return false;
    }
    if (!handler->end_line(line_number, field)) return false;
    line = line_end;
  }
  return true;
}

// read_detections' handler: the lines into a DetectionList, each line as
// wide as the first.
class ListHandler {
 public:
  ListHandler(DetectionList* list, ImageNameSink* names, std::size_t lines)
      : list_(list), names_(names), lines_(lines) {}
  bool name(std::size_t, const char* begin, const char* end) {
    if (names_ != nullptr)
      names_->take(begin, static_cast<std::size_t>(end - begin));
    else
      list_->image_ids.emplace_back(begin, end);
    return true;
  }
  bool value(std::size_t line, std::size_t field, bool ok, double value, const char* begin, const char* end) {
    if (!ok) list_->deferred.push_back({line, field, std::string(begin, end)});
    if (field == 1)
      list_->confidence.push_back(value);
    else
      list_->boxes.push_back(value);
    return true;
  }
  void one_field(std::size_t) const {}
  bool end_line(std::size_t line, std::size_t fields) {
    if (line == 0) {
      width_ = fields;
      list_->boxes.reserve(lines_ * (fields - 2));
    }
    return fields == width_;
  }
  std::size_t width() const { return width_; }

 private:
  DetectionList* list_;
  ImageNameSink* names_;
  std::size_t lines_;  // at most, for the reservation
  std::size_t width_ = 0;
};

// read_detection_rows' handler: every field plain, in place in the rows.
class RowsHandler {
 public:
  RowsHandler(std::size_t columns, ImageNameSink* names, double* confidence, double* boxes)
      : columns_(columns), names_(names), confidence_(confidence), boxes_(boxes) {}
  bool name(std::size_t, const char* begin, const char* end) {
    names_->take(begin, static_cast<std::size_t>(end - begin));
    return true;
  }
  bool value(std::size_t line, std::size_t field, bool ok, double value, const char*, const char*) {
    if (!ok || field > columns_ + 1) return false;
    if (field == 1)
      confidence_[line] = value;
    else
      boxes_[line * columns_ + field - 2] = value;
    return true;
  }
  void one_field(std::size_t) const {}
  bool end_line(std::size_t, std::size_t fields) const { return fields == columns_ + 2; }

 private:
  std::size_t columns_;
  ImageNameSink* names_;
  double* confidence_;
  double* boxes_;
};

// visit_lines' handler: each call handed to the visitor.
class VisitorHandler {
 public:
  explicit VisitorHandler(LineVisitor* visitor) : visitor_(visitor) {}
  void one_field(std::size_t line) { visitor_->one_field(line); }
  bool name(std::size_t line, const char* begin, const char* end) { return visitor_->name(line, begin, end); }
  bool value(std::size_t line, std::size_t field, bool ok, double value, const char* begin, const char* end) {
    return visitor_->value(line, field, ok, value, begin, end);
  }
  bool end_line(std::size_t line, std::size_t fields) { return visitor_->end_line(line, fields); }

 private:
  LineVisitor* visitor_;
};

}  // namespace

bool visit_lines(const char* data, std::size_t size, LineVisitor* visitor, void (*poll)()) {
  VisitorHandler handler(visitor);
  return read_lines(data, data + size, &handler, poll);
}

bool read_detections(const char* data, std::size_t size, DetectionList* list, void (*poll)(),
                     ImageNameSink* names) {
  std::size_t line_feeds = 0;
  if (!scan_bytes(data, size, &line_feeds)) return false;
  const std::size_t lines = line_feeds + 1;
  list->confidence.reserve(lines);
  ListHandler handler(list, names, lines);
  if (!read_lines(data, data + size, &handler, poll)) return false;
  list->columns = list->confidence.empty() ? 4 : handler.width() - 2;
  return true;
}

bool count_sure_lines(const char* data, std::size_t size, std::size_t* lines) {
  std::size_t line_feeds = 0;
  if (!scan_bytes(data, size, &line_feeds)) return false;
  *lines = line_feeds + (size > 0 && data[size - 1] != '\n' ? 1 : 0);
  return true;
}

std::size_t fields_of_first_line(const char* data, std::size_t size) {
  const char *start, *stop;
  stripped_line(data, data + size, &start, &stop);
  return static_cast<std::size_t>(std::count(start, stop, ' ')) + 1;
}

bool read_detection_rows(const char* data, std::size_t size, std::size_t columns, ImageNameSink* names,
                         double* confidence, double* boxes) {
  RowsHandler handler(columns, names, confidence, boxes);
  return read_lines(data, data + size, &handler, nullptr);
}

}  // namespace readers
}  // namespace detscore
