#include "core/cache/freshness.h"

#include <sys/stat.h>

#include "core/cache/cache_files.h"
#include "core/threads/parallel.h"

namespace detscore {
namespace cache {

std::vector<FileIdentity> identities_of(const std::vector<std::string>& paths, unsigned threads) {
  std::vector<FileIdentity> identities(paths.size(), FileIdentity{-1, -1, -1, -1});
  threads::parallel_for(paths.size(), threads, [&](std::size_t i) {
    struct stat entry;
    if (paths[i].find('\0') != std::string::npos || ::stat(paths[i].c_str(), &entry) != 0) return;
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
