// Environment events: the window procedure's pause reasons, the debounced reconcile with its extra layout
// for display changes, and the thread's window with the shell-restart message, on the simulated desktop.
#include "desktop/env_events.h"

#include <fmt/format.h>

#include <atomic>

#include "desktop/reconcile.h"
#include "desktop_fixture.h"
#include "host/suspend_reasons.h"

namespace {

using namespace desktoptest;

// Adds the environment-event state and the pause reasons to the desktop fixture, reset on both
// sides of each test, and counts every geometry report in layouts_ so a test can tell whether a
// reconcile laid the window out.
class EnvEventsTest : public DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    desktop::reset_env_events_for_testing();
    host::reset_suspend_reasons_for_testing();
    // The listener can be called from the caller thread that drive() spawns, so layouts_ is
    // atomic.
    desktop::set_geometry_listener([this](std::int32_t, std::int32_t, std::int32_t, std::int32_t) { ++layouts_; });
  }
  // The event thread is stopped while the wallpaper window still exists, and the resets run after
  // the base teardown so nothing it sets off carries into the next test.
  void TearDown() override {
    stop_env_thread();
    DesktopTest::TearDown();
    desktop::reset_env_events_for_testing();
    host::reset_suspend_reasons_for_testing();
  }

  // Mounts on the raised layout, then clears the log and zeroes layouts_ so a test counts only
  // what its own events cause.
  Hwnd mounted() {
    sim::raised();
    const Hwnd w = start_owner();
    EXPECT_TRUE(attach().has_value());
    base::clock::run_until_idle();
    clear_log();
    layouts_ = 0;
    return w;
  }

  // run_until_idle lets the thread create its window and log its ready line before the test looks
  // them up.
  void start_env_thread() {
    auto h = base::spawn("yib-env-events", [] { desktop::env_events_thread(); });
    ASSERT_TRUE(h.has_value());
    env_thread_ = std::move(*h);
    base::clock::run_until_idle();
  }
  // If the window was never created, the thread has already returned, so no quit is posted and
  // join only collects it.
  void stop_env_thread() {
    if (!env_thread_.joinable()) return;
    if (const Hwnd env = find_window(desktop::kEnvEventsClass)) {
      (void)post_thread_message(sim::thread_of(env), kWmQuit);
    }
    // A reconcile may still wait for a window thread that went away: let its limit pass.
    base::clock::advance(desktop::kWindowThreadLimitMs + 1000);
    // The advance covers one full window-thread limit plus a margin, so a reconcile blocked on a
    // vanished thread has run out by now.
    EXPECT_TRUE(env_thread_.join());
  }

  // env_reconcile may wait on the owner thread, so it runs through drive(), which moves virtual
  // time in 50 ms steps until it returns.
  void reconcile_label(std::string label) {
    auto done = drive<bool>([label] {
      desktop::env_reconcile(label);
      return true;
    });
    ASSERT_TRUE(done.has_value());
  }

  std::atomic<int> layouts_{0};
  base::JoinHandle env_thread_;
};

