// The weather and turtle commands as the framework windows call them: who may call, what the change events
// carry and where they go, and which displays a turtle-position request may address.

#include <gtest/gtest.h>

#include "base/clock.h"
#include "commands/turtle_commands.h"
#include "commands/weather_commands.h"
#include "host/coordinator.h"
#include "host/task_queue.h"
#include "invoke_fixture.h"
#include "platform/sim/control.h"
#include "stores/custom_turtles.h"
#include "stores/real_weather.h"
#include "stores/turtle_fixture.h"

namespace {

using invoke_test::C;
using invoke_test::InvokeTest;
using invoke_test::J;

// Each case starts from a reset simulated platform, host registry, task queues, custom-turtle lock
// and weather store. Scripts sent to the framework views and geometry pushes are recorded as
// events. One pond instance is registered so tasks queued for it can be read back.
class TurtleWeatherCommandsTest : public InvokeTest {
 protected:
  void SetUp() override {
    InvokeTest::SetUp();
    platform::sim::reset();
    host::reset_host_registry_for_testing();
    host::reset_host_task_queues_for_testing();
    stores::reset_custom_turtle_lock_for_testing();
    stores::reset_weather_for_testing();
    // Only the first 40 characters of each script are kept, after a "framework " prefix, so cases
    // compare a script's opening, such as "framework (function send(w)", rather than the whole
    // text.
    services_.eval_in_framework_views = [this](std::string_view script) {
      std::lock_guard lock(mu_);
      events_.push_back("framework " + std::string(script.substr(0, 40)));
    };
    services_.host_active = [] { return true; };
    services_.push_geometry = [this] {
      std::lock_guard lock(mu_);
      events_.push_back("push_geometry");
    };
    // One registered pond whose window the simulation never made: its tasks stay queued for the test.
    auto reg = host::lock_host_registry();
    ASSERT_TRUE(reg.has_value());
    // The registration returns a generation; pond_ pairs pid 4242 with it, so take_host_task reads
    // only this registration's queue.
    auto gen = host::register_instance(**reg, host::kLegacyInstanceId, 4242, host::kRoleOwner);
    ASSERT_TRUE(gen.has_value());
    pond_ = {4242, *gen};
  }
  void TearDown() override {
    host::reset_host_task_queues_for_testing();
    host::reset_host_registry_for_testing();
    stores::reset_weather_for_testing();
    InvokeTest::TearDown();
  }

  // The scripts queued for the pond since the last call.
  std::vector<std::string> pond_scripts() {
    std::vector<std::string> out;
    auto queues = host::host_task_queues().lock();
    // This drains the pond's queue and drops tasks that are not EnvSync. Each call returns only
    // what was queued since the previous call, so an empty result proves nothing new was queued.
    while (auto task = host::take_host_task(*queues, pond_)) {
      if (const auto* sync = std::get_if<host::EnvSync>(&*task)) out.push_back(*sync->script);
    }
    return out;
  }

