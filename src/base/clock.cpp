#include "base/clock.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include "base/clock_internal.h"
#include "base/virtual_clock_guard.h"
#include "base/cond.h"
#include "base/once.h"
#include "base/thread.h"

namespace base::clock {
namespace detail {
void wake_raw(CondVar* cv);
}
using detail::wake_raw;
namespace {

using detail::Waiter;

struct VirtualState {
  std::mutex mu;
  std::condition_variable changed;  // real: signalled when the idle balance may have changed
  std::int64_t steady = 0;
  std::int64_t unix_at_start = 0;
  std::int64_t steady_at_start = 0;
  int tracked = 0;
  int blocked = 0;
  std::list<Waiter*> waiters;
  // Tracked threads waiting under the real clock, which an install of the virtual clock takes over.
  detail::RealWait* real_waits = nullptr;
};

std::atomic<bool> g_virtual{false};

struct WakeUps {
  std::mutex mu;
  std::int64_t total = 0;
  std::vector<ThreadWakeUps> by_thread;  // few names, so a list
};

WakeUps& wakes() {
  static NoDestructor<WakeUps> w;
  return *w;
}
thread_local bool t_tracked = false;

VirtualState& vs() {
  static NoDestructor<VirtualState> state;
  return *state;
}

std::int64_t real_unix_ms() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const std::int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  return ms < 0 ? 0 : ms;
}

bool idle_locked(const VirtualState& s) { return s.blocked >= s.tracked; }

bool wait_idle(std::unique_lock<std::mutex>& lk, std::chrono::milliseconds real_limit) {
  VirtualState& s = vs();
  return s.changed.wait_for(lk, real_limit, [&] { return idle_locked(s); });
}

}  // namespace

std::int64_t real_steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::int64_t steady_ms() {
  if (g_virtual.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lk(vs().mu);
    return vs().steady;
  }
  return real_steady_ms();
}

std::int64_t unix_ms() {
  if (g_virtual.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lk(vs().mu);
    const std::int64_t v = vs().unix_at_start + (vs().steady - vs().steady_at_start);
    return v < 0 ? 0 : v;
  }
  return real_unix_ms();
}

std::int64_t unix_seconds() { return unix_ms() / 1000; }

namespace {
std::atomic<PlainWaitObserver> g_plain_wait_observer{nullptr};
thread_local int t_message_waits = 0;
}  // namespace

void set_plain_wait_observer(PlainWaitObserver observer) { g_plain_wait_observer.store(observer); }

MessageWaitScope::MessageWaitScope() { ++t_message_waits; }
MessageWaitScope::~MessageWaitScope() { --t_message_waits; }

void detail::plain_wait(bool begins) {
  if (t_message_waits > 0) return;
  if (const PlainWaitObserver observer = g_plain_wait_observer.load()) observer(begins);
}

