// The mouse hook's decisions as Windows calls the procedure: left presses captured inside fresh regions and
// their releases, moves while captured, the wheel routed through the bounded channel, right clicks in the
// framework page's group regions (never swallowed without a receiver), the capture decision's window tests
// and verdict cache, the framework command path, the diagnostics snapshot and the hook's liveness rule.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/thread.h"
#include "pointer_fixture.h"

namespace pointertest {
namespace {

using desktop::PointerEvent;

// Whether the thread is asleep in the kernel (waiting for a lock, say): its state in /proc is 'S' or 'D'.
// A thread that has ended reads as not blocked.
bool blocked(pid_t tid) {
  if (tid == 0) return false;
  const int fd = ::open(("/proc/self/task/" + std::to_string(tid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[512];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  const std::string stat(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  const auto paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && (stat[paren + 2] == 'S' || stat[paren + 2] == 'D');
}

class PointerCaptureTest : public PointerTest {
 protected:
  void SetUp() override {
    PointerTest::SetUp();
    (void)desktop::publish_pointer_event_queue();
  }
};

TEST_F(PointerCaptureTest, LeftPressInsideAFreshRegionIsCapturedAndItsGestureQueued) {
  const auto a = pond({100, 100, 900, 700});
  report(a, R"([{"x":200,"y":200,"w":100,"h":100}])");
  desktop::pointer_capture_start_for_testing(hwnd_of(a));

  EXPECT_EQ(hook(kWmLButtonDown, {250, 250}), 1) << "swallowed";
  EXPECT_EQ(hook(kWmMouseMove, {260, 255}), 0) << "moves pass on";
  EXPECT_EQ(hook(kWmLButtonUp, {700, 600}), 1) << "the release of a captured press is swallowed wherever it is";
  EXPECT_EQ(take_events(), (std::vector<PointerEvent>{{250, 250, 2, true}, {700, 600, 3, false}}));
  {
    desktop::PointerEventQueue* q = desktop::pointer_event_queue();
    std::lock_guard<std::mutex> lk(q->mu);
    EXPECT_EQ(q->st.pending_move.state, 2) << "the move before the release was dropped by it";
  }
  const auto& s = desktop::pointer_capture_state();
  EXPECT_FALSE(s.captured.load());
  EXPECT_FALSE(s.pressed.load());

  // Outside the region: passed on, and nothing queued (raw input reports such presses).
  EXPECT_EQ(hook(kWmLButtonDown, {150, 150}), 0);
  EXPECT_EQ(hook(kWmMouseMove, {160, 150}), 0);
  EXPECT_EQ(hook(kWmLButtonUp, {160, 150}), 0);
  EXPECT_TRUE(take_events().empty());

  // A page that stops reporting loses capture 600 ms after its last report.
  base::clock::advance(600);
  EXPECT_EQ(hook(kWmLButtonDown, {250, 250}), 0);
  EXPECT_EQ(s.hook_downs.load(), 3u);
  EXPECT_EQ(s.capture_grants.load(), 1u);
}

TEST_F(PointerCaptureTest, AnotherWindowOverARegionKeepsThePressUnlessTheVerdictCacheSaysOtherwise) {
  const auto a = pond({100, 100, 900, 700});
  report(a, R"([{"x":200,"y":200,"w":100,"h":100}])");
  desktop::pointer_capture_start_for_testing(hwnd_of(a));
  const Hwnd panel = own_window({220, 220, 280, 280}, "YibPointerTestPanel");
  EXPECT_FALSE(desktop::capture_decision(250, 250)) << "a panel of ours covers the point";

  auto cache = [&](desktop::CursorVerdict v, std::int32_t x, Hwnd w, std::int64_t age) {
    *desktop::cursor_verdict_cache().lock() = desktop::CursorVerdictEntry{v, x, 250, w, base::clock::steady_ms() - age};
  };
  cache(desktop::CursorVerdict::Ours, 250, panel, 160);
  EXPECT_TRUE(desktop::capture_decision(250, 250));
  cache(desktop::CursorVerdict::Ours, 250, panel, 161);
  EXPECT_FALSE(desktop::capture_decision(250, 250)) << "161 ms old";
  cache(desktop::CursorVerdict::Ours, 251, panel, 0);
  EXPECT_FALSE(desktop::capture_decision(250, 250)) << "another point";
  cache(desktop::CursorVerdict::Other, 250, panel, 0);
  EXPECT_FALSE(desktop::capture_decision(250, 250)) << "another verdict";

  // A desktop-layer window on top yields to the pond.
  sim::DesktopLayerWindow fence{"corvane.exe", "Corvane.Fence", "fence", {240, 240, 260, 260}};
  (void)sim::add_desktop_layer_window(fence);
  (void)destroy_window(panel);
  EXPECT_TRUE(desktop::capture_decision(250, 250));
  (void)show_window(hwnd_of(a), kSwHide);
  EXPECT_FALSE(desktop::capture_decision(250, 250)) << "a hidden region window never captures";
}

TEST_F(PointerCaptureTest, WheelOverAWheelRegionGoesToTheRouterUntilItsChannelIsFull) {
  const auto a = pond({100, 100, 900, 700});
  report(a, R"([{"x":200,"y":200,"w":100,"h":100,"wheel":true},{"x":400,"y":400,"w":50,"h":50}])");
  desktop::pointer_capture_start_for_testing(hwnd_of(a));
  auto [tx, rx] = base::channel<desktop::HookWork>(desktop::kHookWorkCapacity);
  desktop::set_hook_work_sender_for_testing(tx);

  EXPECT_EQ(hook(kWmMouseWheel, {420, 420}, 120), 0) << "not a wheel rectangle";
  EXPECT_EQ(hook(kWmMouseWheel, {250, 250}, -120), 1);
  auto item = rx.try_recv();
  ASSERT_TRUE(item);
  desktop::route_hook_work(*item);
  EXPECT_EQ(take_scripts(a), std::vector<std::string>{"window.__yibWheel?.(250,250,120);void 0"})
      << "a turn toward the user arrives as 120";

  // The router, unlike the hook, may wait: a registry that another thread holds just then delays the turn
  // instead of dropping it.
  ASSERT_EQ(hook(kWmMouseWheel, {260, 260}, -120), 1);
  {
    auto registry = host::lock_host_registry();
    std::atomic<bool> done{false};
    std::atomic<pid_t> tid{0};
    auto router = base::spawn("router", [&] {
                    tid = static_cast<pid_t>(::syscall(SYS_gettid));
                    desktop::route_hook_work(*rx.try_recv());
                    done = true;
                  }).value();
    while (!done && !blocked(tid)) std::this_thread::yield();
    registry->unlock();
    ASSERT_TRUE(router.join());
  }
  EXPECT_EQ(take_scripts(a), std::vector<std::string>{"window.__yibWheel?.(260,260,120);void 0"});

  for (std::size_t i = 0; i < desktop::kHookWorkCapacity; ++i) ASSERT_EQ(hook(kWmMouseWheel, {250, 250}, 120), 1);
  EXPECT_EQ(hook(kWmMouseWheel, {250, 250}, 120), 0) << "with 64 waiting the next one goes to the desktop";

  // The router checks again: a page that stopped reporting 600 ms ago gets nothing.
  base::clock::advance(600);
  desktop::route_hook_work(*rx.try_recv());
  EXPECT_TRUE(take_scripts(a).empty());
}

TEST_F(PointerCaptureTest, RightClickInAGroupRegionGoesToTheWallpaperPageAndNeverWithoutOne) {
  const auto a = pond({100, 100, 900, 700});
  desktop::pointer_capture_start_for_testing(hwnd_of(a));
  auto [tx, rx] = base::channel<desktop::HookWork>(desktop::kHookWorkCapacity);
  desktop::set_hook_work_sender_for_testing(tx);
  desktop::framework_pointer_regions(parse(R"([{"group":"g","x":200,"y":200,"w":100,"h":100}])"), std::nullopt,
                                     std::nullopt);

  // The legacy path without any receiver: the click stays the desktop's.
  EXPECT_EQ(hook(kWmRButtonDown, {250, 250}), 0);
  EXPECT_EQ(hook(kWmRButtonUp, {250, 250}), 0);

  std::vector<std::string> evaluated;
  desktop::PointerCaptureServices services;
  services.eval_in_wallpaper = [&](std::string_view script) { evaluated.emplace_back(script); };
  desktop::set_pointer_capture_services(services);
  desktop::framework_pointer_regions(parse(R"([{"group":"g","x":200,"y":200,"w":100,"h":100}])"), std::nullopt,
                                     std::nullopt);
  EXPECT_EQ(hook(kWmRButtonDown, {250, 250}), 1);
  EXPECT_EQ(hook(kWmRButtonUp, {251, 252}), 1);
  auto item = rx.try_recv();
  ASSERT_TRUE(item);
  desktop::route_hook_work(*item);
  EXPECT_EQ(evaluated, std::vector<std::string>{"window.__yibOrganizerContext?.(251,252);"});

  // Outside every group region: passed on.
  EXPECT_EQ(hook(kWmRButtonDown, {500, 500}), 0);
  EXPECT_EQ(hook(kWmRButtonUp, {500, 500}), 0);
}

TEST_F(PointerCaptureTest, FrameworkPathIsInertWhileTheHostRunsAndItsStrictFlagEmptiesTheCache) {
  desktop::PointerCaptureServices services;
  bool host = true;
  services.host_active = [&] { return host; };
  desktop::set_pointer_capture_services(services);
  desktop::framework_pointer_regions(parse(R"([{"x":200,"y":200,"w":100,"h":100}])"), 0, true);
  EXPECT_FALSE(desktop::legacy_capture_rects().lock()->has_value());

  host = false;
  *desktop::cursor_verdict_cache().lock() = desktop::CursorVerdictEntry{desktop::CursorVerdict::Ours, 1, 1, Hwnd{5}, 0};
  desktop::framework_pointer_regions(parse(R"([{"x":200,"y":200,"w":100,"h":100}])"), 0, std::nullopt);
  EXPECT_TRUE(desktop::cursor_verdict_cache().lock()->has_value()) << "the strict flag did not change";
  desktop::framework_pointer_regions(parse(R"([{"x":200,"y":200,"w":100,"h":100}])"), 1, std::nullopt);
  EXPECT_FALSE(desktop::cursor_verdict_cache().lock()->has_value());
  desktop::framework_pointer_regions(parse(R"([{"x":200,"y":200,"w":100,"h":100}])"), 0, true);
  EXPECT_TRUE(desktop::point_in_fresh_region(250, 250, 0));
  EXPECT_TRUE(desktop::point_in_fresh_region(90, 250, 120)) << "the hover probe's margin";
  const json::Value diag = desktop::pointer_capture_diag(250, 250);
  EXPECT_EQ(*diag.find("strict"), json::Value(false));
  EXPECT_EQ(*diag.find("sourceHidden"), json::Value(true));
  EXPECT_EQ(*diag.find("regionCount"), json::Value::unsigned_integer(1));
  base::clock::advance(600);
  EXPECT_FALSE(desktop::point_in_fresh_region(250, 250, 0));
}

TEST_F(PointerCaptureTest, DiagnosticsBeforeAnyReport) {
  const json::Value diag = desktop::pointer_capture_diag(10, 20);
  EXPECT_EQ(json::write_compact(diag),
            R"({"captureGrants":0,"captured":false,"hookDowns":0,"hookInstalled":false,"hookUps":0,)"
            R"("lastHookPoint":[0,0],"pointInFreshRegion":false,"probePoint":[10,20],"rawComponentDeferred":0,)"
            R"("regionAgeMs":null,"regionCount":0,"sourceHidden":false,"strict":false,"targetRootNow":"Progman",)"
            R"("wallpaperVisible":false})");
}

TEST(HookLiveness, ReinstallsOnlyWhenRawInputKeepsSeeingPressesTheHookDoesNot) {
  desktop::HookLiveness s;
  desktop::hook_liveness_reset(s, 10, 4);
  EXPECT_FALSE(desktop::hook_liveness_step(s, 10, 4));  // nothing happened
  EXPECT_FALSE(desktop::hook_liveness_step(s, 11, 4));  // a press in flight: raw input first
  EXPECT_FALSE(desktop::hook_liveness_step(s, 11, 5));  // the hook caught up
  EXPECT_FALSE(desktop::hook_liveness_step(s, 12, 5));
  EXPECT_TRUE(desktop::hook_liveness_step(s, 12, 5)) << "still behind and not moving at the next check";
  desktop::hook_liveness_reset(s, 12, 5);
  EXPECT_FALSE(desktop::hook_liveness_step(s, 12, 9)) << "the hook seeing more than raw input is no loss";
  EXPECT_FALSE(desktop::hook_liveness_step(s, 12, 9));
}

}  // namespace
}  // namespace pointertest
