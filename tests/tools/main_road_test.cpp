// The main road end to end, with the program as a user meets it: started by the simulation console on the
// simulated desktop with the test page folder, the pond mounted below the desktop icons and ready, a setting
// patched from the settings panel through the command channel and another from the pond page through the
// page bridge, both pages told of the new settings, both values in the settings file, and the tray's Quit
// ending the program with code 0.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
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

std::string read_file(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream buf;
  buf << f.rdbuf();
  return buf.str();
}

// Index of the window with `hwnd` in the console's window list (top of the z-order first), or -1.
int index_of(const json::Array& windows, const json::Value& hwnd) {
  for (std::size_t i = 0; i < windows.size(); ++i) {
    if (member(windows[i], "hwnd") == hwnd) return static_cast<int>(i);
  }
  return -1;
}

// The last "yib-settings-changed" script a page ran since the previous call, or empty.
std::string last_settings_event(LiveConsole& console, std::string_view page) {
  const json::Value answer = console.ask(R"({"op":"page_scripts","page":")" + std::string(page) + R"("})");
  std::string last;
  if (const json::Array* scripts = member(answer, "scripts").as_array()) {
    for (const json::Value& s : *scripts) {
      if (text(member(s, "text")).find("'yib-settings-changed'") != std::string::npos) last = text(member(s, "text"));
    }
  }
  return last;
}

class MainRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("yib-main-road-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "profile");
    fs::create_directories(dir_ / "run");
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

TEST_F(MainRoadTest, StartMountPatchFromPanelAndPondThenQuit) {
  LiveConsole console(console_session::environment(dir_), {"--virtual-time"});
  ASSERT_TRUE(ok(console.ask(R"({"op":"start"})")));
  ASSERT_TRUE(ok(console.ask(R"({"op":"idle"})")));

  // The pond's window sits in the desktop's worker window behind the icon view, as the attach log says.
  const json::Value tree = console.ask(R"({"op":"windows"})");
  const json::Array* windows = member(tree, "windows").as_array();
  ASSERT_NE(windows, nullptr) << compact(tree);
  const json::Value* pond = find_by(member(tree, "windows"), "class", "YibSelfHostedWallpaper");
  const json::Value* icons = find_by(member(tree, "windows"), "class", "SHELLDLL_DefView");
  ASSERT_NE(pond, nullptr);
  ASSERT_NE(icons, nullptr);
  const int container = index_of(*windows, member(*pond, "parent"));
  ASSERT_GE(container, 0) << "the pond is a top-level window: " << compact(*pond);
  const json::Value& worker = (*windows)[static_cast<std::size_t>(container)];
  EXPECT_EQ(text(member(worker, "class")), "WorkerW");
  EXPECT_EQ(member(worker, "parent"), member(*icons, "parent")) << "the container is a sibling of the icon view";
  EXPECT_LT(index_of(*windows, member(*icons, "hwnd")), container) << "the icon view lies above the container";
  EXPECT_EQ(member(*pond, "visible"), json::Value(true));

  // The pond page answers the ready gate once its timer has run.
  bool ready = false;
  for (int i = 0; i < 20 && !ready; ++i) {
    const json::Value pages = console.ask(R"({"op":"pages"})");
    const json::Value* host = find_by(member(pages, "pages"), "page", "host");
    ready = host && member(*host, "ready") == json::Value(true);
    if (!ready) {
      ASSERT_TRUE(ok(console.ask(R"({"op":"advance","ms":500})")));
    }
  }
  ASSERT_TRUE(ready) << "the pond page never reported ready";
  (void)last_settings_event(console, "host");
  (void)last_settings_event(console, "settings");

  // The settings panel reads the settings and patches one through the command channel.
  const json::Value got = console.ask(R"({"op":"invoke","label":"settings","cmd":"yib_settings_get","args":{}})");
  ASSERT_TRUE(ok(got)) << compact(got);
  const std::string base = compact(member(member(got, "result"), "revision"));
  const json::Value panel = console.ask(
      R"({"op":"invoke","label":"settings","cmd":"yib_settings_patch","args":{"request":{"baseRevision":)" + base +
      R"(,"patch":{"fishCount":12}}}})");
  ASSERT_TRUE(ok(panel)) << compact(panel);
  const std::string after_panel = compact(member(member(panel, "result"), "revision"));

  // The pond page patches another through the page bridge and gets its reply.
  ASSERT_TRUE(ok(console.ask(
      R"({"op":"page_post","page":"host","message":{"id":"road:1","cmd":"yib_settings_patch","args":{"request":{"baseRevision":)" +
      after_panel + R"(,"patch":{"clockX":321}}}}})")));
  ASSERT_TRUE(ok(console.ask(R"({"op":"idle"})")));
  const json::Value replies = console.ask(R"({"op":"page_messages","page":"host"})");
  const json::Value* reply = nullptr;
  for (const json::Value& m : *member(replies, "messages").as_array()) {
    if (member(member(m, "message"), "id") == json::Value("road:1")) reply = &member(m, "message");
  }
  ASSERT_NE(reply, nullptr) << compact(replies);
  ASSERT_EQ(member(*reply, "ok"), json::Value(true)) << compact(*reply);
  const json::Value& values = member(member(*reply, "result"), "values");
  EXPECT_EQ(member(values, "fishCount"), json::Value::integer(12)) << compact(*reply);
  EXPECT_EQ(member(values, "clockX"), json::Value::integer(321)) << compact(*reply);

  // Both pages heard "yib-settings-changed" with the answer that holds both values.
  for (const char* page : {"host", "settings"}) {
    SCOPED_TRACE(page);
    const std::string event = last_settings_event(console, page);
    ASSERT_FALSE(event.empty());
    EXPECT_NE(event.find("\"fishCount\":12"), std::string::npos) << event;
    EXPECT_NE(event.find("\"clockX\":321"), std::string::npos) << event;
  }

  // The settings file holds both.
  const fs::path data = dir_ / "profile" / ".quillmere";
  auto stored = json::parse(read_file(data / "settings.v2.json"));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(member(member(*stored, "values"), "fishCount"), json::Value::integer(12));
  EXPECT_EQ(member(member(*stored, "values"), "clockX"), json::Value::integer(321));

  // The tray's Quit: the wallpaper leaves the desktop, then the program ends with code 0.
  const json::Value quit = console.ask(R"({"op":"tray","id":"quit"})");
  EXPECT_TRUE(ok(quit)) << compact(quit);
  EXPECT_EQ(console.wait_exit(), 0);
  const std::string log = read_file(data / "attach.log");
  EXPECT_NE(log.find("teardown ok host_path=true"), std::string::npos) << log;
}

}  // namespace
