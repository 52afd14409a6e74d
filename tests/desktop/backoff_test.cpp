// The full-screen back-off: the state for a display selection, the hold and repeat rules of the loop, the
// thread woken by the foreground hook on the simulated desktop, the diagnostics answer, the self-test
// switch and the delayed shell relaunch.

#include "backoff_fixture.h"
#include "platform/process.h"
#include "platform/system.h"

namespace desktoptest {
namespace {

using desktop::BackoffState;
using desktop::BackoffFlags;

// The exact scripts the page must receive for Fullscreen, Maximized and None; each push below is
// compared with these strings character for character.
constexpr const char* kFull = "window.__yibDisplay&&window.__yibDisplay({fullscreen:true,maximized:false});0";
constexpr const char* kMax = "window.__yibDisplay&&window.__yibDisplay({fullscreen:false,maximized:true});0";
constexpr const char* kNone = "window.__yibDisplay&&window.__yibDisplay({fullscreen:false,maximized:false});0";

// The game window fills the right monitor and holds the foreground, so only a selection of that
// monitor is full screen; the union of both monitors is only half covered and gets None.
TEST_F(BackoffTest, StateForTheSelectedDisplay) {
  two_monitors();
  const Hwnd game = game_window(kRight);
  sim::set_foreground(game);
  EXPECT_EQ(desktop::backoff_state_for(all_displays()), BackoffState::None);  // one of two monitors
  EXPECT_EQ(desktop::backoff_state_for(one_display(kRight)), BackoffState::Fullscreen);
  EXPECT_EQ(desktop::backoff_state_for(one_display(kLeft)), BackoffState::None);

  // A maximized window on the left too: the union is covered, not full screen.
  (void)game_window({-8, -8, 1928, 1048}, kWsVisible | kWsPopup | kWsMaximize);
  // The window at -8,-8 reaches past the left work area on every side, as a maximized window with
  // borders does. With the right monitor full and the left one maximized, both the union and the
  // left display report Maximized.
  EXPECT_EQ(desktop::backoff_state_for(all_displays()), BackoffState::Maximized);
  EXPECT_EQ(desktop::backoff_state_for(one_display(kLeft)), BackoffState::Maximized);

  // Exclusive full screen covers no monitor with a window: its foreground window tells the display.
  sim::destroy_foreign_window(game);
  // Once the covering window is gone, the foreground is a small window inside the right monitor.
  // With the exclusive full-screen state set, the display that holds the foreground window is
  // Fullscreen. The left display falls back to the window scan, which still sees the maximized
  // window.
  sim::set_foreground(game_window({2000, 100, 2400, 500}));
  sim::set_user_notification_state(kQunsRunningD3dFullScreen);
  EXPECT_EQ(desktop::backoff_state_for(all_displays()), BackoffState::Fullscreen);
  EXPECT_EQ(desktop::backoff_state_for(one_display(kRight)), BackoffState::Fullscreen);
  EXPECT_EQ(desktop::backoff_state_for(one_display(kLeft)), BackoffState::Maximized);  // the scan's answer

  sim::set_user_notification_state(platform::kQunsAcceptsNotifications);
  // A selection rectangle that meets no monitor gives None rather than failing, and so does an
  // empty monitor list.
  EXPECT_EQ(desktop::backoff_state_for(one_display({5000, 0, 6000, 100})), BackoffState::None);  // no monitor
  sim::set_monitors({});
  EXPECT_EQ(desktop::backoff_state_for(all_displays()), BackoffState::None);
}

// Each step says that at time `at` the scan computes `computed`, `pushed` is what backoff_decide
// must send then, and `wait_after` is how long the loop may sleep. In the first run Fullscreen is
// pushed at 100. None first seen at 1000 starts a 150 ms hold, so the waits shrink to 150, 50 and
// 1, and None is pushed only at 1150.
TEST_F(BackoffTest, LoopHoldsAnEndingStateAndRepeatsALastingOne) {
  struct Step {
    std::int64_t at;
    BackoffState computed;
    std::optional<BackoffState> pushed;
    std::int64_t wait_after;
  };
  const auto F = BackoffState::Fullscreen;
  const auto M = BackoffState::Maximized;
  const auto N = BackoffState::None;
  // In the second run Maximized comes at 0 and None at 500 opens a hold ending at 650. Maximized
  // at 600 cancels it without a push. Fullscreen at 700 is another kind and goes out at once. None
  // at 900 holds until 1050, so at 1040 the wait is 10. In the third run a lasting state is pushed
  // again 2800 ms after the last push: at 2800 and 5600, never at 2799 or 5599.
  const std::vector<std::pair<const char*, std::vector<Step>>> runs = {
      {"ends after 150 ms of None",
       {{100, F, F, 700}, {800, F, {}, 700}, {1000, N, {}, 150}, {1100, N, {}, 50}, {1149, N, {}, 1},
        {1150, N, N, 700}, {1850, N, {}, 700}}},
      {"comes back within the hold, changes kind at once",
       {{0, M, M, 700}, {500, N, {}, 150}, {600, M, {}, 700}, {700, F, F, 700}, {900, N, {}, 150},
        {1040, N, {}, 10}, {1200, N, N, 700}}},
      {"lasting state sent again every 2.8 s",
       {{0, F, F, 700}, {2799, F, {}, 700}, {2800, F, F, 700}, {5599, F, {}, 700}, {5600, F, F, 700}}},
      {"nothing while nothing covers", {{0, N, {}, 700}, {700, N, {}, 700}, {5000, N, {}, 700}}},
  };
  // Each run starts from a cleared module state and a fresh loop, so holds and last-push times
  // never carry over from one run to the next.
  for (const auto& [what, steps] : runs) {
    desktop::reset_backoff_for_testing();
    clear_log();
    PageRecord rec;
    // A new loop counts as having last pushed None, so the fourth run, None throughout, never
    // sends anything.
    desktop::BackoffLoop loop;  // the thread started at 0
    std::size_t changes = 0;
    for (const Step& s : steps) {
      const auto pushed = desktop::backoff_decide(loop, s.computed, s.at);
      EXPECT_EQ(pushed, s.pushed) << what << " at " << s.at;
      if (pushed) {
        // Only pushes that change the state are counted, because a repeat reaches the page without
        // a log line. The comparison has to run before push_backoff_state overwrites last_pushed.
        if (*pushed != loop.last_pushed) ++changes;
        desktop::push_backoff_state(loop, *pushed, s.at, rec.page());
        // After each push, the display-side and host-side flags must both equal the flags derived
        // from the pushed state.
        EXPECT_EQ(desktop::display_backoff_flags(), desktop::backoff_flags_of(*pushed)) << what;
        EXPECT_EQ(desktop::host_backoff_flags(), desktop::backoff_flags_of(*pushed)) << what;
      }
      // The wait is read after any push, so it reflects the state just sent: 700 ms for a steady
      // poll, or the time left in a running hold.
      EXPECT_EQ(desktop::backoff_wait_ms(loop, s.at), s.wait_after) << what << " at " << s.at;
    }
    // One change line per change; a repeated push is not logged.
    EXPECT_EQ(count_logged("display state "), changes) << what;
  }
}

// Three pushes in a row send three scripts and leave last_pushed and last_push_at at the last one.
// Each change line names the old and new state, then a scene read at push time. The game window
// still covers the only monitor, so fs and cov stay true, while fg follows the foreground, which
// is cleared before the third push.
TEST_F(BackoffTest, PushSendsTheScriptAndLogsTheChangeWithTheScene) {
  PageRecord rec;
  desktop::BackoffLoop loop;
  sim::set_foreground(game_window(kLeft));
  desktop::push_backoff_state(loop, BackoffState::Fullscreen, 10, rec.page());
  desktop::push_backoff_state(loop, BackoffState::Maximized, 20, rec.page());
  sim::set_foreground({});
  desktop::push_backoff_state(loop, BackoffState::None, 30, rec.page());
  const auto sent = rec.sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].second, kFull);
  EXPECT_EQ(sent[1].second, kMax);
  EXPECT_EQ(sent[2].second, kNone);
  EXPECT_EQ(loop.last_pushed, BackoffState::None);
  EXPECT_EQ(loop.last_push_at, 30);
  EXPECT_TRUE(logged("display state None->Fullscreen backoff=生效 [mons=1 fs=true cov=true fg=Fullscreen]"));
  EXPECT_TRUE(logged("display state Fullscreen->Maximized backoff=生效 [mons=1 fs=true cov=true fg=Fullscreen]"));
  EXPECT_TRUE(logged("display state Maximized->None backoff=解除 [mons=1 fs=true cov=true fg=None]"));
}

