// Whether anything in one folder may have changed since a moment, known
// without looking at its files: a kernel watch on the folder, for the
// freshness check of cached calls, which would otherwise stat every listed
// file on every call. No host types here; no function throws.
//
// The answer "unchanged" is given only where the kernel reports every
// change: a local file system, entries that are the folder's own (no
// subfolder, no symlink, no second hard link: see `covers`), the folder
// still the one at its path, and the process the one that made the watch
// (a forked child shares its queue and gets a watch of its own).
// Everything else answers "may have changed", which costs only the full
// check.
#pragma once
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace detscore {
namespace cache {

class FolderWatch {
 public:
  FolderWatch() = default;
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // Starts watching `folder` ("" is the working directory), dropping any
  // earlier watch. Call it before the check that it is to stand for, so
  // that a change made during the check is seen. False when the folder
  // cannot be watched soundly; unchanged() is then false.
  bool start(const std::string& folder);

  // A file of the folder, as the check stat'ed it (lstat, not following a
  // symlink), is one whose every change the watch reports.
  static bool covers(const struct stat& entry);

  // Nothing in the folder changed since start(), as far as the kernel
  // tells. Reads (and so consumes) what the kernel queued; once anything
  // is queued, the answer stays false until the next start().
  bool unchanged();

 private:
  void stop();

  int queue_ = -1;
  std::string folder_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  pid_t owner_ = 0;
  bool changed_ = true;
};

}  // namespace cache
}  // namespace detscore
