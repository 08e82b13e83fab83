#include "core/readers/image_list.h"

#include <cstring>

namespace detscore {
namespace readers {

namespace {

bool sure_byte(const char* data, std::size_t size, std::size_t i) {
  const unsigned char c = static_cast<unsigned char>(data[i]);
  if (c >= 0x20 && c < 0x7f) return true;
  return c == '\t' || c == '\n' || (c == '\r' && i + 1 < size && data[i + 1] == '\n');
}

bool is_stripped(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

bool read_image_list(const char* data, std::size_t size, std::vector<std::string>* names) {
  names->clear();
  for (std::size_t i = 0; i < size; ++i)
    if (!sure_byte(data, size, i)) return false;
  const char* end = data + size;
  // readlines(): each line runs to its line feed; a last line without one
  // counts when it is not empty.
  for (const char* line = data; line < end;) {
    const char* newline = static_cast<const char*>(std::memchr(line, '\n', end - line));
    const char* line_end = newline ? newline + 1 : end;
    const char* start = line;
    const char* stop = line_end;
    while (start < stop && is_stripped(*start)) ++start;
    while (stop > start && is_stripped(stop[-1])) --stop;
    names->emplace_back(start, stop);
    line = line_end;
  }
  return true;
}

}  // namespace readers
}  // namespace detscore