// The real thread runs on the virtual clock. It prints one start line giving its 700 ms poll and
// 150 ms hold, and logs that both event hooks are installed.
TEST_F(BackoffTest, ThreadFollowsAFullScreenProgramThroughTheForegroundHook) {
  PageRecord rec;
  auto thread = base::spawn("yib-backoff", [page = rec.page()] { desktop::fullscreen_backoff_thread(page); });
  ASSERT_TRUE(thread.has_value());
  base::clock::run_until_idle();
  EXPECT_EQ(rec.lines(), std::vector<std::string>{"全屏退避检测已启动(每 700ms 看一眼前台窗口,退出全屏迟滞 150ms)"});
  EXPECT_TRUE(logged("display event_hook system=true location=true"));

  // The program starts and takes the foreground: the page hears at once, without waiting for the poll.
  const std::int64_t t0 = base::clock::steady_ms();
  // A foreground change wakes the thread through the hook, so the first push carries the very time
  // t0 at which the window took the foreground.
  const Hwnd game = game_window(kLeft);
  sim::set_foreground(game);
  base::clock::run_until_idle();
  ASSERT_EQ(rec.sent().size(), 1u);
  EXPECT_EQ(rec.sent()[0], (std::pair<std::int64_t, std::string>{t0, kFull}));
  EXPECT_TRUE(logged("display state None->Fullscreen backoff=生效 [mons=1 fs=true cov=true fg=Fullscreen]"));
  EXPECT_EQ(desktop::host_backoff_flags(), (BackoffFlags{true, false}));

  // It lasts: sent again 2.8 s after the push, no new log line.
  ASSERT_TRUE(base::clock::advance(2800));
  ASSERT_EQ(rec.sent().size(), 2u);
  EXPECT_EQ(rec.sent()[1].second, kFull);
  EXPECT_LE(rec.sent()[1].first - t0, 2800 + 700);
  EXPECT_EQ(count_logged("display state "), 1u);

  // Minimized and restored within 150 ms: the page hears nothing.
  const std::size_t before = rec.sent().size();
  // 100 ms of being minimized is shorter than the 150 ms hold, so the restore brings back the same
  // state and nothing is sent or logged.
  ASSERT_TRUE(show_window(game, kSwMinimize).has_value());
  ASSERT_TRUE(base::clock::advance(100));
  ASSERT_TRUE(show_window(game, kSwRestore).has_value());
  base::clock::run_until_idle();
  EXPECT_EQ(rec.sent().size(), before);
  EXPECT_EQ(count_logged("display state "), 1u);

  // Minimized for good: fullscreen false 150 ms later.
  ASSERT_TRUE(show_window(game, kSwMinimize).has_value());
  // The hold starts at the minimize. At 149 ms the last script is still the full-screen one, and
  // at exactly 150 ms the None script goes out, stamped gone + 150.
  const std::int64_t gone = base::clock::steady_ms();
  base::clock::run_until_idle();
  ASSERT_TRUE(base::clock::advance(149));
  EXPECT_EQ(rec.sent().back().second, kFull);
  ASSERT_TRUE(base::clock::advance(1));
  EXPECT_EQ(rec.sent().back(), (std::pair<std::int64_t, std::string>{gone + 150, kNone}));
  EXPECT_TRUE(logged("display state Fullscreen->None backoff=解除"));
  EXPECT_EQ(desktop::display_backoff_flags(), (BackoffFlags{false, false}));

  // Nothing more while nothing covers the display.
  const std::size_t settled = rec.sent().size();
  // With None last pushed and nothing covering, five seconds of polls send nothing, unlike the 2.8
  // s repeat of a covered state.
  ASSERT_TRUE(base::clock::advance(5000));
  EXPECT_EQ(rec.sent().size(), settled);

  // The thread ends only when asked to stop, after which the join must succeed.
  desktop::stop_backoff_for_testing();
  EXPECT_TRUE(thread->join());
}

