// The mouse pump's routing of gestures to the pond that owns the press, its repairs of a button the system
// never released, the feeding mode's effect on conflict reports, and polling mode.
#include <filesystem>
#include <fstream>

#include "base/thread.h"
#include "platform/sim/uia_control.h"
#include "pointer_fixture.h"
#include "stores/displays.h"

namespace pointertest {
namespace {

using desktop::PointerEvent;

std::string mouse_args(std::string_view script) {
  const auto at = script.find("__yibMouse(");
  return at == std::string_view::npos ? std::string() : std::string(script.substr(at + 11, script.find(')', at) - at - 11));
}

class MousePumpTest : public PointerTest {
 protected:
  void SetUp() override {
    PointerTest::SetUp();
    sim::set_monitors({{{0, 0, 1000, 800}, {}, 96, true}, {{1000, 0, 2000, 800}}});
    (void)desktop::publish_pointer_event_queue();
  }
  // Ponds of both displays, each a window over its display (hidden: the desktop under them shows).
  void two_ponds(bool visible = true) {
    const auto displays = stores::enumerate_displays();
    ASSERT_EQ(displays.size(), 2u);
    a_ = pond({0, 0, 1000, 800}, displays[0].id, true, visible);
    b_ = pond({1000, 0, 2000, 800}, displays[1].id, true, visible);
  }
  std::vector<std::string> args_of(host::InstanceKey key) {
    std::vector<std::string> out;
    for (const std::string& s : take_scripts(key)) out.push_back(mouse_args(s));
    return out;
  }

