#include "core/readers/detection_lines.h"

#include "core/io/plain_text.h"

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

// Splits one stripped line at single spaces.
void split_fields(const char* start, const char* stop, std::vector<std::pair<const char*, const char*>>* fields) {
  fields->clear();
  const char* field = start;
  for (const char* p = start;; ++p) {
    if (p == stop || *p == ' ') {
      fields->emplace_back(field, p);
      if (p == stop) break;
      field = p + 1;
    }
  }
}

}  // namespace

namespace {

// Powers of ten that are exact doubles.
constexpr double kExactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                        1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Decimals without an exponent whose digits form an integer w <= 2**53
// and that have at most 22 fraction digits: w and 10**f are exact doubles,
// so one IEEE division rounds w / 10**f correctly. Detection files are
// almost all of this form. False leaves the decimal to the full parser.
bool parse_short_decimal(const char* p, const char* stop, bool negative, double* value) {
  constexpr std::uint64_t kExactIntegers = std::uint64_t(1) << 53;
  std::uint64_t w = 0;
  int digits = 0;
  for (; p < stop && is_digit(*p); ++p, ++digits) w = w * 10 + static_cast<std::uint64_t>(*p - '0');
  int fraction = 0;
  if (p < stop && *p == '.')
    for (++p; p < stop && is_digit(*p); ++p, ++fraction) w = w * 10 + static_cast<std::uint64_t>(*p - '0');
  if (p != stop || digits + fraction == 0 || digits + fraction > 19 || fraction > 22 || w > kExactIntegers)
    return false;
  const double magnitude = static_cast<double>(w) / kExactPowersOfTen[fraction];
  *value = negative ? -magnitude : magnitude;
  return true;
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
  if (parse_short_decimal(p, stop, negative, value)) return true;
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

bool read_detections(const char* data, std::size_t size, DetectionList* list, void (*poll)(),
                     ImageNameSink* names) {
  std::size_t line_feeds = 0;
  if (!scan_bytes(data, size, &line_feeds)) return false;
  const std::size_t lines = line_feeds + 1;
  list->confidence.reserve(lines);
  std::vector<std::pair<const char*, const char*>> fields;
  const char* end = data + size;
  std::size_t width = 0;
  std::size_t line_number = 0;
  for (const char* line = data; line < end; ++line_number) {
    if (poll != nullptr && line_number % 8192 == 8191) poll();
    const char* newline = static_cast<const char*>(std::memchr(line, '\n', end - line));
    const char* line_end = newline ? newline + 1 : end;
    const char* start = line;
    const char* stop = line_end;
    while (start < stop && is_ascii_space(*start)) ++start;
    while (stop > start && is_ascii_space(stop[-1])) --stop;
    split_fields(start, stop, &fields);
    if (fields.size() < 2) return false;
    if (line_number == 0) {
      width = fields.size();
      list->boxes.reserve(lines * (width - 2));
    }
    if (fields.size() != width) return false;
    if (names != nullptr)
      names->take(fields[0].first, static_cast<std::size_t>(fields[0].second - fields[0].first));
    else
      list->image_ids.emplace_back(fields[0].first, fields[0].second);
    for (std::size_t f = 1; f < fields.size(); ++f) {
      double value = 0.0;
      if (!parse_plain_decimal(fields[f].first, fields[f].second, &value))
        list->deferred.push_back({line_number, f, std::string(fields[f].first, fields[f].second)});
      if (f == 1)
        list->confidence.push_back(value);
      else
        list->boxes.push_back(value);
    }
    line = line_end;
  }
  list->columns = line_number > 0 ? width - 2 : 4;
  return true;
}

}  // namespace readers
}  // namespace detscore
