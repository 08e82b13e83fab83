#include "core/cache/freshness.h"

#include <sys/stat.h>

#include <atomic>

#include "core/cache/cache_files.h"
#include "core/threads/parallel.h"

namespace detscore {
namespace cache {

bool none_possibly_changed(const std::vector<std::string>& paths, const timespec& written, unsigned threads) {
  std::atomic<bool> changed{false};
  threads::parallel_for(paths.size(), threads, [&](std::size_t i) {
    timespec time;
    if (!changed.load() && modification_time(paths[i], &time) && possibly_changed(time, written))
      changed.store(true);
  });
  return !changed.load();
}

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

}  // namespace cache
}  // namespace detscore
