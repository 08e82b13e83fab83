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
#include <vector>

#include "core/threads/team.h"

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

// The wait at the end of each step for the whole team. A member that
// arrives spins a little, since the others are usually close behind, and
// then sleeps. (With only a lock and a condition variable a step's end cost
// about 0.35 ms on 15 threads: the members woke one after another through
// the one lock.)
class StepBarrier {
 public:
  explicit StepBarrier(std::size_t members = 1) : members_(members) {}
  void set_members(std::size_t members) { members_ = members; }

  // Returns once every member has arrived. A member that sleeps calls
  // (*while_waiting)() every kStopCheckInterval, where given.
  void arrive_and_wait(const std::function<void()>* while_waiting = nullptr) {
    const std::size_t mine = generation_.load(std::memory_order_acquire);
    if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == members_) {
      arrived_.store(0, std::memory_order_relaxed);  // before the next step can begin
      {
        std::lock_guard<std::mutex> hold(lock_);
        generation_.store(mine + 1, std::memory_order_release);
      }
      passed_.notify_all();
      return;
    }
    if (spin_until([&] { return generation_.load(std::memory_order_acquire) != mine; })) return;
    std::unique_lock<std::mutex> hold(lock_);
    while (generation_.load(std::memory_order_acquire) == mine) {
      if (while_waiting == nullptr) {
        passed_.wait(hold);
        continue;
      }
      if (passed_.wait_for(hold, kStopCheckInterval) == std::cv_status::timeout) {
        hold.unlock();
        (*while_waiting)();
        hold.lock();
      }
    }
  }

 private:
  std::size_t members_;
  std::atomic<std::size_t> arrived_{0};
  std::atomic<std::size_t> generation_{0};
  std::mutex lock_;
  std::condition_variable passed_;
};

// The steps in order, each finished before the next starts, on one team of
// up to `threads` threads (the process's kept workers and the caller's).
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
  std::mutex failure_lock;
  StepBarrier barrier;
  auto last_check = std::chrono::steady_clock::now();
  auto check_stop = [&]() {  // the caller's thread only
    if (!stop_requested || stopped.load()) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_check < kStopCheckInterval) return;
    last_check = now;
    bool stop = true;
    try {
      stop = stop_requested();
    } catch (...) {  // the team must still finish together: the check's failure stops it
      std::lock_guard<std::mutex> hold(failure_lock);
      if (!failure) failure = std::current_exception();
    }
    if (stop) {
      stopped.store(true);
      failed.store(true);
    }
  };
  const std::function<void()> caller_waiting = [&] { check_stop(); };
  const std::function<void(bool)> member = [&](bool caller) {
    for (std::size_t s = 0; s < steps.size(); ++s) {
      for (;;) {
        if (caller) check_stop();
        const std::size_t i = next[s].fetch_add(1);
        if (i >= steps[s].count || failed.load()) break;
        try {
          steps[s].work(i);
        } catch (...) {
          std::lock_guard<std::mutex> hold(failure_lock);
          if (!failure) failure = std::current_exception();
          failed.store(true);
        }
      }
      barrier.arrive_and_wait(caller && stop_requested ? &caller_waiting : nullptr);
    }
  };
  run_team(team - 1, [&](std::size_t members) { barrier.set_members(members); }, member);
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
