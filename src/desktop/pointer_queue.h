// The pointer event queue: the path from the input threads (the mouse hook, the raw-input window) to the
// mouse pump. Producers append under the queue's lock and never block on the page; movement folds into one
// pending move, presses and releases queue in order (at most 128), and an overflow turns into one release so
// the page never keeps a button held.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>

#include "base/cond.h"

namespace desktop {

// 0 move, 1 left press seen by raw input, 2 left press captured by the hook, 3 left release.
inline constexpr std::uint8_t kPointerMove = 0;
inline constexpr std::uint8_t kPointerRawPress = 1;
inline constexpr std::uint8_t kPointerCapturedPress = 2;
inline constexpr std::uint8_t kPointerRelease = 3;

inline constexpr std::size_t kPointerQueueCapacity = 128;

struct PointerEvent {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint8_t kind = kPointerMove;
  bool down = false;  // the left button is down after this event
  friend bool operator==(const PointerEvent&, const PointerEvent&) = default;
};

struct PendingMove {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint8_t state = 2;  // 0 or 1: the button state when recorded; 2: no pending move
};

struct PointerQueueState {
  std::deque<PointerEvent> events;
  PendingMove pending_move;
  bool down = false;
  bool captured_down_seen = false;
  std::int64_t last_move_sent = 0;    // clock steady ms
  std::int64_t last_stuck_check = 0;  // clock steady ms
  std::uint32_t wake = 0;
};

struct PointerEventQueue {
  std::mutex mu;
  base::CondVar cv;
  PointerQueueState st;
};

// Applies one event to the queue's state (the caller holds the lock).
void push_pointer_event(PointerQueueState& q, std::int32_t x, std::int32_t y, std::uint8_t kind);

// The process-wide queue once the pump published it; null before.
PointerEventQueue* pointer_event_queue();
// Publishes the queue (the first call creates it, stamping its clocks); answers whether it already existed.
bool publish_pointer_event_queue();

// The producers' one way in: updates the capture flags (a press sets pressed; a release clears pressed and
// captured), then queues the event when the queue exists, raises its wake counter and wakes the pump.
void pointer_event_sink(std::int32_t x, std::int32_t y, std::uint8_t kind);

// Unpublishes and empties the queue. Tests only.
void reset_pointer_queue_for_testing();

}  // namespace desktop
