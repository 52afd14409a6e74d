// Desktop watchdog: which windows count as covering the pond, the bounded reorder of the pond against a
// window above it, the once-only conflict record of a window that keeps covering, organizers left alone,
// the mount check's remount and guard, and the round timing on the virtual clock.
#include "desktop/watchdog.h"

#include <fmt/format.h>

#include <atomic>

#include "desktop/desktop_conflict.h"
#include "desktop/reconcile.h"
#include "host/coordinator.h"
#include "host/task_queue.h"
#include "desktop_fixture.h"
#include "platform/process.h"
#include "platform/sim/process_control.h"

namespace {

using namespace desktoptest;
using desktop::WatchdogState;

class WatchdogTest : public DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    desktop::reset_watchdog_for_testing();
    desktop::WatchdogServices s;
    s.shutting_down = [this] { return shutting_down_.load(); };
    s.selfcheck_watchdog = [this] { return selfcheck_.load(); };
    s.start_corvane_client = [this] { ++corvane_starts_; };
    s.record_covering_conflict = [this](std::uint32_t pid, json::Value evidence) {
      std::lock_guard<std::mutex> lk(mu_);
      conflicts_.emplace_back(pid, json::write_compact(evidence));
    };
    desktop::set_watchdog_services(s);
  }
  void TearDown() override {
    if (watchdog_.joinable()) {
      desktop::stop_watchdogs_for_testing();
      base::clock::advance(desktop::kWatchdogIntervalMs);
      EXPECT_TRUE(watchdog_.join());
    }
    DesktopTest::TearDown();
    desktop::reset_watchdog_for_testing();
  }

  // A raised shell with the pond mounted over the whole 1920x1080 in the WorkerW below the icon view:
  // Progman { DefView, WorkerW { pond } }.
  Hwnd mounted() {
    shell_ = sim::raised();
    return mount_here();
  }
  // The pond directly in Progman, below the icon view: Progman { WorkerW, DefView, pond }.
  Hwnd mounted_in_progman() {
    shell_ = sim::workerw_above_defview();
    return mount_here();
  }
  Hwnd mount_here() {
    const Hwnd w = start_owner();
    EXPECT_TRUE(attach().has_value());
    base::clock::run_until_idle();
    EXPECT_TRUE(desktop::check_behind_defview(w).behind);
    EXPECT_EQ(get_window_rect(w).value(), kUnion);
    clear_log();
    return w;
  }

  struct Other {
    std::uint32_t pid = 0;
    Hwnd hwnd;
  };
  // A window of another program: top level at the bottom of the z-order (below the desktop's root) unless
  // a parent is given, where it goes on top of its siblings.
  Hwnd other_window(std::uint32_t pid, Rect rect = kUnion, Hwnd parent = {}, std::uint32_t extra_style = 0,
                    std::string cls = "OtherSurface") {
    sim::ForeignWindow f;
    f.thread_id = sim::main_thread_of(pid);
    f.class_name = std::move(cls);
    f.style = kWsVisible | extra_style | (parent ? kWsChild : kWsPopup);
    f.rect = rect;
    f.parent = parent;
    f.at_bottom = !parent;
    return sim::create_foreign_window(f);
  }
  Other other(std::string exe, Rect rect = kUnion, Hwnd parent = {}) {
    const std::uint32_t pid = sim::add_process(std::move(exe));
    return {pid, other_window(pid, rect, parent)};
  }

  std::optional<desktop::CoverRecord> record(const WatchdogState& state, Other o) {
    auto it = state.covers.find({o.hwnd.raw, o.pid});
    if (it == state.covers.end()) return std::nullopt;
    return it->second;
  }
  void passes(WatchdogState& state, Hwnd pond, int n) {
    for (int i = 0; i < n; ++i) desktop::covering_pass(state, pond);
  }
  void mount_check(Hwnd pond) {
    ASSERT_TRUE(drive<bool>([pond] {
      desktop::mount_check(pond);
      return true;
    }));
  }
  std::vector<std::pair<std::uint32_t, std::string>> conflicts() {
    std::lock_guard<std::mutex> lk(mu_);
    return conflicts_;
  }

  sim::ShellWindows shell_;
  std::atomic<bool> shutting_down_{false};
  std::atomic<bool> selfcheck_{true};
  std::atomic<int> corvane_starts_{0};
  base::JoinHandle watchdog_;

 private:
  std::mutex mu_;
  std::vector<std::pair<std::uint32_t, std::string>> conflicts_;
};

