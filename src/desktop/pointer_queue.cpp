/*
 * Carries pointer events from the input threads to one waiting consumer through a single static
 * queue guarded by its mutex and condition variable. pointer_event_sink always updates the capture
 * flags. Only after publish_pointer_event_queue has reset and stamped the state does it also fold
 * the event in with push_pointer_event and notify.
 */
#include "desktop/pointer_queue.h"

#include <atomic>

#include "base/clock.h"
#include "base/once.h"
#include "desktop/pointer_capture.h"

namespace desktop {

namespace {

PointerEventQueue& queue_cell() {
  static base::NoDestructor<PointerEventQueue> q;
  return *q;
}

std::atomic<bool>& published() {
  static std::atomic<bool> p{false};
  return p;
}

}  // namespace

void push_pointer_event(PointerQueueState& q, std::int32_t x, std::int32_t y, std::uint8_t kind) {
  // A move only replaces the pending move, tagged with the button state at that moment; nothing
  // enters the queue.
  if (kind == kPointerMove) {
    q.pending_move = {x, y, static_cast<std::uint8_t>(q.down ? 1 : 0)};
    return;
  }
  const bool d = kind != kPointerRelease;
  // A real change of button state. A repeated raw press or a repeated release falls through and is
  // dropped below.
  if (d != q.down) {
    q.down = d;
    q.captured_down_seen = kind == kPointerCapturedPress;
    q.pending_move.state = 2;
    if (q.events.size() < kPointerQueueCapacity) {
      q.events.push_back({x, y, kind, d});
    } else {
      q.events.clear();
      q.down = false;
      q.captured_down_seen = false;
      q.events.push_back({x, y, kPointerRelease, false});
    }
    return;
  }
  // The hook captured a press that raw input queued already: it stands as the captured press.
  if (kind == kPointerCapturedPress && !q.captured_down_seen) {
    q.captured_down_seen = true;
    // While the raw press is still queued it is overwritten in place, so the press is delivered
    // once. After a drain it is queued anew.
    if (!q.events.empty() && q.events.back().kind != kPointerRelease) {
      q.events.back() = {x, y, kPointerCapturedPress, true};
    } else {
      q.pending_move.state = 2;
      q.events.push_back({x, y, kPointerCapturedPress, true});
    }
  }
}

// The acquire load pairs with the release store in publish, so a caller that gets the pointer also
// sees the freshly stamped state.
PointerEventQueue* pointer_event_queue() { return published().load(std::memory_order_acquire) ? &queue_cell() : nullptr; }

bool publish_pointer_event_queue() {
  PointerEventQueue& q = queue_cell();
  std::lock_guard<std::mutex> lk(q.mu);
  if (published().load()) return true;
  const std::int64_t now = base::clock::steady_ms();
  q.st = PointerQueueState{};
  // Puts the last sent move a second in the past, so any interval check against it of up to 1000
  // ms passes at once.
  q.st.last_move_sent = now - 1000;
  q.st.last_stuck_check = now;
  published().store(true, std::memory_order_release);
  return false;
}

void pointer_event_sink(std::int32_t x, std::int32_t y, std::uint8_t kind) {
  PointerCaptureState& s = pointer_capture_state();
  if (kind == kPointerRawPress || kind == kPointerCapturedPress) {
    s.pressed.store(true);
  } else if (kind == kPointerRelease) {
    s.pressed.store(false);
    s.captured.store(false);
  }
  wake_hover_probe();
  PointerEventQueue* q = pointer_event_queue();
  if (!q) return;
  {
    std::lock_guard<std::mutex> lk(q->mu);
    push_pointer_event(q->st, x, y, kind);
    ++q->st.wake;
  }
  // Notified after the lock is released, so the woken consumer need not wait for this thread's
  // mutex.
  q->cv.notify_one();
}

void reset_pointer_queue_for_testing() {
  PointerEventQueue& q = queue_cell();
  std::lock_guard<std::mutex> lk(q.mu);
  published().store(false);
  q.st = PointerQueueState{};
}

}  // namespace desktop