// Only the first SetWinEventHook call fails, so the log shows the system hook missing and the
// location hook present.
TEST_F(BackoffTest, WithoutTheForegroundHookThePollStillFindsTheProgram) {
  sim::fail_call("SetWinEventHook", 87);  // the first hook: foreground through minimize end
  PageRecord rec;
  auto thread = base::spawn("yib-backoff", [page = rec.page()] { desktop::fullscreen_backoff_thread(page); });
  ASSERT_TRUE(thread.has_value());
  base::clock::run_until_idle();
  EXPECT_TRUE(logged("display event_hook system=false location=true"));
  const std::int64_t t0 = base::clock::steady_ms();
  sim::set_foreground(game_window(kLeft));
  base::clock::run_until_idle();
  // Without the foreground hook the change is not heard at once; the next poll, within 700 ms,
  // pushes it.
  EXPECT_TRUE(rec.sent().empty());
  ASSERT_TRUE(base::clock::advance(700));
  ASSERT_EQ(rec.sent().size(), 1u);
  EXPECT_EQ(rec.sent()[0].second, kFull);
  EXPECT_LE(rec.sent()[0].first, t0 + 700);
  desktop::stop_backoff_for_testing();
  EXPECT_TRUE(thread->join());
}

// For one selected display, coverage counts only that display's monitor. For all displays with
// exclusive full screen set, neither monitor is fully covered, yet the kind is Fullscreen because
// of the exclusive state. The target is all(union), and the selection's reason is copied into why.
TEST_F(BackoffTest, DiagnosticsAnswerDescribesTheDecision) {
  two_monitors();
  sim::set_foreground(game_window(kRight));
  const stores::DisplaySelection right = one_display(kRight);
  EXPECT_EQ(json::write_compact(desktop::backoff_now_report(right)),
            R"j({"coverage":{"covered_all":true,"fullscreen_all":true,"monitors":1},"exclusive_d3d":false,)j"
            R"j("foreground_on_target":true,"kind":"Fullscreen","target":)j" +
                json::quote(stores::describe_display(*right.display)) + R"j(,"why":"selected display 2"})j");
  sim::set_user_notification_state(kQunsRunningD3dFullScreen);
  EXPECT_EQ(json::write_compact(desktop::backoff_now_report(all_displays())),
            R"j({"coverage":{"covered_all":false,"fullscreen_all":false,"monitors":2},"exclusive_d3d":true,)j"
            R"j("foreground_on_target":true,"kind":"Fullscreen","target":"all(union)","why":"selected=all(union)"})j");
}

