// Reconcile: each row of the repair order on the simulated shell (restart, rebuild, lost mount, geometry),
// failed repairs answered as failures, the work done on the window's own thread, and the reconcile lock
// against the teardown and the failure dialog.
#include "desktop/reconcile.h"

#include "desktop_fixture.h"
#include "platform/dialog.h"

namespace {

using namespace desktoptest;
using desktop::DesktopSnapshot;

class ReconcileTest : public DesktopTest {
 protected:
  // A raised shell with the window mounted in it.
  Hwnd mounted() {
    sim::raised();
    const Hwnd w = start_owner();
    EXPECT_TRUE(attach().has_value());
    clear_log();
    return w;
  }
  std::optional<base::Result<bool>> reconcile(std::int64_t limit_ms = 60'000) {
    const Hwnd w = window_;
    return drive<base::Result<bool>>([w] { return desktop::desktop_reconcile(w); }, limit_ms);
  }
  // Runs `fn` on the owner thread (as a test step, not through the desktop layer).
  void on_owner(std::function<void()> fn) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    ASSERT_TRUE(post_work(window_, [fn, done] {
      fn();
      *done = true;
    }));
    for (int i = 0; i < 100 && !*done; ++i) base::clock::advance(10);
    ASSERT_TRUE(*done);
    std::lock_guard<std::mutex> lk(g_work_mu);
    g_work_threads.clear();
  }
};

