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

// A regular file opened by the rules of read_regular_file, for reading in
// pieces on several threads: its size at opening, and reads at offsets.
// The descriptor is closed when this is destroyed.
class OpenedFile {
 public:
  OpenedFile() = default;
  // Not open (is_open() false) where read_regular_file would refuse the file.
  explicit OpenedFile(const std::string& path, std::size_t limit = kNativeReadLimit) noexcept;
  OpenedFile(OpenedFile&& other) noexcept : fd_(other.fd_), size_(other.size_) { other.fd_ = -1; }
  OpenedFile& operator=(OpenedFile&& other) noexcept;
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;
  ~OpenedFile();

  bool is_open() const { return fd_ >= 0; }
  std::size_t size() const { return size_; }  // bytes, at opening
  // All `length` bytes from `offset`; false where fewer are there now.
  bool read_at(std::size_t offset, char* into, std::size_t length) const noexcept;
  // Whether the file still ends at size(): a file that grew since its
  // opening has more to read than its pieces hold.
  bool ends_at_size() const noexcept;

 private:
  int fd_ = -1;
  std::size_t size_ = 0;
};

}  // namespace io
