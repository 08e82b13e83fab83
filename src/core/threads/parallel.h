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

// Asked by the calling thread only, before its first item, then between its
// items and while it waits for the team at most once per
// kStopCheckInterval: true stops the steps. (The
// caller may briefly take the host's lock in it, so it must be rare: another
// host thread may hold that lock for a switch interval.)
using StopCheck = std::function<bool()>;
constexpr std::chrono::milliseconds kStopCheckInterval{50};

// The end of each step: a member that finds no item left waits until every
// item of the step has finished, not until every member has arrived. A
// member the system has not yet run (the processors busy with other
// threads, such as a numerical library's spinning just after its start)
// then holds no one up: it comes late, finds the step done, and goes on.
// A waiter spins a little, since the last items are usually close behind,
// and then sleeps. (With only a lock and a condition variable a step's end
// cost about 0.35 ms on 15 threads: the members woke one after another
// through the one lock.)
class StepEnds {
 public:
  explicit StepEnds(const std::vector<Step>& steps) : counts_(steps.size()), finished_(steps.size()) {
    for (std::size_t s = 0; s < steps.size(); ++s) {
      counts_[s] = steps[s].count;
      finished_[s].store(0);
    }
  }

  // Item(s) of step s finished (or skipped after a failure).
  void finish(std::size_t s, std::size_t items = 1) {
    if (finished_[s].fetch_add(items, std::memory_order_acq_rel) + items == counts_[s]) wake_all();
  }

  // No more items will finish: the waiters go on (and find the failure).
  void abandon() {
    abandoned_.store(true, std::memory_order_release);
    wake_all();
  }

  // Returns once step s is over. A waiter that sleeps calls
  // (*while_waiting)() every kStopCheckInterval, where given.
  void wait(std::size_t s, const std::function<void()>* while_waiting = nullptr) {
    auto over = [&] {
      return abandoned_.load(std::memory_order_acquire) ||
             finished_[s].load(std::memory_order_acquire) >= counts_[s];
    };
    if (spin_until(over)) return;
    std::unique_lock<std::mutex> hold(lock_);
    while (!over()) {
      if (while_waiting == nullptr) {
        changed_.wait(hold);
        continue;
      }
      if (changed_.wait_for(hold, kStopCheckInterval) == std::cv_status::timeout) {
        hold.unlock();
        (*while_waiting)();
        hold.lock();
      }
    }
  }

 private:
  void wake_all() {
    { std::lock_guard<std::mutex> hold(lock_); }  // a waiter between its check and its sleep sees the change
    changed_.notify_all();
  }

  std::vector<std::size_t> counts_;
  std::vector<std::atomic<std::size_t>> finished_;
  std::atomic<bool> abandoned_{false};
  std::mutex lock_;
  std::condition_variable changed_;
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
  StepEnds ends(steps);
  // The first check comes at the first item: a stop already asked for (a
  // Ctrl-C pressed as the call began) stops the steps before any work.
  auto last_check = std::chrono::steady_clock::now() - kStopCheckInterval;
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
      ends.abandon();
    }
  };
  const std::function<void()> caller_waiting = [&] { check_stop(); };
  const std::function<void(bool)> member = [&](bool caller) {
    for (std::size_t s = 0; s < steps.size(); ++s) {
      for (;;) {
        if (caller) check_stop();
        if (failed.load()) break;
        const std::size_t i = next[s].fetch_add(1);
        if (i >= steps[s].count) break;
        try {
          steps[s].work(i);
        } catch (...) {
          std::lock_guard<std::mutex> hold(failure_lock);
          if (!failure) failure = std::current_exception();
          failed.store(true);
        }
        ends.finish(s);
      }
      if (failed.load()) {
        ends.abandon();
        return;
      }
      ends.wait(s, caller && stop_requested ? &caller_waiting : nullptr);
    }
  };
  run_team(team - 1, [](std::size_t) {}, member);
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
