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

// One value of type Stored at `at` (unaligned), as T.
template <class T, class Stored>
T stored_as(const char* at) {
  Stored v;
  std::memcpy(&v, at, sizeof v);
  return static_cast<T>(v);
}

// An integer of `width` bytes at `at`, of the signedness of Int8, as T.
template <class T, class Int8, class Int16, class Int32, class Int64>
T integer_as(const char* at, std::size_t width) {
  switch (width) {
    case 1: return stored_as<T, Int8>(at);
    case 2: return stored_as<T, Int16>(at);
    case 4: return stored_as<T, Int32>(at);
    default: return stored_as<T, Int64>(at);
  }
}

// Element `i` of a column of `kind` and `width` bytes, as T (the value
// converts as numpy's astype does for the values that pass the checks).
template <class T>
T element(const void* data, Kind kind, std::size_t width, std::size_t i) {
  const char* at = static_cast<const char*>(data) + i * width;
  switch (kind) {
    case Kind::kFloat:
      return width == 8 ? stored_as<T, double>(at) : stored_as<T, float>(at);
    case Kind::kSigned:
      return integer_as<T, std::int8_t, std::int16_t, std::int32_t, std::int64_t>(at, width);
    case Kind::kUnsigned:
    case Kind::kBool:
      return integer_as<T, std::uint8_t, std::uint16_t, std::uint32_t, std::uint64_t>(at, width);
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
