// The worker threads of this process, kept from one parallel run to the
// next. Starting and joining 15 threads cost more than the steps of a small
// call (about 2 ms a run, and a call makes several runs). Workers are
// started when first needed and grown to the largest team asked for; they
// are never stopped, and wait asleep between runs. A child made by fork()
// has none of its parent's threads: it starts its own. No host types.
#pragma once
#include <chrono>
#include <cstddef>
#include <functional>

namespace detscore {
namespace threads {

// How long a thread that waits for others spins before it sleeps: waking a
// sleeping thread takes some tens of microseconds here, and the members of
// a team mostly arrive within that of one another.
constexpr std::chrono::microseconds kSpinFor{200};

inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Spins until done() or kSpinFor has passed; returns done().
template <class Done>
bool spin_until(Done&& done) {
  const auto until = std::chrono::steady_clock::now() + kSpinFor;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (done()) return true;
      spin_pause();
    }
    if (std::chrono::steady_clock::now() >= until) return done();
  }
}

// Runs member(false) on up to `helpers` workers and member(true) on the
// calling thread, and returns once every one of them has returned. Before
// any member starts, team_is(members) is told how many there are, the
// caller's thread included: 1 + the workers that could be had (fewer than
// asked where threads cannot be started). Neither function may throw.
// Runs from several host threads at once each get workers of their own.
void run_team(std::size_t helpers, const std::function<void(std::size_t)>& team_is,
              const std::function<void(bool)>& member);

// Ends the threads of the workers that are idle, and waits for them; later
// runs start new ones. Before fork(): the child of a process whose only
// threads are its own is not "multi-threaded" (a process that forks with
// threads running is warned of deadlocks by the host on 3.12 and later).
void retire_idle_workers();

// The kept workers exist once in the process, though both extensions link
// this code: a copy serves its runs through the entries of the copy that
// owns the workers (its own, until told otherwise). The entries stay valid
// for the life of the process; the two copies come from one build.
struct TeamEntries {
  void (*run_team)(std::size_t helpers, const std::function<void(std::size_t)>& team_is,
                   const std::function<void(bool)>& member);
  void (*retire_idle_workers)();
};
const TeamEntries* own_team_entries();
void serve_runs_through(const TeamEntries* owner);
const TeamEntries* serving_team_entries();

}  // namespace threads
}  // namespace detscore