// The reasons are cumulative across steps: bits holds the expected mask after each message. Going
// by the steps, session lock is 1, suspend is 2 and display off is 4. A setting with another GUID
// or data length leaves the mask unchanged.
TEST_F(EnvEventsTest, WindowProcedureTurnsPowerAndSessionMessagesIntoPauseReasons) {
  using platform::PowerBroadcastSetting;
  // Each setting holds the GUID, the data length and one data byte. Dimmed (2) clears the
  // display-off bit just as on (1) does.
  PowerBroadcastSetting off{kGuidConsoleDisplayState, 4, 0};
  PowerBroadcastSetting on{kGuidConsoleDisplayState, 4, 1};
  PowerBroadcastSetting dimmed{kGuidConsoleDisplayState, 4, 2};
  PowerBroadcastSetting other_guid{Guid{0x12345678, 1, 2, {}}, 4, 0};
  PowerBroadcastSetting long_data{kGuidConsoleDisplayState, 8, 0};
  // The real message carries a pointer to the setting in lParam. These locals outlive every call
  // below.
  auto lp = [](PowerBroadcastSetting& s) { return reinterpret_cast<Lparam>(&s); };
  struct Step {
    std::string name;
    std::uint32_t message;
    Wparam wparam;
    Lparam lparam;
    std::uint8_t bits;
  };
  const std::vector<Step> steps = {
      {"suspend", kWmPowerBroadcast, kPbtApmSuspend, 0, 2},
      {"resume from suspend", kWmPowerBroadcast, kPbtApmResumeSuspend, 0, 0},
      {"suspend again", kWmPowerBroadcast, kPbtApmSuspend, 0, 2},
      {"automatic resume", kWmPowerBroadcast, kPbtApmResumeAutomatic, 0, 0},
      {"display off", kWmPowerBroadcast, kPbtPowerSettingChange, lp(off), 4},
      {"display dimmed", kWmPowerBroadcast, kPbtPowerSettingChange, lp(dimmed), 0},
      {"display off again", kWmPowerBroadcast, kPbtPowerSettingChange, lp(off), 4},
      {"another setting", kWmPowerBroadcast, kPbtPowerSettingChange, lp(other_guid), 4},
      {"data of another length", kWmPowerBroadcast, kPbtPowerSettingChange, lp(long_data), 4},
      {"display on", kWmPowerBroadcast, kPbtPowerSettingChange, lp(on), 0},
      {"lock", kWmWtsSessionChange, kWtsSessionLock, 0, 1},
      {"other session change", kWmWtsSessionChange, 1, 0, 1},
      {"unlock", kWmWtsSessionChange, kWtsSessionUnlock, 0, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    // The procedure is called directly with a null window, so no thread or message loop is
    // involved.
    desktop::env_events_wndproc({}, s.message, s.wparam, s.lparam);
    EXPECT_EQ(host::suspend_reasons(), s.bits);
  }
}

// Display labels lay the window out as well, the shell's restart does not.
TEST_F(EnvEventsTest, DisplayChangesLayOutAgain) {
  const Hwnd w = mounted();
  // Gives the reconcile the mounted window and a shell pid of 0.
  desktop::set_env_events_cells(w, 0);

  // A shell start reconciles but does not lay out: layouts_ stays 0.
  reconcile_label("shell_started pid=10->11 first_boot=0");
  EXPECT_TRUE(logged("env_event shell_started pid=10->11 first_boot=0 action=reconcile"));
  EXPECT_EQ(layouts_, 0);

  for (std::string label : {"display_change", "dpi_change", "work_area_change", "power_resume", "session_unlock"}) {
    SCOPED_TRACE(label);
    // Two seconds puts each label outside the previous debounce window, so each one reconciles and
    // lays out exactly once.
    base::clock::advance(2000);
    layouts_ = 0;
    reconcile_label(label);
    EXPECT_TRUE(logged("env_event " + label + " action=reconcile"));
    EXPECT_EQ(layouts_, 1);
  }

  // Without a wallpaper window the event only counts for the debounce.
  base::clock::advance(2000);
  // With no window the label is still recorded for the debounce, but nothing is reconciled or
  // logged.
  desktop::set_env_events_cells({}, 0);
  clear_log();
  reconcile_label("display_change");
  EXPECT_FALSE(logged("env_event"));
}

TEST_F(EnvEventsTest, ThreadHearsSessionPowerAndDisplayChanges) {
  const Hwnd w = mounted();
  desktop::set_env_events_cells(w, desktop::explorer_pid());
  start_env_thread();
  const Hwnd env = find_window(desktop::kEnvEventsClass, desktop::kEnvEventsTitle);
  ASSERT_TRUE(env);
  EXPECT_EQ(style(env) & ~static_cast<std::intptr_t>(kWsClipSiblings), static_cast<std::intptr_t>(kWsPopup))
      << "a hidden popup (the system adds WS_CLIPSIBLINGS)";
  EXPECT_EQ(style(env, kGwlExStyle), static_cast<std::intptr_t>(kWsExNoActivate | kWsExToolWindow));
  EXPECT_TRUE(logged(fmt::format("env_events ready hwnd={} explorer_pid={} taskbar_msg={}", env.raw,
                                 sim::shell_windows().pid, register_window_message("TaskbarCreated").value())));

  // Lock, sleep, unlock, resume: 1, 3, 2, 0.
  sim::lock_session();
  base::clock::run_until_idle();
  EXPECT_EQ(host::suspend_reasons(), 1);
  sim::suspend();
  base::clock::run_until_idle();
  EXPECT_EQ(host::suspend_reasons(), 3);
  base::clock::advance(3000);
  sim::unlock_session();
  base::clock::advance(1000);
  EXPECT_EQ(host::suspend_reasons(), 2);
  EXPECT_TRUE(logged("env_event session_unlock action=reconcile"));
  base::clock::advance(3000);
  sim::resume(/*with_resume_suspend=*/false);
  base::clock::advance(1000);
  EXPECT_EQ(host::suspend_reasons(), 0);
  EXPECT_TRUE(logged("env_event power_resume action=reconcile"));
  sim::set_display_state(0);
  base::clock::run_until_idle();
  EXPECT_EQ(host::suspend_reasons(), 4);

  // A display change 500 ms after another is not lost: it waits for the end of the 2 s window, where one
  // reconcile and layout cover it (and any other trigger inside the window).
  base::clock::advance(3000);
  clear_log();
  // The first change at t=0 reconciles at once to 2560x1440. Those at +500 and +1000 fall inside
  // the window. At t=2100 the single deferred reconcile applies the latest layout, kUnion.
  sim::display_change({{{0, 0, 2560, 1440}, {}}});
  base::clock::advance(500);
  sim::display_change({{kUnion, {}}});
  base::clock::advance(500);
  sim::display_change({{kUnion, {}}});
  base::clock::advance(500);
  EXPECT_EQ(count_logged("env_event display_change action=reconcile"), 1u);
  EXPECT_EQ(count_logged("env_event display_change action=coalesce"), 1u);
  EXPECT_EQ(get_window_rect(w).value(), (Rect{0, 0, 2560, 1440}));
  base::clock::advance(600);
  EXPECT_EQ(count_logged("env_event display_change action=reconcile"), 2u);
  EXPECT_EQ(get_window_rect(w).value(), kUnion);
  base::clock::advance(5000);
  // Five more seconds bring no further reconcile: the deferred one covered every change inside the
  // window.
  EXPECT_EQ(count_logged("env_event display_change action=reconcile"), 2u);

  // The debounce follows the monotonic clock: a wall clock set back by an hour holds back nothing.
  base::clock::install_virtual(base::clock::unix_ms() - 3'600'000, base::clock::steady_ms());
  clear_log();
  sim::display_change({{{0, 0, 2560, 1440}, {}}});
  base::clock::advance(100);
  EXPECT_EQ(count_logged("env_event display_change action=reconcile"), 1u);
  EXPECT_EQ(get_window_rect(w).value(), (Rect{0, 0, 2560, 1440}));
}

TEST_F(EnvEventsTest, TaskbarCreatedTellsShellStartsFromRepeats) {
  const Hwnd w = mounted();
  const std::uint32_t first = sim::shell_windows().pid;
  // With a recorded pid of 0, the first TaskbarCreated counts as a first boot (first_boot=1).
  desktop::set_env_events_cells(w, 0);  // no task bar when the program started
  start_env_thread();
  const std::uint32_t taskbar = desktop::taskbar_created_msg();
  ASSERT_NE(taskbar, 0u);

  sim::broadcast(taskbar);
  base::clock::advance(100);
  EXPECT_TRUE(logged(fmt::format("env_event shell_started pid=0->{} first_boot=1 action=reconcile", first)));
  EXPECT_EQ(desktop::last_explorer_pid(), first);

  base::clock::advance(3000);
  // The same shell pid broadcast again is logged as same=1 and skipped, with no reconcile.
  sim::broadcast(taskbar);
  base::clock::advance(100);
  EXPECT_TRUE(logged(fmt::format("env_event TaskbarCreated pid={} same=1 action=skip", first)));

  base::clock::advance(3000);
  clear_log();
  // A restart brings a new pid, so the start is logged from the old pid to the new one with
  // first_boot=0.
  sim::restart_shell();
  // The pond went with the old shell; the reconcile may wait for its thread until the limit.
  base::clock::advance(desktop::kWindowThreadLimitMs + 1000);
  const std::uint32_t second = sim::shell_windows().pid;
  ASSERT_NE(second, first);
  EXPECT_TRUE(logged(fmt::format("env_event shell_started pid={}->{} first_boot=0 action=reconcile", first, second)));
  EXPECT_EQ(desktop::last_explorer_pid(), second);
}

TEST_F(EnvEventsTest, FailuresOfTheWindowAndItsRegistrations) {
  sim::raised();
  // No window: the thread ends, the watchdog is the remedy.
  sim::fail_call("CreateWindowExW", kErrorNotEnoughMemory);
  start_env_thread();
  EXPECT_TRUE(env_thread_.join());
  EXPECT_TRUE(logged("error env_events hidden_window err=" + system_message(kErrorNotEnoughMemory) +
                     " (os error 8) fallback=watchdog_20s"));

  // No display-state notification: logged, the thread goes on; a failed retrieval ends the loop rather
  // than spin.
  sim::fail_call("RegisterPowerSettingNotification", kErrorAccessDenied);
  // The env thread is started again. This time the display-state registration fails, yet the
  // thread still logs ready, and lock events keep working.
  start_env_thread();
  EXPECT_TRUE(logged("env_events display_power_registration error=" + system_message(kErrorAccessDenied) +
                     " (os error 5)"));
  EXPECT_TRUE(logged("env_events ready"));
  sim::lock_session();
  base::clock::run_until_idle();
  EXPECT_EQ(host::suspend_reasons(), 1);
  sim::fail_call("GetMessageW", kErrorAccessDenied);
  (void)post_message(find_window(desktop::kEnvEventsClass), kWmNull);
  base::clock::run_until_idle();
  EXPECT_TRUE(env_thread_.join());
}

}  // namespace
