// Work spread over native threads: items taken one at a time from a shared
// counter, so that a slow item does not hold up a whole share. No host
// types; the caller has released the host's lock.
#pragma once
#include <algorithm>
#include <atomic>
#include <chrono>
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

// Asked by the calling thread only, between its items and while it waits for
// the team, at most once per kStopCheckInterval: true stops the steps. (The
// caller may briefly take the host's lock in it, so it must be rare: another
// host thread may hold that lock for a switch interval.)
using StopCheck = std::function<bool()>;
constexpr std::chrono::milliseconds kStopCheckInterval{50};

// The steps in order, each finished before the next starts, on one team of
// up to `threads` threads (starting a thread costs more than a small step).
// The first exception stops the rest and is rethrown here. Returns false
// where `stop_requested` stopped them: the items not yet begun are not run.
inline bool parallel_steps(unsigned threads, const std::vector<Step>& steps,
                           const StopCheck& stop_requested = nullptr) {
  std::size_t most = 0;
  for (const Step& s : steps) most = std::max(most, s.count);
  const std::size_t team = std::max<std::size_t>(1, std::min<std::size_t>(threads, most));
  std::vector<std::atomic<std::size_t>> next(steps.size());
  for (auto& n : next) n.store(0);
  std::atomic<bool> failed{false}, stopped{false};
  std::exception_ptr failure;
  std::mutex lock;
  std::condition_variable step_done;
  std::size_t arrived = 0, generation = 0;
  std::size_t members = 1;  // the threads that run, the caller's included
  auto last_check = std::chrono::steady_clock::now();
  auto check_stop = [&]() {  // the caller's thread only
    if (!stop_requested || stopped.load()) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_check < kStopCheckInterval) return;
    last_check = now;
    if (stop_requested()) {
      stopped.store(true);
      failed.store(true);
    }
  };
  auto member = [&](bool caller) {
    for (std::size_t s = 0; s < steps.size(); ++s) {
      for (;;) {
        if (caller) check_stop();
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
      } else if (!caller || !stop_requested) {
        step_done.wait(hold, [&] { return generation != mine; });
      } else {
        while (!step_done.wait_for(hold, kStopCheckInterval, [&] { return generation != mine; })) {
          hold.unlock();
          check_stop();
          hold.lock();
        }
      }
    }
  };
  std::vector<std::thread> pool;
  {
    std::lock_guard<std::mutex> hold(lock);  // no member reaches a barrier before the team is known
    try {
      for (std::size_t t = 1; t < team; ++t) {
        pool.emplace_back(member, false);
        ++members;
      }
    } catch (...) {
      // Fewer threads than asked for: the ones that started share the work.
    }
  }
  member(true);
  for (std::thread& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
  return !stopped.load();
}

// Runs work(i) for every i in [0, count): one step of parallel_steps.
template <class Work>
void parallel_for(std::size_t count, unsigned threads, Work&& work) {
  parallel_steps(threads, {{count, std::function<void(std::size_t)>(std::forward<Work>(work))}});
}

}  // namespace threads
}  // namespace detscore
