#include "core/cache/freshness.h"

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

}  // namespace cache
}  // namespace detscore
