// Text pieces of pickle protocol 0, written exactly as the host's dump writes them.
// No host types here.
#pragma once
#include <cstddef>
#include <string>

namespace detscore {
namespace cache {

// 'S' + repr(bytes) + '\n': single quotes unless the bytes hold a single
// quote and no double quote; \\, the quote, \t, \n, \r and \xhh escaped.
void append_str(std::string* out, const char* bytes, std::size_t size);

// 'V' + the raw-unicode-escape form + '\n': \uxxxx for code points from
// 256 and for backslash and newline (and, with `escape_controls`, for NUL,
// carriage return and SUB too, as 3.x's pickle writes them), \Uxxxxxxxx
// above 0xffff, others as one latin-1 byte.
void append_unicode(std::string* out, const unsigned int* code_points, std::size_t size,
                    bool escape_controls);

// "<op><n>\n" for the int, put and get opcodes.
void append_number(std::string* out, char op, long value);

// An int as dump writes it: "I<n>\n", or, where the host writes ints
// beyond 32 bits as longs (`large_ints_as_long`), "L<n>L\n" for those.
void append_int(std::string* out, long value, bool large_ints_as_long);

}  // namespace cache
}  // namespace detscore
