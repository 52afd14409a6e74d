// The user's input at its edges, through the program as the simulation console runs it: the fishing shortcut
// written into the settings document by hand (or by another program) while the program runs, which the pond
// page hears whatever the document held before (no shortcut at all, a text the settings refuse, or another
// shortcut); and the mouse jumping between the far ends of the coordinate range, which the program and its
// pond page take like any other place where no display is.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"
#include "console_session.h"

namespace {

using console_session::LiveConsole;
using console_session::member;
using console_session::ok;
using console_session::shortcut_states;
using console_session::text;

struct StartCase {
  const char* name;
  const char* values;  // the "values" members of the document the program starts with
};

class ShortcutHandEditTest : public console_session::ConsoleFolderTest,
                             public ::testing::WithParamInterface<StartCase> {
 protected:
  ShortcutHandEditTest() : ConsoleFolderTest("yib-shortcut-hand-edit") {}

  void write_settings(int revision, const std::string& values) const {
    console_session::write_settings_values(data(""), revision, values);
  }


  static void key(LiveConsole& console, int vk, bool down) {
    ASSERT_TRUE(ok(console.ask(R"({"op":"key","vk":)" + std::to_string(vk) + R"(,"down":)" +
                               (down ? "true" : "false") + "}")));
  }
  static void advance(LiveConsole& console, int ms) {
    ASSERT_TRUE(ok(console.ask(R"({"op":"advance","ms":)" + std::to_string(ms) + "}")));
  }
};

TEST_P(ShortcutHandEditTest, AShortcutWrittenIntoTheDocumentReachesThePond) {
  write_settings(1, std::string(GetParam().values) + R"("lang":"en")");
  LiveConsole console(console_session::environment(dir_), {"--virtual-time"});
  ASSERT_TRUE(ok(console.ask(R"({"op":"start"})")));
  ASSERT_TRUE(ok(console.ask(R"({"op":"idle"})")));
  ASSERT_TRUE(console_session::wait_main_pond_ready(console)) << "the pond page never reported ready";
  advance(console, 2000);
  (void)shortcut_states(console);

  // Shift and Z held while another program writes the document with the shortcut Shift+Z.
  key(console, 16, true);
  key(console, 90, true);
  advance(console, 100);
  (void)shortcut_states(console);
  write_settings(2, R"("fishingShortcut":"Shift+Z","lang":"en")");
  std::vector<std::string> seen;
  for (int i = 0; i < 60 && seen.empty(); ++i) {
    advance(console, 100);
    seen = shortcut_states(console);
    if (seen.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"16, 90"})) << "the page never heard the new shortcut's keys";
  key(console, 16, false);
  key(console, 90, false);
  advance(console, 100);
  EXPECT_EQ(shortcut_states(console), (std::vector<std::string>{""}));

  EXPECT_TRUE(ok(console.ask(R"({"op":"tray","id":"quit"})")));
  EXPECT_EQ(console.wait_exit(), 0);
}

class MouseFarAwayTest : public console_session::ConsoleFolderTest {
 protected:
  MouseFarAwayTest() : ConsoleFolderTest("yib-mouse-far-away") {}
};

TEST_F(MouseFarAwayTest, JumpsAcrossTheWholeCoordinateRangeAreTakenLikeAnyOtherPlace) {
  LiveConsole console(console_session::environment(dir_), {"--virtual-time"});
  ASSERT_TRUE(ok(console.ask(R"({"op":"start"})")));
  ASSERT_TRUE(ok(console.ask(R"({"op":"idle"})")));
  ASSERT_TRUE(console_session::wait_main_pond_ready(console)) << "the pond page never reported ready";
  const std::vector<std::pair<long long, long long>> points = {
      {-2147483648LL, -2147483648LL}, {2147483647LL, 2147483647LL}, {-2147483648LL, 0}, {0, 2147483647LL}, {500, 500}};
  for (const auto& [x, y] : points) {
    const std::string at = R"(,"x":)" + std::to_string(x) + R"(,"y":)" + std::to_string(y);
    for (const char* event : {"move", "left_down", "left_up", "right_down", "right_up"}) {
      ASSERT_TRUE(ok(console.ask(R"({"op":"mouse","event":")" + std::string(event) + "\"" + at + "}")));
    }
    ASSERT_TRUE(ok(console.ask(R"({"op":"mouse","event":"wheel","delta":-32768)" + at + "}")));
    ASSERT_TRUE(ok(console.ask(R"({"op":"advance","ms":50})")));
  }
  // Every event went its way (none is lost on the way through the hooks and raw input).
  const json::Value input = console.ask(R"({"op":"input"})");
  ASSERT_TRUE(ok(input)) << console_session::compact(input);
  const json::Array* events = member(input, "events").as_array();
  ASSERT_NE(events, nullptr);
  EXPECT_EQ(events->size(), 30u) << console_session::compact(input);

  EXPECT_TRUE(ok(console.ask(R"({"op":"tray","id":"quit"})")));
  EXPECT_EQ(console.wait_exit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Documents, ShortcutHandEditTest,
                         ::testing::Values(StartCase{"NoShortcut", ""},
                                           StartCase{"RefusedText", R"("fishingShortcut":"ctrl+z",)"},
                                           StartCase{"OtherShortcut", R"("fishingShortcut":"Ctrl+A",)"}),
                         [](const ::testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

}  // namespace
