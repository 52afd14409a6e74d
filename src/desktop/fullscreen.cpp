/*
 * Decides whether other programs' windows cover monitors, and turns window events into wake-ups of
 * the back-off thread. A scan first lists the readable monitors, then walks every top-level window
 * and flags the listed monitor that matches the window's nearest monitor as full screen or
 * maximized. coverage_in then reduces that list to one answer, either for the monitor holding a
 * target's centre or for all monitors together. The event procedure passes foreground and minimize
 * events straight through, and throttles location changes with g_last_location_wake, the file's
 * one piece of state.
 */
#include "desktop/fullscreen.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "desktop/backoff.h"
#include "platform/monitor.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "platform/window.h"

namespace desktop {

using platform::Hwnd;
using platform::Point;
using platform::Rect;

namespace {

// The event time of the last location change that woke the back-off thread. Only the event procedure
// touches it, on the hook thread; atomic so a test may call the procedure from a thread of its own.
std::atomic<std::uint32_t> g_last_location_wake{0};

// The difference is taken in 64 bits so two extreme int32 edges cannot overflow; with slack 2,
// left edges 0 and 2 match, but 0 and 3 do not.
bool edges_match(const Rect& a, const Rect& b) {
  auto near = [](std::int32_t x, std::int32_t y) {
    const std::int64_t d = static_cast<std::int64_t>(x) - y;
    return d >= -kCoverSlackPx && d <= kCoverSlackPx;
  };
  return near(a.left, b.left) && near(a.top, b.top) && near(a.right, b.right) && near(a.bottom, b.bottom);
}

using ScannedMonitor = MonitorCoverage;

// A monitor whose info cannot be read is left out, so it never takes part in an all-monitor
// answer; both flags start false.
std::vector<ScannedMonitor> list_monitors() {
  std::vector<ScannedMonitor> out;
  for (platform::Hmonitor m : platform::enum_display_monitors()) {
    if (auto info = platform::get_monitor_info(m)) out.push_back({info->rect, false, false});
  }
  return out;
}

// The EnumWindows step of a scan: marks the monitor that a covering candidate lies on.
void mark_window(Hwnd window, std::vector<ScannedMonitor>& monitors) {
  if (!is_backoff_candidate(window)) return;
  auto rect = platform::get_window_rect(window);
  if (!rect) return;
  // The list holds rectangles, not handles, so the window's nearest monitor is matched back to it
  // by edges; a window whose monitor has no entry marks nothing.
  auto nearest = platform::get_monitor_info(platform::monitor_from_window(window, platform::kMonitorDefaultToNearest));
  if (!nearest) return;
  auto it = std::find_if(monitors.begin(), monitors.end(),
                         [&](const ScannedMonitor& m) { return edges_match(m.rect, nearest->rect); });
  if (it == monitors.end()) return;
  // A maximized window's rectangle may overhang the monitor; it is never full screen.
  const bool maximized = platform::get_window_show_cmd(window).value_or(platform::kSwShowNormal) ==
                         platform::kSwShowMaximized;
  if (!maximized && covers_with_slack(*rect, it->rect)) it->fullscreen = true;
  // A full-screen window also covers the work area, which lies inside the monitor, so it sets
  // maximized as well.
  if (covers_with_slack(*rect, nearest->work)) it->maximized = true;
}

}  // namespace

// Sums are taken in 64 bits; inner {2,2,1918,1078} covers outer {0,0,1920,1080}, but an inner left
// edge of 3 does not.
bool covers_with_slack(const Rect& inner, const Rect& outer) {
  const std::int64_t s = kCoverSlackPx;
  return inner.left <= outer.left + s && inner.top <= outer.top + s && inner.right >= outer.right - s &&
         inner.bottom >= outer.bottom - s;
}

// Summing in 64 bits keeps extreme edges from overflowing; left -1920 and right 0 give -960, and
// division truncates toward zero.
Point rect_centre(const Rect& r) {
  return {static_cast<std::int32_t>((static_cast<std::int64_t>(r.left) + r.right) / 2),
          static_cast<std::int32_t>((static_cast<std::int64_t>(r.top) + r.bottom) / 2)};
}

bool is_backoff_candidate(Hwnd window) {
  if (!window || !platform::is_window(window)) return false;
  if (!platform::is_window_visible(window) || platform::is_iconic(window)) return false;
  const std::string cls = platform::get_class_name(window, 256).value_or("");
  if (std::find(kBackoffIgnoredClasses.begin(), kBackoffIgnoredClasses.end(), cls) != kBackoffIgnoredClasses.end()) {
    return false;
  }
  if (platform::get_window_cloaked(window).value_or(0) != 0) return false;
  const std::uint32_t pid = platform::get_window_thread_process_id(window).process_id;
  // A process id of 0 (unreadable) is not compared, so such a window still passes.
  if (pid != 0 && pid == platform::process::current_pid()) return false;
  const auto ex = static_cast<std::uint32_t>(platform::get_window_long_ptr(window, platform::kGwlExStyle).value_or(0));
  if (ex & (platform::kWsExLayered | platform::kWsExToolWindow | platform::kWsExTransparent)) return false;
  if ((ex & platform::kWsExNoActivate) && !(ex & platform::kWsExAppWindow)) return false;
  if (platform::get_window_text_length(window) == 0) return false;
  // Child windows, whose root is another window, are rejected here.
  return platform::get_ancestor(window, platform::kGaRoot) == window;
}

std::vector<MonitorCoverage> scan_monitor_coverage() {
  std::vector<ScannedMonitor> monitors = list_monitors();
  // Returning true walks every window; flags are only ever set, never cleared, so one covering
  // window per monitor suffices.
  platform::enum_windows([&](Hwnd w) {
    mark_window(w, monitors);
    return true;
  });
  return monitors;
}

CoverageAnswer coverage_in(const std::vector<MonitorCoverage>& monitors, std::optional<Rect> target) {
  CoverageAnswer out;
  if (target) {
    const Point c = rect_centre(*target);
    // The first monitor holding the target's centre answers alone, and a target outside every
    // monitor gives monitors 0.
    auto it = std::find_if(monitors.begin(), monitors.end(), [&](const ScannedMonitor& m) { return m.rect.contains(c); });
    if (it == monitors.end()) return out;
    out.monitors = 1;
    out.fullscreen_all = it->fullscreen;
    out.covered_all = it->fullscreen || it->maximized;
    return out;
  }
  // Without this check, all_of over an empty list would report both flags true.
  if (monitors.empty()) return out;
  out.monitors = static_cast<std::uint32_t>(monitors.size());
  out.fullscreen_all = std::all_of(monitors.begin(), monitors.end(), [](const ScannedMonitor& m) { return m.fullscreen; });
  out.covered_all =
      std::all_of(monitors.begin(), monitors.end(), [](const ScannedMonitor& m) { return m.fullscreen || m.maximized; });
  return out;
}

CoverageAnswer scan_backoff_per_monitor(std::optional<Rect> target) {
  return coverage_in(scan_monitor_coverage(), target);
}

bool d3d_fullscreen_running() {
  auto state = platform::query_user_notification_state();
  return state && *state == platform::kQunsRunningD3dFullScreen;
}

bool foreground_on_display(const Rect& display) {
  const Hwnd fg = platform::get_foreground_window();
  if (!fg) return false;
  auto info = platform::get_monitor_info(platform::monitor_from_window(fg, platform::kMonitorDefaultToNearest));
  if (!info) return false;
  // The check tests whether the display's centre lies on the foreground window's monitor, not
  // whether the two rectangles overlap.
  return info->rect.contains(rect_centre(display));
}

void foreground_event_proc(platform::Hwineventhook, std::uint32_t event, Hwnd window, std::int32_t id_object,
                           std::int32_t id_child, std::uint32_t, std::uint32_t event_time) {
  switch (event) {
    case platform::kEventSystemForeground:
    case platform::kEventSystemMinimizeStart:
    case platform::kEventSystemMinimizeEnd:
      wake_backoff_thread();
      return;
    case platform::kEventObjectLocationChange: {
      // Location changes of carets, child objects or a null window are ignored.
      if (id_object != platform::kObjidWindow || id_child != platform::kChildidSelf || !window) return;
      report_window_move(window);
      // Every window move is reported, but only the foreground window's move can wake the thread.
      if (window != platform::get_foreground_window()) return;
      // Unsigned difference: the 32-bit tick may wrap between two events.
      const std::uint32_t last = g_last_location_wake.load(std::memory_order_relaxed);
      // Example: last 4294967290 and event_time 20 give a difference of 26, which is under 50, so
      // this wake is skipped.
      if (static_cast<std::uint32_t>(event_time - last) < kLocationWakeGapMs) return;
      g_last_location_wake.store(event_time, std::memory_order_relaxed);
      wake_backoff_thread();
      return;
    }
    default:
      return;
  }
}

void reset_fullscreen_detection_for_testing() { g_last_location_wake.store(0, std::memory_order_relaxed); }

}  // namespace desktop
