// File-system steps of the annotation cache that the host's calls do not
// cover: what keeps a shared cache folder sound when several users and
// processes write into it. Paths are bytes as the host's open() gets them.
// No host types here; no function throws.
#pragma once
#include <cstddef>
#include <ctime>
#include <string>

struct stat;

namespace detscore {
namespace cache {

// The modification time of `path`; false when it cannot be stat'ed.
bool modification_time(const std::string& path, timespec* time);

// a later than b.
inline bool later(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

bool is_directory(const std::string& path);

// Modification times of many files in one folder, looked up relative to
// the folder (opened once), which spares resolving its path for each.
class FolderTimes {
 public:
  explicit FolderTimes(const std::string& folder);  // "" is the working directory
  ~FolderTimes();
  FolderTimes(const FolderTimes&) = delete;
  FolderTimes& operator=(const FolderTimes&) = delete;
  // The time of `relative` (a path below the folder); false when it cannot
  // be stat'ed, or the folder could not be opened.
  bool modification_time(const std::string& relative, timespec* time) const;
  // The stat of `relative` (NUL-terminated, not empty), following symlinks;
  // false as above.
  bool status_of(const char* relative, struct stat* status) const;
  // Whether the folder could be opened (a folder without read permission
  // cannot be, though paths through it can be stat'ed).
  bool opened() const { return folder_ >= 0; }
  // The same, and whether the entry itself is one that a FolderWatch of
  // the folder covers (looked at without following a symlink).
  bool modification_time(const std::string& relative, timespec* time, bool* watched) const;

 private:
  int folder_;
};

// The leaf name of a temporary cache file of this process:
// ".annots.pkl.<host>.<pid>.<nonce>.tmp", where <host> is this machine's
// name with any '.' or '/' written as '_'.
std::string temporary_cache_leaf(unsigned long long nonce);

// Gives `temporary` the permission bits of `existing` (and its group, where
// this process may), so that replacing a shared cache keeps it usable by
// the users who could use it before. Nothing happens when `existing` is
// absent; failures are ignored (the file keeps what its creation gave it).
void copy_mode_and_group(const std::string& existing, const std::string& temporary);

// `size` bytes of `data` as the file `leaf` of `folder` ("" is the working
// directory), written whole or not at all: through the temporary
// ".<leaf>.<pid>.tmp" of the folder and a rename, with the permission bits
// and group of `mode_of` where it is not empty (as copy_mode_and_group).
// For the side files beside the cache, which only spare work: false where
// the folder refuses it (the temporary is then removed), which means that
// the next call does that work again.
bool write_whole(const std::string& folder, const std::string& leaf, const char* data, std::size_t size,
                 const std::string& mode_of);

// Removes, from `folder`, temporary cache files left by writers of this
// machine whose process is gone and that are older than `min_age_seconds`.
// Files of other machines are never touched: their pids mean nothing here.
void remove_abandoned_temporaries(const std::string& folder, long min_age_seconds);

}  // namespace cache
}  // namespace detscore