TEST_F(ReconcileTest, RebuildIsJudgedFromTheSnapshotsHandles) {
  const Hwnd p1{0x10}, p2{0x11}, d1{0x20}, d2{0x21}, w1{0x30}, w2{0x31};
  struct Case {
    std::string name;
    DesktopSnapshot saved, current;
    bool rebuilt;
  };
  const std::vector<Case> cases = {
      {"nothing mounted yet", {}, {p1, d1, w1}, false},
      {"unchanged", {p1, d1, w1}, {p1, d1, w1}, false},
      {"new Progman", {p1, d1, w1}, {p2, d1, w1}, true},
      {"new icon view", {p1, d1, w1}, {p1, d2, w1}, true},
      {"new container", {p1, d1, w1}, {p1, d1, w2}, true},
      {"no shell now", {p1, d1, w1}, {{}, d2, w2}, false},
      {"icon view gone now: not compared", {p1, d1, w1}, {p1, {}, w1}, false},
      {"container appeared: not compared", {p1, d1, {}}, {p1, d1, w1}, false},
      {"mounted without an icon view: Progman and container only", {p1, {}, w1}, {p1, d2, w2}, true},
      {"mounted without an icon view, same handles", {p1, {}, w1}, {p1, d2, w1}, false},
      {"only an icon view was saved", {{}, d1, {}}, {p1, d1, w1}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(desktop::shell_rebuild_reason(c.saved, c.current).has_value(), c.rebuilt);
  }
  EXPECT_EQ(desktop::shell_rebuild_reason({p1, d1, w1}, {p2, d1, {}}).value(),
            "桌面壳被重建(Progman 0x10→0x11 · DefView 0x20→0x20 · 水槽 WorkerW 0x30→0x0)");
}

// The tolerance of 2 px applies only to a window that covers its whole target.
TEST_F(ReconcileTest, GeometryIsLaidOutAgainOnlyWhenItIsOff) {
  const Hwnd w = mounted();
  struct Case {
    std::string name;
    Rect rect;
    bool acts;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"exact", kUnion, false, ""},
      {"1 px larger on every side", {-1, -1, 1921, 1081}, false, ""},
      {"1 px short on one side", {0, 0, 1919, 1080}, true, "why=覆盖不全(窗口 1919x1080 @(0,0),该覆盖 1920x1080 @(0,0)"},
      {"3 px wider", {0, 0, 1923, 1080}, true, "why=几何不对(实际 1923x1080 @(0,0),期望 1920x1080 @(0,0)"},
      {"far larger than the target", {-500, -500, 3000, 2000}, true, "why=几何不对"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    on_owner([w, r = c.rect] { (void)set_window_pos(w, {}, r, kSwpNoZOrder | kSwpNoActivate); });
    clear_log();
    auto r = reconcile();
    ASSERT_TRUE(r && r->has_value());
    EXPECT_EQ(**r, c.acts);
    if (c.acts) {
      EXPECT_TRUE(logged(c.why)) << c.why;
      EXPECT_TRUE(logged("action=resize"));
      EXPECT_EQ(get_window_rect(w).value(), kUnion);
    } else {
      EXPECT_EQ(get_window_rect(w).value(), c.rect);
    }
  }
  // A layout that fails is a failed repair.
  on_owner([w] { (void)set_window_pos(w, {}, {0, 0, 800, 600}, kSwpNoZOrder | kSwpNoActivate); });
  sim::fail_call("SetWindowPos", kErrorInvalidParameter, {.only = w});
  auto r = reconcile();
  ASSERT_TRUE(r && !r->has_value());
  EXPECT_EQ(r->error(), "SetWindowPos: " + system_message(kErrorInvalidParameter));
  EXPECT_TRUE(logged("error desktop reconcile resize_failed err=SetWindowPos: "));
}

// The shell rebuilds its desktop windows with new handles: the window is taken out, hidden, and mounted
// afresh even though it still lies behind the (new) icon view.
TEST_F(ReconcileTest, RebuiltShellGetsAFreshMount) {
  const Hwnd w = mounted();
  auto r = reconcile();
  ASSERT_TRUE(r && r->has_value());
  EXPECT_FALSE(**r);

  const auto rebuilt = sim::rebuild_shell_windows(/*new_container=*/true, /*new_defview=*/true, /*keep_ours=*/true);
  ASSERT_TRUE(desktop::check_behind_defview(w).behind);
  r = reconcile();
  ASSERT_TRUE(r && r->has_value());
  EXPECT_TRUE(**r);
  EXPECT_TRUE(logged("action=rebuild"));
  EXPECT_TRUE(logged("desktop rebuild ok"));
  EXPECT_EQ(get_ancestor(w, kGaParent), rebuilt.container);
  EXPECT_TRUE(is_window_visible(w));
  EXPECT_EQ(desktop::mounted_snapshot().defview, rebuilt.defview);

  r = reconcile();
  ASSERT_TRUE(r && r->has_value());
  EXPECT_FALSE(**r);
}

// A rebuild whose attach fails is answered as a failure; the empty snapshot sends the next run to the
// mount check, which mounts again.
TEST_F(ReconcileTest, FailedRebuildIsAFailureAndTheNextRunMountsAgain) {
  const Hwnd w = mounted();
  const auto rebuilt = sim::rebuild_shell_windows(true, true, true);
  // The rebuild's own unparenting goes through; every reparenting of the attach fails.
  sim::fail_call("SetParent", kErrorInvalidParameter, {.skip = 1, .times = -1, .only = w});
  auto r = reconcile();
  ASSERT_TRUE(r && !r->has_value());
  EXPECT_NE(r->error().find("SetParent 没落地(win32=WIN32_ERROR(87)"), std::string::npos) << r->error();
  EXPECT_TRUE(logged("error desktop rebuild_failed err="));
  EXPECT_EQ(desktop::mounted_snapshot(), DesktopSnapshot{});
  EXPECT_EQ(get_ancestor(w, kGaParent), get_desktop_window());
  EXPECT_FALSE(is_window_visible(w));

  sim::clear_failures();
  clear_log();
  r = reconcile();
  ASSERT_TRUE(r && r->has_value());
  EXPECT_TRUE(**r);
  EXPECT_TRUE(logged("desktop reconcile mount_lost why="));
  EXPECT_EQ(get_ancestor(w, kGaParent), rebuilt.container);
  EXPECT_TRUE(is_window_visible(w));
}

TEST_F(ReconcileTest, LostMountIsMountedAgain) {
  const Hwnd w = mounted();
  sim::shell_relink_above_icons(w);
  ASSERT_FALSE(desktop::check_behind_defview(w).behind);
  auto r = reconcile();
  ASSERT_TRUE(r && r->has_value());
  EXPECT_TRUE(**r);
  EXPECT_TRUE(logged("desktop reconcile mount_lost why=压在 DefView 之前(盖住图标 ✗)"));
  EXPECT_TRUE(desktop::check_behind_defview(w).behind);
  EXPECT_TRUE(is_window_visible(w));
}

// Explorer restarts between two runs: the mounted window goes with the old shell's windows, and the second
// run asks for a process restart; a refused restart is a failure.
TEST_F(ReconcileTest, ShellRestartBetweenTwoReconcilesRestartsTheProcess) {
  for (bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "restart refused" : "restart");
    TearDown();
    SetUp();
    auto restarts = std::make_shared<std::atomic<int>>(0);
    desktop::DesktopServices services = desktop::desktop_services();
    services.self_restart = [restarts, refused]() -> base::Result<void> {
      ++*restarts;
      if (refused) return base::err("restart storm");
      return {};
    };
    desktop::set_desktop_services(services);
    const Hwnd w = mounted();
    auto r = reconcile();
    ASSERT_TRUE(r && r->has_value());
    EXPECT_FALSE(**r);

    sim::restart_shell();
    base::clock::run_until_idle();
    ASSERT_FALSE(is_window(w));
    r = reconcile();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(restarts->load(), 1);
    EXPECT_TRUE(logged("desktop reconcile hwnd_invalid action=self_restart"));
    if (refused) {
      ASSERT_FALSE(r->has_value());
      EXPECT_EQ(r->error(), "restart storm");
    } else {
      ASSERT_TRUE(r->has_value());
      EXPECT_TRUE(**r);
    }
  }
}

