// Turtles and weather through the real program on two monitors: the panels' turtle capacities follow the
// settings and the layout and refuse changes that would strand placed turtles; the pond page moves its
// basking spot without moving its window; a damaged custom-turtle file falls back to its backup; the panel
// sets the weather city, the leading pond page publishes the weather it fetched, and every page hears of it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/json.h"
#include "console_session.h"
#include "stores/turtle_fixture.h"

namespace {

namespace fs = std::filesystem;
using console_session::compact;
using console_session::find_by;
using console_session::read_file;
using console_session::LiveConsole;
using console_session::member;
using console_session::ok;
using console_session::text;

class TurtlesWeatherConsoleTest : public console_session::ConsoleFolderTest {
 protected:
  TurtlesWeatherConsoleTest() : ConsoleFolderTest("yib-turtles-console") {}
};

// Splices `args` into the request as raw text, so callers must pass valid JSON. `label` defaults
// to "editor"; the weather and position reads below name "settings" or "main" to reach another
// page.
json::Value invoke(LiveConsole& console, std::string_view cmd, std::string_view args, std::string_view label = "editor") {
  return console.ask(R"({"op":"invoke","label":")" + std::string(label) + R"(","cmd":")" + std::string(cmd) +
                     R"(","args":)" + std::string(args) + "}");
}
// Sends the command to the page named "host", which is the pond page in this test. As with
// `invoke`, `args` is spliced in unparsed, so it must be valid JSON text.
json::Value pond(LiveConsole& console, std::string_view cmd, std::string_view args) {
  return console.ask(R"({"op":"page_invoke","page":"host","cmd":")" + std::string(cmd) + R"(","args":)" +
                     std::string(args) + "}");
}
// Wraps `request` under "request" for the custom-turtle command; a request of "{}" is the plain
// read that `capacities` and the backup check use.
json::Value turtles(LiveConsole& console, std::string_view request) {
  return invoke(console, "yib_custom_turtle", R"({"request":)" + std::string(request) + "}");
}
// Builds one "id=capacity " pair per display, each with a trailing space, so two displays at five
// give "A=5 B=5 ". Without a displays array it returns the whole answer, so a failing comparison
// prints the error.
std::string capacities(LiveConsole& console) {
  const json::Value got = turtles(console, "{}");
  std::string out;
  if (const json::Array* list = member(member(got, "result"), "displays").as_array()) {
    for (const json::Value& d : *list) out += text(member(d, "id")) + "=" + compact(member(d, "capacity")) + " ";
  }
  return out.empty() ? compact(got) : out;
}
// The pond window's rectangle as text, compared before and after moving the basking spot to show
// the window stayed put.
std::string pond_rect(LiveConsole& console) { return console_session::window_rect(console, "YibSelfHostedWallpaper"); }
// The host page's scripts since the last call that dispatch `event`.
int events_seen(LiveConsole& console, std::string_view page, std::string_view event) {
  // Each script whose text contains `event` counts once, however often it names it. A missing
  // scripts array counts as zero, and a call also clears what the next call sees.
  const json::Value answer = console.ask(R"({"op":"page_scripts","page":")" + std::string(page) + R"("})");
  int n = 0;
  if (const json::Array* scripts = member(answer, "scripts").as_array()) {
    for (const json::Value& s : *scripts) n += text(member(s, "text")).find(event) != std::string::npos;
  }
  return n;
}

