// Through the simulation console with the program's default wiring: a wallpaper hidden from the tray stays
// hidden across a session lock and unlock, the game save refuses the pond page's writes without game
// state while its key is kept from other users, and on the path without a host the wallpaper window keeps
// its own save in multi-display mode.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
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

class HiddenAndSaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("yib-hidden-save-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "profile");
    fs::create_directories(dir_ / "run");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The pond's window as the console's window list shows it.
  static json::Value pond(LiveConsole& console) {
    const json::Value tree = console.ask(R"({"op":"windows"})");
    const json::Value* found = find_by(member(tree, "windows"), "class", "YibSelfHostedWallpaper");
    return found ? *found : json::Value();
  }
  // The text of the tray's show/hide entry.
  static std::string show_entry(LiveConsole& console) {
    const json::Value tray = console.ask(R"({"op":"tray"})");
    const json::Value* item = find_by(member(tray, "menu"), "id", "show");
    return item ? text(member(*item, "text")) : "<none>";
  }

  fs::path dir_;
};

TEST_F(HiddenAndSaveTest, WallpaperHiddenFromTheTrayStaysHiddenAcrossLockAndUnlock) {
  LiveConsole console(console_session::environment(dir_), {"--virtual-time"});
  ASSERT_TRUE(ok(console.ask(R"({"op":"start"})")));
  ASSERT_TRUE(ok(console.ask(R"({"op":"advance","ms":3000})")));
  ASSERT_EQ(member(pond(console), "visible"), json::Value(true)) << compact(pond(console));
  const std::string hide_text = show_entry(console);

  ASSERT_TRUE(ok(console.ask(R"({"op":"tray","id":"show"})")));
  ASSERT_TRUE(ok(console.ask(R"({"op":"idle"})")));
  EXPECT_EQ(member(pond(console), "visible"), json::Value(false));
  const std::string show_text = show_entry(console);
  EXPECT_TRUE(show_text == "Show Wallpaper" || show_text == "显示壁纸") << show_text;
  EXPECT_NE(show_text, hide_text);

  // The unlock reconciles and lays the window out again; neither may bring it back.
  ASSERT_TRUE(ok(console.ask(R"({"op":"session","event":"lock"})")));
  ASSERT_TRUE(ok(console.ask(R"({"op":"advance","ms":3000})")));
  ASSERT_TRUE(ok(console.ask(R"({"op":"session","event":"unlock"})")));
  ASSERT_TRUE(ok(console.ask(R"({"op":"advance","ms":3000})")));
  const json::Value log = console.ask(R"({"op":"log"})");
  EXPECT_NE(compact(log).find("env_event session_unlock action=reconcile"), std::string::npos) << compact(log);
  EXPECT_EQ(member(pond(console), "visible"), json::Value(false)) << compact(pond(console));
  EXPECT_EQ(show_entry(console), show_text);

  const json::Value quit = console.ask(R"({"op":"tray","id":"quit"})");
  EXPECT_TRUE(ok(quit)) << compact(quit);
  EXPECT_EQ(console.wait_exit(), 0);
}

// Single-display mode: the page's `save_write` goes straight to the save (in multi-display mode it needs the
// game lease, which the main pond does not take here yet).
TEST_F(HiddenAndSaveTest, SaveWritesWithoutGameStateAreRefusedAndTheKeyIsOwnerOnly) {
  std::vector<std::string> env = console_session::environment(dir_);
  env.push_back("YIB_MULTIDISPLAY_EXPERIMENTAL=0");
  LiveConsole console(env, {"--virtual-time"});
  ASSERT_TRUE(ok(console.ask(R"({"op":"start"})")));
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
  // As the pond page sends them, through its bridge.
  const auto invoke = [&console](std::string_view cmd, std::string_view args) {
    return console.ask(R"({"op":"page_invoke","page":"host","cmd":")" + std::string(cmd) + R"(","args":)" +
                       std::string(args) + "}");
  };
  const auto save_write = [&](std::string_view json_text) {
    return invoke("save_write", R"({"json":)" + compact(json::Value(json_text)) + "}");
  };

  const json::Value written = save_write(R"({"data":{"coins":5}})");
  ASSERT_TRUE(ok(written)) << compact(written);
  const json::Value before = invoke("save_read", "{}");
  ASSERT_TRUE(ok(before)) << compact(before);
  EXPECT_NE(text(member(before, "result")).find(R"("coins":5)"), std::string::npos) << compact(before);

  for (const char* bad : {R"({"v":1})", R"([1,2])"}) {
    SCOPED_TRACE(bad);
    const json::Value refused = save_write(bad);
    EXPECT_EQ(member(refused, "rejected"), json::Value(true)) << compact(refused);
    EXPECT_NE(text(member(refused, "error")).find("SAVE_DATA_INVALID"), std::string::npos) << compact(refused);
  }
  const json::Value after = invoke("save_read", "{}");
  EXPECT_EQ(member(after, "result"), member(before, "result")) << compact(after);

  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "profile" / ".quillmere" / "save.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const json::Value quit = console.ask(R"({"op":"quit"})");
  EXPECT_EQ(member(quit, "code"), json::Value::integer(0)) << compact(quit);
}

// Multi-display mode (the default) on the path without a host: the framework window "main" is the wallpaper,
// no pond holds the game lease and no bridge writes for one, so the wallpaper's own `save_write` is what
// keeps the game, and a restart finds it.
TEST_F(HiddenAndSaveTest, OnThePathWithoutAHostTheWallpaperWindowKeepsItsSave) {
  std::vector<std::string> env = console_session::environment(dir_);
  env.push_back("YIB_LEGACY_FRAMEWORK_WALLPAPER=1");
  const auto invoke_main = [](LiveConsole& console, std::string_view cmd, std::string_view args) {
    return console.ask(R"({"op":"invoke","label":"main","cmd":")" + std::string(cmd) + R"(","args":)" +
                       std::string(args) + "}");
  };
  {
    LiveConsole console(env, {"--virtual-time"});
    ASSERT_TRUE(ok(console.ask(R"({"op":"start"})")));
    ASSERT_TRUE(ok(console.ask(R"({"op":"advance","ms":5000})")));
    ASSERT_TRUE(console_session::host_pages(console).empty()) << "a host started on the path without one";
    const json::Value written =
        invoke_main(console, "save_write", R"({"json":)" + compact(json::Value(R"({"data":{"coins":7}})")) + "}");
    ASSERT_TRUE(ok(written)) << compact(written);
    const json::Value quit = console.ask(R"({"op":"quit"})");
    EXPECT_EQ(member(quit, "code"), json::Value::integer(0)) << compact(quit);
  }
  LiveConsole again(env, {"--virtual-time"});
  ASSERT_TRUE(ok(again.ask(R"({"op":"start"})")));
  ASSERT_TRUE(ok(again.ask(R"({"op":"advance","ms":5000})")));
  const json::Value read = invoke_main(again, "save_read", "{}");
  ASSERT_TRUE(ok(read)) << compact(read);
  EXPECT_NE(text(member(read, "result")).find(R"("coins":7)"), std::string::npos) << compact(read);
  EXPECT_TRUE(ok(again.ask(R"({"op":"quit"})")));
}

}  // namespace
