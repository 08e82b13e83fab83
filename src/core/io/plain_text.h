// Small pieces of plain text reading that the native readers share: the
// whitespace the host strips, and integers written as a sign and digits.
// No host types here.
#pragma once

namespace detscore {

// The bytes that the host's str.strip() and int() skip (C locale whitespace).
inline bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// An optional sign and 1 to 18 digits, exactly filling [start, stop): the
// integers that fit a long for certain. Longer ones are left to the host.
inline bool parse_small_int(const char* start, const char* stop, long* value) {
  const char* p = start;
  bool negative = false;
  if (p < stop && (*p == '+' || *p == '-')) negative = *p++ == '-';
  if (p == stop || stop - p > 18) return false;
  long magnitude = 0;
  for (; p < stop; ++p) {
    if (*p < '0' || *p > '9') return false;
    magnitude = magnitude * 10 + (*p - '0');
  }
  *value = negative ? -magnitude : magnitude;
  return true;
}

// An integer exactly as the host's repr() writes it: "0", or an optional
// "-" and 1 to 18 digits without a leading zero ("-0" is not one). Only
// this form means the same to every reader; the host reads "020" as octal.
inline bool parse_canonical_int(const char* start, const char* stop, long* value) {
  const char* digits = start < stop && *start == '-' ? start + 1 : start;
  if (digits == stop || *digits < '0' || *digits > '9') return false;
  if (*digits == '0' && (stop - digits != 1 || digits != start)) return false;
  return parse_small_int(start, stop, value);
}

}  // namespace detscore
