// The mouse pump: one long-lived thread that drains the pointer event queue into the pond page. It sends
// movement at most every 16 ms, repairs a left button whose release the system never delivered (or whose
// capture the hook never ended: the button up for a whole stuck-check interval), classifies each new press (does it feed the fish, who owns the window
// under it), reports suspicious presses to the desktop-conflict watcher and calls `__yibMouse` in the pond
// that owns the press, through that pond's host task queue. When raw input cannot be set up it polls the
// cursor instead. It starts the raw-input thread and the keyboard-shortcut poll.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/cursor_probe.h"
#include "desktop/desktop_conflict.h"
#include "desktop/pointer_queue.h"
#include "host/coordinator.h"
#include "platform/types.h"

namespace desktop {

// ---- neighbours (installed once at start-up) ----

struct MousePumpServices {
  // Runs a script in the wallpaper page (the self-hosted main pond, else the framework window "main").
  std::function<void(std::string_view script)> eval_in_wallpaper;
  // The self-hosted host is the wallpaper. Unset: false (the page call also goes to eval_in_wallpaper).
  std::function<bool()> host_active;
  // The wallpaper window the shell reports, the probe's target when no pond lies under a press.
  std::function<std::optional<platform::Hwnd>()> wallpaper_window;
  // The host's data folder, where the store mirror keeps the pages' feeding mode. Unset: feeding on.
  std::function<std::optional<std::filesystem::path>()> data_folder;
  // The desktop-conflict watcher (report_desktop_click) for a press on a desktop-like window of another
  // process. Unset: no reports.
  std::function<void(const DesktopClickReport& report)> desktop_click_report;
  // The setting fishingShortcut, for the shortcut poll. Unset: no shortcut.
  std::function<std::optional<std::string>()> fishing_shortcut;
};
void set_mouse_pump_services(MousePumpServices services);
// A copy of the installed services.
MousePumpServices mouse_pump_services();

// ---- timing ----

inline constexpr std::int64_t kMoveIntervalMs = 16;
inline constexpr std::int64_t kStuckCheckMs = 100;
inline constexpr std::int64_t kRawInputWaitMs = 3000;
inline constexpr std::int64_t kFeedLogIntervalMs = 5000;
inline constexpr std::int64_t kDisplayCacheMs = 1000;

// ---- the pump ----

struct PumpState {
  bool polling = false;
  // The last event acted on.
  std::int32_t prev_x = INT32_MIN;
  std::int32_t prev_y = INT32_MIN;
  bool prev_down = false;
  // The last classified press.
  CursorVerdict verdict = CursorVerdict::None;
  std::string explanation;
  bool feed = false;
  bool desktop_foreground = false;
  bool captured = false;
  // Copies taken while the button is down.
  bool press_feed = false;
  bool press_desktop = false;
  bool press_captured = false;
  std::optional<std::int64_t> last_feed_log;
  std::optional<host::InstanceKey> last_target;
  int dequeue_logs = 0;
  int route_logs = 0;
  int route_none_logs = 0;
  // The captured press (the hook's press count) whose button the pump found up, and since when.
  struct CaptureUp {
    std::uint64_t press = 0;
    std::int64_t since_ms = 0;
  };
  std::optional<CaptureUp> capture_up;
};

// The pond instance at a screen point: the press owner while one is set, else the ready instance whose
// display holds the point, else the ready main pond when its window holds it.
std::optional<host::InstanceKey> pond_instance_at(std::int32_t x, std::int32_t y);

// Acts on one event: classification, the page call and its target.
void process_pointer_event(PumpState& p, const PointerEvent& ev);

// One turn of raw mode (takes a queued event, or the stuck check, or the pending move, or waits up to the
// next timer). Answers whether it acted on an event.
bool pump_raw_turn(PumpState& p);
// One turn of polling mode: sleeps 16 ms, samples the cursor and the button.
void pump_poll_turn(PumpState& p);

// Thread body: starts the queue, the raw-input thread (else polling) and the shortcut poll; never returns.
void mouse_input_thread();

// The pump's wake-ups so far (each return from a wait), for the idle benchmark and tests.
std::uint64_t pump_wakeups();

// Clears the display cache, the counters and the services. Tests only.
void reset_mouse_pump_for_testing();

}  // namespace desktop
