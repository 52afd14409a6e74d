// Full-screen and maximized detection: whether another program's window covers a monitor (full screen, or
// the work area as a maximized window does), whether Direct3D exclusive full screen runs, whether the
// foreground window sits on a display, and the WinEvent procedure that turns foreground, minimize and
// move events into wake-ups of the back-off thread (backoff.h).
//
// The scans keep no state: any thread may run them at any time (the back-off thread, the pond fleet, the
// diagnostics command). Failed window queries count as no window; nothing here fails toward its caller.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/input.h"
#include "platform/types.h"

namespace desktop {

// Window classes of the shell that never count as covering (exact, case-sensitive names).
inline constexpr std::array<std::string_view, 12> kBackoffIgnoredClasses = {
    "Progman",
    "WorkerW",
    "SHELLDLL_DefView",
    "SysListView32",
    "Shell_TrayWnd",
    "Shell_SecondaryTrayWnd",
    "Windows.UI.Core.CoreWindow",
    "XamlExplorerHostIslandWindow",
    "MultitaskingViewFrame",
    "ForegroundStaging",
    "TaskListThumbnailWnd",
    "TopLevelWindowForOverflowXamlIsland",
};

// How far a window may fall short of a monitor or work-area edge and still cover it, in pixels.
inline constexpr std::int32_t kCoverSlackPx = 2;

// What one scan found.
struct CoverageAnswer {
  // The monitors looked at: every monitor for a scan of all displays; for one display 1 when a monitor
  // holds the display's centre, else 0.
  std::uint32_t monitors = 0;
  bool fullscreen_all = false;  // every monitor looked at holds a full-screen window
  bool covered_all = false;     // every monitor looked at holds a full-screen or a maximized window
  friend bool operator==(const CoverageAnswer&, const CoverageAnswer&) = default;
};

// Whether a window can count as covering: visible and not minimized, not one of the shell's classes, not
// cloaked (a failed cloak query counts as not cloaked), of another process (an unreadable process id
// passes), no layered, tool or transparent window and no WS_EX_NOACTIVATE without WS_EX_APPWINDOW, titled,
// and its own root window.
bool is_backoff_candidate(platform::Hwnd window);

// `inner` reaches every edge of `outer` with at most kCoverSlackPx missing on each.
bool covers_with_slack(const platform::Rect& inner, const platform::Rect& outer);

// The centre of a rectangle ((left + right) / 2, (top + bottom) / 2, integer division).
platform::Point rect_centre(const platform::Rect& r);

// Enumerates the monitors (EnumDisplayMonitors, GetMonitorInfoW) and marks every candidate top-level window
// (EnumWindows) on the monitor its nearest monitor matches within kCoverSlackPx: full screen when it is not
// maximized (GetWindowPlacement) and covers the monitor rectangle, maximized when it covers the work area.
// With a target: the answer of the first monitor holding the target's centre (monitors 0 when none does).
// Without: every monitor (monitors 0 and both flags false when there is none).
CoverageAnswer scan_backoff_per_monitor(std::optional<platform::Rect> target);

// One monitor of a scan: its rectangle and whether a candidate window covers it.
struct MonitorCoverage {
  platform::Rect rect;
  bool fullscreen = false;
  bool maximized = false;
};
// The monitors of one scan, for callers that ask about several displays at once: one look at the windows
// serves them all.
std::vector<MonitorCoverage> scan_monitor_coverage();
// What scan_backoff_per_monitor answers for `target`, over a scan already made.
CoverageAnswer coverage_in(const std::vector<MonitorCoverage>& monitors, std::optional<platform::Rect> target);

// SHQueryUserNotificationState answers QUNS_RUNNING_D3D_FULL_SCREEN; false when the call fails.
bool d3d_fullscreen_running();

// There is a foreground window, its nearest monitor (MonitorFromWindow, MONITOR_DEFAULTTONEAREST) can be
// read, and that monitor's rectangle holds the centre of `display`.
bool foreground_on_display(const platform::Rect& display);

// The WinEvent procedure (out of context) the back-off thread's hook thread installs: foreground, minimize
// start and minimize end wake the back-off thread; a location change wakes it only for the foreground
// window itself (OBJID_WINDOW, CHILDID_SELF) and at most once per kLocationWakeGapMs of event time; every
// such window location change also goes to report_window_move (backoff.h). Never waits for the back-off
// thread; a wake that finds one pending, or no back-off thread, is dropped.
void foreground_event_proc(platform::Hwineventhook hook, std::uint32_t event, platform::Hwnd window,
                           std::int32_t id_object, std::int32_t id_child, std::uint32_t event_thread,
                           std::uint32_t event_time);

inline constexpr std::uint32_t kLocationWakeGapMs = 50;

// Forgets the time of the last location wake. Tests only.
void reset_fullscreen_detection_for_testing();

}  // namespace desktop
