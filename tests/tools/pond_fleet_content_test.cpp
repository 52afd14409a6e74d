// What the ponds of the fleet see, through the program on two monitors with a layout that runs a pond on
// each: a display pond's instance context carries the settings scoped to its display, and the weather the
// leading (main) pond publishes reaches both ponds, while the display pond may read the weather but not
// publish it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "base/json.h"
#include "console_session.h"

namespace {

using console_session::compact;
using console_session::LiveConsole;
using console_session::member;
using console_session::ok;
using console_session::text;

// Fixture that writes a two-display layout and a stored settings entry before each test, so the
// program starts with three layers of season: stored settings 1, layout default 2, and the
// override 3 for MON-B.
class PondFleetContentTest : public console_session::ConsoleFolderTest {
 protected:
  PondFleetContentTest() : ConsoleFolderTest("yib-fleet-content") {}
  void SetUp() override {
    ConsoleFolderTest::SetUp();
    std::filesystem::create_directories(data(""));
    // MON-B's override sets season 3 and turns its clock off; MON-A only gets the global default
    // season 2. The test below expects these to win over the stored settings.
    std::ofstream(data("display-layout.v2.json"))
        << R"({"schema":2,"revision":1,"layout":"independent","ownerDisplayId":"MON-A","baseDisplayId":"MON-A",)"
        << R"("enabledDisplayIds":["MON-A","MON-B"],"globalPondDefaults":{"season":2},)"
        << R"("perDisplay":{"MON-B":{"pondOverrides":{"season":3},"clock":{"enabled":false}}}})";
    // Stored user settings: season 1, clock on, language en. The language has no layout override,
    // so it should pass through unchanged to both ponds.
    std::ofstream(data("store.json"))
        << R"({"v":1,"keys":{"yib.settings.v1":"{\"season\":1,\"clockShow\":true,\"lang\":\"en\"}"}})";
  }
};

// Sends a command to the page named by the pond's "page" member. `args` is spliced in as raw JSON
// text, so callers must pass valid JSON such as "{}".
json::Value page_invoke(LiveConsole& console, const json::Value& pond, std::string_view cmd, std::string_view args) {
  return console.ask(R"({"op":"page_invoke","page":")" + text(member(pond, "page")) + R"(","cmd":")" +
                     std::string(cmd) + R"(","args":)" + std::string(args) + "}");
}

// Counts the page scripts that mention the 'yib-real-weather' event, one for each script that
// contains it.
int weather_events(LiveConsole& console, const json::Value& pond) {
  const json::Value answer = console.ask(R"({"op":"page_scripts","page":")" + text(member(pond, "page")) + R"("})");
  int n = 0;
  if (const json::Array* scripts = member(answer, "scripts").as_array()) {
    for (const json::Value& s : *scripts) n += text(member(s, "text")).find("'yib-real-weather'") != std::string::npos;
  }
  return n;
}

