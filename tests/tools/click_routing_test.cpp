// Click routing end to end, with the program as the simulation console runs it: the pond page reports its
// regions through its bridge, and the mouse over the desktop then goes to the pond inside them (a press as
// one captured gesture, the wheel as a wheel call) and to the desktop outside them; a region the page stops
// reporting stops taking clicks.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "console_session.h"

namespace {

namespace fs = std::filesystem;
using console_session::LiveConsole;
using console_session::member;
using console_session::ok;
using console_session::text;

std::string compact(const json::Value& v) { return json::write_compact(v); }

class ClickRoutingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("yib-click-routing-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "profile");
    fs::create_directories(dir_ / "run");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The page's pointer-input scripts (mouse and wheel) since the last call.
  static std::vector<std::string> pointer_scripts(LiveConsole& console) {
    std::vector<std::string> out;
    const json::Value answer = console.ask(R"({"op":"page_scripts","page":"host"})");
    if (const json::Array* scripts = member(answer, "scripts").as_array()) {
      for (const json::Value& s : *scripts) {
        const std::string kind = text(member(s, "kind"));
        if (kind == "mouse" || kind == "wheel") out.push_back(text(member(s, "text")));
      }
    }
    return out;
  }
  static json::Array input(LiveConsole& console) {
    const json::Value answer = console.ask(R"({"op":"input"})");
    const json::Array* events = member(answer, "events").as_array();
    return events ? *events : json::Array{};
  }
  static void click(LiveConsole& console, int x, int y) {
    const std::string at = R"(,"x":)" + std::to_string(x) + R"(,"y":)" + std::to_string(y) + "}";
    ASSERT_TRUE(ok(console.ask(R"({"op":"mouse","event":"left_down")" + at)));
    ASSERT_TRUE(ok(console.ask(R"({"op":"mouse","event":"left_up")" + at)));
    ASSERT_TRUE(ok(console.ask(R"({"op":"advance","ms":40})")));
  }

  fs::path dir_;
};

TEST_F(ClickRoutingTest, APageReportsItsRegionsAndTheMouseInsideThemReachesThePondNotTheDesktop) {
  LiveConsole console(console_session::environment(dir_), {"--virtual-time"});
  ASSERT_TRUE(ok(console.ask(R"({"op":"start"})")));
  bool ready = false;
  for (int i = 0; i < 20 && !ready; ++i) {
    const json::Value pages = console.ask(R"({"op":"pages"})");
    const json::Value* host = console_session::find_by(member(pages, "pages"), "page", "host");
    ready = host && member(*host, "ready") == json::Value(true);
    if (!ready) {
      ASSERT_TRUE(ok(console.ask(R"({"op":"advance","ms":500})")));
    }
  }
  ASSERT_TRUE(ready) << "the pond page never reported ready";
  (void)pointer_scripts(console);

  const json::Value reported = console.ask(
      R"({"op":"page_invoke","page":"host","cmd":"yib_pointer_regions","args":{"rects":[{"x":100,"y":100,"w":200,"h":200,"wheel":true}]}})");
  ASSERT_TRUE(ok(reported)) << compact(reported);
  EXPECT_EQ(member(reported, "result"), json::Value()) << compact(reported);

  // A press and release inside the region, over the desktop's icons: swallowed, one captured gesture.
  click(console, 150, 160);
  json::Array events = input(console);
  ASSERT_EQ(events.size(), 2u) << compact(json::Value(events));
  for (const json::Value& e : events) {
    EXPECT_EQ(member(e, "swallowed"), json::Value(true)) << compact(e);
    EXPECT_EQ(text(member(e, "targetClass")), "SysListView32") << "the pond lies below the icons";
  }
  std::vector<std::string> scripts = pointer_scripts(console);
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_NE(scripts[0].find(R"(__yibMouse(150,160,true,false,"ours",false,true))"), std::string::npos) << scripts[0];
  EXPECT_NE(scripts[1].find(R"(__yibMouse(150,160,false,false,"ours",false,true))"), std::string::npos) << scripts[1];

  // The wheel over the wheel region scrolls the pond.
  ASSERT_TRUE(ok(console.ask(R"({"op":"mouse","event":"wheel","x":200,"y":200,"delta":120})")));
  ASSERT_TRUE(ok(console.ask(R"({"op":"advance","ms":20})")));
  events = input(console);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(member(events[0], "swallowed"), json::Value(true));
  scripts = pointer_scripts(console);  // the cursor moved to the wheel's point too: a move may come along
  EXPECT_NE(std::find(scripts.begin(), scripts.end(), "window.__yibWheel?.(200,200,-120);void 0"), scripts.end())
      << compact(json::Value(json::Array(scripts.begin(), scripts.end())));

  // Outside every region the desktop (its icons and the bare desktop alike) gets the click.
  click(console, 700, 500);
  events = input(console);
  ASSERT_EQ(events.size(), 2u);
  for (const json::Value& e : events) {
    EXPECT_EQ(member(e, "swallowed"), json::Value(false)) << compact(e);
    EXPECT_EQ(text(member(e, "targetClass")), "SysListView32");
  }

  // A page that stops reporting loses the clicks 600 ms after its last report.
  ASSERT_TRUE(ok(console.ask(R"({"op":"advance","ms":600})")));
  click(console, 150, 160);
  events = input(console);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(member(events[0], "swallowed"), json::Value(false));

  const json::Value log = console.ask(R"({"op":"log"})");
  const std::string lines = compact(member(log, "lines"));
  EXPECT_NE(lines.find("input_capture hook=installed"), std::string::npos);
  EXPECT_NE(lines.find("mouse input=raw_input+capture"), std::string::npos);
  ASSERT_TRUE(ok(console.ask(R"({"op":"quit"})")));
}

}  // namespace
