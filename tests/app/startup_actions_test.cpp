/*
 * Tests how run_setup turns the --editor, --settings and --weather= switches into delayed start-up
 * actions. The first test uses recording services that run inline, to check which spellings start
 * which action and how many times. The second test wires in the real delayed functions. It moves a
 * virtual clock across kDelayedShowMs and kWeatherPreviewDelayMs and checks that the panels are
 * shown and the weather preview script reaches the main page exactly once.
 */
#include "app/startup_actions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "core/attach_log.h"
#include "app/relays.h"
#include "app/setup.h"
#include "app_fixture.h"
#include "base/clock.h"

namespace app {
namespace {

namespace fw = platform::framework;
namespace simfw = platform::sim::framework;
namespace simwv = platform::sim::webview;

class StartupActionsTest : public apptest::AppTest {
 protected:
  void SetUp() override {
    // The virtual clock is installed before the framework starts, so time only moves through
    // base::clock::advance.
    base::clock::install_virtual(1'700'000'000'000);
    AppTest::SetUp();
    reset_relays_for_testing();
    reset_attach_log_for_testing();
    start(fw::Builder{});
  }
  void TearDown() override {
    AppTest::TearDown();
    reset_relays_for_testing();
  }

  // run_setup on the framework's main thread, as its set-up callback would run it.
  void run_setup_on_main(std::vector<std::string> args, const SetupServices& services) {
    // The one-shot carries set-up's success back from the main thread. A timeout counts as failure
    // through value_or(false).
    auto [tx, rx] = base::oneshot<bool>();
    ASSERT_TRUE(fw::run_on_main_thread(app_, [&, tx = std::move(tx)]() mutable {
                  tx.send(run_setup(app_, args, services).has_value());
                }).has_value());
    ASSERT_TRUE(rx.recv_timeout(apptest::kWait).value_or(false));
  }

  std::vector<std::string> main_scripts() {
    auto id = simfw::webview_of("main");
    std::vector<std::string> out;
    // With no web view for "main" there are no scripts, and the list is empty.
    if (!id) return out;
    for (const auto& s : simwv::page_scripts(*id)) out.push_back(s.text);
    return out;
  }
  bool visible(std::string_view label) { return simfw::window(label)->visible; }
};

TEST_F(StartupActionsTest, EachSwitchStartsItsActionOnceAndOnlyForItsExactSpelling) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> started;
  };
  // Duplicate switches start their action once, and the editor comes before the settings whatever
  // the argument order. Only the exact spellings count. For --weather=, only the value "rain"
  // gives 1, and any other value gives 0. The first --weather= decides, so "snow" then "rain"
  // gives 0. A bare "--weather" or "--Weather=rain" starts nothing.
  const Case cases[] = {
      {{"--editor", "--editor"}, {"editor"}},
      {{"--settings", "--editor", "--settings"}, {"editor", "settings"}},
      {{"--editorx", "--Editor", "-editor", "--settings=1", "--SETTINGS"}, {}},
      {{"--weather=rain"}, {"weather 1"}},
      {{"--weather="}, {"weather 0"}},
      {{"--weather=Rain"}, {"weather 0"}},
      {{"--weather=rainy"}, {"weather 0"}},
      {{"--weather=snow", "--weather=rain"}, {"weather 0"}},
      {{"--weather=rain", "--weather=snow"}, {"weather 1"}},
      {{"--Weather=rain", "--weather"}, {}},
  };
  for (const Case& c : cases) {
    std::mutex mu;
    std::vector<std::string> started;
    auto note = [&](std::string what) {
      std::lock_guard lock(mu);
      started.push_back(std::move(what));
    };
    SetupServices s;
    s.delayed_show_editor = [&](fw::App) { note("editor"); };
    s.delayed_show_settings = [&](fw::App) { note("settings"); };
    s.delayed_weather_preview = [&](fw::App, bool rain) { note(rain ? "weather 1" : "weather 0"); };
    // Bodies run inline, so started is complete as soon as run_setup returns.
    s.start_thread = [](std::function<void()> body) { body(); };
    std::vector<std::string> args = {"quillmere.exe"};
    // args[0] is the program name, and the switches follow it.
    args.insert(args.end(), c.args.begin(), c.args.end());
    run_setup_on_main(args, s);
    std::lock_guard lock(mu);
    EXPECT_EQ(started, c.started) << testing::PrintToString(c.args);
  }
}

TEST_F(StartupActionsTest, ActionsWaitTheirDelayThenShowThePanelsAndPreviewTheWeather) {
  SetupServices s;
  s.delayed_show_editor = &delayed_show_editor;
  s.delayed_show_settings = &delayed_show_settings;
  s.delayed_weather_preview = &delayed_weather_preview;
  run_setup_on_main({"quillmere.exe", "--editor", "--settings", "--weather=rain"}, s);
  const std::string preview = "window.livelyPropertyListener && window.livelyPropertyListener('weather', 1)";
  auto previews = [&] {
    const auto scripts = main_scripts();
    return std::count(scripts.begin(), scripts.end(), preview);
  };

  // Both panels share kDelayedShowMs. At one millisecond before it they are still hidden, and the
  // next millisecond shows both.
  ASSERT_TRUE(base::clock::advance(kDelayedShowMs - 1));
  settle();
  EXPECT_FALSE(visible("editor"));
  EXPECT_FALSE(visible("settings"));
  ASSERT_TRUE(base::clock::advance(1));
  settle();
  EXPECT_TRUE(visible("editor"));
  EXPECT_TRUE(visible("settings"));

  // kDelayedShowMs has already passed, so this brings the total to kWeatherPreviewDelayMs - 1, one
  // step short of the preview.
  ASSERT_TRUE(base::clock::advance(kWeatherPreviewDelayMs - kDelayedShowMs - 1));
  settle();
  EXPECT_EQ(previews(), 0);
  ASSERT_TRUE(base::clock::advance(1));
  settle();
  EXPECT_EQ(previews(), 1);
  ASSERT_TRUE(base::clock::advance(60'000));  // each action ran once and its thread ended
  settle();
  EXPECT_EQ(previews(), 1);
  // false yields the same listener call with the value 0.
  EXPECT_EQ(weather_preview_script(false), "window.livelyPropertyListener && window.livelyPropertyListener('weather', 0)");
}

}  // namespace
}  // namespace app