void sleep_ms(std::int64_t ms) {
  if (ms <= 0) return;
  if (!g_virtual.load(std::memory_order_acquire)) {
    detail::plain_wait(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    detail::plain_wait(false);
    detail::count_wake_up();
    return;
  }
  std::mutex mu;
  CondVar cv;
  std::unique_lock<std::mutex> lk(mu);
  cv.wait_for(lk, ms, [] { return false; });
}

void install_virtual(std::int64_t start_unix_ms, std::int64_t start_steady_ms) {
  VirtualState& s = vs();
  std::lock_guard<std::mutex> lk(s.mu);
  s.steady = start_steady_ms;
  s.steady_at_start = start_steady_ms;
  s.unix_at_start = start_unix_ms;
  const bool was_virtual = g_virtual.exchange(true, std::memory_order_acq_rel);
  if (was_virtual) return;
  // A tracked thread already waiting under the real clock (one started before the install) would never
  // count as idle and would hold back every advance: its wait becomes a virtual one, blocked until a
  // notify or its deadline, which keeps the time it had left.
  const std::int64_t real_now = real_steady_ms();
  for (detail::RealWait* r = s.real_waits; r != nullptr; r = r->next) {
    r->taken_over = true;
    r->waiter.deadline = r->real_deadline == kNoDeadline
                             ? kNoDeadline
                             : start_steady_ms + elapsed_ms(real_now, r->real_deadline);
    s.waiters.push_back(&r->waiter);
    ++s.blocked;
  }
  s.real_waits = nullptr;
}

bool is_virtual() { return g_virtual.load(std::memory_order_acquire); }

void step_wall_clock(std::int64_t delta_ms) {
  if (!is_virtual()) return;
  VirtualState& s = vs();
  std::lock_guard<std::mutex> lk(s.mu);
  s.unix_at_start += delta_ms;
}

void uninstall_virtual() {
  std::lock_guard<std::mutex> lk(vs().mu);
  g_virtual.store(false, std::memory_order_release);
}

bool run_until_idle(std::chrono::milliseconds real_limit) {
  if (!is_virtual()) return true;
  std::unique_lock<std::mutex> lk(vs().mu);
  return wait_idle(lk, real_limit);
}

bool advance(std::int64_t ms, std::chrono::milliseconds real_limit) {
  if (!is_virtual() || ms < 0) return false;
  VirtualState& s = vs();
  std::unique_lock<std::mutex> lk(s.mu);
  const std::int64_t target = s.steady + ms;
  for (;;) {
    if (!wait_idle(lk, real_limit)) return false;
    std::int64_t next = target;
    for (const Waiter* w : s.waiters) {
      if (w->blocked && w->deadline < next) next = w->deadline;
    }
    s.steady = std::max(s.steady, next);
    bool woke = false;
    for (Waiter* w : s.waiters) {
      if (w->blocked && w->deadline <= s.steady) {
        w->blocked = false;
        if (w->counted) --s.blocked;
        // Notified under our lock: the waiter removes itself under it too, so its CondVar is alive here.
        wake_raw(const_cast<CondVar*>(w->cv));
        woke = true;
      }
    }
    if (!woke && s.steady >= target) break;
  }
  return wait_idle(lk, real_limit);
}

TrackedThreadScope::TrackedThreadScope() {
  t_tracked = true;
  std::lock_guard<std::mutex> lk(vs().mu);
  ++vs().tracked;
}

TrackedThreadScope::~TrackedThreadScope() {
  t_tracked = false;
  std::lock_guard<std::mutex> lk(vs().mu);
  --vs().tracked;
  vs().changed.notify_all();
}

std::int64_t wake_ups() {
  std::lock_guard<std::mutex> lk(wakes().mu);
  return wakes().total;
}

std::vector<ThreadWakeUps> wake_ups_by_thread() {
  std::lock_guard<std::mutex> lk(wakes().mu);
  return wakes().by_thread;
}

IdleCounts idle_counts() {
  std::lock_guard<std::mutex> lk(vs().mu);
  return {vs().tracked, vs().blocked};
}

namespace detail {

// Used by CondVar under the virtual clock.
bool virtual_wait_step(const CondVar* cv, std::condition_variable& real, std::unique_lock<std::mutex>& lock,
                       std::int64_t deadline) {
  VirtualState& s = vs();
  Waiter w{cv, deadline, true, t_tracked};
  {
    std::lock_guard<std::mutex> lk(s.mu);
    if (s.steady >= deadline) return false;
    s.waiters.push_back(&w);
    if (w.counted) {
      ++s.blocked;
      s.changed.notify_all();
    }
  }
  // The short real limit covers the one wake-up that can be lost: the clock notifies without holding the
  // caller's lock, so it may fire between our registration and the wait.
  real.wait_for(lock, std::chrono::milliseconds(20));
  bool timed_out = false;
  {
    std::lock_guard<std::mutex> lk(s.mu);
    s.waiters.remove(&w);
    if (w.blocked && w.counted) --s.blocked;
    timed_out = s.steady >= deadline;
  }
  if (timed_out) count_wake_up();
  return !timed_out;
}

RealWait::RealWait(const CondVar* cv, std::int64_t deadline)
    : waiter{cv, kNoDeadline, true, true}, real_deadline(deadline) {
  if (!t_tracked) return;
  VirtualState& s = vs();
  std::lock_guard<std::mutex> lk(s.mu);
  if (g_virtual.load(std::memory_order_relaxed)) {
    late = true;
    return;
  }
  next = s.real_waits;
  if (next != nullptr) next->prev = this;
  s.real_waits = this;
  listed = true;
}

RealWait::~RealWait() {
  if (!listed) return;
  VirtualState& s = vs();
  std::lock_guard<std::mutex> lk(s.mu);
  if (taken_over) {
    s.waiters.remove(&waiter);
    if (waiter.blocked) --s.blocked;
    return;
  }
  if (prev != nullptr) prev->next = next;
  else s.real_waits = next;
  if (next != nullptr) next->prev = prev;
}

bool RealWait::taken_over_now() const {
  if (!listed) return false;
  std::lock_guard<std::mutex> lk(vs().mu);
  return taken_over;
}

bool RealWait::finish_taken_over(std::condition_variable& real, std::unique_lock<std::mutex>& lock) {
  VirtualState& s = vs();
  std::unique_lock<std::mutex> lk(s.mu);
  // As in virtual_wait_step: the clock wakes without the caller's lock, so the waits are short and
  // look again; once the virtual clock is gone the caller waits again under the real one.
  while (waiter.blocked && g_virtual.load(std::memory_order_relaxed)) {
    lk.unlock();
    real.wait_for(lock, std::chrono::milliseconds(20));
    lk.lock();
  }
  const bool timed_out = s.steady >= waiter.deadline;
  lk.unlock();
  if (timed_out) count_wake_up();
  return !timed_out;
}

void count_wake_up() {
  // Counted on every timed wake-up of every poll: the name is compared in place, copied only when new.
  const std::string_view name = current_thread_name_view();
  WakeUps& w = wakes();
  std::lock_guard<std::mutex> lk(w.mu);
  ++w.total;
  for (ThreadWakeUps& t : w.by_thread) {
    if (t.thread == name) {
      ++t.count;
      return;
    }
  }
  w.by_thread.push_back({std::string(name), 1});
}

void virtual_notify(const CondVar* cv) {
  VirtualState& s = vs();
  std::lock_guard<std::mutex> lk(s.mu);
  for (Waiter* w : s.waiters) {
    if (w->cv == cv && w->blocked) {
      w->blocked = false;
      if (w->counted) --s.blocked;
    }
  }
}

void track_thread_start() {
  std::lock_guard<std::mutex> lk(vs().mu);
  ++vs().tracked;
}

void track_thread_end() {
  t_tracked = false;
  std::lock_guard<std::mutex> lk(vs().mu);
  --vs().tracked;
  vs().changed.notify_all();
}

void track_thread_end_for_failed_spawn() {
  std::lock_guard<std::mutex> lk(vs().mu);
  --vs().tracked;
  vs().changed.notify_all();
}

void mark_current_thread_tracked() { t_tracked = true; }

}  // namespace detail
}  // namespace base::clock
