#include "core/cache/folder_watch.h"

#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>

namespace detscore {
namespace cache {

namespace {

// Every change to an entry's content, times, mode or name, and to the
// folder itself. Reads are not asked for: checking reads the files.
constexpr uint32_t kChanges = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                              IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// File systems whose every change passes through this kernel. A network
// or layered file system can change beneath the watch without an event.
bool is_local_file_system(const char* folder) {
  struct statfs system;
  if (::statfs(folder, &system) != 0) return false;
  switch (static_cast<unsigned long>(system.f_type)) {
    case 0xEF53UL:      // ext2, ext3, ext4
    case 0x58465342UL:  // xfs
    case 0x9123683EUL:  // btrfs
    case 0x01021994UL:  // tmpfs
      return true;
    default:
      return false;
  }
}

bool same_folder(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

FolderWatch::~FolderWatch() { stop(); }

void FolderWatch::stop() {
  // A forked child's copy of the descriptor is closed here, never read:
  // reading would take events from its parent's queue.
  if (queue_ >= 0) ::close(queue_);
  queue_ = -1;
  changed_ = true;
}

bool FolderWatch::start(const std::string& folder) {
  stop();
  folder_ = folder.empty() ? std::string(".") : folder;
  if (folder_.find('\0') != std::string::npos || !is_local_file_system(folder_.c_str())) return false;
  struct stat before, after;
  if (::stat(folder_.c_str(), &before) != 0 || !S_ISDIR(before.st_mode)) return false;
  queue_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (queue_ < 0) return false;
  // The watch follows a symlinked folder; the inode on both sides of it
  // says which folder that was.
  if (::inotify_add_watch(queue_, folder_.c_str(), kChanges) < 0 || ::stat(folder_.c_str(), &after) != 0 ||
      !same_folder(before, after)) {
    stop();
    return false;
  }
  device_ = after.st_dev;
  inode_ = after.st_ino;
  owner_ = ::getpid();
  changed_ = false;
  errno = 0;
  return true;
}

bool FolderWatch::covers(const struct stat& entry) {
  // A symlink's target and a file's other names lie outside the watch.
  return S_ISREG(entry.st_mode) && entry.st_nlink == 1;
}

bool FolderWatch::unchanged() {
  if (changed_ || queue_ < 0) return false;
  if (::getpid() != owner_) {
    stop();  // closes this process's copy; the parent's queue is untouched
    return false;
  }
  char events[4096] __attribute__((aligned(__alignof__(struct inotify_event))));
  const ssize_t got = ::read(queue_, events, sizeof events);
  struct stat now;
  if (got != -1 || errno != EAGAIN || ::stat(folder_.c_str(), &now) != 0 || device_ != now.st_dev ||
      inode_ != now.st_ino)
    changed_ = true;
  errno = 0;
  return !changed_;
}

}  // namespace cache
}  // namespace detscore
