#include "core/cache/protocol0_writer.h"

#include <charconv>
#include <cstring>

namespace detscore {
namespace cache {

namespace {
const char kHex[] = "0123456789abcdef";

void append_hex(std::string* out, unsigned int value, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out->push_back(kHex[(value >> shift) & 0xf]);
}
}  // namespace

void append_str(std::string* out, const char* bytes, std::size_t size) {
  char quote = '\'';
  if (std::memchr(bytes, '\'', size) != nullptr && std::memchr(bytes, '"', size) == nullptr) quote = '"';
  out->push_back('S');
  out->push_back(quote);
  for (std::size_t i = 0; i < size; ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == static_cast<unsigned char>(quote) || c == '\\') {
      out->push_back('\\');
      out->push_back(static_cast<char>(c));
    } else if (c == '\t') {
      out->append("\\t");
    } else if (c == '\n') {
      out->append("\\n");
    } else if (c == '\r') {
      out->append("\\r");
    } else if (c < ' ' || c >= 0x7f) {
      out->append("\\x");
      append_hex(out, c, 2);
    } else {
      out->push_back(static_cast<char>(c));
    }
  }
  out->push_back(quote);
  out->push_back('\n');
}

void append_unicode(std::string* out, const unsigned int* code_points, std::size_t size,
                    bool escape_controls) {
  out->push_back('V');
  for (std::size_t i = 0; i < size; ++i) {
    const unsigned int c = code_points[i];
    const bool control = c == 0 || c == '\r' || c == 0x1a;
    if (c >= 0x10000) {
      out->append("\\U");
      append_hex(out, c, 8);
    } else if (c >= 256 || c == '\\' || c == '\n' || (escape_controls && control)) {
      out->append("\\u");
      append_hex(out, c, 4);
    } else {
      out->push_back(static_cast<char>(c));
    }
  }
  out->push_back('\n');
}

void append_number(std::string* out, char op, long value) {
  char text[32];
  text[0] = op;
  char* end = std::to_chars(text + 1, text + sizeof text - 1, value).ptr;
  *end++ = '\n';
  out->append(text, static_cast<std::size_t>(end - text));
}

void append_int(std::string* out, long value, bool large_ints_as_long) {
  const bool fits_32_bits = value >= -2147483647L - 1 && value <= 2147483647L;
  if (fits_32_bits || !large_ints_as_long) {
    append_number(out, 'I', value);
  } else {
    append_number(out, 'L', value);
    out->insert(out->size() - 1, 1, 'L');  // "L<digits>L\n"
  }
}

}  // namespace cache
}  // namespace detscore
