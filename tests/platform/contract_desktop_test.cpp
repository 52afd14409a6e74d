// Contract tests of the desktop the program lives on: monitors and metrics, the application framework's
// loop and tray, and the web view's entry. The same cases run on the simulation and on the real Windows
// backend.
#include <atomic>
#include <filesystem>
#include <string>

#include "base/channel.h"
#include "base/clock.h"
#include "base/thread.h"
#include "contract.h"
#include "platform/framework.h"
#include "platform/message.h"
#include "platform/monitor.h"
#include "platform/webview.h"

#if !defined(_WIN32)
#include "platform/sim/framework_control.h"
#include "platform/sim/webview_control.h"
#endif

namespace {

using namespace platform;
namespace fw = platform::framework;

// Each case starts and ends with the simulated web view and framework cleared, so a tray, app or
// environment left by one case is never seen by the next. On Windows builds the resets compile
// away and only the base scene setup and teardown run.
class ContractDesktop : public contract::ContractTest {
 protected:
  void SetUp() override {
    // The base scene is set up first and the simulated controls are cleared on top of it.
    ContractTest::SetUp();
#if !defined(_WIN32)
    sim::webview::reset();
    sim::framework::reset();
#endif
  }
  void TearDown() override {
#if !defined(_WIN32)
    // Teardown mirrors SetUp: the simulated controls are cleared before the base scene is torn
    // down.
    sim::webview::reset();
    sim::framework::reset();
#endif
    ContractTest::TearDown();
  }
};

TEST_F(ContractDesktop, MonitorsWorkAreasAndMetrics) {
  const auto monitors = enum_display_monitors();
  ASSERT_FALSE(monitors.empty());
  // The monitor-count metric must agree with the number of monitors that enumeration returns.
  EXPECT_EQ(get_system_metrics(kSmCMonitors), static_cast<int>(monitors.size()));
  auto primary = get_monitor_info(monitors.front());
  ASSERT_TRUE(primary.has_value()) << primary.error().full_text();
  EXPECT_TRUE(primary->primary) << "the primary monitor comes first";
  // The primary monitor's rectangle starts at the origin and spans the screen metrics. The checks
  // below keep the work area's left, right and bottom edges inside that rectangle.
  EXPECT_EQ(primary->rect, (Rect{0, 0, get_system_metrics(kSmCxScreen), get_system_metrics(kSmCyScreen)}));
  EXPECT_GE(primary->work.left, primary->rect.left);
  EXPECT_LE(primary->work.right, primary->rect.right);
  EXPECT_LE(primary->work.bottom, primary->rect.bottom);
  EXPECT_FALSE(primary->device.empty());
  // Only the default 96 DPI is expected.
  EXPECT_EQ(get_dpi_for_monitor(monitors.front()).value(), 96u);

  // The point (1, 1) lies on the primary monitor, since its rectangle starts at (0, 0).
  EXPECT_EQ(monitor_from_point({1, 1}, kMonitorDefaultToNull), monitors.front());
  // A point on no monitor shows the fallback flags at work: the null default gives an empty
  // handle, and the primary default gives the first enumerated monitor.
  const Point far{-100'000, -100'000};
  EXPECT_EQ(monitor_from_point(far, kMonitorDefaultToNull), Hmonitor{});
  EXPECT_EQ(monitor_from_point(far, kMonitorDefaultToPrimary), monitors.front());
  // A rectangle lying wholly to the left of every screen resolves, with the nearest default, to
  // the monitor that holds (0, 50) on the primary's left edge.
  EXPECT_EQ(monitor_from_rect(Rect{-100'000, 0, -99'000, 100}, kMonitorDefaultToNearest), monitor_from_point({0, 50}, 0));
  // An empty window handle follows the same fallback rules as a point on no monitor.
  EXPECT_EQ(monitor_from_window(Hwnd{}, kMonitorDefaultToNull), Hmonitor{});
  EXPECT_EQ(monitor_from_window(Hwnd{}, kMonitorDefaultToPrimary), monitors.front());
}

// A valid identity for building an app; the first check of the loop test copies it and swaps in a
// bad version.
fw::Context contract_context() {
  fw::Context c;
  c.identity.product_name = "Quillmere";
  c.identity.version = "0.1.80";
  c.identity.identifier = "com.tarnwick.wallpaper";
  return c;
}

// A valid tray: a 16 by 16 icon with 4 bytes per pixel and a menu of two items around a separator.
// The loop test renames "show" and builds a second copy with the icon removed.
fw::TrayBuilder contract_tray(std::string id) {
  fw::TrayBuilder t;
  t.id = std::move(id);
  t.icon = fw::Icon{16, 16, std::vector<std::uint8_t>(16 * 16 * 4, 0x80)};
  t.tooltip = "Quillmere";
  t.menu = {fw::MenuItem::item("show", "Show"), fw::MenuItem::make_separator(), fw::MenuItem::item("quit", "Quit")};
  return t;
}

// The loop runs on the thread that built the application; setup makes the tray, a request from another
// thread reaches the loop, and the exit code comes back from run().
TEST_F(ContractDesktop, FrameworkLoopTrayAndExitCode) {
  // Building with a version such as "one" must fail before any loop exists.
  EXPECT_FALSE(fw::build({}, [] {
    fw::Context c = contract_context();
    c.identity.version = "one";
    return c;
  }()).has_value()) << "the version must be a semantic version";

  // Results are gathered on the loop's own thread and sent back whole through the oneshot, because
  // the loop must run on the thread that built the app.
  struct Outcome {
    int code = -1;
    std::string tray_errors;
    bool request_ran = false;
    bool ended_refuses = false;
    std::vector<fw::RunEventKind> events;
  };
  auto [tx, rx] = base::oneshot<Outcome>();
  auto main = base::spawn("contract-fw-main", [tx = std::move(tx)]() mutable {
    Outcome out;
    fw::Builder builder;
    builder.setup = [&out](const fw::App& app) -> base::Result<void> {
      auto tray = fw::build_tray(app, contract_tray("main"));
      if (!tray) return base::err(tray.error());
      // A second tray with the id "main" and a tray without an icon must both be refused. Each
      // broken expectation appends to one string, so a single comparison with "" reports all of
      // them.
      if (fw::build_tray(app, contract_tray("main"))) out.tray_errors += "a second tray of one id was made; ";
      fw::TrayBuilder no_icon = contract_tray("other");
      no_icon.icon.reset();
      if (fw::build_tray(app, std::move(no_icon))) out.tray_errors += "a tray without an icon was made; ";
      if (!fw::set_tooltip(*tray, "Quillmere \u2713")) out.tray_errors += "tooltip refused; ";
      if (!fw::set_item_text(*tray, "show", "Open")) out.tray_errors += "item text refused; ";
      // An item id absent from the menu must be refused.
      if (fw::set_item_text(*tray, "nothing", "x")) out.tray_errors += "an unknown item took a text; ";
      if (!fw::tray_by_id(app, "main")) out.tray_errors += "tray not found by id; ";
      // A request from another thread, then the exit, both through the loop.
      base::spawn_detached("contract-fw-other", [app, &out] {
        (void)fw::run_on_main_thread(app, [&out] { out.request_ran = true; });
        // The request is queued before the exit with code 3, and the test expects it to have run
        // by the time run() returns 3.
        fw::exit(app, 3);
      });
      return {};
    };
    auto app = fw::build(std::move(builder), contract_context());
    // If the build fails, out is sent with code still -1, so the check of the exit code reports
    // the failure.
    if (!app) {
      tx.send(std::move(out));
      return;
    }
    // Each run event's kind is recorded; the expected order is Ready, ExitRequested, Exit.
    out.code = fw::run(*app, [&out](const fw::App&, fw::RunEvent& ev) { out.events.push_back(ev.kind); });
    // Once run() has returned, a new request to the main thread must fail.
    out.ended_refuses = !fw::run_on_main_thread(*app, [] {}).has_value();
    tx.send(std::move(out));
  });
  ASSERT_TRUE(main.has_value());
  // recv blocks until the loop thread sends its outcome; the thread is joined only after that.
  auto got = rx.recv();
  main->join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->code, 3);
  EXPECT_EQ(got->tray_errors, "");
  EXPECT_TRUE(got->request_ran);
  EXPECT_TRUE(got->ended_refuses) << "a request after the loop ended is refused";
  EXPECT_EQ(got->events, (std::vector<fw::RunEventKind>{fw::RunEventKind::Ready, fw::RunEventKind::ExitRequested,
                                                        fw::RunEventKind::Exit}));
}

