#include "core/threads/team.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <new>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace detscore {
namespace threads {

namespace {

// One worker thread. Its state is guarded by its own lock, which lives as
// long as the process: a caller waits on it, never on anything the worker
// would touch after finishing.
struct Worker {
  std::mutex lock;
  std::condition_variable changed;
  std::atomic<const std::function<void(bool)>*> member{nullptr};  // the run handed to it; null when idle
  std::uint64_t handed = 0;                                       // runs handed to it so far (the caller's)
  std::atomic<std::uint64_t> finished{0};                         // runs it has finished
  bool retire = false;                                            // set while idle: the thread ends
  std::thread thread;
};

class Workers {
 public:
  // Up to `wanted` idle workers, starting more where there are too few,
  // into `team` (which has room for them). Each is the caller's until it
  // finishes the run handed to it.
  void take(std::size_t wanted, std::vector<Worker*>* team) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      while (team->size() < wanted && !idle_.empty()) {
        team->push_back(idle_.back());
        idle_.pop_back();
      }
    }
    while (team->size() < wanted) {
      Worker* started = start();
      if (started == nullptr) break;  // the system's limit: the team is smaller
      team->push_back(started);
    }
  }

  // Hands `member` to a taken worker; returns the ticket it will finish.
  static std::uint64_t hand(Worker* w, const std::function<void(bool)>* member) {
    std::uint64_t ticket;
    {
      std::lock_guard<std::mutex> hold(w->lock);
      ticket = ++w->handed;
      w->member.store(member);
    }
    w->changed.notify_all();
    return ticket;
  }

  static void wait_until_finished(Worker* w, std::uint64_t ticket) {
    if (spin_until([&] { return w->finished.load() >= ticket; })) return;
    std::unique_lock<std::mutex> hold(w->lock);
    w->changed.wait(hold, [&] { return w->finished.load() >= ticket; });
  }

  // Ends the idle workers' threads and waits for them. Their records are
  // kept for the workers started later: a caller may still be reading its
  // worker's count of finished runs.
  void retire_idle() {
    std::vector<Worker*> leaving;
    {
      std::lock_guard<std::mutex> hold(lock_);
      try {
        leaving.assign(idle_.begin(), idle_.end());  // idle_ keeps its capacity
        retired_.reserve(retired_.size() + leaving.size());
      } catch (const std::bad_alloc&) {
        return;
      }
      idle_.clear();
      started_ -= leaving.size();
    }
    for (Worker* w : leaving) {
      {
        std::lock_guard<std::mutex> hold(w->lock);
        w->retire = true;
      }
      w->changed.notify_all();
      w->thread.join();
      std::lock_guard<std::mutex> hold(lock_);
      retired_.push_back(w);  // room reserved above
    }
  }

 private:
  Worker* start() {
    Worker* w = nullptr;
    {
      // Room in the idle list for every worker, so that one going idle
      // never allocates.
      std::lock_guard<std::mutex> hold(lock_);
      try {
        idle_.reserve(started_ + 1);
      } catch (const std::bad_alloc&) {
        return nullptr;
      }
      if (!retired_.empty()) {
        w = retired_.back();
        retired_.pop_back();
      }
    }
    const bool recycled = w != nullptr;
    if (!recycled) w = new (std::nothrow) Worker();  // never freed once its thread ran: see retire_idle
    if (w == nullptr) return nullptr;
    {
      std::lock_guard<std::mutex> hold(w->lock);
      w->retire = false;
    }
    try {
      w->thread = std::thread(&Workers::serve, this, w);
    } catch (const std::system_error&) {
      if (!recycled) {
        delete w;  // no run ever saw it
        return nullptr;
      }
      std::lock_guard<std::mutex> hold(lock_);
      retired_.push_back(w);  // back where it came from: the room is there
      return nullptr;
    }
    std::lock_guard<std::mutex> hold(lock_);
    ++started_;
    return w;
  }

  void serve(Worker* w) {
    for (;;) {
      // The next run often follows at once (a call's steps come in runs).
      spin_until([&] { return w->member.load() != nullptr; });
      const std::function<void(bool)>* member;
      {
        std::unique_lock<std::mutex> hold(w->lock);
        w->changed.wait(hold, [&] { return w->member.load() != nullptr || w->retire; });
        if (w->retire) return;
        member = w->member.load();
      }
      (*member)(false);
      w->member.store(nullptr);
      // Idle again before its caller learns that it finished: a caller that
      // then asks for a team gets this worker back, not a new thread.
      {
        std::lock_guard<std::mutex> hold(lock_);
        idle_.push_back(w);  // never allocates: see start()
      }
      {
        std::lock_guard<std::mutex> hold(w->lock);  // a caller asleep sees it under this lock
        w->finished.fetch_add(1);
      }
      w->changed.notify_all();
    }
  }

  std::mutex lock_;
  std::vector<Worker*> idle_;     // capacity: every worker started
  std::vector<Worker*> retired_;  // records of workers whose threads ended, for reuse
  std::size_t started_ = 0;
};

// The workers of this process. After fork() the child has a copy of the
// parent's records but none of its threads (and perhaps a lock that one of
// them held): it leaves them all and starts its own.
Workers& workers_of_this_process() {
  static std::atomic<pid_t> owner{0};
  static std::atomic<Workers*> workers{nullptr};  // never destroyed: its threads use it until the process ends
  const pid_t now = getpid();
  if (owner.load(std::memory_order_acquire) != now) {
    // Two threads of a new child may both get here: each then serves its
    // run from its own records, and one of them is left idle.
    workers.store(new Workers(), std::memory_order_release);
    owner.store(now, std::memory_order_release);
  }
  return *workers.load(std::memory_order_acquire);
}

void retire_owned_idle_workers() { workers_of_this_process().retire_idle(); }

void run_owned_team(std::size_t helpers, const std::function<void(std::size_t)>& team_is,
                    const std::function<void(bool)>& member) {
  std::vector<Worker*> team;
  std::vector<std::uint64_t> tickets;
  if (helpers > 0) {
    team.reserve(helpers);  // nothing below allocates once workers are taken
    tickets.reserve(helpers);
    workers_of_this_process().take(helpers, &team);
  }
  team_is(1 + team.size());  // before any member can start
  for (Worker* w : team) tickets.push_back(Workers::hand(w, &member));
  member(true);
  for (std::size_t i = 0; i < team.size(); ++i) Workers::wait_until_finished(team[i], tickets[i]);
}

const TeamEntries kOwnEntries{run_owned_team, retire_owned_idle_workers};

// Set at a module's load, before its first run.
std::atomic<const TeamEntries*> served_by{&kOwnEntries};

}  // namespace

const TeamEntries* own_team_entries() { return &kOwnEntries; }

void serve_runs_through(const TeamEntries* owner) { served_by.store(owner, std::memory_order_release); }

const TeamEntries* serving_team_entries() { return served_by.load(std::memory_order_acquire); }

void retire_idle_workers() { served_by.load(std::memory_order_acquire)->retire_idle_workers(); }

void run_team(std::size_t helpers, const std::function<void(std::size_t)>& team_is,
              const std::function<void(bool)>& member) {
  served_by.load(std::memory_order_acquire)->run_team(helpers, team_is, member);
}

}  // namespace threads
}  // namespace detscore