TEST_F(TurtlesWeatherConsoleTest, TurtlesAndWeatherEndToEnd) {
  LiveConsole console(console_session::environment(dir_), {"--virtual-time"});
  // Neither monitor carries an interface id, so the display ids are read back from yib_displays
  // below.
  ASSERT_TRUE(ok(console.ask(
      R"({"op":"monitors","list":[{"x":0,"y":0,"w":1920,"h":1080,"primary":true},{"x":1920,"y":0,"w":1920,"h":1080}]})")));
  ASSERT_TRUE(ok(console.ask(R"({"op":"start"})")));
  ASSERT_TRUE(ok(console.ask(R"({"op":"idle"})")));
  ASSERT_TRUE(ok(console.ask(R"({"op":"advance","ms":3000})")));

  const json::Value displays = invoke(console, "yib_displays", "{}");
  // Ids are taken in the order yib_displays lists them. P is the primary's id quoted as a JSON
  // string, ready to splice into requests.
  const std::string primary = text(member(member(displays, "result").as_array()->at(0), "id"));
  const std::string second = text(member(member(displays, "result").as_array()->at(1), "id"));
  const std::string P = json::quote(primary);
  const json::Value settings = invoke(console, "yib_settings_get", "{}");
  ASSERT_TRUE(ok(settings)) << compact(settings);
  // `patch` sends this revision as its base, so it must be refreshed after every accepted patch.
  // The refused patch further down leaves it unchanged.
  std::uint64_t revision = *member(member(settings, "result"), "revision").as_number()->as_u64();
  auto patch = [&](std::string_view values) {
    return invoke(console, "yib_settings_patch",
                  R"({"request":{"baseRevision":)" + std::to_string(revision) + R"(,"patch":)" + std::string(values) + "}}");
  };

  // Capacities follow the settings.
  EXPECT_EQ(capacities(console), primary + "=5 " + second + "=5 ");
  const json::Value two = patch(R"({"turtleCount":2})");
  ASSERT_TRUE(ok(two)) << compact(two);
  revision = *member(member(two, "result"), "revision").as_number()->as_u64();
  EXPECT_EQ(capacities(console), primary + "=2 " + second + "=2 ");

  // Two designs placed on the primary display fill it; a third slot does not exist.
  std::vector<std::string> ids;
  // Each accepted save raises the store's revision by one, so the i-th save carries base i. The id
  // kept is the last design in the returned list.
  for (int i = 0; i < 3; ++i) {
    const json::Value saved = turtles(console, R"({"op":"save","baseRevision":)" + std::to_string(i) +
                                                   R"(,"design":)" + turtle_test::design("T" + std::to_string(i)) + "}");
    ASSERT_TRUE(ok(saved)) << compact(saved).substr(0, 300);
    ids.push_back(text(member(member(member(saved, "result"), "designs").as_array()->back(), "id")));
  }
  // Placing continues from revision 3 after the three saves. Slots 0 and 1 fill the primary's
  // capacity of two.
  for (int slot = 0; slot < 2; ++slot) {
    const json::Value placed = turtles(console, R"({"op":"place","baseRevision":)" + std::to_string(3 + slot) +
                                                    R"(,"id":")" + ids[slot] + R"(","displayId":)" + P +
                                                    R"(,"slot":)" + std::to_string(slot) + "}");
    ASSERT_TRUE(ok(placed)) << compact(placed).substr(0, 300);
  }
  // Three saves plus two placements make at least five change events.
  EXPECT_GE(events_seen(console, "host", "'yib-custom-turtle-changed'"), 5) << "every change reaches the pond";
  EXPECT_GE(events_seen(console, "settings", "'yib-custom-turtle-changed'"), 5) << "and the panels";
  // The pond page reads the designs but cannot change them.
  const json::Value pond_save = pond(console, "yib_custom_turtle",
                                     R"({"request":{"op":"park","baseRevision":5,"ids":[]}})");
  EXPECT_EQ(text(member(pond_save, "error")), "ROLE_FORBIDDEN") << compact(pond_save);
  const json::Value pond_get = pond(console, "yib_custom_turtle", R"({"request":{}})");
  const json::Array* pond_designs = member(member(pond_get, "result"), "designs").as_array();
  ASSERT_NE(pond_designs, nullptr) << compact(pond_get).substr(0, 300);
  EXPECT_EQ(pond_designs->size(), 3u);
  // With capacity two only slots 0 and 1 exist, so slot 2 is refused even though the design is
  // saved.
  const json::Value third = turtles(console, R"({"op":"place","baseRevision":5,"id":")" + ids[2] +
                                                 R"(","displayId":)" + P + R"(,"slot":2})");
  EXPECT_EQ(text(member(third, "error")), "CUSTOM_TURTLE_SLOT_INVALID") << compact(third).substr(0, 300);

  // Lowering the count below the placed turtles is refused, in the settings and in the layout.
  const std::string settings_file = read_file(data("settings.v2.json"));
  // Only the primary holds placed turtles (two, above a count of one), so the error names it
  // alone. The file snapshot taken just before shows the refusal wrote nothing.
  EXPECT_EQ(text(member(patch(R"({"turtleCount":1})"), "error")), "CUSTOM_TURTLE_CAPACITY_REQUIRED:" + primary);
  EXPECT_EQ(read_file(data("settings.v2.json")), settings_file);
  // Left open after the enabled list's trailing comma, so each commit below appends its own last
  // member and closing braces.
  const std::string layout = R"({"schema":2,"layout":"single","ownerDisplayId":)" + P + R"(,"enabledDisplayIds":[)" + P +
                             "],";
  const json::Value low = invoke(console, "yib_display_layout_commit",
                                 R"({"baseRevision":0,"config":)" + layout + R"("globalPondDefaults":{"turtleCount":1}}})");
  EXPECT_EQ(text(member(low, "error")), "CUSTOM_TURTLE_CAPACITY_REQUIRED:" + primary) << compact(low);
  // No layout had been committed yet, and the test expects read_file to answer "<missing>" for the
  // still-absent file after the refusal.
  EXPECT_EQ(read_file(data("display-layout.v2.json")), "<missing>");
  // The override raises only the primary to nine; the second display keeps the settings' two,
  // giving "P=9 S=2 ".
  const json::Value high = invoke(console, "yib_display_layout_commit",
                                  R"({"baseRevision":0,"config":)" + layout +
                                      R"("perDisplay":{)" + P + R"(:{"pondOverrides":{"turtleCount":9}}}}})");
  ASSERT_TRUE(ok(high)) << compact(high);
  EXPECT_EQ(capacities(console), primary + "=9 " + second + "=2 ");

  // The pond page's basking spot round-trips through the layout; its window stays where it is.
  ASSERT_TRUE(ok(console.ask(R"({"op":"idle"})")));
  const std::string rect = pond_rect(console);
  const json::Value spot = pond(console, "yib_turtle_position", R"({"request":{}})");
  ASSERT_TRUE(ok(spot)) << compact(spot);
  // Before any move the spot is the default (100, 50) on the primary, under layout revision 1 from
  // the commit above.
  EXPECT_EQ(compact(member(spot, "result")), R"({"displayId":)" + P + R"(,"layoutRevision":1,"schema":1,"settingsRevision":)" +
                                                 std::to_string(revision) + R"(,"x":100,"y":50})");
  // A save made against layout revision 1 is accepted and raises the layout revision to 2, as the
  // settings page's read confirms.
  const json::Value moved = pond(console, "yib_turtle_position",
                                 R"({"request":{"op":"save","x":12.5,"y":80,"settingsRevision":)" +
                                     std::to_string(revision) + R"(,"layoutRevision":1}})");
  ASSERT_TRUE(ok(moved)) << compact(moved);
  EXPECT_EQ(compact(member(member(moved, "result"), "x")), "12.5");
  const json::Value again = invoke(console, "yib_turtle_position", R"({"request":{}})", "settings");
  EXPECT_EQ(compact(member(member(again, "result"), "y")), "80") << compact(again);
  EXPECT_EQ(compact(member(member(again, "result"), "layoutRevision")), "2");
  ASSERT_TRUE(ok(console.ask(R"({"op":"idle"})")));
  EXPECT_EQ(pond_rect(console), rect);
  // Repeats the base of layout revision 1, now stale after the move, so it conflicts instead of
  // overwriting.
  const json::Value stale = pond(console, "yib_turtle_position",
                                 R"({"request":{"op":"save","x":1,"y":1,"settingsRevision":)" + std::to_string(revision) +
                                     R"(,"layoutRevision":1}})");
  EXPECT_EQ(text(member(stale, "error")), "TURTLE_POSITION_CONFLICT");

  // A damaged custom-turtle file: the backup answers, and the next change writes a whole file again.
  {
    // Truncating leaves an unterminated document. The block closes the stream so the bytes are on
    // disk before the next read.
    std::ofstream(data("custom-turtles.v2.json"), std::ios::trunc) << "{\"schema\":2,";
  }
  const json::Value survived = turtles(console, "{}");
  ASSERT_TRUE(ok(survived)) << compact(survived).substr(0, 300);
  EXPECT_EQ(member(member(survived, "result"), "designs").as_array()->size(), 3u);
  // The revision the backup reports becomes the base of an empty park. Once that is accepted, the
  // main file parses again as a whole document.
  const std::string backup_revision = compact(member(member(survived, "result"), "revision"));
  const json::Value parked = turtles(console, R"({"op":"park","baseRevision":)" + backup_revision + R"(,"ids":[]})");
  ASSERT_TRUE(ok(parked)) << compact(parked).substr(0, 300);
  EXPECT_TRUE(json::parse(read_file(data("custom-turtles.v2.json"))).has_value());

  // Weather: the panel picks a city, the leading pond publishes what it fetched, every page hears of it.
  (void)events_seen(console, "host", "'yib-real-weather'");
  const json::Value caps = pond(console, "yib_capabilities", "{}");
  EXPECT_EQ(member(member(caps, "result"), "realWeather"), json::Value(true)) << compact(caps);
  EXPECT_EQ(member(member(caps, "result"), "realWeatherLeader"), json::Value(true));
  const json::Value city = invoke(console, "yib_weather_set",
                                  R"({"config":{"schema":1,"enabled":true,"city":{"id":"101010100","name":"北京"}}})");
  ASSERT_TRUE(ok(city)) << compact(city);
  ASSERT_TRUE(ok(console.ask(R"({"op":"idle"})")));
  EXPECT_EQ(events_seen(console, "host", "'yib-real-weather'"), 1);
  // validUntil is wall-clock time plus one hour (3,600,000 ms), not virtual time, so the report is
  // still valid when it is published and read.
  const std::int64_t until =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count() +
      3'600'000;
  const std::string report = R"({"schema":1,"cityId":"101010100","kind":"snow","validUntil":)" + std::to_string(until) + "}";
  const json::Value published = pond(console, "yib_weather_publish", R"({"cityId":"101010100","weather":)" + report + "}");
  ASSERT_TRUE(ok(published)) << compact(published);
  ASSERT_TRUE(ok(console.ask(R"({"op":"idle"})")));
  // Exactly one more event since the count after the city was set: the publish itself.
  EXPECT_EQ(events_seen(console, "host", "'yib-real-weather'"), 1);
  const json::Value state = invoke(console, "yib_weather_get", "{}", "settings");
  EXPECT_EQ(compact(member(member(state, "result"), "weather")), compact(*json::parse(report))) << compact(state);
  // The configured city is now 101010100, so a publish for city "1" is refused.
  EXPECT_EQ(text(member(pond(console, "yib_weather_publish", R"({"cityId":"1"})"), "error")), "WEATHER_CONFIG_CHANGED");
  // The weather read is refused from the main page and answered only from the settings page.
  EXPECT_EQ(text(member(invoke(console, "yib_weather_get", "{}", "main"), "error")), "LAYOUT_PANEL_REQUIRED");

  const json::Value quit = console.ask(R"({"op":"quit"})");
  EXPECT_EQ(member(quit, "code"), json::Value::integer(0)) << compact(quit);
}

}  // namespace
