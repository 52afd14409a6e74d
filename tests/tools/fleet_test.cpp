// One pond per display, through the program as it runs on the simulated desktop: three monitors and a display
// layout that enables all three, the main pond on the base display and the fleet's ponds on the others, each
// behind the icons over its own display with its role and its ready gate; pause reasons per display; a
// monitor unplugged and plugged back; a shell restart.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "console_session.h"

namespace {

namespace fs = std::filesystem;
using console_session::find_by;
using console_session::LiveConsole;
using console_session::member;
using console_session::ok;
using console_session::text;

std::string compact(const json::Value& v) { return json::write_compact(v); }

std::string monitor(int x, std::string_view id) {
  return R"({"x":)" + std::to_string(x) + R"(,"y":0,"w":1920,"h":1080,"interface":")" + std::string(id) + R"("})";
}
const std::string kMonA = monitor(0, "MON-A");
const std::string kMonB = monitor(1920, "MON-B");
const std::string kMonC = monitor(3840, "MON-C");

class FleetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("yib-fleet-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(data());
    fs::create_directories(dir_ / "run");
    std::ofstream(data() / "display-layout.v2.json")
        << R"({"schema":2,"revision":1,"layout":"independent","ownerDisplayId":"MON-A","baseDisplayId":"MON-A",)"
        << R"("enabledDisplayIds":["MON-A","MON-B","MON-C"]})";
    // The pages' own settings ask to pause under a full-screen program.
    std::ofstream(data() / "store.json") << R"({"v":1,"keys":{"yib.settings.v1":"{\"pauseOnFullscreen\":true}"}})";
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path data() const { return dir_ / "profile" / ".quillmere"; }

  // The end of the program's attach log, for a failure's message: the folder goes with the test.
  std::string attach_log_tail() const {
    std::ifstream in(data() / "attach.log", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    constexpr std::size_t kTail = 6000;
    return "\nattach.log (end):\n" + (all.size() > kTail ? all.substr(all.size() - kTail) : all);
  }

  static std::map<std::string, json::Value> ponds(LiveConsole& console) { return console_session::host_pages(console); }
  static bool all_ready(const std::map<std::string, json::Value>& p, std::vector<std::string> ids) {
    if (p.size() != ids.size()) return false;
    for (const auto& id : ids) {
      auto it = p.find(id);
      if (it == p.end() || member(it->second, "ready") != json::Value(true)) return false;
    }
    return true;
  }
  // Starts the program on the three monitors and waits for every pond: the ponds by instance id, or none
  // when they did not all come up.
  static std::map<std::string, json::Value> start_on_three_monitors(LiveConsole& console) {
    std::map<std::string, json::Value> p;
    if (!ok(console.ask(R"({"op":"monitors","list":[)" + kMonA + "," + kMonB + "," + kMonC + "]}")) ||
        !ok(console.ask(R"({"op":"start"})"))) {
      return {};
    }
    const bool up = advance_until(console, [&] {
      p = ponds(console);
      return all_ready(p, {"legacy", "MON-B", "MON-C"});
    });
    return up ? p : std::map<std::string, json::Value>{};
  }
  // Moves virtual time in 500 ms steps until `done` holds (at most `limit_ms`).
  static bool advance_until(LiveConsole& console, const std::function<bool()>& done, int limit_ms = 60'000) {
    for (int t = 0; t <= limit_ms; t += 500) {
      if (done()) return true;
      if (!ok(console.ask(R"({"op":"advance","ms":500})"))) return false;
    }
    return done();
  }
  // Each pond's window lies in the desktop's worker window behind the icon view, over its own display.
  static void expect_behind_the_icons(LiveConsole& console, std::map<std::string, json::Value>& p) {
    const json::Value tree = console.ask(R"({"op":"windows"})");
    const json::Value* icons = find_by(member(tree, "windows"), "class", "SHELLDLL_DefView");
    ASSERT_NE(icons, nullptr);
    const std::map<std::string, int> x_of = {{"legacy", 0}, {"MON-B", 1920}, {"MON-C", 3840}};
    for (const auto& [id, x] : x_of) {
      SCOPED_TRACE(id);
      const json::Value* w = nullptr;
      for (const json::Value& v : *member(tree, "windows").as_array()) {
        if (member(v, "hwnd") == member(p[id], "handle")) w = &v;
      }
      ASSERT_NE(w, nullptr);
      EXPECT_EQ(text(member(*w, "class")), "YibSelfHostedWallpaper");
      EXPECT_EQ(member(*w, "visible"), json::Value(true));
      EXPECT_EQ(member(member(*w, "rect"), "x"), json::Value::integer(x)) << compact(*w);
      EXPECT_EQ(member(member(*w, "rect"), "w"), json::Value::integer(1920)) << compact(*w);
      const json::Value* parent = nullptr;
      for (const json::Value& v : *member(tree, "windows").as_array()) {
        if (member(v, "hwnd") == member(*w, "parent")) parent = &v;
      }
      ASSERT_NE(parent, nullptr);
      EXPECT_EQ(text(member(*parent, "class")), "WorkerW");
      EXPECT_EQ(member(*parent, "parent"), member(*icons, "parent")) << "the container is the icon view's sibling";
    }
  }
  // The screen rectangle of a pond's window, compact.
  static std::string window_rect_of(LiveConsole& console, const json::Value& pond) {
    const json::Value tree = console.ask(R"({"op":"windows"})");
    for (const json::Value& v : *member(tree, "windows").as_array()) {
      if (member(v, "hwnd") == member(pond, "handle")) return compact(member(v, "rect"));
    }
    return "<no window>";
  }
  // The pause reasons of the last pause event a pond page ran since the previous call ("" when none ran).
  static std::string last_pause(LiveConsole& console, const json::Value& page) {
    const json::Value answer =
        console.ask(R"({"op":"page_scripts","page":")" + text(member(page, "page")) + R"("})");
    std::string last;
    if (const json::Array* scripts = member(answer, "scripts").as_array()) {
      for (const json::Value& s : *scripts) {
        if (text(member(s, "kind")) != "pond_pause") continue;
        const std::string t = text(member(s, "text"));
        const auto at = t.find("\"reasons\":");
        last = t.substr(at, t.find(']', at) - at + 1);
      }
    }
    return last;
  }

  fs::path dir_;
};

