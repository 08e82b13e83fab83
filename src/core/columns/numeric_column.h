// Copies of numeric columns of any common element type into the engine's
// types, with the checks the evaluator's batches need. No host types.
#pragma once
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace detscore {
namespace columns {

// The element kinds of a column, by the struct-module code of its buffer.
enum class Kind { kNone, kFloat, kSigned, kUnsigned, kBool };

inline Kind kind_of(char code) {
  switch (code) {
    case 'd': case 'f': return Kind::kFloat;
    case 'b': case 'h': case 'i': case 'l': case 'q': return Kind::kSigned;
    case 'B': case 'H': case 'I': case 'L': case 'Q': return Kind::kUnsigned;
    case '?': return Kind::kBool;
    default: return Kind::kNone;
  }
}

// Element `i` of a column of `kind` and `width` bytes, as T (the value
// converts as numpy's astype does for the values that pass the checks).
template <class T>
T element(const void* data, Kind kind, std::size_t width, std::size_t i) {
  const char* at = static_cast<const char*>(data) + i * width;
  switch (kind) {
    case Kind::kFloat:
      if (width == 8) { double v; std::memcpy(&v, at, 8); return static_cast<T>(v); }
      { float v; std::memcpy(&v, at, 4); return static_cast<T>(v); }
    case Kind::kSigned:
      switch (width) {
        case 1: { std::int8_t v; std::memcpy(&v, at, 1); return static_cast<T>(v); }
        case 2: { std::int16_t v; std::memcpy(&v, at, 2); return static_cast<T>(v); }
        case 4: { std::int32_t v; std::memcpy(&v, at, 4); return static_cast<T>(v); }
        default: { std::int64_t v; std::memcpy(&v, at, 8); return static_cast<T>(v); }
      }
    case Kind::kUnsigned:
    case Kind::kBool:
      switch (width) {
        case 1: { std::uint8_t v; std::memcpy(&v, at, 1); return static_cast<T>(v); }
        case 2: { std::uint16_t v; std::memcpy(&v, at, 2); return static_cast<T>(v); }
        case 4: { std::uint32_t v; std::memcpy(&v, at, 4); return static_cast<T>(v); }
        default: { std::uint64_t v; std::memcpy(&v, at, 8); return static_cast<T>(v); }
      }
    default:
      return T();
  }
}

// Whether an int column's element is an index of `count` classes.
inline bool is_index(const void* data, Kind kind, std::size_t width, std::size_t i, std::size_t count) {
  if (kind == Kind::kSigned) {
    const std::int64_t v = element<std::int64_t>(data, kind, width, i);
    return v >= 0 && static_cast<std::uint64_t>(v) < count;
  }
  return element<std::uint64_t>(data, kind, width, i) < count;
}

}  // namespace columns
}  // namespace detscore