// A web view environment is made on a thread that then pumps its queue: the completion comes there, never
// inside the call.
TEST_F(ContractDesktop, WebViewEnvironmentCompletesOnTheCreatingThread) {
  // The case is skipped on Wine and on Windows alike.
  CONTRACT_SKIP_NOT_BUILT_ON_WINDOWS(contract::NotBuiltOnWindows::WebView);
  // in_call is true only while the create call is on the stack, so the callback can record whether
  // it fired inside the call.
  std::atomic<bool> in_call{false};
  std::uint32_t hr = 1;
  bool completed = false, completed_in_call = false;
  webview::Environment env;
  in_call = true;
  // The user-data folder sits under the temp directory with a unique name, so test runs at the
  // same time do not share it.
  auto started = webview::create_environment_with_options(
      "", (std::filesystem::temp_directory_path() / contract::unique_name("quillmere-webview")).string(), {}, [&](std::uint32_t r, webview::Environment e) {
        completed = true;
        completed_in_call = in_call.load();
        hr = r;
        env = std::move(e);
      });
  in_call = false;
  ASSERT_TRUE(started.has_value()) << started.error().full_text();
  // The 10 s deadline runs on the real steady clock. Each pass waits up to 20 ms for a message,
  // then drains and dispatches the queue, and the completion may only arrive through that
  // dispatch.
  const std::int64_t deadline = base::clock::real_steady_ms() + 10'000;
  while (!completed && base::clock::real_steady_ms() < deadline) {
    if (wait_message(20)) {
      while (auto m = peek_message()) dispatch_message(*m);
    }
  }
  ASSERT_TRUE(completed);
  // A completion that fired during the call would set this flag and fail the case.
  EXPECT_FALSE(completed_in_call);
  EXPECT_EQ(hr, webview::kSOk);
  EXPECT_TRUE(static_cast<bool>(env));
}

}  // namespace
