// Full-screen and maximized detection on the simulated desktop: which windows count, how they mark their
// monitor, the answers for one display and for all, Direct3D exclusive full screen, the foreground's
// display, and the WinEvent filter that wakes the back-off thread.

#include "backoff_fixture.h"
#include "platform/input.h"
#include "platform/sim/input_control.h"

namespace desktoptest {
namespace {

using desktop::CoverageAnswer;

TEST_F(BackoffTest, OnlyTitledVisibleRootWindowsOfOtherProgramsCount) {
  struct Case {
    const char* what;
    std::uint32_t style;
    std::uint32_t ex_style;
    std::string cls;
    std::string title;
    std::uint32_t cloak;
    bool cloak_query_fails;
    bool counts;
  };
  const std::uint32_t shown = kWsVisible | kWsPopup;
  const std::vector<Case> cases = {
      {"plain", shown, 0, "GameWnd", "Game", 0, false, true},
      {"hidden", kWsPopup, 0, "GameWnd", "Game", 0, false, false},
      {"minimized", shown | kWsMinimize, 0, "GameWnd", "Game", 0, false, false},
      {"untitled", shown, 0, "GameWnd", "", 0, false, false},
      {"task bar", shown, 0, "Shell_TrayWnd", "Taskbar", 0, false, false},
      {"shell class other case", shown, 0, "shell_traywnd", "Taskbar", 0, false, true},
      {"cloaked", shown, 0, "GameWnd", "Game", kDwmCloakedShell, false, false},
      {"cloak query fails", shown, 0, "GameWnd", "Game", 0, true, true},
      {"tool window", shown, kWsExToolWindow, "GameWnd", "Game", 0, false, false},
      {"layered", shown, kWsExLayered, "GameWnd", "Game", 0, false, false},
      {"transparent", shown, kWsExTransparent, "GameWnd", "Game", 0, false, false},
      {"no-activate", shown, kWsExNoActivate, "GameWnd", "Game", 0, false, false},
      {"no-activate app window", shown, kWsExNoActivate | kWsExAppWindow, "GameWnd", "Game", 0, false, true},
  };
  for (const Case& c : cases) {
    const Hwnd w = game_window(kLeft, c.style, c.ex_style, c.cls, c.title);
    ASSERT_TRUE(w) << c.what;
    if (c.cloak) sim::set_window_cloak(w, c.cloak);
    if (c.cloak_query_fails) sim::set_window_cloak_query_fails(w, true);
    EXPECT_EQ(desktop::is_backoff_candidate(w), c.counts) << c.what;
    EXPECT_EQ(desktop::scan_backoff_per_monitor(std::nullopt).fullscreen_all, c.counts) << c.what;
    sim::destroy_foreign_window(w);
  }

  // A child window is not its own root; a window of this process never counts; no window at all neither.
  const Hwnd parent = game_window({0, 0, 10, 10});
  sim::ForeignWindow child;
  child.thread_id = game_thread_;
  child.class_name = "GameChild";
  child.title = "Child";
  child.style = kWsVisible | kWsChild;
  child.rect = kLeft;
  child.parent = parent;
  EXPECT_FALSE(desktop::is_backoff_candidate(sim::create_foreign_window(child)));
  EXPECT_FALSE(desktop::is_backoff_candidate(start_owner(kLeft)));
  EXPECT_FALSE(desktop::scan_backoff_per_monitor(std::nullopt).fullscreen_all);
  EXPECT_FALSE(desktop::is_backoff_candidate(Hwnd{}));
}

TEST_F(BackoffTest, WindowGeometryMarksFullScreenAndMaximized) {
  struct Case {
    const char* what;
    Rect rect;
    bool maximized_placement;
    CoverageAnswer expect;
  };
  const std::vector<Case> cases = {
      // The work area lies inside the monitor, so a full-screen window covers it too.
      {"borderless monitor size", kLeft, false, {1, true, true}},
      // Maximized windows overhang the monitor; they are never full screen.
      {"maximized overhanging", {-8, -8, 1928, 1048}, true, {1, false, true}},
      {"maximized over the whole monitor", kLeft, true, {1, false, true}},
      {"2 px short on every edge", {2, 2, 1918, 1078}, false, {1, true, true}},
      {"3 px short on every edge", {3, 3, 1917, 1077}, false, {1, false, false}},
      {"3 px short on one edge", {0, 0, 1920, 1077}, false, {1, false, true}},
      {"work area size", kLeftWork, false, {1, false, true}},
      {"work area 3 px short", {0, 0, 1917, 1040}, false, {1, false, false}},
  };
  for (const Case& c : cases) {
    const Hwnd w = game_window(c.rect, kWsVisible | kWsPopup | (c.maximized_placement ? kWsMaximize : 0));
    EXPECT_EQ(desktop::scan_backoff_per_monitor(std::nullopt), c.expect) << c.what;
    EXPECT_EQ(desktop::scan_backoff_per_monitor(kLeft), c.expect) << c.what;
    sim::destroy_foreign_window(w);
  }
}

TEST_F(BackoffTest, OneDisplayAnswersForTheMonitorHoldingItsCentre) {
  two_monitors();
  const Hwnd right = game_window(kRight);
  EXPECT_EQ(desktop::scan_backoff_per_monitor(std::nullopt), (CoverageAnswer{2, false, false}));
  EXPECT_EQ(desktop::scan_backoff_per_monitor(kRight), (CoverageAnswer{1, true, true}));
  EXPECT_EQ(desktop::scan_backoff_per_monitor(kLeft), (CoverageAnswer{1, false, false}));
  // A display rectangle is judged by its centre: a rectangle reaching into the right monitor still
  // belongs to the left one, and a centre on no monitor finds nothing.
  EXPECT_EQ(desktop::scan_backoff_per_monitor(Rect{0, 0, 3000, 1080}), (CoverageAnswer{1, false, false}));
  EXPECT_EQ(desktop::scan_backoff_per_monitor(Rect{4000, 0, 5000, 100}), (CoverageAnswer{0, false, false}));

  // Both monitors covered, one full screen and one maximized: covered, not full screen.
  sim::destroy_foreign_window(right);
  (void)game_window({1912, -8, 3848, 1048}, kWsVisible | kWsPopup | kWsMaximize);
  (void)game_window(kLeft);
  EXPECT_EQ(desktop::scan_backoff_per_monitor(std::nullopt), (CoverageAnswer{2, false, true}));

  sim::set_monitors({});
  EXPECT_EQ(desktop::scan_backoff_per_monitor(std::nullopt), (CoverageAnswer{0, false, false}));
}

TEST_F(BackoffTest, AWindowCountsOnlyWhereItsNearestMonitorMatchesAListedOne) {
  // The monitor information of the nearest monitor cannot be read: the window is skipped, the monitors
  // are still listed.
  (void)game_window(kLeft);
  sim::fail_call("GetMonitorInfoW", 87, {.skip = 1, .times = 1});
  EXPECT_EQ(desktop::scan_backoff_per_monitor(std::nullopt), (CoverageAnswer{1, false, false}));
  EXPECT_EQ(desktop::scan_backoff_per_monitor(std::nullopt), (CoverageAnswer{1, true, true}));
}

TEST_F(BackoffTest, ExclusiveFullScreenAndTheForegroundDisplay) {
  EXPECT_FALSE(desktop::d3d_fullscreen_running());
  sim::set_user_notification_state(kQunsRunningD3dFullScreen);
  EXPECT_TRUE(desktop::d3d_fullscreen_running());
  sim::fail_call("SHQueryUserNotificationState", 0x80004005);
  EXPECT_FALSE(desktop::d3d_fullscreen_running());

  two_monitors();
  sim::set_foreground({});
  EXPECT_FALSE(desktop::foreground_on_display(kRight));
  sim::set_foreground(game_window({2000, 100, 2400, 500}));
  EXPECT_TRUE(desktop::foreground_on_display(kRight));
  EXPECT_FALSE(desktop::foreground_on_display(kLeft));
  sim::fail_call("GetMonitorInfoW", 87);
  EXPECT_FALSE(desktop::foreground_on_display(kRight));
}

TEST_F(BackoffTest, EventFilterWakesOncePerBurstAndOnlyForTheForeground) {
  auto [tx, rx] = base::channel<desktop::BackoffWake>(1);
  auto wakes = [&rx] {
    int n = 0;
    while (rx.try_recv()) ++n;
    return n;
  };
  const Hwnd fg = game_window({100, 100, 500, 500});
  const Hwnd other = game_window({600, 100, 900, 500});
  sim::set_foreground(fg);
  auto event = [](std::uint32_t ev, Hwnd w, std::uint32_t time, std::int32_t obj = kObjidWindow,
                  std::int32_t child = kChildidSelf) {
    desktop::foreground_event_proc({}, ev, w, obj, child, 0, time);
  };

  // Nothing is sent before a channel exists.
  event(kEventSystemForeground, fg, 1000);
  desktop::publish_backoff_wake(tx);
  EXPECT_EQ(wakes(), 0);

  for (std::uint32_t ev : {kEventSystemForeground, kEventSystemMinimizeStart, kEventSystemMinimizeEnd}) {
    event(ev, other, 1000);
    EXPECT_EQ(wakes(), 1) << ev;
  }
  // A burst of three foreground events while nobody takes them: one pending wake.
  for (int i = 0; i < 3; ++i) event(kEventSystemForeground, fg, 1000);
  EXPECT_EQ(wakes(), 1);
  // Other events of the first hook's range wake nothing (EVENT_SYSTEM_MOVESIZESTART, 0x000A).
  event(0x000A, fg, 1000);
  EXPECT_EQ(wakes(), 0);

  // Location changes: the foreground window itself, at most once per 50 ms of event time.
  event(kEventObjectLocationChange, fg, 1000);
  EXPECT_EQ(wakes(), 1);
  event(kEventObjectLocationChange, fg, 1049);
  EXPECT_EQ(wakes(), 0);
  event(kEventObjectLocationChange, fg, 1050);
  EXPECT_EQ(wakes(), 1);
  event(kEventObjectLocationChange, other, 2000);
  event(kEventObjectLocationChange, fg, 2000, kObjidCaret);
  event(kEventObjectLocationChange, fg, 2000, kObjidWindow, 3);
  EXPECT_EQ(wakes(), 0);
  // The 32-bit tick wraps: the difference is taken unsigned.
  event(kEventObjectLocationChange, fg, 0xFFFFFFF0u);
  EXPECT_EQ(wakes(), 1);
  event(kEventObjectLocationChange, fg, 0x10u);  // 32 ms later
  EXPECT_EQ(wakes(), 0);
  event(kEventObjectLocationChange, fg, 0x22u);  // 50 ms later
  EXPECT_EQ(wakes(), 1);
  desktop::publish_backoff_wake(std::nullopt);
}

}  // namespace
}  // namespace desktoptest
