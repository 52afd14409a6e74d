// Control of simulated input, for tests and tools: the physical cursor and keys, mouse events injected
// through the low-level hooks and raw input in a chosen order, the hook time limit, WinEvents, and what
// each event did. Only tests and tools include this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/input.h"
#include "platform/types.h"

namespace platform::sim {

// ---- cursor and keys ----

// The physical cursor position (mouse events move it too).
void set_cursor_pos(Point p);
// Whether a key is down (mouse events set VK_LBUTTON and VK_RBUTTON too).
void set_key_state(int vk, bool down);

// ---- mouse events ----

// What raw input hands out for an event.
enum class RawVariant {
  Mouse,     // the full 48-byte mouse input
  Short,     // only the header and part of the mouse record (40 bytes)
  Keyboard,  // a keyboard input (RIM_TYPEKEYBOARD)
};

struct MouseEvent {
  std::uint32_t message = kWmMouseMove;  // kWmMouseMove, kWmLButtonDown/Up, kWmRButtonDown/Up, kWmMouseWheel
  Point pt;
  std::int16_t wheel_delta = 0;  // kWmMouseWheel: +120 is one notch away from the user
  std::uint32_t flags = 0;       // MSLLHOOKSTRUCT flags (kLlmhfInjected ...)
  bool absolute = false;         // raw input reports MOUSE_MOVE_ABSOLUTE (coordinates 0..65535 over the
                                 // primary monitor) instead of the motion since the last event
  RawVariant raw = RawVariant::Mouse;
};

// The order between the low-level hooks and raw input. Windows promises neither.
enum class RawOrder {
  HooksFirst,  // WM_INPUT is posted once the hooks answered
  RawFirst,    // WM_INPUT is posted before the first hook is called
};
// Default: HooksFirst, and swallowed events still reach raw input.
void set_raw_input_order(RawOrder order);
// Whether raw input sees an event a hook swallowed (with RawFirst it always does).
void set_raw_input_sees_swallowed(bool sees);

// Queues a mouse event to the simulated input thread ("sim-input"), which moves the cursor, sets the
// button state, calls the low-level hooks newest first on their threads (each while its thread retrieves
// messages), posts WM_INPUT to the raw-input registrations and records the outcome. Events are handled
// one at a time in order; run_until_idle or advance lets them through.
void inject_mouse(const MouseEvent& event);

// LowLevelHooksTimeout in clock ms (default 1,000) and how many late calls remove a hook (default 1, as on
// Windows 7 and later). A hook whose thread does not retrieve messages is late too.
void set_low_level_hook_timeout(std::uint32_t timeout_ms, int overruns_before_removal = 1);

struct InputRecord {
  MouseEvent event;
  std::uint32_t time = 0;  // MSLLHOOKSTRUCT.time
  Hwnd target;             // the window under the point that would receive the event
  bool swallowed = false;  // a hook answered non-zero: the target did not see it
  std::vector<Hhook> hooks_called;  // in call order, late ones included
  bool raw_posted = false;
  bool raw_before_hooks = false;
};
// The injected events handled so far, in order (the latest ones: see record_log.h).
std::vector<InputRecord> input_records();
// The records from position `seen` on (counting every event ever handled; those trimmed away are left out);
// `seen` moves past the last.
std::vector<InputRecord> input_records_since(std::uint64_t& seen);
// How many injected events were handled so far, trimmed ones included.
std::size_t input_record_count();

struct HookReport {
  Hhook hook;
  std::uint32_t thread_id = 0;
  std::uint32_t message = 0;  // the event it was late for
  bool removed = false;       // the system removed it
};
// Every late hook call, in order.
std::vector<HookReport> hook_reports();
// The low-level hooks installed now, newest first.
std::vector<Hhook> low_level_hooks();

// ---- WinEvents ----

// Raises a WinEvent as another program's or the system's activity would (location changes of the caret
// or the cursor, say). Foreground changes, minimize start and end and window moves raise theirs by
// themselves.
void raise_win_event(std::uint32_t event, Hwnd hwnd, std::int32_t id_object = kObjidWindow,
                     std::int32_t id_child = kChildidSelf);
// The 32-bit millisecond tick of events and hook records is the clock's steady ms plus this offset, so a
// test can bring it near its wrap.
void set_tick_offset(std::uint32_t offset);

}  // namespace platform::sim
