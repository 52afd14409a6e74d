// The cursor probe: for one screen point, what lies under the cursor and whether a click there belongs to
// the pond: one of this program's panels, nothing, a fence of the outside organizer, the pond itself (its
// host window or one of its WebView2 windows), another program's window, or the desktop, where a UI
// Automation worker tells a blank spot from an icon, a control or a menu.
//
// The probe may wait up to 80 ms for UI Automation, so it never runs inside the mouse hook: the hover probe
// runs it ahead of clicks and the mouse pump for the clicks it forwards. It takes at most one process
// snapshot per call, and remembers per (process id, creation time) whether a process is one of ours.
//
// The UI Automation worker serves one point at a time on a thread of its own. A call that hangs in the
// shell for more than 2 s retires that worker: the next probe starts a fresh one with a fresh channel.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace desktop {

enum class CursorVerdict { None, Panel, Interactive, Ours, Other, Desktop, Unknown };

// "none", "panel", "interactive", "ours", "other", "desktop", "unknown".
std::string_view verdict_word(CursorVerdict v);

struct CursorProbe {
  std::string explanation;
  bool pond_gets_it = false;  // "ours" and "desktop"
  CursorVerdict verdict = CursorVerdict::None;
};

// ---- neighbours (installed once at start-up) ----

struct CursorProbeServices {
  // The outside organizer's verified server process, when its link is up. The provider only try-locks its
  // state (busy: none). Unset: never connected.
  std::function<std::optional<std::uint32_t>()> corvane_server_pid;
};
void set_cursor_probe_services(CursorProbeServices services);
// A copy of the installed services.
CursorProbeServices cursor_probe_services();

// The class lists the probe tells apart.
bool is_probe_desktop_class(std::string_view class_name);
inline constexpr std::string_view kFenceClass = "Corvane.Fence";

// What lies under (x, y). `wallpaper` is the window that counts as the pond.
CursorProbe probe_cursor_target(std::int32_t x, std::int32_t y, std::optional<platform::Hwnd> wallpaper);

// The window rectangles of this process's visible top-level windows other than `except`, non-empty only.
std::vector<platform::Rect> own_window_rects(std::optional<platform::Hwnd> except);

// ---- the UI Automation worker ----

// 0 a blank spot of the desktop, 1 an icon, a control or a menu, 2 no answer.
enum class UiaAnswer : std::uint8_t { BareDesktop = 0, Interactive = 1, NoAnswer = 2 };

// How long the probe waits for the worker, and how long a call may stay out before the worker is retired.
inline constexpr std::int64_t kUiaWaitMs = 80;
inline constexpr std::int64_t kUiaHungMs = 2000;
// Retired workers that may still be stuck in a call at one time; beyond that no fresh worker is started.
inline constexpr int kMaxStuckUiaWorkers = 4;

// Asks the worker about a point (starting it at first use) and waits at most kUiaWaitMs.
UiaAnswer uia_hit_test(std::int32_t x, std::int32_t y);

// Whether a control type id counts as interactive (50000..50040 except List, StatusBar, Group, Window,
// Pane).
bool uia_type_interactive(int control_type);

// Retires the worker and forgets the process cache. Tests only.
void reset_cursor_probe_for_testing();
// Workers started so far.
int uia_workers_started_for_testing();

}  // namespace desktop
