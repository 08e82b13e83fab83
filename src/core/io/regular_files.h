// Reading a whole file natively, for the native paths. Reports only success:
// on any failure the caller takes the reference path, which raises the
// host's own error.
//
// Only regular files of a bounded size are read. A pipe, FIFO or device
// could be read only once, so the reference path must be the one to read
// it; a huge file would be read whole before the parser could refuse it.
#pragma once
#include <cstddef>
#include <functional>
#include <string>

namespace io {

// The largest file that the native readers take (bytes); larger files go to
// the reference path before anything is read.
constexpr std::size_t kNativeReadLimit = std::size_t(256) << 20;

// `path` holds the bytes of a path as the host's open() would get them. A
// NUL byte inside it is refused (the host raises TypeError for it).
// A file larger than `limit` bytes is not read.
bool read_regular_file(const char* path, std::size_t path_length, std::string* bytes,
                       std::size_t limit = kNativeReadLimit) noexcept;
inline bool read_regular_file(const std::string& path, std::string* bytes,
                              std::size_t limit = kNativeReadLimit) noexcept {
  return read_regular_file(path.data(), path.size(), bytes, limit);
}

// Reads the regular file at `path` in pieces (64 KB, then the rest at once),
// handing each to `consume`, which returns false to stop: the result is then
// false.
// The same files as read_regular_file are refused, before any is read.
bool read_regular_file_in_pieces(const std::string& path,
                                 const std::function<bool(const char*, std::size_t)>& consume) noexcept;

}  // namespace io