TEST_F(PondFleetContentTest, DisplayPondSeesItsScopedSettingsAndTheLeadersWeather) {
  LiveConsole console(console_session::environment(dir_), {"--virtual-time"});
  // Two side-by-side 1920x1080 monitors whose interface names match the display ids in the layout
  // file.
  ASSERT_TRUE(ok(console.ask(
      R"({"op":"monitors","list":[{"x":0,"y":0,"w":1920,"h":1080,"interface":"MON-A"},)"
      R"({"x":1920,"y":0,"w":1920,"h":1080,"interface":"MON-B"}]})")));
  ASSERT_TRUE(ok(console.ask(R"({"op":"start"})")));
  ASSERT_TRUE(ok(console.ask(R"({"op":"idle"})")));
  std::map<std::string, json::Value> p;
  // Polls for up to 120 rounds of 500 ms of virtual time, 60 s in all, until both the main pond
  // ("legacy") and the display pond are ready.
  for (int t = 0; t < 120; ++t) {
    p = console_session::host_pages(console);
    if (p.size() == 2 && member(p["legacy"], "ready") == json::Value(true) &&
        member(p["MON-B"], "ready") == json::Value(true)) {
      break;
    }
    ASSERT_TRUE(ok(console.ask(R"({"op":"advance","ms":500})")));
  }
  // Catches the case where the loop ran out without the display pond becoming ready.
  ASSERT_EQ(member(p["MON-B"], "ready"), json::Value(true)) << "the display pond never became ready";

  // The display pond's context: its own display's season, its clock switched off, the user's language.
  const json::Value context = page_invoke(console, p["MON-B"], "yib_instance_context", "{}");
  ASSERT_TRUE(ok(context)) << compact(context);
  const json::Value& result = member(context, "result");
  EXPECT_EQ(text(member(result, "displayId")), "MON-B");
  EXPECT_EQ(text(member(result, "layout")), "independent");
  // Season 3 comes from MON-B's override and beats both the layout default 2 and the stored 1. The
  // clock being off shows up as clockShow false.
  EXPECT_EQ(member(member(result, "pondSettings"), "season"), json::Value::integer(3)) << compact(result);
  EXPECT_EQ(member(member(result, "pondSettings"), "clockShow"), json::Value(false)) << compact(result);
  EXPECT_EQ(text(member(member(result, "pondSettings"), "lang")), "en") << compact(result);
  const json::Value main_context = page_invoke(console, p["legacy"], "yib_instance_context", "{}");
  EXPECT_EQ(member(member(member(main_context, "result"), "pondSettings"), "season"), json::Value::integer(2))
      << compact(main_context);

  // Weather: both ponds know who leads; the panel's city reaches both; only the leader publishes.
  const json::Value caps = page_invoke(console, p["MON-B"], "yib_capabilities", "{}");
  EXPECT_EQ(member(member(caps, "result"), "realWeather"), json::Value(true)) << compact(caps);
  EXPECT_EQ(member(member(caps, "result"), "realWeatherLeader"), json::Value(false));
  (void)weather_events(console, p["legacy"]);
  (void)weather_events(console, p["MON-B"]);
  const json::Value set = console.ask(
      R"({"op":"invoke","label":"settings","cmd":"yib_weather_set","args":{"config":{"schema":1,"enabled":true,"city":{"id":"7","name":"Q"}}}})");
  ASSERT_TRUE(ok(set)) << compact(set);
  ASSERT_TRUE(ok(console.ask(R"({"op":"idle"})")));
  EXPECT_EQ(weather_events(console, p["legacy"]), 1);
  EXPECT_EQ(weather_events(console, p["MON-B"]), 1);

  // Sets validUntil one hour (3,600,000 ms) after the real system clock rather than the virtual
  // clock, so the report is still current when it is read.
  const std::int64_t until =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count() +
      3'600'000;
  const std::string report =
      R"({"cityId":"7","weather":{"schema":1,"cityId":"7","kind":"rain","validUntil":)" + std::to_string(until) + "}}";
  // The display pond is not the leader, so its publish is refused.
  const json::Value refused = page_invoke(console, p["MON-B"], "yib_weather_publish", report);
  EXPECT_EQ(text(member(refused, "error")), "ROLE_FORBIDDEN") << compact(refused);
  const json::Value published = page_invoke(console, p["legacy"], "yib_weather_publish", report);
  ASSERT_TRUE(ok(published)) << compact(published);
  ASSERT_TRUE(ok(console.ask(R"({"op":"idle"})")));
  // After the leader publishes, each pond has received exactly one new weather event. Together
  // with the refusal above, this shows that only the leader's report was delivered.
  EXPECT_EQ(weather_events(console, p["legacy"]), 1);
  EXPECT_EQ(weather_events(console, p["MON-B"]), 1);
  const json::Value read = page_invoke(console, p["MON-B"], "yib_weather_get", "{}");
  EXPECT_EQ(text(member(member(member(read, "result"), "weather"), "kind")), "rain") << compact(read);

  const json::Value quit = console.ask(R"({"op":"quit"})");
  EXPECT_EQ(member(quit, "code"), json::Value::integer(0)) << compact(quit);
}

}  // namespace
