// Click routing across a display change, in both desktop models, through the program as the simulation
// console runs it: the second display moves left of the main one (negative coordinates) and a third comes
// in on the right. The shell's desktop windows follow the new virtual screen, so every pond lies below the
// icons on its own display and a press inside the region its page reports is captured for that pond; after
// a shell restart (the program restarts itself with it) the same holds for the new shell and the new ponds.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "console_session.h"

namespace {

using console_session::compact;
using console_session::LiveConsole;
using console_session::member;
using console_session::ok;
using console_session::text;

constexpr const char* kA = R"({"x":0,"y":0,"w":1920,"h":1080,"interface":"MON-A"})";
constexpr const char* kBRight = R"({"x":1920,"y":0,"w":1920,"h":1080,"interface":"MON-B"})";
constexpr const char* kBLeft = R"({"x":-1920,"y":0,"w":1920,"h":1080,"interface":"MON-B"})";
constexpr const char* kCRight = R"({"x":1920,"y":0,"w":1920,"h":1080,"interface":"MON-C"})";

// Every display its own pond; the main pond ("legacy") on MON-A.
constexpr const char* kLayout =
    R"({"schema":2,"revision":1,"layout":"independent","baseDisplayId":"MON-A","ownerDisplayId":"MON-A",)"
    R"("enabledDisplayIds":["MON-A","MON-B","MON-C"]})";

std::string monitors(const std::vector<const char*>& list) {
  std::string out = R"({"op":"monitors","list":[)";
  for (std::size_t i = 0; i < list.size(); ++i) out += (i ? "," : "") + std::string(list[i]);
  return out + "]}";
}

int integer(const json::Value& v) {
  const json::Number* n = v.as_number();
  return n && n->as_i64() ? static_cast<int>(*n->as_i64()) : -99999;
}

class DisplayChangeClickTest : public console_session::ConsoleFolderTest,
                               public ::testing::WithParamInterface<const char*> {
 protected:
  DisplayChangeClickTest() : ConsoleFolderTest("yib-display-change-click") {}

  void SetUp() override {
    ConsoleFolderTest::SetUp();
    console_session::write_file(data("display-layout.v2.json"), kLayout);
  }

  // The window of the "windows" answer with that handle.
  static const json::Value* window_of(const json::Value& tree, const json::Value& hwnd) {
    const json::Array* windows = member(tree, "windows").as_array();
    if (!windows) return nullptr;
    for (const json::Value& w : *windows) {
      if (member(w, "hwnd") == hwnd) return &w;
    }
    return nullptr;
  }

  // Advances until the ponds of `screens` (instance id -> expected screen rectangle) and no others are
  // ready and laid out over their displays.
  static bool settle(LiveConsole& console, const std::map<std::string, std::string>& screens) {
    for (int t = 0; t <= 60'000; t += 500) {
      const auto ponds = console_session::host_pages(console);
      bool done = ponds.size() == screens.size();
      const json::Value tree = console.ask(R"({"op":"windows"})");
      for (const auto& [id, rect] : screens) {
        auto p = ponds.find(id);
        done = done && p != ponds.end() && member(p->second, "ready") == json::Value(true);
        if (!done) break;
        const json::Value* w = window_of(tree, member(p->second, "handle"));
        done = w && compact(member(*w, "rect")) == rect;
      }
      if (done) return true;
      if (!ok(console.ask(R"({"op":"advance","ms":500})"))) return false;
    }
    return false;
  }

  // Whether the window lies in a WorkerW of the shell below the desktop's icon view: the window list is in
  // tree order (top first, each window followed by its descendants), so a window past the icon view's
  // subtree lies below it at their common ancestor.
  static std::string below_icons(const json::Value& tree, const json::Value& hwnd) {
    const json::Array* windows = member(tree, "windows").as_array();
    if (!windows) return "no window tree";
    const json::Value* ours = window_of(tree, hwnd);
    if (!ours || member(*ours, "visible") != json::Value(true)) return "pond window missing or hidden";
    const json::Value* parent = window_of(tree, member(*ours, "parent"));
    if (!parent || text(member(*parent, "class")) != "WorkerW") return "pond window not inside a WorkerW";
    int defview_depth = -1;
    bool past_icons = false;
    for (const json::Value& w : *windows) {
      const int depth = integer(member(w, "depth"));
      if (defview_depth >= 0 && depth <= defview_depth) past_icons = true;
      // The desktop's icon view, not a folder window's.
      const json::Value* host = window_of(tree, member(w, "parent"));
      if (text(member(w, "class")) == "SHELLDLL_DefView" && host && text(member(*host, "class")) != "CabinetWClass") {
        defview_depth = depth;
      }
      if (member(w, "hwnd") == hwnd) return past_icons ? "" : "pond window above the icons";
    }
    return "pond window not in the tree";
  }

  // Each pond lies below the icons, and a press inside the region its page reports (in screen pixels) is
  // swallowed over the desktop and reaches that pond's page alone.
  static void expect_ponds_take_their_presses(LiveConsole& console, const std::map<std::string, std::string>& screens) {
    const auto ponds = console_session::host_pages(console);
    const json::Value tree = console.ask(R"({"op":"windows"})");
    auto scripts_of = [&](const json::Value& page) {
      return console.ask(R"({"op":"page_scripts","page":")" + text(member(page, "page")) + "\"}");
    };
    for (const auto& [id, page] : ponds) (void)scripts_of(page);  // only what the presses bring counts
    for (const auto& [id, rect] : screens) {
      SCOPED_TRACE("pond " + id + " over " + rect);
      ASSERT_TRUE(ponds.contains(id));
      const json::Value& page = ponds.at(id);
      EXPECT_EQ(below_icons(tree, member(page, "handle")), "");
      const json::Value* w = window_of(tree, member(page, "handle"));
      ASSERT_TRUE(w);
      const int x = integer(member(member(*w, "rect"), "x"));
      const int y = integer(member(member(*w, "rect"), "y"));
      const json::Value reported = console.ask(
          R"({"op":"page_invoke","page":")" + text(member(page, "page")) +
          R"(","cmd":"yib_pointer_regions","args":{"rects":[{"x":)" + std::to_string(x + 100) + R"(,"y":)" +
          std::to_string(y + 100) + R"(,"w":200,"h":200}]}})");
      ASSERT_TRUE(ok(reported)) << compact(reported);
      const std::string at = R"(,"x":)" + std::to_string(x + 150) + R"(,"y":)" + std::to_string(y + 160) + "}";
      ASSERT_TRUE(ok(console.ask(R"({"op":"mouse","event":"left_down")" + at)));
      ASSERT_TRUE(ok(console.ask(R"({"op":"mouse","event":"left_up")" + at)));
      ASSERT_TRUE(ok(console.ask(R"({"op":"advance","ms":40})")));

      const json::Value input = console.ask(R"({"op":"input"})");
      const json::Array* events = member(input, "events").as_array();
      ASSERT_TRUE(events && events->size() == 2) << compact(input);
      for (const json::Value& e : *events) {
        EXPECT_EQ(compact(member(e, "swallowed")), "true") << compact(e);
        EXPECT_NE(text(member(e, "targetClass")), "") << "no window under the press: " << compact(e);
      }
      for (const auto& [other, other_page] : ponds) {
        const json::Value scripts = scripts_of(other_page);
        int presses = 0;
        if (const json::Array* list = member(scripts, "scripts").as_array()) {
          for (const json::Value& s : *list) {
            const bool press = text(member(s, "text")).find(",true,false,\"ours\"") != std::string::npos;
            if (text(member(s, "kind")) == "mouse" && press) ++presses;
          }
        }
        EXPECT_EQ(presses, other == id ? 1 : 0) << "pond " << other << ": " << compact(scripts);
      }
    }
  }
};

TEST_P(DisplayChangeClickTest, PondsOnMovedAndAddedDisplaysTakeTheirPressesBeforeAndAfterAShellRestart) {
  LiveConsole console(console_session::environment(dir_), {"--virtual-time", "--scene", GetParam()});
  ASSERT_TRUE(ok(console.ask(monitors({kA, kBRight}))));
  ASSERT_TRUE(ok(console.ask(R"({"op":"start"})")));
  ASSERT_TRUE(ok(console.ask(R"({"op":"idle"})")));
  const std::string on_a = R"({"h":1080,"w":1920,"x":0,"y":0})";
  ASSERT_TRUE(settle(console, {{"legacy", on_a}, {"MON-B", R"({"h":1080,"w":1920,"x":1920,"y":0})"}}));

  // MON-B moves left of the main display and MON-C comes in on the right.
  const std::map<std::string, std::string> moved = {{"legacy", on_a},
                                                    {"MON-B", R"({"h":1080,"w":1920,"x":-1920,"y":0})"},
                                                    {"MON-C", R"({"h":1080,"w":1920,"x":1920,"y":0})"}};
  ASSERT_TRUE(ok(console.ask(monitors({kA, kBLeft, kCRight}))));
  ASSERT_TRUE(settle(console, moved)) << compact(console.ask(R"({"op":"windows"})"));
  {
    SCOPED_TRACE("after the display change");
    EXPECT_EQ(console_session::window_rect(console, "Progman"), R"({"h":1080,"w":5760,"x":-1920,"y":0})");
    expect_ponds_take_their_presses(console, moved);
  }

  // The shell restarts: its windows go with the ponds inside, the program restarts itself, and the new
  // shell builds its windows over the virtual screen as it is now.
  ASSERT_TRUE(ok(console.ask(R"({"op":"shell_restart","delay_ms":1000})")));
  bool restarted = false;
  for (int t = 0; t < 10'000 && !restarted; t += 100) {
    const json::Value answer = console.ask(R"({"op":"advance","ms":100})");
    ASSERT_TRUE(ok(answer)) << compact(answer);
    restarted = text(member(answer, "op")) == "restart";
  }
  ASSERT_TRUE(restarted) << "the program did not restart with the shell";
  ASSERT_TRUE(settle(console, moved)) << compact(console.ask(R"({"op":"windows"})"));
  {
    SCOPED_TRACE("after the shell restart");
    EXPECT_EQ(console_session::window_rect(console, "Progman"), R"({"h":1080,"w":5760,"x":-1920,"y":0})");
    expect_ponds_take_their_presses(console, moved);
  }
  ASSERT_TRUE(ok(console.ask(R"({"op":"quit"})")));
}

INSTANTIATE_TEST_SUITE_P(BothModels, DisplayChangeClickTest, ::testing::Values("classic", "raised"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