TEST_F(WatchdogTest, KnownOrganizersAreMatchedWithoutCaseOrExe) {
  for (std::string_view name : {"deskgo", "DeskGo.exe", "DESKGO64.EXE", "desktopmgr", "DesktopMgr64.exe",
                                "coodesker-x64.exe", "360DesktopLite", "360desktoplite64.exe"}) {
    EXPECT_TRUE(desktop::is_known_desktop_organizer(name)) << name;
  }
  for (std::string_view name : {"", "deskgo.exe.exe", "deskgo32", "explorer.exe", "coodesker", ".exe"}) {
    EXPECT_FALSE(desktop::is_known_desktop_organizer(name)) << name;
  }
}

// Each case adds one window below the desktop's root and runs one pass: only a visible, uncloaked,
// unminimized window of another program over at least 80 % of the pond counts.
TEST_F(WatchdogTest, OnlyVisibleForeignWindowsOverFourFifthsCover) {
  const Hwnd pond = mounted();
  struct Case {
    std::string name;
    std::function<Other()> make;
    bool covers;
  };
  const std::vector<Case> cases = {
      {"exactly 80 %", [&] { return other("a.exe", {0, 0, 1536, 1080}); }, true},
      {"79 %", [&] { return other("a.exe", {0, 0, 1516, 1080}); }, false},
      {"offset but over 80 %", [&] { return other("a.exe", {-100, 100, 1820, 1180}); }, true},
      {"the shell's own window",
       [&] { return Other{shell_.pid, other_window(shell_.pid)}; }, false},
      {"a window of this program",
       [&] {
         const Hwnd ours = create_window({0, "YibDesktopTestWallpaper", "ours", kWsVisible | kWsPopup, kUnion, {}, nullptr})
                               .value_or(Hwnd{});
         (void)set_window_pos(ours, kHwndBottom, {}, kSwpNoMove | kSwpNoSize | kSwpNoActivate);
         return Other{platform::process::current_pid(), ours};
       },
       false},
      {"hidden",
       [&] {
         Other o = other("a.exe");
         (void)show_window(o.hwnd, kSwHide);
         return o;
       },
       false},
      {"minimized",
       [&] {
         const std::uint32_t pid = sim::add_process("a.exe");
         return Other{pid, other_window(pid, kUnion, {}, kWsMinimize)};
       },
       false},
      {"cloaked",
       [&] {
         Other o = other("a.exe");
         sim::set_window_cloak(o.hwnd, kDwmCloakedShell);
         return o;
       },
       false},
      {"cloak query fails: not cloaked",
       [&] {
         Other o = other("a.exe");
         sim::set_window_cloak_query_fails(o.hwnd, true);
         return o;
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WatchdogState state;
    const Other o = c.make();
    ASSERT_TRUE(o.hwnd);
    desktop::covering_pass(state, pond);
    const auto r = record(state, o);
    EXPECT_EQ(r.has_value(), c.covers);
    if (r) {
      EXPECT_EQ(r->covered_passes, 1);
    }
    if (o.pid == platform::process::current_pid()) {
      (void)destroy_window(o.hwnd);
    } else {
      sim::destroy_foreign_window(o.hwnd);
    }
  }
}

// Below the desktop's root the pond cannot be reordered past it: the window is counted, recorded once on
// its third consecutive pass, and its process is recorded once while it runs.
TEST_F(WatchdogTest, PersistentCoverIsRecordedOnceOnTheThirdPass) {
  const Hwnd pond = mounted();
  WatchdogState state;
  const Other a = other("Widget.exe");
  const std::string line = "desktop-compat: persistent potential covering surface Widget.exe, class=OtherSurface";
  passes(state, pond, 2);
  EXPECT_EQ(count_logged(line), 0u);
  desktop::covering_pass(state, pond);
  EXPECT_EQ(count_logged(line), 1u);
  ASSERT_EQ(conflicts().size(), 1u);
  EXPECT_EQ(conflicts()[0].first, a.pid);
  EXPECT_EQ(conflicts()[0].second,
            R"({"criterion":"persistent_desktop_overlap_after_safe_reorder_failed","window_class":"OtherSurface"})");
  EXPECT_EQ(record(state, a)->reorder_attempts, 0);
  EXPECT_FALSE(logged("reorder"));

  // The same window, and a second one of the same process, never again.
  const Other b{a.pid, other_window(a.pid)};
  passes(state, pond, 4);
  EXPECT_TRUE(record(state, b)->recorded);
  EXPECT_EQ(count_logged(line), 1u);
  EXPECT_EQ(conflicts().size(), 1u);
}

TEST_F(WatchdogTest, APassWithoutCoverStartsTheCountAgain) {
  const Hwnd pond = mounted();
  WatchdogState state;
  const Other a = other("Widget.exe");
  passes(state, pond, 2);
  (void)show_window(a.hwnd, kSwHide);
  desktop::covering_pass(state, pond);
  EXPECT_EQ(record(state, a)->covered_passes, 0);
  (void)show_window(a.hwnd, kSwShowNa);
  passes(state, pond, 2);
  EXPECT_FALSE(record(state, a)->recorded);
  desktop::covering_pass(state, pond);
  EXPECT_TRUE(record(state, a)->recorded);
  EXPECT_EQ(conflicts().size(), 1u);
}

// Another program's window put into the pond's own container, above the pond: the pond goes back to the
// top of its container, above the intruder, still behind the icon view.
TEST_F(WatchdogTest, PondIsReorderedAboveAWindowInItsContainer) {
  const Hwnd pond = mounted();
  WatchdogState state;
  const Other a = other("Wallpaper.exe", kUnion, shell_.container);
  ASSERT_EQ(get_window(pond, kGwHwndPrev), a.hwnd);

  desktop::covering_pass(state, pond);
  EXPECT_TRUE(logged("desktop-compat: reordered pond above Wallpaper.exe, below Explorer icons (bounded retry); "
                     "visibility not yet verified"));
  EXPECT_FALSE(get_window(pond, kGwHwndPrev));
  EXPECT_EQ(get_window(pond, kGwHwndNext), a.hwnd);
  EXPECT_TRUE(desktop::check_behind_defview(pond).behind);
  EXPECT_EQ(record(state, a)->reorder_attempts, 1);
  EXPECT_EQ(record(state, a)->covered_passes, 0);

  // A move that fails counts as a failed reorder, and the order is put back.
  ASSERT_TRUE(set_window_pos(a.hwnd, kHwndTop, {}, kSwpNoMove | kSwpNoSize | kSwpNoActivate).has_value());
  sim::fail_call("SetWindowPos", kErrorAccessDenied, {.only = pond});
  desktop::covering_pass(state, pond);
  EXPECT_TRUE(logged("desktop-compat: safe reorder failed for Wallpaper.exe; restored previous order"));
  EXPECT_EQ(get_window(pond, kGwHwndPrev), a.hwnd);
  EXPECT_EQ(record(state, a)->reorder_attempts, 2);
  EXPECT_EQ(record(state, a)->covered_passes, 1);
}

// A window over the icons cannot be got under by a reorder of the pond: two attempts, each undone, then
// the record on the third counted pass.
TEST_F(WatchdogTest, FailedReordersAreUndoneAndTheCoverRecorded) {
  const Hwnd pond = mounted_in_progman();
  WatchdogState state;
  const Other a = other("Overlay.exe", kUnion, shell_.progman);  // on top of Progman's children, over the icons
  ASSERT_FALSE(get_window(a.hwnd, kGwHwndPrev));
  const std::string failed = "desktop-compat: safe reorder failed for Overlay.exe; restored previous order";

  passes(state, pond, 2);
  EXPECT_EQ(count_logged(failed), 2u);
  EXPECT_EQ(get_window(pond, kGwHwndPrev), shell_.defview);
  EXPECT_EQ(record(state, a)->reorder_attempts, 2);
  EXPECT_TRUE(conflicts().empty());
  desktop::covering_pass(state, pond);
  EXPECT_EQ(count_logged(failed), 2u);
  EXPECT_TRUE(logged("desktop-compat: persistent potential covering surface Overlay.exe, class=OtherSurface"));
  EXPECT_EQ(conflicts().size(), 1u);
  EXPECT_FALSE(logged("reordered pond"));
}

TEST_F(WatchdogTest, KnownOrganizerIsLoggedOnceAndLeftAlone) {
  const Hwnd pond = mounted();
  WatchdogState state;
  const Other a = other("DeskGo.exe", kUnion, shell_.container);
  passes(state, pond, 4);
  EXPECT_EQ(count_logged("desktop-compat: DeskGo.exe: preserve organizer layer; unsupported organizer; preserve its input"),
            1u);
  EXPECT_EQ(get_window(pond, kGwHwndPrev), a.hwnd);  // not reordered
  EXPECT_TRUE(state.covers.empty());
  EXPECT_TRUE(conflicts().empty());
}

TEST_F(WatchdogTest, PassIsSkippedWhenThePondIsNotInTheShellsContainer) {
  sim::raised();
  const Hwnd pond = start_owner(kUnion);  // top level, not mounted
  WatchdogState state;
  const Other a = other("Widget.exe");
  passes(state, pond, 3);
  EXPECT_TRUE(state.covers.empty());
  EXPECT_FALSE(record(state, a).has_value());
}

// The pond behind the icons, but desktop clicks land on it (the icon layer lets them through): one
// remount, and when that does not help the pond is hidden through the watchdog's guard.
TEST_F(WatchdogTest, ClicksLandingOnThePondAfterARemountHideIt) {
  const Hwnd pond = mounted();
  sim::set_window_hit_transparent(shell_.defview, true);
  sim::set_window_hit_transparent(shell_.list_view, true);
  sim::set_foreground(shell_.list_view);
  const std::string why = "桌面(960,540)的点击命中的是我们自己 class=YibDesktopTestWallpaper";

  mount_check(pond);
  EXPECT_TRUE(logged(fmt::format("watchdog mount_lost hwnd={} container={} class=WorkerW why={} action=remount",
                                 desktop::hex_hwnd(pond), desktop::hex_hwnd(shell_.container), why)));
  EXPECT_TRUE(logged(fmt::format("watchdog remounted result=bad container={} class=WorkerW | behind_defview:",
                                 desktop::hex_hwnd(shell_.container))));
  EXPECT_TRUE(logged("| " + why));
  EXPECT_TRUE(logged("warn desktop_hidden reason=" + why + " —— 自动重挂也没修好(渲染层覆盖) fails=1 action=hide_window"));
  EXPECT_EQ(desktop::hidden_failures(desktop::HiddenKind::Watchdog), 1u);
  EXPECT_FALSE(is_window_visible(pond));
}

// The shell re-links the pond in front of the icons right after the reconcile's attach: the watchdog's own
// remount then holds, and both failure counts start again.
TEST_F(WatchdogTest, RemountThatHoldsResetsTheFailureCounts) {
  const Hwnd pond = mounted();
  desktop::desktop_hidden_guard(pond, desktop::HiddenKind::Watchdog, "earlier");
  desktop::desktop_hidden_guard(pond, desktop::HiddenKind::Watchdog, "earlier");
  ASSERT_EQ(desktop::hidden_failures(desktop::HiddenKind::Watchdog), 2u);
  auto relinks = std::make_shared<std::atomic<int>>(1);
  desktop::set_geometry_listener([pond, relinks](std::int32_t, std::int32_t, std::int32_t, std::int32_t) {
    if (relinks->fetch_sub(1) > 0) sim::shell_relink_above_icons(pond);
  });
  sim::shell_relink_above_icons(pond);

  mount_check(pond);
  EXPECT_TRUE(logged("watchdog reconcile fixed=1"));
  EXPECT_TRUE(logged("action=remount"));
  EXPECT_TRUE(logged(fmt::format("watchdog remounted result=ok container={} class=WorkerW | behind_defview:",
                                 desktop::hex_hwnd(shell_.container))));
  EXPECT_EQ(desktop::hidden_failures(desktop::HiddenKind::Watchdog), 0u);
  EXPECT_EQ(desktop::hidden_failures(desktop::HiddenKind::Attach), 0u);
  EXPECT_TRUE(desktop::check_behind_defview(pond).behind);
}

TEST_F(WatchdogTest, RemountThatFailsWithoutAClickHitIsLeftForTheNextRound) {
  const Hwnd pond = mounted();
  sim::set_foreground({});
  sim::shell_relink_above_icons(pond);
  // Neither a new parent nor a new place in Progman's z-order: every attach fails.
  sim::fail_call("SetParent", kErrorAccessDenied, {.times = -1, .only = pond});
  sim::fail_call("SetWindowPos", kErrorAccessDenied, {.times = -1, .only = pond});
  mount_check(pond);
  EXPECT_TRUE(logged("action=remount"));
  EXPECT_TRUE(logged("watchdog remounted result=bad"));
  EXPECT_TRUE(logged("desktop hint recoverable retry_ms=20000"));
  EXPECT_EQ(desktop::hidden_failures(desktop::HiddenKind::Watchdog), 0u);
  sim::clear_failures();
}

// The teardown has hidden and parked the pond: no check of any kind may remount it.
TEST_F(WatchdogTest, ShuttingDownSkipsTheWholeRound) {
  const Hwnd pond = mounted();
  WatchdogState state;
  (void)other("Widget.exe");
  shutting_down_ = true;
  // As the teardown leaves it: hidden and out of the desktop's tree.
  ASSERT_TRUE(drive<bool>([pond] {
    (void)platform::show_window(pond, platform::kSwHide);
    return platform::set_parent(pond, {}).has_value();
  }));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(drive<bool>([&state, pond] {
      desktop::watchdog_round(state, pond);
      return true;
    }));
  }
  EXPECT_EQ(count_logged("desktop reconcile hwnd="), 0u);
  EXPECT_FALSE(platform::is_window_visible(pond));
  EXPECT_FALSE(desktop::check_behind_defview(pond).behind);
  EXPECT_TRUE(state.covers.empty());
  EXPECT_EQ(corvane_starts_, 0);
}

// First round 2 s after the start, then every 20 s; the organizer client starts once; with the self-check
// switch off no round runs, and one runs within 1 s of switching it on again.
TEST_F(WatchdogTest, RoundsFollowTheScheduleAndTheSelfCheckSwitch) {
  const Hwnd pond = mounted();
  auto h = base::spawn("yib-desktop-watchdog", [pond] { desktop::desktop_watchdog(pond); });
  ASSERT_TRUE(h.has_value());
  watchdog_ = std::move(*h);
  auto rounds = [this] { return count_logged("desktop reconcile hwnd="); };

  base::clock::advance(1999);
  EXPECT_EQ(rounds(), 0u);
  base::clock::advance(1);
  EXPECT_EQ(rounds(), 1u);
  EXPECT_EQ(corvane_starts_, 1);
  base::clock::advance(19'999);
  EXPECT_EQ(rounds(), 1u);
  base::clock::advance(1);
  EXPECT_EQ(rounds(), 2u);

  selfcheck_ = false;
  base::clock::advance(60'000);
  EXPECT_EQ(rounds(), 2u);
  selfcheck_ = true;
  base::clock::advance(1000);
  EXPECT_EQ(rounds(), 3u);
  base::clock::advance(20'000);
  EXPECT_EQ(rounds(), 4u);
  EXPECT_EQ(corvane_starts_, 1);
}

TEST_F(WatchdogTest, RefitLaysTheWindowOutTwice) {
  const Hwnd pond = mounted();
  std::vector<std::int64_t> at;
  std::mutex mu;
  desktop::set_geometry_listener([&](std::int32_t, std::int32_t, std::int32_t, std::int32_t) {
    std::lock_guard<std::mutex> lk(mu);
    at.push_back(base::clock::steady_ms());
  });
  const std::int64_t start = base::clock::steady_ms();
  auto h = base::spawn("refit", [pond] { desktop::refit_later(pond); });
  ASSERT_TRUE(h.has_value());
  base::clock::advance(6000);
  EXPECT_TRUE(h->join());
  std::lock_guard<std::mutex> lk(mu);
  ASSERT_EQ(at.size(), 2u);
  EXPECT_EQ(at[0] - start, 1500);
  EXPECT_EQ(at[1] - start, 5000);
}

TEST_F(WatchdogTest, PondsOfFurtherDisplaysInFrontOfTheIconsAreTornDown) {
  const Hwnd pond = mounted();
  sim::ForeignWindow f;  // a top-level window on top of the desktop
  f.thread_id = sim::main_thread_of(sim::add_process("stray.exe"));
  f.class_name = "YibSelfHostedWallpaper";
  f.style = kWsVisible | kWsPopup;
  f.rect = {1920, 0, 3840, 1080};
  const Hwnd stray = sim::create_foreign_window(f);
  host::reset_host_registry_for_testing();
  host::InstanceKey key;
  {
    auto reg = host::lock_host_registry();
    const std::int64_t handle = static_cast<std::int64_t>(stray.raw);
    key = {handle, host::register_instance(**reg, "MON-B", handle, host::kRolePond).value()};
    ASSERT_TRUE(host::mark_instance_ready(**reg, key));
  }
  ASSERT_TRUE(drive<bool>([pond] {
    desktop::pond_mount_check(pond);
    return true;
  }));
  EXPECT_TRUE(logged(fmt::format("watchdog pond_mount_lost hwnd={} display=MON-B", desktop::hex_hwnd(stray))));
  EXPECT_FALSE(host::list_instances().front().ready);  // gone; its Teardown task is queued
  host::reset_host_registry_for_testing();
  host::reset_host_task_queues_for_testing();
}

}  // namespace