  // Stays zero until SetUp registers the pond.
  host::InstanceKey pond_{};
};

TEST_F(TurtleWeatherCommandsTest, EventScriptsCarryTheirDetailAsAStringLiteral) {
  const json::Value state = J(R"({"config":{"city":{"id":"1","name":"a\u2028b</script>"}}})");
  const std::string weather = commands::real_weather_event_script(state);
  EXPECT_TRUE(weather.starts_with("window.dispatchEvent(new CustomEvent('yib-real-weather',{detail:JSON.parse(\""))
      << weather;
  EXPECT_NE(weather.find("a\\u2028b"), std::string::npos) << weather;
  EXPECT_EQ(weather.find("\xE2\x80\xA8"), std::string::npos) << "no raw line separator reaches the script";
  const std::string turtle = commands::custom_turtle_changed_script(state);
  EXPECT_NE(turtle.find("'yib-custom-turtle-changed',{detail:JSON.parse(\""), std::string::npos) << turtle;
  // The turtle script ends by applying its function to window, then evaluates to undefined through
  // void 0.
  EXPECT_TRUE(turtle.ends_with("})(window);void 0"));
}

// Refusals come first: a get from "main" and a schema-2 config from "settings". Neither writes the
// store file nor queues anything for the pond.
TEST_F(TurtleWeatherCommandsTest, WeatherSetTellsEveryPondAndTheGetAnswersTheState) {
  EXPECT_EQ(answer_text("yib_weather_get", "{}", std::string("main")), "error: LAYOUT_PANEL_REQUIRED");
  EXPECT_EQ(answer_text("yib_weather_set", R"({"config":{"schema":2,"enabled":false}})", std::string("settings")),
            "error: WEATHER_CONFIG_INVALID");
  EXPECT_EQ(peek("real-weather.v1.json"), "<missing>");
  EXPECT_TRUE(pond_scripts().empty());

  const std::string config = R"({"schema":1,"enabled":true,"city":{"id":"42","name":"Q"},"units":"c"})";
  // A valid set answers with the config in canonical form, and with error and weather both null.
  // The stored file holds the same canonical config.
  const std::string state = answer_text("yib_weather_set", R"({"config":)" + config + "}", std::string("settings"));
  EXPECT_EQ(state, R"({"config":)" + C(J(config)) + R"(,"error":null,"weather":null})");
  EXPECT_EQ(peek("real-weather.v1.json"), C(J(config)));
  const auto scripts = pond_scripts();
  ASSERT_EQ(scripts.size(), 1u);
  // Exactly one script goes to the pond, built from the answered state, so the pond sees the same
  // state the caller got.
  EXPECT_EQ(scripts[0], commands::real_weather_event_script(J(state)));
  EXPECT_EQ(answer_text("yib_weather_get", "{}", std::string("editor")), state);
}

// Reading from "main" is allowed and shows revision 0. Parking from "main" is refused, with no
// framework event and no pond task.
TEST_F(TurtleWeatherCommandsTest, CustomTurtleChangesNeedAPanelAndAreTold) {
  const std::string get = answer_text("yib_custom_turtle", R"({"request":{}})", std::string("main"));
  EXPECT_EQ(C(*J(get).find("revision")), "0");
  EXPECT_EQ(answer_text("yib_custom_turtle", R"({"request":{"op":"park","baseRevision":0,"ids":[]}})",
                        std::string("main")),
            "error: LAYOUT_PANEL_REQUIRED");
  EXPECT_TRUE(take_events().empty());
  EXPECT_TRUE(pond_scripts().empty());

  // From "editor" the park is accepted and the revision goes from 0 to 1. It yields one pond
  // script built from the answer and one framework broadcast.
  const std::string parked =
      answer_text("yib_custom_turtle", R"({"request":{"op":"park","baseRevision":0,"ids":[]}})", std::string("editor"));
  EXPECT_EQ(C(*J(parked).find("revision")), "1");
  const auto scripts = pond_scripts();
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(scripts[0], commands::custom_turtle_changed_script(J(parked)));
  const auto events = take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].starts_with("framework (function send(w)")) << events[0];

  // A refused change tells nobody.
  EXPECT_EQ(answer_text("yib_custom_turtle", R"({"request":{"op":"park","baseRevision":0,"ids":[]}})",
                        std::string("settings")),
            "error: CUSTOM_TURTLE_CONFLICT:1");
  // The conflict error carries the current revision 1, because the request still names base
  // revision 0. A refused change emits nothing.
  EXPECT_TRUE(take_events().empty());
  EXPECT_TRUE(pond_scripts().empty());
}

// With two displays, "P" and "R", "main" must name one in its request. "notes" is refused
// outright. "settings" defaults to the primary display, P, and may not name R while no layout
// makes R active.
TEST_F(TurtleWeatherCommandsTest, TurtlePositionAddressesTheCoveredOrTheActiveDisplays) {
  turtle_test::two_side_by_side();

  // "main" covers both displays at once: it must name one.
  EXPECT_EQ(answer_text("yib_turtle_position", R"({"request":{}})", std::string("main")), "error: DISPLAY_UNAVAILABLE");
  EXPECT_EQ(C(*J(answer_text("yib_turtle_position", R"({"request":{"displayId":"R"}})", std::string("main")))
                   .find("displayId")),
            R"("R")");
  EXPECT_EQ(answer_text("yib_turtle_position", R"({"request":{}})", std::string("notes")), "error: LAYOUT_PANEL_REQUIRED");
  // The panels address the active displays: the primary one while no layout is stored.
  EXPECT_EQ(C(*J(answer_text("yib_turtle_position", R"({"request":{}})", std::string("settings"))).find("displayId")),
            R"("P")");
  EXPECT_EQ(answer_text("yib_turtle_position", R"({"request":{"displayId":"R"}})", std::string("settings")),
            "error: DISPLAY_UNAVAILABLE");
  // Position queries never broadcast to the framework views.
  EXPECT_TRUE(take_events().empty());
}

}  // namespace
