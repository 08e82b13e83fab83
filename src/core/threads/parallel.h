// Work spread over native threads: items taken one at a time from a shared
// counter, so that a slow item does not hold up a whole share. No host
// types; the caller has released the host's lock.
#pragma once
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace detscore {
namespace threads {

// One step of parallel_steps: work(i) for every i in [0, count).
struct Step {
  std::size_t count;
  std::function<void(std::size_t)> work;
};

// The steps in order, each finished before the next starts, on one team of
// up to `threads` threads (starting a thread costs more than a small step).
// The first exception stops the rest and is rethrown here.
inline void parallel_steps(unsigned threads, const std::vector<Step>& steps) {
  std::size_t most = 0;
  for (const Step& s : steps) most = std::max(most, s.count);
  const std::size_t team = std::max<std::size_t>(1, std::min<std::size_t>(threads, most));
  std::vector<std::atomic<std::size_t>> next(steps.size());
  for (auto& n : next) n.store(0);
  std::atomic<bool> failed{false};
  std::exception_ptr failure;
  std::mutex lock;
  std::condition_variable step_done;
  std::size_t arrived = 0, generation = 0;
  std::size_t members = 1;  // the threads that run, the caller's included
  auto member = [&]() {
    for (std::size_t s = 0; s < steps.size(); ++s) {
      for (;;) {
        const std::size_t i = next[s].fetch_add(1);
        if (i >= steps[s].count || failed.load()) break;
        try {
          steps[s].work(i);
        } catch (...) {
          std::lock_guard<std::mutex> hold(lock);
          if (!failure) failure = std::current_exception();
          failed.store(true);
        }
      }
      std::unique_lock<std::mutex> hold(lock);  // wait for the whole team
      const std::size_t mine = generation;
      if (++arrived == members) {
        arrived = 0;
        ++generation;
        step_done.notify_all();
      } else {
        step_done.wait(hold, [&] { return generation != mine; });
      }
    }
  };
  std::vector<std::thread> pool;
  {
    std::lock_guard<std::mutex> hold(lock);  // no member reaches a barrier before the team is known
    try {
      for (std::size_t t = 1; t < team; ++t) {
        pool.emplace_back(member);
        ++members;
      }
    } catch (...) {
      // Fewer threads than asked for: the ones that started share the work.
    }
  }
  member();
  for (std::thread& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
}

// Runs work(i) for every i in [0, count): one step of parallel_steps.
template <class Work>
void parallel_for(std::size_t count, unsigned threads, Work&& work) {
  parallel_steps(threads, {{count, std::function<void(std::size_t)>(std::forward<Work>(work))}});
}

}  // namespace threads
}  // namespace detscore