// A caller on another thread hands the repair to the window's thread; when that thread does not answer,
// the caller gives up at the limit instead of waiting on it, and the abandoned repair never runs.
TEST_F(ReconcileTest, RepairsRunOnTheWindowsThreadAndAHungThreadIsNotWaitedFor) {
  const Hwnd w = mounted();
  {
    std::lock_guard<std::mutex> lk(g_work_mu);
    g_work_threads.clear();
  }
  sim::shell_relink_above_icons(w);
  auto r = reconcile();
  ASSERT_TRUE(r && r->has_value() && **r);
  {
    std::lock_guard<std::mutex> lk(g_work_mu);
    ASSERT_FALSE(g_work_threads.empty());
    for (auto t : g_work_threads) EXPECT_EQ(t, owner_tid_);
  }

  sim::shell_relink_above_icons(w);
  sim::set_thread_hung(owner_tid_, true);
  const std::int64_t t0 = base::clock::steady_ms();
  r = reconcile();
  ASSERT_TRUE(r.has_value()) << "the caller waited on the hung thread";
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error(), "WINDOW_THREAD_TIMEOUT: desktop_reconcile hwnd=" + desktop::hex_hwnd(w) + " limit_ms=15000");
  EXPECT_LE(base::clock::steady_ms() - t0, desktop::kWindowThreadLimitMs + 100);

  clear_log();
  sim::set_thread_hung(owner_tid_, false);
  base::clock::advance(1000);
  EXPECT_FALSE(logged("desktop reconcile hwnd="));
  EXPECT_FALSE(desktop::check_behind_defview(w).behind);
}

// The teardown waits for a running reconcile only up to its deadline. While the teardown holds the lock a
// reconcile on the window's thread does nothing and does not wait (the teardown's calls on the window need
// that thread): it answers RECONCILE_BUSY at once.
TEST_F(ReconcileTest, TeardownHoldsTheLockWithADeadline) {
  const Hwnd w = mounted();
  {
    auto hold = desktop::hold_reconcile_lock(0);
    ASSERT_TRUE(hold.has_value());
    sim::shell_relink_above_icons(w);
    auto r = reconcile(/*limit_ms=*/3000);
    ASSERT_TRUE(r.has_value()) << "the window's thread waited for the lock";
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error(), desktop::kReconcileBusy);
    EXPECT_TRUE(logged("desktop reconcile hwnd=" + desktop::hex_hwnd(w) + " busy action=skip"));
    EXPECT_FALSE(desktop::check_behind_defview(w).behind);
  }
  auto r = reconcile();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->has_value()) << r->error();
  EXPECT_TRUE(desktop::check_behind_defview(w).behind);

  // A reconcile stuck on a shell that does not answer 0x052C (1 s per request).
  sim::script_spawn_answer({.hang = true});
  sim::shell_relink_above_icons(w);
  auto [tx, rx] = base::oneshot<base::Result<bool>>();
  auto running = base::spawn("caller", [w, tx = std::move(tx)]() mutable { tx.send(desktop::desktop_reconcile(w)); });
  ASSERT_TRUE(running.has_value());
  base::clock::advance(100);
  auto [htx, hrx] = base::oneshot<bool>();
  auto teardown = base::spawn("teardown", [htx = std::move(htx)]() mutable {
    htx.send(desktop::hold_reconcile_lock(500).has_value());
  });
  ASSERT_TRUE(teardown.has_value());
  base::clock::advance(600);
  auto held = hrx.try_recv();
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(*held);
  EXPECT_TRUE(logged("warn desktop reconcile_lock busy waited_ms=500 action=go_on"));
  for (int i = 0; i < 200 && !rx.try_recv().has_value(); ++i) base::clock::advance(50);
  EXPECT_TRUE(running->join());
  EXPECT_TRUE(teardown->join());
}

// The third failed attach of a reconcile shows the dialog; the reconcile does not wait for the user.
TEST_F(ReconcileTest, FailureDialogIsNotShownUnderTheReconcileLock) {
  sim::workerw_above_defview();  // Progman itself is the only candidate
  const Hwnd w = start_owner();
  ASSERT_TRUE(attach().has_value());
  sim::hold_message_boxes(true);
  // From now on the window cannot be placed below the icon view.
  sim::fail_call("SetWindowPos", kErrorInvalidParameter, {.times = -1, .only = w});
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    sim::shell_relink_above_icons(w);
    auto r = reconcile();
    ASSERT_TRUE(r.has_value()) << "the reconcile waited for the dialog";
    EXPECT_FALSE(r->has_value());
  }
  base::clock::run_until_idle();
  const auto boxes = sim::message_boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_TRUE(boxes[0].open);
  EXPECT_NE(boxes[0].thread_id, owner_tid_);
  // The lock is free while the box is open.
  EXPECT_TRUE(desktop::hold_reconcile_lock(0).has_value());
  sim::answer_message_box(boxes[0].id, kIdOk);
  base::clock::run_until_idle();
}

}  // namespace
