/*
 * Parses detection text, one detection per line: an image name, a confidence and then the box
 * values, separated by single spaces. read_detections first refuses the whole input if it holds a
 * byte outside the plain subset, then walks the lines, splitting each and converting its numbers
 * with parse_plain_decimal. A number that cannot be converted here is kept as text in
 * list->deferred while 0.0 holds its place. On a false return the list or the name sink may
 * already hold the earlier lines.
 */
#include "evaluation/core/detection_file.h"

#include "core/plain_text.h"

#include <charconv>
#include <cstring>

namespace detscore {
namespace evaluation {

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
  // The loop also runs at p == stop, so the last field is emitted; an empty line therefore gives
  // one empty field, and two adjacent spaces give an empty field between them.
  for (const char* p = start;; ++p) {
    if (p == stop || *p == ' ') {
      fields->emplace_back(field, p);
      if (p == stop) break;
      field = p + 1;
    }
  }
}

}  // namespace

// The grammar is checked by hand before from_chars runs, because from_chars alone would also take
// words such as inf and nan.
bool parse_plain_decimal(const char* start, const char* stop, double* value) {
  const char* p = start;
  bool negative = false;
  if (p < stop && (*p == '+' || *p == '-')) negative = *p++ == '-';
  const char* digits = p;
  const char* after_integer = skip_digits(p, stop);
  const char* after_fraction = after_integer;
  if (after_integer < stop && *after_integer == '.') after_fraction = skip_digits(after_integer + 1, stop);
  // The point is not counted as a digit: "12.5" gives 2 + (2 - 1) = 3, while "." gives 0 + (1 - 1)
  // = 0 and is refused.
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
  // Conversion starts after the sign, as from_chars does not accept a leading plus.
  auto parsed = std::from_chars(digits, stop, magnitude, std::chars_format::general);
  if (parsed.ec != std::errc() || parsed.ptr != stop) return false;  // out of range: let the host decide
  *value = negative ? -magnitude : magnitude;
  return true;
}

bool read_detections(const char* data, std::size_t size, DetectionList* list, void (*poll)(),
                     ImageNameSink* names) {
  if (std::memchr(data, '\0', size) != nullptr) return false;
  for (std::size_t i = 0; i < size; ++i) {
    const unsigned char c = static_cast<unsigned char>(data[i]);
    // Bytes whose meaning differs between the hosts' text reading: a lone
    // carriage return ends a line in 3.x's text mode, and 3.x's strip()
    // takes the separators 0x1c to 0x1f for whitespace.
    if (c >= 0x80 || (c >= 0x1c && c <= 0x1f) || (c == '\r' && (i + 1 == size || data[i + 1] != '\n')))
      return false;
  }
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
    // The first line fixes the width for the whole file, which keeps the flat boxes vector at a
    // constant number of values per row.
    if (line_number == 0) width = fields.size();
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
  // The name and the confidence are not box columns, so 6 fields give 4. Empty input has no width
  // to go by and reports 4.
  list->columns = line_number > 0 ? width - 2 : 4;
  return true;
}

}  // namespace evaluation
}  // namespace detscore
