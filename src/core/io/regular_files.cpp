#include "core/io/regular_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace io {

namespace {

// Closes the descriptor when the read ends, however it ends.
struct Descriptor {
  int fd;
  explicit Descriptor(int descriptor) : fd(descriptor) {}
  Descriptor(Descriptor&& other) noexcept : fd(other.fd) { other.fd = -1; }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens `path` (NUL-terminated, with no NUL before) for reading when it is
// a regular file of at most `limit` bytes; fd -1 otherwise. `*status` is
// the open file's.
Descriptor open_regular(const char* path, std::size_t limit, struct stat* status) {
  // Even opening a FIFO is seen by its writer: look before opening.
  if (::stat(path, status) != 0 || !S_ISREG(status->st_mode)) return Descriptor(-1);
  Descriptor file(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file.fd < 0 || ::fstat(file.fd, status) != 0 || !S_ISREG(status->st_mode) || status->st_size < 0 ||
      static_cast<unsigned long long>(status->st_size) > limit) {
    if (file.fd >= 0) ::close(file.fd);
    file.fd = -1;
  }
  return file;
}

// A regular file's read that gives fewer bytes than asked, once the file's
// size at opening is read, is at its end: the read that would return 0 is
// spared (system calls are a large part of reading many small files).
bool reached_end(ssize_t got, std::size_t asked, std::size_t read_so_far, const struct stat& status) {
  return static_cast<std::size_t>(got) < asked && read_so_far >= static_cast<std::size_t>(status.st_size);
}

}  // namespace

bool read_regular_file(const char* path, std::size_t path_length, std::string* bytes,
                       std::size_t limit) noexcept {
  if (std::memchr(path, '\0', path_length) != nullptr || path[path_length] != '\0') return false;
  struct stat status;
  Descriptor file = open_regular(path, limit, &status);
  if (file.fd < 0) return false;
  try {
    // The size is a hint: a file that grows or shrinks meanwhile is read
    // to its end as it is then, as the host's read would.
    bytes->resize(static_cast<std::size_t>(status.st_size) + 1);
    std::size_t filled = 0;
    for (;;) {
      if (filled == bytes->size()) {
        if (bytes->size() > limit) return false;
        bytes->resize(bytes->size() * 2);
      }
      const ssize_t got = ::read(file.fd, &(*bytes)[filled], bytes->size() - filled);
      if (got < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (got == 0) break;
      const std::size_t asked = bytes->size() - filled;
      filled += static_cast<std::size_t>(got);
      if (reached_end(got, asked, filled, status)) break;
    }
    bytes->resize(filled);
  } catch (...) {
    return false;
  }
  return true;
}

bool read_regular_file_in_pieces(const std::string& path,
                                 const std::function<bool(const char*, std::size_t)>& consume) noexcept {
  if (path.find('\0') != std::string::npos) return false;
  struct stat status;
  Descriptor file = open_regular(path.c_str(), kNativeReadLimit, &status);
  if (file.fd < 0) return false;
  try {
    // A first piece of 64 KB, then the rest of the file at once: a document
    // refused early costs one small read, and a parser that parses a token
    // cut by a piece's end again from its start (expat before its reparse
    // deferral) scans a huge token once, not once per piece. Small files
    // use the first piece only.
    constexpr std::size_t kFirstPiece = std::size_t(1) << 16;
    char first[kFirstPiece];
    std::vector<char> larger;
    char* piece = first;
    std::size_t size = kFirstPiece, total = 0;
    for (;;) {
      const ssize_t got = ::read(file.fd, piece, size);
      if (got < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (got == 0) return true;
      total += static_cast<std::size_t>(got);
      if (total > kNativeReadLimit || !consume(piece, static_cast<std::size_t>(got))) return false;
      if (reached_end(got, size, total, status)) return true;
      if (piece == first && static_cast<std::size_t>(got) == size) {
        // The rest as the size at opening tells it, and a little more for a
        // file that grows meanwhile.
        const std::size_t rest = static_cast<std::size_t>(status.st_size) > total
                                     ? static_cast<std::size_t>(status.st_size) - total : 0;
        size = std::min(kNativeReadLimit, rest + kFirstPiece);
        larger.resize(size);
        piece = larger.data();
      }
    }
  } catch (...) {
    return false;
  }
}

OpenedFile::OpenedFile(const std::string& path, std::size_t limit) noexcept {
  if (path.find('\0') != std::string::npos) return;
  struct stat status;
  Descriptor file = open_regular(path.c_str(), limit, &status);
  if (file.fd < 0) return;
  size_ = static_cast<std::size_t>(status.st_size);
  fd_ = file.fd;
  file.fd = -1;  // this owns it now
}

OpenedFile& OpenedFile::operator=(OpenedFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    size_ = other.size_;
    other.fd_ = -1;
  }
  return *this;
}

OpenedFile::~OpenedFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool OpenedFile::read_at(std::size_t offset, char* into, std::size_t length) const noexcept {
  while (length > 0) {
    const ssize_t got = ::pread(fd_, into, length, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    into += got;
    offset += static_cast<std::size_t>(got);
    length -= static_cast<std::size_t>(got);
  }
  return true;
}

bool OpenedFile::ends_at_size() const noexcept {
  char byte;
  for (;;) {
    const ssize_t got = ::pread(fd_, &byte, 1, static_cast<off_t>(size_));
    if (got < 0 && errno == EINTR) continue;
    return got == 0;
  }
}

}  // namespace io