TEST_F(FleetTest, OnePondPerDisplayBehindTheIconsFollowingTheMonitors) {
  LiveConsole console(console_session::environment(dir_), {"--virtual-time"});
  ASSERT_TRUE(ok(console.ask(R"({"op":"monitors","list":[)" + kMonA + "," + kMonB + "," + kMonC + "]}")));
  ASSERT_TRUE(ok(console.ask(R"({"op":"start"})")));
  ASSERT_TRUE(ok(console.ask(R"({"op":"idle"})")));

  std::map<std::string, json::Value> p;
  ASSERT_TRUE(advance_until(console, [&] {
    p = ponds(console);
    return all_ready(p, {"legacy", "MON-B", "MON-C"});
  })) << "ponds: " << p.size();
  // The layout names the base display the owner: the main pond holds the game-state role.
  EXPECT_EQ(member(p["legacy"], "role"), json::Value::integer(2));
  EXPECT_EQ(member(p["MON-B"], "role"), json::Value::integer(0));
  EXPECT_EQ(member(p["MON-C"], "role"), json::Value::integer(0));

  // Each pond's window lies in the desktop's worker window behind the icon view, over its own display.
  expect_behind_the_icons(console, p);

  // Full screen on display B pauses B's pond alone; a locked session pauses both.
  const json::Value game = console.ask(R"({"op":"program_window","title":"Game","x":1920,"y":0,"w":1920,"h":1080})");
  ASSERT_TRUE(ok(game)) << compact(game);
  (void)last_pause(console, p["MON-B"]);
  (void)last_pause(console, p["MON-C"]);
  ASSERT_TRUE(ok(console.ask(R"({"op":"advance","ms":1000})")));
  EXPECT_EQ(last_pause(console, p["MON-B"]), R"("reasons":["covered"])");
  EXPECT_EQ(last_pause(console, p["MON-C"]), "");
  ASSERT_TRUE(ok(console.ask(R"({"op":"session","event":"lock"})")));
  ASSERT_TRUE(ok(console.ask(R"({"op":"advance","ms":1000})")));
  EXPECT_EQ(last_pause(console, p["MON-B"]), R"("reasons":["covered","locked"])");
  EXPECT_EQ(last_pause(console, p["MON-C"]), R"("reasons":["locked"])");
  ASSERT_TRUE(ok(console.ask(R"({"op":"session","event":"unlock"})")));

  // Monitor C unplugged: its pond turns unavailable at once and goes after 30 s.
  ASSERT_TRUE(ok(console.ask(R"({"op":"monitors","list":[)" + kMonA + "," + kMonB + "]}")));
  ASSERT_TRUE(ok(console.ask(R"({"op":"advance","ms":1000})")));
  p = ponds(console);
  ASSERT_TRUE(p.contains("MON-C")) << attach_log_tail();
  EXPECT_EQ(member(p["MON-C"], "ready"), json::Value(false));
  ASSERT_TRUE(advance_until(console, [&] { return !ponds(console).contains("MON-C"); }, 31'000));
  EXPECT_TRUE(all_ready(ponds(console), {"legacy", "MON-B"}));

  // Plugged back: a new pond starts there.
  const json::Value old_c = member(p["MON-C"], "handle");
  ASSERT_TRUE(ok(console.ask(R"({"op":"monitors","list":[)" + kMonA + "," + kMonB + "," + kMonC + "]}")));
  ASSERT_TRUE(advance_until(console, [&] {
    p = ponds(console);
    return all_ready(p, {"legacy", "MON-B", "MON-C"});
  }));
  EXPECT_NE(member(p["MON-C"], "handle"), old_c);

  EXPECT_TRUE(ok(console.ask(R"({"op":"tray","id":"quit"})")));
  EXPECT_EQ(console.wait_exit(), 0);
}

// For a while no monitor's information can be read: the displays seem gone, but the main host's place is not
// taken to have moved, so no pond is torn down; once the reads work again every pond is back on its display.
// The pause switch the fleet follows is the settings document's where there is one, over the mirror's copy,
// and a change from the settings panel reaches it.
TEST_F(FleetTest, TheFullScreenPauseFollowsTheSettingsDocument) {
  std::ofstream(data() / "store.json", std::ios::trunc)
      << R"({"v":1,"keys":{"yib.settings.v1":"{\"pauseOnFullscreen\":false}"}})";
  std::ofstream(data() / "settings.v2.json")
      << R"({"fields":{},"migrationSource":"disk","resetRevision":0,"revision":1,"schema":2,)"
      << R"("values":{"pauseOnFullscreen":true}})";
  LiveConsole console(console_session::environment(dir_), {"--virtual-time"});
  std::map<std::string, json::Value> p = start_on_three_monitors(console);
  ASSERT_FALSE(p.empty()) << attach_log_tail();

  ASSERT_TRUE(ok(console.ask(R"({"op":"program_window","title":"Game","x":1920,"y":0,"w":1920,"h":1080})")));
  (void)last_pause(console, p["MON-B"]);
  ASSERT_TRUE(ok(console.ask(R"({"op":"advance","ms":1000})")));
  EXPECT_EQ(last_pause(console, p["MON-B"]), R"("reasons":["covered"])");

  const json::Value patched = console.ask(
      R"({"op":"invoke","label":"settings","cmd":"yib_settings_patch","args":{"request":{"baseRevision":1,)"
      R"("patch":{"pauseOnFullscreen":false}}}})");
  ASSERT_TRUE(ok(patched)) << compact(patched);
  ASSERT_TRUE(ok(console.ask(R"({"op":"advance","ms":2000})")));
  EXPECT_EQ(last_pause(console, p["MON-B"]), R"("reasons":[])");

  EXPECT_TRUE(ok(console.ask(R"({"op":"tray","id":"quit"})")));
  EXPECT_EQ(console.wait_exit(), 0);
}