// backoff_selftest waits 3000 ms. For max and fullscreen it then writes both switches into the
// page's stored settings and reloads, and 4000 ms later it sends that mode's state script. Reset
// writes both switches false and sends nothing else. Any other mode, the empty one included, sends
// the None script at 3000 ms. It sets the display flags for the mode, leaves the host flags at
// their default and prints one line.
TEST_F(BackoffTest, SelfTestSwitchModes) {
  const std::string on = desktop::backoff_switch_script(true);
  const std::string off = desktop::backoff_switch_script(false);
  EXPECT_EQ(on,
            "(()=>{try{const k='yib.settings.v1';const s=JSON.parse(localStorage.getItem(k)||'{}');"
            "s.pauseOnFullscreen=true;s.pauseOnMaximized=true;localStorage.setItem(k,JSON.stringify(s));"
            "location.reload();}catch(e){}})();0");
  struct Case {
    std::string mode;
    std::vector<std::pair<std::int64_t, std::string>> scripts;  // ms after the start
    BackoffFlags flags;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"max", {{3000, on}, {7000, kMax}}, {false, true}, "--backoff=max 已下发(两个退避开关已写进设置并重载)"},
      {"fullscreen", {{3000, on}, {7000, kFull}}, {true, false},
       "--backoff=fullscreen 已下发(两个退避开关已写进设置并重载)"},
      {"reset", {{3000, off}}, {false, false}, "--backoff=reset 已把两个开关写回 false(自检收尾)"},
      {"foo", {{3000, kNone}}, {false, false}, "--backoff=foo 已下发"},
      {"", {{3000, kNone}}, {false, false}, "--backoff= 已下发"},
  };
  for (const Case& c : cases) {
    desktop::reset_backoff_for_testing();
    PageRecord rec;
    const std::int64_t start = base::clock::steady_ms();
    auto t = base::spawn("selftest", [page = rec.page(), mode = c.mode] { desktop::backoff_selftest(page, mode); });
    ASSERT_TRUE(t.has_value());
    // Nothing may arrive before 3000 ms; the second advance runs on to 7999 ms, past the last
    // script at 7000.
    ASSERT_TRUE(base::clock::advance(2999));
    EXPECT_TRUE(rec.sent().empty()) << c.mode;
    ASSERT_TRUE(base::clock::advance(5000));
    EXPECT_TRUE(t->join());
    std::vector<std::pair<std::int64_t, std::string>> got;
    // Times are made relative to the start so the table can list them as 3000 and 7000.
    for (auto [at, script] : rec.sent()) got.emplace_back(at - start, script);
    EXPECT_EQ(got, c.scripts) << c.mode;
    EXPECT_EQ(desktop::display_backoff_flags(), c.flags) << c.mode;
    EXPECT_EQ(desktop::host_backoff_flags(), (BackoffFlags{})) << c.mode;  // the self-test leaves it alone
    EXPECT_EQ(rec.lines(), std::vector<std::string>{c.line}) << c.mode;
  }
}

