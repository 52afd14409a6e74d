/*
 * Tests the legacy geometry path, where the framework window "main" is the wallpaper:
 * push_geometry asks a report function for the virtual-screen JSON, and only a value that differs
 * from the last one sent reaches the page, as an Object.assign script on window.__yibGeom,
 * together with one echoed log line. The fixture installs a virtual clock, resets the shared
 * relay, geometry and attach-log state, and replaces the echo sink and the geometry report with
 * closures that record under one mutex. Because of that mutex, pushes from spawned threads can be
 * checked from the test thread. Later tests time the settle and poll threads against the virtual
 * clock and drive the wallpaper resize through the legacy rasterization-scale trial.
 */
#include "app/geometry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "core/attach_log.h"
#include "app/process_watchers.h"
#include "app/relays.h"
#include "app_fixture.h"
#include "base/clock.h"
#include "base/thread.h"

namespace app {
namespace {

namespace fw = platform::framework;
namespace simfw = platform::sim::framework;
namespace simwv = platform::sim::webview;

// The legacy path: the framework window "main" is the wallpaper and its page receives the geometry.
class GeometryTest : public apptest::AppTest {
 protected:
  void SetUp() override {
    // Time moves only when a test calls base::clock::advance, which is what lets the settle and
    // poll tests count reports at exact instants.
    base::clock::install_virtual(1'700'000'000'000);
    AppTest::SetUp();
    // The geometry state persists between tests; without this reset, a geometry remembered from an
    // earlier test could make this test's first push look unchanged and send nothing.
    reset_relays_for_testing();
    reset_geometry_for_testing();
    reset_attach_log_for_testing();
    set_echo_sink_for_testing([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
    // Every push calls this closure: it counts the call, records which window it was asked about
    // and returns whatever set_geometry last stored.
    set_geometry_report([this](std::optional<platform::Hwnd> window) {
      std::lock_guard lock(mu_);
      ++reports_;
      asked_for_ = window;
      return geometry_;
    });
  }
  void TearDown() override {
    AppTest::TearDown();
    set_echo_sink_for_testing({});
    reset_geometry_for_testing();
    reset_relays_for_testing();
  }

  void set_geometry(std::string text) {
    std::lock_guard lock(mu_);
    geometry_ = std::move(text);
  }
  int reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }
  std::vector<std::string> log_with(std::string_view needle) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  // The geometry scripts the wallpaper page received, in order.
  std::vector<std::string> page_geometry() {
    // Settling first lets queued page scripts run, so the list holds every geometry sent so far.
    settle();
    std::vector<std::string> out;
    for (const auto& s : simwv::page_scripts(*simfw::webview_of("main"))) {
      if (s.text.find("__yibGeom") != std::string::npos) out.push_back(s.text);
    }
    return out;
  }

  // Guards every field below, since the echo sink and the report closure run on whichever thread
  // pushes or logs.
  std::mutex mu_;
  std::vector<std::string> lines_;
  // The same text as `a` in the first test, so the first push there sends exactly that value.
  std::string geometry_ = R"({"vx":0,"vy":0,"vw":1920,"vh":1080})";
  int reports_ = 0;
  std::optional<platform::Hwnd> asked_for_;
};

TEST_F(GeometryTest, OnlyAChangedGeometryReachesThePageAndTheLog) {
  start(fw::Builder{});
  const std::string a = R"({"vx":0,"vy":0,"vw":1920,"vh":1080})";
  const std::string b = R"({"vx":-1920,"vy":0,"vw":3840,"vh":1080})";

  // Two pushes of the same text: the first goes to the page and the log, the second is dropped as
  // unchanged.
  push_geometry(app_);
  push_geometry(app_);
  EXPECT_EQ(asked_for_, simfw::window("main")->hwnd);
  EXPECT_EQ(page_geometry(), std::vector<std::string>{"window.__yibGeom&&Object.assign(window.__yibGeom," + a + ");0"});
  EXPECT_EQ(log_with("geometry"), std::vector<std::string>{"[yib] geometry " + a + "\n"});

  set_geometry(b);
  push_geometry(app_);
  set_geometry(a);  // back to an earlier geometry: a change all the same
  push_geometry(app_);
  push_geometry(app_);
  // geometry_script(a) builds the same text as the literal checked above, so the page saw a, b, a
  // and nothing for the repeated push.
  EXPECT_EQ(page_geometry(), (std::vector<std::string>{geometry_script(a), geometry_script(b), geometry_script(a)}));
  EXPECT_EQ(log_with("geometry"), (std::vector<std::string>{"[yib] geometry " + a + "\n",
                                                            "[yib] geometry updated " + b + "\n",
                                                            "[yib] geometry updated " + a + "\n"}));
}

TEST_F(GeometryTest, ConcurrentPushesOfOneNewGeometryReachThePageOnce) {
  start(fw::Builder{});
  std::vector<base::JoinHandle> pushers;
  // Eight threads push one new geometry at once; the expected single script and single log line
  // require that only one push passes the change check.
  for (int i = 0; i < 8; ++i) pushers.push_back(*base::spawn("pusher", [this] { push_geometry(app_); }));
  for (auto& p : pushers) p.join();
  EXPECT_EQ(page_geometry().size(), 1u);
  EXPECT_EQ(log_with("geometry").size(), 1u);
}

TEST_F(GeometryTest, SettleThreadPushesThreeTimesAndThePollEverySecond) {
  start(fw::Builder{});
  auto settle_thread = base::spawn("settle", [this] { geometry_settle_thread(app_); });
  ASSERT_TRUE(settle_thread.has_value());
  // Trace of the settle thread: no report at 699 ms, the first at exactly 700 ms, the second by
  // 1900 ms, and the third by 3900 ms, after which the thread returns.
  ASSERT_TRUE(base::clock::advance(699));
  EXPECT_EQ(reports(), 0);
  ASSERT_TRUE(base::clock::advance(1));
  EXPECT_EQ(reports(), 1);
  ASSERT_TRUE(base::clock::advance(1200));
  EXPECT_EQ(reports(), 2);
  set_geometry(R"({"vx":1})");
  ASSERT_TRUE(base::clock::advance(2000));
  settle_thread->join();  // ends after its third push
  EXPECT_EQ(reports(), 3);
  EXPECT_EQ(page_geometry().size(), 2u);  // the unchanged second push sent nothing

  base::spawn_detached("poll", [this] { geometry_poll_thread(app_); });
  // The detached poll reports once a second, so 5000 ms add five reports (3 + 5 = 8), all with the
  // unchanged geometry and therefore no new script.
  ASSERT_TRUE(base::clock::advance(5000));
  EXPECT_EQ(reports(), 8);
  EXPECT_EQ(page_geometry().size(), 2u);
}

TEST_F(GeometryTest, TheHostCommandsReportIsTheDefaultSource) {
  start(fw::Builder{});
  // An empty report restores the default source, which asks the host commands for the geometry.
  set_geometry_report({});
  push_geometry(app_);
  const auto scripts = page_geometry();
  ASSERT_EQ(scripts.size(), 1u);
  // The simulation's one 1920x1080 display is the virtual screen.
  EXPECT_TRUE(scripts[0].starts_with("window.__yibGeom&&Object.assign(window.__yibGeom,{\"vx\":0,\"vy\":0,\"vw\":1920,"))
      << scripts[0];
  EXPECT_EQ(log_with("geometry ").size(), 1u);
}

TEST_F(GeometryTest, WallpaperResizeRunsTheScaleTrialWithTheWindowsDpiAndAtLeastOnePixel) {
  // A DPI of 144 against the base of 96 gives the 1.5 scale expected below.
  platform::sim::set_monitors({{.rect = {0, 0, 2560, 1440}, .dpi = 144}});
  start(fw::Builder{});
  const auto main = fw::get_window(app_, "main");
  ASSERT_TRUE(main);
  const auto view = *simfw::webview_of("main");

  // The origin 100,200 is not carried into the bounds, and width 0 and height -5 are each raised
  // to 1 pixel, giving (0,0)-(1,1); the log shows the scale set before the bounds.
  on_wallpaper_resize(*main, 100, 200, 0, -5);
  settle();
  EXPECT_EQ(simwv::webview(view)->bounds, (platform::Rect{0, 0, 1, 1}));
  EXPECT_DOUBLE_EQ(simwv::webview(view)->rasterization_scale, 1.5);
  // The scale is set by hand, so the view's own per-monitor detection stays off.
  EXPECT_FALSE(simwv::webview(view)->detects_monitor_scale);
  EXPECT_EQ(log_with("[legacy trial]"),
            (std::vector<std::string>{"[yib] [legacy trial] scale 1.0000->1.5000 set_scale_then_bounds=1x1\n",
                                      "[yib] [legacy trial] readback scale=1.5000 bounds=(0,0)-(1,1)\n"}));

  // Without the window's handle the scale is 1.0.
  simfw::fail_call("native_handle", "window gone");
  on_wallpaper_resize(*main, 0, 0, 2560, 1440);
  settle();
  EXPECT_DOUBLE_EQ(simwv::webview(view)->rasterization_scale, 1.0);
  EXPECT_EQ(simwv::webview(view)->bounds, (platform::Rect{0, 0, 2560, 1440}));
}

TEST_F(GeometryTest, ScaleTrialWithAnUnchangedScaleOrWithoutController3SetsOnlyTheBounds) {
  start(fw::Builder{});
  const auto main = fw::get_window(app_, "main");
  const auto view = *simfw::webview_of("main");
  auto trial = [&](double scale, std::int32_t w, std::int32_t h) {
    ASSERT_TRUE(fw::with_webview(*main, [=](platform::webview::Controller c, platform::webview::Environment) {
                  legacy_scale_trial(c, scale, w, h);
                }).has_value());
    settle();
  };

  // 1.0000004 prints as 1.0000 and counts as no change, so only the bounds are set and the scale
  // stays 1.0.
  trial(1.0000004, 800, 600);
  EXPECT_EQ(log_with("[legacy trial]"),
            (std::vector<std::string>{"[yib] [legacy trial] scale=1.0000 set_bounds=800x600\n",
                                      "[yib] [legacy trial] readback scale=1.0000 bounds=(0,0)-(800,600)\n"}));
  EXPECT_DOUBLE_EQ(simwv::webview(view)->rasterization_scale, 1.0);

  // QueryInterface answering S_OK with no object counts as E_POINTER; the bounds still apply.
  simwv::fail_call("QueryInterface(ICoreWebView2Controller3)", platform::webview::kSOk);
  trial(2.0, 640, 480);
  EXPECT_EQ(simwv::webview(view)->bounds, (platform::Rect{0, 0, 640, 480}));
  EXPECT_DOUBLE_EQ(simwv::webview(view)->rasterization_scale, 1.0);
  const auto failed = log_with("cast=Controller3");
  ASSERT_EQ(failed.size(), 1u);
  // The failure line names the bounds that were still applied after the cast failed.
  EXPECT_NE(failed[0].find("0x80004003"), std::string::npos) << failed[0];
  EXPECT_NE(failed[0].find("set_bounds=640x480"), std::string::npos) << failed[0];
}

}  // namespace
}  // namespace app
