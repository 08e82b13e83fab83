#include "core/cache/freshness.h"

#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "core/cache/cache_files.h"
#include "core/threads/parallel.h"

namespace detscore {
namespace cache {

namespace {

// The folders of the listed files [begin, end), each opened once (most
// lists share one): a stat relative to an open folder resolves one name,
// not the whole path. A path without a folder part, with a NUL, or in a
// folder that cannot be opened is stat'ed as it is.
class ListedFolders {
 public:
  ListedFolders(const std::vector<std::string>& paths, std::size_t begin, std::size_t end)
      : begin_(begin), folder_of_(end - begin, -1), leaf_(end - begin, 0) {
    std::string last;
    for (std::size_t i = begin; i < end; ++i) {
      const std::size_t slash = paths[i].rfind('/');
      if (slash == std::string::npos || slash == 0 || paths[i].find('\0') != std::string::npos) continue;
      if (folders_.empty() || paths[i].compare(0, slash, last) != 0) {
        last.assign(paths[i], 0, slash);
        folders_.push_back(std::unique_ptr<FolderTimes>(new FolderTimes(last)));
      }
      if (!folders_.back()->opened()) continue;
      folder_of_[i - begin] = static_cast<int>(folders_.size()) - 1;
      leaf_[i - begin] = slash + 1;
    }
  }

  bool stat(const std::vector<std::string>& paths, std::size_t i, struct stat* entry) const {
    const int folder = folder_of_[i - begin_];
    if (folder >= 0) return folders_[folder]->status_of(paths[i].c_str() + leaf_[i - begin_], entry);
    return paths[i].find('\0') == std::string::npos && ::stat(paths[i].c_str(), entry) == 0;
  }

 private:
  std::size_t begin_;
  std::vector<std::unique_ptr<FolderTimes>> folders_;
  std::vector<int> folder_of_;     // per path from begin_: its folder in folders_, or -1
  std::vector<std::size_t> leaf_;  // per path from begin_: where its name in the folder starts
};

}  // namespace

FileIdentity identity_of(const struct stat& status) {
  return FileIdentity{static_cast<std::int64_t>(status.st_dev), static_cast<std::int64_t>(status.st_ino),
                      static_cast<std::int64_t>(status.st_size),
                      static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec,
                      static_cast<std::int64_t>(status.st_ctim.tv_sec) * 1000000000 + status.st_ctim.tv_nsec};
}

std::vector<FileIdentity> identities_of(const std::vector<std::string>& paths, unsigned threads) {
  std::vector<FileIdentity> identities(paths.size(), kNoIdentity);
  // Each block opens the folder for itself: threads that stat through one
  // open folder all count references on it, and that shared count held the
  // pass to a third of its threads.
  constexpr std::size_t kBlock = 512;
  const std::size_t blocks = (paths.size() + kBlock - 1) / kBlock;
  threads::parallel_for(blocks, threads, [&](std::size_t b) {
    const std::size_t begin = b * kBlock, end = std::min(paths.size(), begin + kBlock);
    const ListedFolders folders(paths, begin, end);
    for (std::size_t i = begin; i < end; ++i) {
      struct stat entry;
      if (!folders.stat(paths, i, &entry)) continue;
      identities[i] = identity_of(entry);
    }
  });
  return identities;
}

bool none_possibly_changed(const std::vector<FileIdentity>& identities, const timespec& written) {
  for (const FileIdentity& identity : identities) {
    if (identity.inode < 0) continue;  // not stat'ed: counts as unchanged
    timespec modified;
    modified.tv_sec = static_cast<std::time_t>(identity.mtime_ns / 1000000000);
    modified.tv_nsec = static_cast<long>(identity.mtime_ns % 1000000000);
    if (modified.tv_nsec < 0) {  // before 1970: the remainder takes the sign
      modified.tv_nsec += 1000000000;
      modified.tv_sec -= 1;
    }
    if (possibly_changed(modified, written)) return false;
  }
  return true;
}

}  // namespace cache
}  // namespace detscore
