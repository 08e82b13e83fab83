#include "core/cache/freshness.h"

#include <sys/stat.h>

#include <memory>

#include "core/cache/cache_files.h"
#include "core/threads/parallel.h"

namespace detscore {
namespace cache {

namespace {

// The listed files' folders, each opened once (most lists share one): a
// stat relative to an open folder resolves one name, not the whole path.
// A path without a folder part, with a NUL, or in a folder that cannot be
// opened is stat'ed as it is.
class ListedFolders {
 public:
  explicit ListedFolders(const std::vector<std::string>& paths) : folder_of_(paths.size(), -1), leaf_(paths.size(), 0) {
    std::string last;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      const std::size_t slash = paths[i].rfind('/');
      if (slash == std::string::npos || slash == 0 || paths[i].find('\0') != std::string::npos) continue;
      if (folders_.empty() || paths[i].compare(0, slash, last) != 0) {
        last.assign(paths[i], 0, slash);
        folders_.push_back(std::unique_ptr<FolderTimes>(new FolderTimes(last)));
      }
      if (!folders_.back()->opened()) continue;
      folder_of_[i] = static_cast<int>(folders_.size()) - 1;
      leaf_[i] = slash + 1;
    }
  }

  bool stat(const std::vector<std::string>& paths, std::size_t i, struct stat* entry) const {
    if (folder_of_[i] >= 0) return folders_[folder_of_[i]]->status_of(paths[i].c_str() + leaf_[i], entry);
    return paths[i].find('\0') == std::string::npos && ::stat(paths[i].c_str(), entry) == 0;
  }

 private:
  std::vector<std::unique_ptr<FolderTimes>> folders_;
  std::vector<int> folder_of_;     // per path: its folder in folders_, or -1
  std::vector<std::size_t> leaf_;  // per path: where its name in the folder starts
};

}  // namespace

std::vector<FileIdentity> identities_of(const std::vector<std::string>& paths, unsigned threads) {
  std::vector<FileIdentity> identities(paths.size(), FileIdentity{-1, -1, -1, -1});
  const ListedFolders folders(paths);
  threads::parallel_for(paths.size(), threads, [&](std::size_t i) {
    struct stat entry;
    if (!folders.stat(paths, i, &entry)) return;
    identities[i] = FileIdentity{static_cast<std::int64_t>(entry.st_dev), static_cast<std::int64_t>(entry.st_ino),
                                 static_cast<std::int64_t>(entry.st_size),
                                 static_cast<std::int64_t>(entry.st_mtim.tv_sec) * 1000000000 + entry.st_mtim.tv_nsec};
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
