// The process clock: real by default; tests and the simulation console install a virtual one that
// moves only by advance(). Every sleep and timed wait of the system goes through here (see CondVar).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace base::clock {

inline constexpr std::int64_t kNoDeadline = INT64_MAX;

// Monotonic milliseconds (virtual when installed). Differences of two readings never go below 0.
std::int64_t steady_ms();
// Wall clock in Unix milliseconds and seconds; 0 before 1970. Virtual when installed.
std::int64_t unix_ms();
std::int64_t unix_seconds();
// Monotonic milliseconds of the real clock, ignoring a virtual one: for limits on real I/O.
std::int64_t real_steady_ms();

// Blocks the calling thread for `ms` of clock time (virtual time when installed).
void sleep_ms(std::int64_t ms);

// Saturating difference `later - earlier`, never below 0.
inline std::int64_t elapsed_ms(std::int64_t earlier, std::int64_t later) {
  return later > earlier ? later - earlier : 0;
}

// ---- virtual time (tests and the simulation console) ----

// Installs the virtual clock at the given wall time; steady time starts at `start_steady_ms`. Installing
// again resets the readings. Install it before the threads that must follow it start.
void install_virtual(std::int64_t start_unix_ms, std::int64_t start_steady_ms = 1'000'000);
bool is_virtual();
// Steps the virtual wall clock by `delta_ms` (back when negative), as a user or a time service setting the
// clock does; steady time does not move. Nothing without a virtual clock.
void step_wall_clock(std::int64_t delta_ms);

// Moves virtual time forward by `ms`: waits until every tracked thread is idle, then steps to each next
// deadline in turn, wakes its sleepers and waits for idle again. Returns false when the threads did not
// become idle within `real_limit` (a thread blocked in real I/O, or spinning).
bool advance(std::int64_t ms, std::chrono::milliseconds real_limit = std::chrono::seconds(30));
// Waits (in real time) until every tracked thread is blocked on a clock-aware wait.
bool run_until_idle(std::chrono::milliseconds real_limit = std::chrono::seconds(30));

// Threads started by base::spawn are tracked; another thread that should count (a test driver running the
// program's entry, say) registers itself for its lifetime with this scope.
class TrackedThreadScope {
 public:
  TrackedThreadScope();
  ~TrackedThreadScope();
  TrackedThreadScope(const TrackedThreadScope&) = delete;
  TrackedThreadScope& operator=(const TrackedThreadScope&) = delete;
};

// ---- waits that answer no window messages (the simulated window manager's view) ----

// A thread of Windows answers the calls other threads make on its windows only while it retrieves or waits
// for messages; blocked anywhere else (a lock, a sleep) it answers none. Every clock-aware wait (CondVar,
// sleep_ms) outside a MessageWaitScope is reported to the installed observer: true as it begins, false as
// it ends, on the waiting thread (which may hold the wait's mutex). The simulation installs one; it must
// neither block nor wait.
using PlainWaitObserver = void (*)(bool begins);
void set_plain_wait_observer(PlainWaitObserver observer);

// Marks the calling thread's waits inside the scope as message waits (they answer sent messages).
class MessageWaitScope {
 public:
  MessageWaitScope();
  ~MessageWaitScope();
  MessageWaitScope(const MessageWaitScope&) = delete;
  MessageWaitScope& operator=(const MessageWaitScope&) = delete;
};

// ---- wake-ups ----

// Timed wake-ups so far: each time a thread that blocked in a clock-aware wait (sleep_ms, a CondVar wait
// with a deadline, and so every timed receive or message wait built on them) woke because its deadline
// came. Wake-ups by a notification are not counted: they follow something that happened. A wait whose
// deadline had already passed when it began did not block and is not counted either.
std::int64_t wake_ups();
// The same, by thread name ("" for an unnamed thread), for finding what wakes an idle program.
struct ThreadWakeUps {
  std::string thread;
  std::int64_t count = 0;
};
std::vector<ThreadWakeUps> wake_ups_by_thread();

// Number of tracked threads and of those blocked, for diagnostics in tests.
struct IdleCounts {
  int tracked = 0;
  int blocked = 0;
};
IdleCounts idle_counts();

}  // namespace base::clock