TEST_F(FleetTest, MonitorsThatCannotBeReadForAWhileTearNoPondDown) {
  LiveConsole console(console_session::environment(dir_), {"--virtual-time"});
  std::map<std::string, json::Value> p = start_on_three_monitors(console);
  ASSERT_FALSE(p.empty()) << "not every pond came up";
  const std::map<std::string, json::Value> before = p;
  (void)console.ask(R"({"op":"log"})");

  ASSERT_TRUE(ok(console.ask(R"({"op":"fail","call":"GetMonitorInfoW","code":87,"times":-1})")));
  ASSERT_TRUE(ok(console.ask(R"({"op":"advance","ms":2000})")));
  p = ponds(console);
  for (const char* id : {"MON-B", "MON-C"}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(p.contains(id)) << attach_log_tail();
    EXPECT_EQ(member(p[id], "handle"), member(before.at(id), "handle"));
  }
  const std::string log = compact(console.ask(R"({"op":"log"})"));
  EXPECT_EQ(log.find("LEGACY_SPAN_ACTIVE"), std::string::npos) << log;

  // The main host itself spans every display while none can be read, and comes back to its own afterwards.
  ASSERT_TRUE(ok(console.ask(R"({"op":"fail","clear":true})")));
  ASSERT_TRUE(advance_until(console, [&] {
    p = ponds(console);
    return all_ready(p, {"legacy", "MON-B", "MON-C"}) && window_rect_of(console, p["legacy"]) == R"({"h":1080,"w":1920,"x":0,"y":0})";
  })) << attach_log_tail();
  for (const auto& [id, pond] : before) EXPECT_EQ(member(p[id], "handle"), member(pond, "handle")) << id;
  expect_behind_the_icons(console, p);

  EXPECT_TRUE(ok(console.ask(R"({"op":"tray","id":"quit"})")));
  EXPECT_EQ(console.wait_exit(), 0);
}

