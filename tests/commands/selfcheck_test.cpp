// The self-check cases: served only in diagnostics mode, the pointer case's coordinates, the invoke side's
// own cases, and the fake union that the geometry check sets and always clears.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/thread.h"
#include "commands/selfcheck.h"
#include "core/host_facts.h"
#include "desktop/desktop_layer.h"
#include "platform/sim/control.h"

namespace {

// Runs in diagnostics mode ("--diag" among the process args). The three self-check services only
// append lines to calls_, so each test can check which side effects ran and in what order.
class SelfCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::sim::reset();
    app::set_process_args_for_testing(std::vector<std::string>{"quillmere", "--diag"});
    // The services are, in order, the watchdog switch, teardown of a window and exit with a code.
    commands::set_selfcheck_services({[this](bool on) { calls_.push_back(on ? "watchdog on" : "watchdog off"); },
                                      [this](platform::Hwnd) { calls_.push_back("teardown"); },
                                      [this](int code) { calls_.push_back("exit " + std::to_string(code)); }});
  }
  void TearDown() override {
    // Empty services and cleared args keep later tests from seeing this fixture's setup.
    commands::set_selfcheck_services({});
    app::set_process_args_for_testing(std::nullopt);
  }
  std::vector<std::string> calls_;
};

TEST_F(SelfCheck, WithoutDiagnosticsModeEveryCaseIsUnknown) {
  // Without "--diag", both the bridge and the invoke side answer every name with the same
  // unknown-case text and call no service.
  app::set_process_args_for_testing(std::vector<std::string>{"quillmere"});
  for (std::string_view name : {"coverage", "watchdog-off", "pointer:1,2", "explorer-restart", "quit", "fake-multi"}) {
    auto bridge = commands::simulate_case(name, std::nullopt);
    auto invoke = commands::invoke_simulate(name, platform::Hwnd{42});
    ASSERT_FALSE(bridge);
    ASSERT_FALSE(invoke);
    EXPECT_EQ(bridge.error(), "未知的模拟用例:" + std::string(name));
    EXPECT_EQ(invoke.error(), bridge.error());
  }
  EXPECT_TRUE(calls_.empty());
}

TEST_F(SelfCheck, PointerCoordinates) {
  // Spaces around the numbers, a third number, a plus sign, "-0" and the exact int32 bounds are
  // accepted; a single number, letters, an empty part, a lone sign, trailing characters and
  // 2147483648 (one past INT32_MAX) give no point.
  const struct {
    std::string_view name;
    std::optional<platform::Point> point;
  } cases[] = {
      {"pointer: 10 , -20", platform::Point{10, -20}},
      {"pointer:1,2,3", platform::Point{1, 2}},
      {"pointer:+5,-0", platform::Point{5, 0}},
      {"pointer:-2147483648,2147483647", platform::Point{INT32_MIN, INT32_MAX}},
      {"pointer:10", std::nullopt},
      {"pointer:a,b", std::nullopt},
      {"pointer:,1", std::nullopt},
      {"pointer:-,1", std::nullopt},
      {"pointer:1,2x", std::nullopt},
      {"pointer:2147483648,0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(commands::parse_pointer_case(c.name), c.point) << c.name;
  // When simulate_case gets a pointer case it cannot parse, it answers the usage text instead.
  auto bad = commands::simulate_case("pointer:10", std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "pointer 用例要 'pointer:x,y'");
}

TEST_F(SelfCheck, FixedAnswersAndTheInvokeSidesOwnCases) {
  EXPECT_EQ(commands::simulate_case("coverage", std::nullopt).value_or(""),
            "覆盖判据自检通过 ✓:①一块屏的窗口 vs 并集 ⇒ 判不覆盖(对) ②同一窗口 vs 选中那块 ⇒ 判覆盖(对) "
            "③窗口折成 66% ⇒ 判不覆盖(对) · 口径=选屏(选中那块/全部),pad 同 expected_rect");
  // These two cases answer their own names and switch the watchdog off and then on.
  EXPECT_EQ(commands::simulate_case("watchdog-off", std::nullopt).value_or(""), "watchdog-off");
  EXPECT_EQ(commands::simulate_case("watchdog-on", std::nullopt).value_or(""), "watchdog-on");
  // shell-detach has no window handle here, so it fails.
  EXPECT_EQ(commands::simulate_case("shell-detach", std::nullopt).error(), "没有主窗口");
  // The bridge knows neither "quit" nor "fake-multi".
  EXPECT_EQ(commands::simulate_case("quit", platform::Hwnd{42}).error(), "未知的模拟用例:quit");
  EXPECT_EQ(commands::simulate_case("fake-multi", platform::Hwnd{42}).error(), "未知的模拟用例:fake-multi");
  // fake-multi on the invoke side needs the wallpaper handle and refuses nullopt.
  EXPECT_EQ(commands::invoke_simulate("fake-multi", std::nullopt).error(),
            "拿不到壁纸窗口句柄(这条自检需要壁纸窗口)");
  // quit tears down window 42 and then exits with code 0.
  EXPECT_EQ(commands::invoke_simulate("quit", platform::Hwnd{42}).value_or(""), "quit");
  // The calls_ entries come in call order: two watchdog switches, then teardown before exit.
  EXPECT_EQ(calls_, (std::vector<std::string>{"watchdog off", "watchdog on", "teardown", "exit 0"}));
}

TEST_F(SelfCheck, TheFakeUnionIsClearedAfterTheGeometryCheck) {
  // One 1920x1080 monitor; its union is saved so it can be compared after the check.
  platform::sim::set_monitors({{{0, 0, 1920, 1080}}});
  const platform::Rect before = desktop::display_union();
  // A window that is gone: every step fails inside the report, and the real union is back afterwards.
  // The check waits twice on the clock: it runs on a thread of its own while the test moves virtual time.
  base::clock::install_virtual(1'773'144'000'000);
  std::string report;
  // report is written only on the worker, so it is read only after join.
  auto worker = base::spawn("selfcheck", [&report] { report = commands::fake_multi_report(platform::Hwnd{0x7777}); });
  ASSERT_TRUE(worker);
  ASSERT_TRUE(base::clock::advance(400));
  worker->join();
  // The coordinate step fails for the missing window, and the report still goes on to the
  // conversion check.
  EXPECT_TRUE(report.starts_with("坐标自检:读窗口矩形失败 ✗\n换算自检")) << report;
  // The fake union set during the check is cleared even after the failures.
  EXPECT_EQ(desktop::display_union(), before);
}

}  // namespace
