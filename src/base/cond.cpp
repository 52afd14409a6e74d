#include "base/cond.h"

#include "base/clock_internal.h"

namespace base {

void clock::detail::wake_raw(CondVar* cv) { cv->cv_.notify_all(); }

void CondVar::notify_one() {
  // Under the virtual clock every waiter is released: they were all counted as blocked, and a waiter left
  // counted but awake would hold back an advance.
  if (clock::is_virtual()) {
    clock::detail::virtual_notify(this);
    cv_.notify_all();
    return;
  }
  cv_.notify_one();
}

void CondVar::notify_all() {
  if (clock::is_virtual()) clock::detail::virtual_notify(this);
  cv_.notify_all();
}

namespace {

// Under the real clock the lock goes first; under the virtual clock the wake does (see cond.h).
template <class Notify>
void notify_and_unlock(std::unique_lock<std::mutex>& lock, Notify notify) {
  const bool wake_first = clock::is_virtual();
  if (wake_first) notify();
  lock.unlock();
  if (!wake_first) notify();
}

}  // namespace

void CondVar::notify_one_and_unlock(std::unique_lock<std::mutex>& lock) {
  notify_and_unlock(lock, [this] { notify_one(); });
}

void CondVar::notify_all_and_unlock(std::unique_lock<std::mutex>& lock) {
  notify_and_unlock(lock, [this] { notify_all(); });
}

namespace {

// Brackets one wait for the plain-wait observer.
struct PlainWait {
  PlainWait() { clock::detail::plain_wait(true); }
  ~PlainWait() { clock::detail::plain_wait(false); }
};

}  // namespace

bool CondVar::wait_step(std::unique_lock<std::mutex>& lock, std::int64_t deadline_ms) {
  const PlainWait reported;
  if (clock::is_virtual()) return clock::detail::virtual_wait_step(this, cv_, lock, deadline_ms);
  clock::detail::RealWait record(this, deadline_ms);
  if (record.too_late()) return clock::detail::virtual_wait_step(this, cv_, lock, deadline_ms);
  bool woken = true;
  if (deadline_ms == clock::kNoDeadline) {
    cv_.wait(lock);
  } else {
    const std::int64_t now = clock::real_steady_ms();
    if (now >= deadline_ms) return false;
    woken = cv_.wait_for(lock, std::chrono::milliseconds(deadline_ms - now)) == std::cv_status::no_timeout ||
            clock::real_steady_ms() < deadline_ms;
  }
  if (record.taken_over_now()) return record.finish_taken_over(cv_, lock);
  if (!woken) clock::detail::count_wake_up();
  return woken;
}

void WakeSignal::wake() {
  std::lock_guard<std::mutex> lk(mu_);
  pending_ = true;
  cv_.notify_all();
}

bool WakeSignal::wait_until(std::int64_t deadline_ms) {
  std::unique_lock<std::mutex> lk(mu_);
  const bool woken = cv_.wait_until(lk, deadline_ms, [&] { return pending_; });
  pending_ = false;
  return woken;
}

bool WakeSignal::wait_for(std::int64_t ms) {
  const std::int64_t now = clock::steady_ms();
  return wait_until(ms >= clock::kNoDeadline - now ? clock::kNoDeadline : now + ms);
}

}  // namespace base