// The shell restarts: every pond window died with it, so the program restarts itself; the console follows
// it into the successor, where every pond is behind the icons of the new shell again.
TEST_F(FleetTest, ShellRestartReattachesEveryPond) {
  LiveConsole console(console_session::environment(dir_), {"--virtual-time"});
  std::map<std::string, json::Value> p = start_on_three_monitors(console);
  ASSERT_FALSE(p.empty()) << "not every pond came up";
  (void)console.ask(R"({"op":"log"})");

  const json::Value before = member(console.ask(R"({"op":"idle"})"), "now");
  ASSERT_TRUE(ok(console.ask(R"({"op":"shell_restart"})")));
  json::Value answer;
  for (int i = 0; i < 20 && text(member(answer, "op")) != "restart"; ++i) {
    answer = console.ask(R"({"op":"advance","ms":500})");
    ASSERT_TRUE(ok(answer)) << compact(answer);
  }
  ASSERT_EQ(text(member(answer, "op")), "restart") << compact(answer);
  EXPECT_EQ(member(answer, "code"), json::Value::integer(0));

  // The successor answers from here on, with the predecessor's unread log lines first.
  ASSERT_TRUE(advance_until(console, [&] {
    p = ponds(console);
    return all_ready(p, {"legacy", "MON-B", "MON-C"});
  }));
  // Every pond is back within 2.5 s of simulated time (the steps above are 500 ms).
  const json::Value after = member(console.ask(R"({"op":"idle"})"), "now");
  ASSERT_TRUE(before.as_number() && after.as_number());
  EXPECT_LE(*after.as_number()->as_i64() - *before.as_number()->as_i64(), 2500);
  expect_behind_the_icons(console, p);
  EXPECT_EQ(member(p["legacy"], "role"), json::Value::integer(2));
  const std::string log = compact(console.ask(R"({"op":"log"})"));
  const std::size_t respawn = log.find("self_restart action=respawn reason=window_destroyed");
  ASSERT_NE(respawn, std::string::npos) << log;
  EXPECT_NE(log.find("session=", respawn), std::string::npos) << "a new session follows the respawn";

  const json::Value quit = console.ask(R"({"op":"quit"})");
  EXPECT_EQ(text(member(quit, "op")), "quit") << compact(quit);
  EXPECT_EQ(member(quit, "code"), json::Value::integer(0));
}

}  // namespace