// explorer_relaunch_later waits 2500 ms, then starts explorer.exe from the Windows directory with
// no arguments. The spawn hook records the request instead of starting a process and answers with
// a pid.
TEST_F(BackoffTest, ShellRelaunchTwoAndAHalfSecondsLater) {
  std::mutex mu;
  std::vector<platform::process::SpawnRequest> spawned;
  platform::process::set_spawn_hook_for_testing([&](const platform::process::SpawnRequest& r) {
    std::lock_guard<std::mutex> lk(mu);
    spawned.push_back(r);
    return platform::SysResult<platform::process::Pid>(4242);
  });
  auto t = base::spawn("relaunch", [] { desktop::explorer_relaunch_later(); });
  ASSERT_TRUE(t.has_value());
  // At 2499 ms nothing may have been spawned; one more millisecond lets the thread spawn and
  // return.
  ASSERT_TRUE(base::clock::advance(2499));
  {
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_TRUE(spawned.empty());
  }
  ASSERT_TRUE(base::clock::advance(1));
  EXPECT_TRUE(t->join());
  // The hook is cleared before the asserts, so a failing ASSERT, which returns early, cannot leave
  // it set for later tests.
  platform::process::set_spawn_hook_for_testing({});
  ASSERT_EQ(spawned.size(), 1u);
  EXPECT_EQ(spawned[0].exe, platform::system::windows_dir() / "explorer.exe");
  EXPECT_TRUE(spawned[0].args.empty());
}

}  // namespace
}  // namespace desktoptest
