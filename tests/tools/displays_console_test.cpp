// The display commands through the real program on two monitors: the panel lists the displays, picks one
// and reads it back while the pond's window moves onto it; then it commits a layout in which the second
// display runs a pond of its own, and the main pond shrinks to the base display. Refused requests (an id no
// monitor has, a display that is not connected, a stale layout revision) answer their codes and leave the
// files as they were.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/json.h"
#include "console_session.h"

namespace {

namespace fs = std::filesystem;
using console_session::compact;
using console_session::find_by;
using console_session::read_file;
using console_session::LiveConsole;
using console_session::member;
using console_session::ok;
using console_session::text;

class DisplaysConsoleTest : public console_session::ConsoleFolderTest {
 protected:
  DisplaysConsoleTest() : ConsoleFolderTest("yib-displays-console") {}
};

json::Value invoke(LiveConsole& console, std::string_view cmd, std::string_view args) {
  return console.ask(R"({"op":"invoke","label":"settings","cmd":")" + std::string(cmd) + R"(","args":)" +
                     std::string(args) + "}");
}

std::string pond_rect(LiveConsole& console) { return console_session::window_rect(console, "YibSelfHostedWallpaper"); }

bool saw_geometry_push(LiveConsole& console) {
  const json::Value answer = console.ask(R"({"op":"page_scripts","page":"host"})");
  if (const json::Array* scripts = member(answer, "scripts").as_array()) {
    for (const json::Value& s : *scripts) {
      if (text(member(s, "text")).starts_with("window.__yibGeom&&")) return true;
    }
  }
  return false;
}

TEST_F(DisplaysConsoleTest, PickADisplayThenCommitAnIndependentLayout) {
  LiveConsole console(console_session::environment(dir_), {"--virtual-time"});
  ASSERT_TRUE(ok(console.ask(
      R"({"op":"monitors","list":[{"x":0,"y":0,"w":1920,"h":1080,"primary":true},{"x":1920,"y":0,"w":1600,"h":900}]})")));
  ASSERT_TRUE(ok(console.ask(R"({"op":"start"})")));
  ASSERT_TRUE(ok(console.ask(R"({"op":"idle"})")));
  ASSERT_TRUE(ok(console.ask(R"({"op":"advance","ms":3000})")));
  EXPECT_EQ(pond_rect(console), R"({"h":1080,"w":3520,"x":0,"y":0})") << "the pond covers both displays at first";

  const json::Value listed = invoke(console, "yib_displays", "{}");
  ASSERT_TRUE(ok(listed)) << compact(listed);
  const json::Array& displays = *member(listed, "result").as_array();
  ASSERT_EQ(displays.size(), 2u);
  const std::string primary = text(member(displays[0], "id"));
  const std::string second = text(member(displays[1], "id"));
  (void)saw_geometry_push(console);

  // Pick the second display: the pond's window moves there and the page hears its new geometry.
  const json::Value set = invoke(console, "yib_display_set", R"({"id":)" + json::quote(second) + "}");
  ASSERT_TRUE(ok(set)) << compact(set);
  EXPECT_TRUE(text(member(set, "result")).starts_with("selected display 2")) << compact(set);
  ASSERT_TRUE(ok(console.ask(R"({"op":"idle"})")));
  EXPECT_EQ(pond_rect(console), R"({"h":900,"w":1600,"x":1920,"y":0})");
  EXPECT_TRUE(saw_geometry_push(console));
  const json::Value got = invoke(console, "yib_display_get", "{}");
  EXPECT_EQ(text(member(member(got, "result"), "choice")), second) << compact(got);
  EXPECT_EQ(read_file(data("display.json")), second + "\n");

  // An id with a line feed and a display that is not connected are refused; the choice stays.
  for (const auto& [id, code] : {std::pair{std::string("x\ny"), "DISPLAY_ID_INVALID"},
                                 std::pair{std::string("\\\\?\\DISPLAY#UNPLUGGED"), "DISPLAY_UNAVAILABLE"}}) {
    const json::Value refused = invoke(console, "yib_display_set", R"({"id":)" + json::quote(id) + "}");
    EXPECT_FALSE(ok(refused));
    EXPECT_EQ(text(member(refused, "error")), code) << compact(refused);
  }
  EXPECT_EQ(read_file(data("display.json")), second + "\n");

  // Back to all displays, then a layout in which the second display runs a pond of its own: the main pond
  // keeps only the base display, and the page hears of it.
  ASSERT_TRUE(ok(invoke(console, "yib_display_set", R"({"id":"all"})")));
  const json::Value view = invoke(console, "yib_display_layout_get", "{}");
  ASSERT_TRUE(ok(view)) << compact(view);
  EXPECT_EQ(text(member(member(view, "result"), "ownerDisplayId")), primary);
  EXPECT_EQ(member(member(view, "result"), "experimental"), json::Value(true));
  const std::string config = R"({"schema":2,"layout":"independent","ownerDisplayId":)" + json::quote(primary) +
                             R"(,"enabledDisplayIds":[)" + json::quote(primary) + "," + json::quote(second) + "]}";
  ASSERT_TRUE(ok(console.ask(R"({"op":"idle"})")));
  (void)saw_geometry_push(console);
  const json::Value committed =
      invoke(console, "yib_display_layout_commit", R"({"config":)" + config + R"(,"baseRevision":0})");
  ASSERT_TRUE(ok(committed)) << compact(committed);
  EXPECT_EQ(compact(member(member(committed, "result"), "revision")), "1");
  ASSERT_TRUE(ok(console.ask(R"({"op":"idle"})")));
  EXPECT_EQ(pond_rect(console), R"({"h":1080,"w":1920,"x":0,"y":0})");
  EXPECT_TRUE(saw_geometry_push(console));
  // The fleet starts the second display's own pond.
  bool second_pond = false;
  for (int t = 0; t < 60 && !second_pond; ++t) {
    const json::Value pages = console.ask(R"({"op":"pages"})");
    second_pond = find_by(member(pages, "pages"), "instance", second) != nullptr;
    if (!second_pond) {
      ASSERT_TRUE(ok(console.ask(R"({"op":"advance","ms":500})")));
    }
  }
  EXPECT_TRUE(second_pond) << "no pond on the second display";

  // A commit on the old revision is refused and the file stays as written.
  const std::string stored = read_file(data("display-layout.v2.json"));
  const json::Value stale = invoke(console, "yib_display_layout_commit", R"({"config":)" + config + R"(,"baseRevision":0})");
  EXPECT_EQ(text(member(stale, "error")), "REVISION_CONFLICT:1") << compact(stale);
  EXPECT_EQ(read_file(data("display-layout.v2.json")), stored);

  const json::Value quit = console.ask(R"({"op":"quit"})");
  EXPECT_EQ(member(quit, "code"), json::Value::integer(0)) << compact(quit);
}

// The geometry poll sleeps while nothing moves; a display plugged in after a long quiet spell reaches the
// page within the poll's second: the virtual screen and the pond's window grow to both displays.
TEST_F(DisplaysConsoleTest, ADisplayChangeAfterALongIdleSpellReachesThePageWithinASecond) {
  LiveConsole console(console_session::environment(dir_), {"--virtual-time"});
  ASSERT_TRUE(ok(console.ask(R"({"op":"start"})")));
  ASSERT_TRUE(ok(console.ask(R"({"op":"advance","ms":60000})")));
  (void)console.ask(R"({"op":"page_scripts","page":"host"})");

  ASSERT_TRUE(ok(console.ask(
      R"({"op":"monitors","list":[{"x":0,"y":0,"w":1920,"h":1080,"primary":true},{"x":1920,"y":0,"w":1600,"h":900}]})")));
  ASSERT_TRUE(ok(console.ask(R"({"op":"advance","ms":1000})")));
  std::string pushed;
  const json::Value answer = console.ask(R"({"op":"page_scripts","page":"host"})");
  if (const json::Array* scripts = member(answer, "scripts").as_array()) {
    for (const json::Value& s : *scripts) {
      if (text(member(s, "text")).starts_with("window.__yibGeom&&")) pushed = text(member(s, "text"));
    }
  }
  EXPECT_NE(pushed.find(R"("vx":0,"vy":0,"vw":3520,"vh":1080,"wx":0,"wy":0,"ww":3520,"wh":1080)"), std::string::npos)
      << pushed;
}

}  // namespace
