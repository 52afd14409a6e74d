// Between the clock, CondVar and spawn only.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace base {
class CondVar;
}

namespace base::clock::detail {

// A thread waiting on a CondVar under the virtual clock.
struct Waiter {
  const CondVar* cv;
  std::int64_t deadline;
  bool blocked;  // still counted as blocked (not yet woken by a notify or by time)
  bool counted;  // the waiting thread is tracked
};

// One wait of a tracked thread under the real clock, listed for its length so that installing the
// virtual clock can take it over (count it as blocked, and wake it at its deadline in virtual time).
struct RealWait {
  RealWait(const CondVar* cv, std::int64_t deadline);
  ~RealWait();
  RealWait(const RealWait&) = delete;
  RealWait& operator=(const RealWait&) = delete;

  // The virtual clock was installed before the wait began: wait the virtual way instead.
  bool too_late() const { return late; }
  // Installing the virtual clock took this wait over while it was blocked.
  bool taken_over_now() const;
  // Ends a wait that was taken over, under the virtual clock: false when its deadline came.
  bool finish_taken_over(std::condition_variable& real, std::unique_lock<std::mutex>& lock);

  Waiter waiter;
  std::int64_t real_deadline;
  RealWait* prev = nullptr;
  RealWait* next = nullptr;
  bool listed = false;
  bool late = false;
  bool taken_over = false;  // under the clock's lock
};

bool virtual_wait_step(const CondVar* cv, std::condition_variable& real, std::unique_lock<std::mutex>& lock,
                       std::int64_t deadline);
void virtual_notify(const CondVar* cv);
// A plain wait (outside a MessageWaitScope) begins or ends on the calling thread; reported to the
// observer when one is installed.
void plain_wait(bool begins);
// A blocked timed wait of the calling thread ended at its deadline.
void count_wake_up();
// spawn() counts a thread before it starts, so an advance cannot miss it.
void track_thread_start();
void mark_current_thread_tracked();
void track_thread_end();
// Undoes track_thread_start when the thread never started.
void track_thread_end_for_failed_spawn();

}  // namespace base::clock::detail