  desktop::PumpState pump_;
  host::InstanceKey a_;
  host::InstanceKey b_;
};

TEST_F(MousePumpTest, AGestureStaysWithThePondWhereItsPressBegan) {
  two_ponds();
  desktop::process_pointer_event(pump_, {500, 400, 1, true});
  desktop::process_pointer_event(pump_, {1500, 400, 0, true});
  desktop::process_pointer_event(pump_, {1500, 400, 3, false});
  desktop::process_pointer_event(pump_, {1510, 400, 0, false});
  EXPECT_EQ(args_of(a_), (std::vector<std::string>{R"(500,400,true,true,"ours",false,false)",
                                                   R"(1500,400,true,true,"ours",false,false)",
                                                   R"(1500,400,false,false,"ours",false,false)",
                                                   "-1e9,-1e9,false,false,'none'"}));
  EXPECT_EQ(args_of(b_), std::vector<std::string>{R"(1510,400,false,false,"ours",false,false)"});
}

TEST_F(MousePumpTest, APondThatGoesDuringAPressGetsNothingMoreAndTheNextMoveFindsThePondUnderTheCursor) {
  two_ponds();
  desktop::process_pointer_event(pump_, {500, 400, 2, true});  // captured by the hook
  {
    auto reg = host::lock_host_registry();
    ASSERT_TRUE(host::unregister_instance(**reg, a_));
  }
  (void)take_scripts(a_);
  desktop::process_pointer_event(pump_, {510, 400, 0, true});
  desktop::process_pointer_event(pump_, {1500, 400, 3, false});
  EXPECT_TRUE(args_of(a_).empty());
  EXPECT_TRUE(args_of(b_).empty());
  desktop::process_pointer_event(pump_, {1520, 400, 0, false});
  EXPECT_EQ(args_of(b_), std::vector<std::string>{R"(1520,400,false,false,"ours",false,false)"});
}

TEST_F(MousePumpTest, ACapturedPressIsTheRegionWidgetsAndIdenticalSamplesMakeNoCall) {
  two_ponds();
  desktop::process_pointer_event(pump_, {500, 400, 2, true});
  desktop::process_pointer_event(pump_, {500, 400, 0, true});  // the same sample again
  desktop::process_pointer_event(pump_, {500, 400, 3, false});
  EXPECT_EQ(args_of(a_), (std::vector<std::string>{R"(500,400,true,false,"ours",false,true)",
                                                   R"(500,400,false,false,"ours",false,true)"}))
      << "the release of a captured press still carries captured";
  EXPECT_TRUE(logged("mouse feed=0 reason=局部控件接管"));
}

TEST_F(MousePumpTest, AReleaseTheSystemNeverDeliveredIsRepairedWithinAStuckCheck) {
  two_ponds();
  desktop::pointer_event_sink(500, 400, desktop::kPointerRawPress);
  sim::set_cursor_pos({520, 410});
  sim::set_key_state(kVkLButton, true);
  EXPECT_TRUE(desktop::pump_raw_turn(pump_));
  base::clock::advance(desktop::kStuckCheckMs);
  {
    // The button is still down: nothing to repair, and the pump waits for its next timer.
    bool acted = true;
    auto t = base::spawn("pump", [&] { acted = desktop::pump_raw_turn(pump_); }).value();
    base::clock::advance(desktop::kStuckCheckMs);
    ASSERT_TRUE(t.join());
    EXPECT_FALSE(acted);
    EXPECT_TRUE(take_events().empty());
  }

  sim::set_key_state(kVkLButton, false);  // released while neither the hook nor raw input saw it
  desktop::pointer_capture_state().captured.store(true);
  base::clock::advance(desktop::kStuckCheckMs);
  {
    // A capture's release may still be on its way to the hook: the first look finds the button up and waits.
    bool acted = true;
    auto t = base::spawn("pump", [&] { acted = desktop::pump_raw_turn(pump_); }).value();
    base::clock::advance(desktop::kStuckCheckMs);
    ASSERT_TRUE(t.join());
    EXPECT_FALSE(acted);
    EXPECT_FALSE(logged("mouse state_fix"));
  }
  EXPECT_FALSE(desktop::pump_raw_turn(pump_));  // a whole interval later the release is taken as lost
  EXPECT_TRUE(desktop::pump_raw_turn(pump_));
  EXPECT_TRUE(logged("mouse state_fix left=up source=resend_raw_input_up"));
  EXPECT_FALSE(desktop::pointer_capture_state().captured.load()) << "a capture whose release went missing ends too";
  EXPECT_FALSE(desktop::pointer_capture_state().pressed.load());
  EXPECT_EQ(args_of(a_), (std::vector<std::string>{R"(500,400,true,true,"ours",false,false)",
                                                   R"(520,410,false,false,"ours",false,false)"}));
}

// The button already reads up while the release of a captured press is still on its way to the hook: the
// stuck check leaves the capture to the hook, which swallows the release with its press.
TEST_F(MousePumpTest, TheReleaseOfACapturedPressOnItsWayToTheHookStaysWithTheHook) {
  two_ponds();
  report(a_, R"([{"x":400,"y":300,"w":200,"h":200}])");
  sim::set_cursor_pos({500, 400});
  sim::set_key_state(kVkLButton, true);
  ASSERT_EQ(hook(kWmLButtonDown, {500, 400}), 1) << "the press is captured";
  EXPECT_TRUE(desktop::pump_raw_turn(pump_));
  sim::set_key_state(kVkLButton, false);
  base::clock::advance(desktop::kStuckCheckMs);
  bool acted = true;
  auto t = base::spawn("pump", [&] { acted = desktop::pump_raw_turn(pump_); }).value();
  ASSERT_TRUE(base::clock::run_until_idle());  // the pump has looked at the button and waits
  EXPECT_EQ(hook(kWmLButtonUp, {500, 400}), 1) << "the release goes with its press, not to the desktop";
  ASSERT_TRUE(t.join());
  EXPECT_FALSE(acted);
  EXPECT_TRUE(desktop::pump_raw_turn(pump_));
  EXPECT_FALSE(logged("mouse state_fix"));
  EXPECT_EQ(args_of(a_), (std::vector<std::string>{R"(500,400,true,false,"ours",false,true)",
                                                   R"(500,400,false,false,"ours",false,true)"}));
}

TEST_F(MousePumpTest, PollingModeEndsAStuckCaptureWhenTheButtonIsUp) {
  two_ponds();
  desktop::pointer_capture_state().captured.store(true);
  sim::set_cursor_pos({500, 400});
  pump_.polling = true;
  auto turn = [&] {
    auto t = base::spawn("pump", [&] { desktop::pump_poll_turn(pump_); }).value();
    base::clock::advance(desktop::kMoveIntervalMs);
    ASSERT_TRUE(t.join());
  };
  // The button is up: the capture the hook never ended is over once the button stayed up a whole interval.
  turn();
  EXPECT_TRUE(desktop::pointer_capture_state().captured.load());
  for (std::int64_t waited = 0; waited <= desktop::kStuckCheckMs; waited += desktop::kMoveIntervalMs) turn();
  EXPECT_FALSE(desktop::pointer_capture_state().captured.load());
  EXPECT_TRUE(logged("mouse state_fix left=up"));
  EXPECT_EQ(args_of(a_), (std::vector<std::string>{R"(500,400,true,false,"ours",false,true)",
                                                   R"(500,400,false,false,"ours",false,true)"}))
      << "one call per new sample, none for identical ones";
}

TEST_F(MousePumpTest, ConflictReportsFollowTheFeedingModeWhileClicksAreStillRouted) {
  two_ponds(false);
  const auto other = sim::add_desktop_layer_window({"360desk.exe", "360DirectUICls", "", {100, 100, 300, 300}});
  std::vector<desktop::DesktopClickReport> reports;
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("yib-pump-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  desktop::MousePumpServices services;
  services.desktop_click_report = [&](const desktop::DesktopClickReport& r) { reports.push_back(r); };
  services.data_folder = [&] { return std::optional<std::filesystem::path>(dir); };
  desktop::set_mouse_pump_services(services);

  desktop::process_pointer_event(pump_, {200, 200, 1, true});
  desktop::process_pointer_event(pump_, {200, 200, 3, false});
  ASSERT_EQ(reports.size(), 1u) << "feeding on (no mirror)";
  EXPECT_EQ(reports[0].pid, other.pid);
  EXPECT_TRUE(reports[0].unclassified);
  EXPECT_EQ(reports[0].root_class, "360DirectUICls");

  std::ofstream(dir / "store.json") << R"({"v":1,"keys":{"yib.settings.v1":"{\"feedingClickMode\":0}"}})";
  (void)take_scripts(a_);
  desktop::process_pointer_event(pump_, {201, 200, 1, true});
  EXPECT_EQ(reports.size(), 1u) << "feeding off: no report";
  desktop::process_pointer_event(pump_, {201, 200, 3, false});
  EXPECT_EQ(args_of(a_), (std::vector<std::string>{"-1e9,-1e9,false,false,'none'",
                                                   R"(201,200,false,false,"unknown",false,false)"}))
      << "the press on another program's desktop goes nowhere; the release reaches the pond under the point";
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pointertest
