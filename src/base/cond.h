// A condition variable whose waits follow the process clock: under the virtual clock a waiting thread
// counts as idle, and its deadline is a point in virtual time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/clock.h"

namespace base {
class CondVar;
namespace clock::detail {
void wake_raw(CondVar* cv);
}

class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void notify_one();
  void notify_all();
  // As above, and lets go of `lock`, the waiters' lock that the caller holds. The wake is sent once the lock is
  // let go, so that a woken thread does not at once block again on the lock its waker still holds; under the
  // virtual clock it is sent before, so that no advance can find a waiter counted idle with its condition
  // already met.
  void notify_one_and_unlock(std::unique_lock<std::mutex>& lock);
  void notify_all_and_unlock(std::unique_lock<std::mutex>& lock);

  // Waits until `pred` holds or the clock reaches `deadline_ms` (clock::steady_ms units, or
  // clock::kNoDeadline). Returns pred() at the end, like std::condition_variable::wait_until.
  template <class Pred>
  bool wait_until(std::unique_lock<std::mutex>& lock, std::int64_t deadline_ms, Pred pred) {
    while (!pred()) {
      if (!wait_step(lock, deadline_ms)) return pred();
    }
    return true;
  }

  template <class Pred>
  bool wait_for(std::unique_lock<std::mutex>& lock, std::int64_t ms, Pred pred) {
    const std::int64_t now = clock::steady_ms();
    const std::int64_t deadline = ms >= clock::kNoDeadline - now ? clock::kNoDeadline : now + ms;
    return wait_until(lock, deadline, pred);
  }

  template <class Pred>
  void wait(std::unique_lock<std::mutex>& lock, Pred pred) {
    wait_until(lock, clock::kNoDeadline, pred);
  }

 private:
  friend void clock::detail::wake_raw(CondVar* cv);

  // One wait: returns false when the deadline has passed, true when woken (possibly spuriously).
  bool wait_step(std::unique_lock<std::mutex>& lock, std::int64_t deadline_ms);

  std::condition_variable cv_;
};

// A wake-up one thread can send another that sleeps until it has something to do: a periodic loop whose
// subject is gone waits without a deadline and is woken when the subject comes back. A wake sent while
// nobody sleeps is kept for the next wait.
class WakeSignal {
 public:
  WakeSignal() = default;
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  void wake();
  // Waits until woken or until the clock reaches `deadline_ms` (clock::kNoDeadline: only a wake ends it).
  // True when woken (the wake is taken).
  bool wait_until(std::int64_t deadline_ms);
  bool wait_for(std::int64_t ms);

 private:
  std::mutex mu_;
  CondVar cv_;
  bool pending_ = false;
};

}  // namespace base
