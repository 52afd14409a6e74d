// The program as a user meets it, with nothing but its own wiring: the simulation console runs it in the
// default (multi-display) mode, and the pond page and a panel call commands whose operations live in other
// layers. Each answer shows that start-up installed those operations.
#include <gtest/gtest.h>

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

class DefaultWiringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("yib-wiring-road-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "profile");
    fs::create_directories(dir_ / "run");
    fs::create_directories(dir_ / "appdata");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Starts the program and moves time until the main pond reports ready; answers its page entry.
  json::Value start_until_ready(LiveConsole& console) {
    EXPECT_TRUE(ok(console.ask(R"({"op":"start"})")));
    EXPECT_TRUE(ok(console.ask(R"({"op":"idle"})")));
    for (int i = 0; i < 20; ++i) {
      const json::Value pages = console.ask(R"({"op":"pages"})");
      if (const json::Value* host = find_by(member(pages, "pages"), "page", "host");
          host && member(*host, "ready") == json::Value(true)) {
        return *host;
      }
      EXPECT_TRUE(ok(console.ask(R"({"op":"advance","ms":500})")));
    }
    ADD_FAILURE() << "the pond page never reported ready";
    return {};
  }

  // Starts the program without a profile folder: nothing was ever collected there, so start-up shows no box.
  void start_without_profile(LiveConsole& console) {
    ASSERT_TRUE(ok(console.ask(R"({"op":"start"})")));
    ASSERT_TRUE(ok(console.ask(R"({"op":"idle"})")));
    const json::Value dialogs = console.ask(R"({"op":"dialogs"})");
    ASSERT_TRUE(member(dialogs, "dialogs").as_array() && member(dialogs, "dialogs").as_array()->empty())
        << compact(dialogs);
  }

  // The environment without a usable USERPROFILE: the data folder falls back to the roaming folder.
  std::vector<std::string> roaming_environment() const {
    std::vector<std::string> env;
    for (std::string& e : console_session::environment(dir_)) {
      if (!e.starts_with("USERPROFILE=") && !e.starts_with("APPDATA=")) env.push_back(std::move(e));
    }
    env.push_back("APPDATA=" + (dir_ / "appdata").string());
    return env;
  }

  fs::path dir_;
};

// The main pond is the game-state owner: it takes the game lease, writes a valid save under it and reads it
// back; its instance context answers with its pond settings.
TEST_F(DefaultWiringTest, MainPondOwnsTheGameAndWritesTheSave) {
  LiveConsole console(console_session::environment(dir_), {"--virtual-time"});
  const json::Value host = start_until_ready(console);
  ASSERT_EQ(member(host, "role"), json::Value::integer(2)) << compact(host);

  const json::Value lease = console.ask(R"({"op":"page_invoke","page":"host","cmd":"yib_game_lease_acquire"})");
  ASSERT_TRUE(ok(lease)) << compact(lease);
  const std::string epoch = compact(member(member(lease, "result"), "writerEpoch"));
  const json::Value written = console.ask(
      R"({"op":"page_invoke","page":"host","cmd":"save_write","args":{"writerEpoch":)" + epoch +
      R"(,"json":"{\"data\":{\"coins\":7,\"pond\":\"koi\"}}"}})");
  ASSERT_TRUE(ok(written)) << compact(written);
  const json::Value read = console.ask(R"({"op":"page_invoke","page":"host","cmd":"save_read"})");
  ASSERT_TRUE(ok(read)) << compact(read);
  const auto save = json::parse(text(member(read, "result")));
  ASSERT_TRUE(save.has_value()) << compact(read);
  EXPECT_EQ(compact(member(*save, "data")), R"({"coins":7,"pond":"koi"})");

  const json::Value context = console.ask(R"({"op":"page_invoke","page":"host","cmd":"yib_instance_context"})");
  ASSERT_TRUE(ok(context)) << compact(context);
  EXPECT_EQ(text(member(member(context, "result"), "role")), "game-owner") << compact(context);
  EXPECT_TRUE(member(member(context, "result"), "pondSettings").is_object()) << compact(context);
  EXPECT_TRUE(ok(console.ask(R"({"op":"quit"})")));
}

// The capabilities announce a feature exactly when its command is served; the panels' retired status and
// the framework side of the display state answer.
TEST_F(DefaultWiringTest, CapabilitiesAnnounceOnlyWhatAnswersAndPanelCommandsAnswer) {
  LiveConsole console(console_session::environment(dir_), {"--virtual-time"});
  (void)start_until_ready(console);
  const json::Value caps = console.ask(R"({"op":"page_invoke","page":"host","cmd":"yib_capabilities"})");
  ASSERT_TRUE(ok(caps)) << compact(caps);
  struct Feature {
    const char* capability;
    const char* command;
    const char* args;
  };
  for (const Feature& f : {Feature{"customFishGrowth", "yib_custom_fish", R"({"request":{"op":"list"}})"},
                           Feature{"realWeather", "yib_weather_get", "{}"},
                           Feature{"scopedSettings", "yib_instance_context", "{}"}}) {
    SCOPED_TRACE(f.capability);
    const json::Value& announced = member(member(caps, "result"), f.capability);
    ASSERT_TRUE(announced.is_bool()) << compact(caps);
    const json::Value answer = console.ask(std::string(R"({"op":"page_invoke","page":"host","cmd":")") + f.command +
                                           R"(","args":)" + f.args + "}");
    const bool unavailable = text(member(answer, "error")).starts_with("COMMAND_UNAVAILABLE");
    EXPECT_EQ(*announced.as_bool(), !unavailable) << compact(answer);
  }

  const json::Value retired = console.ask(R"({"op":"invoke","label":"settings","cmd":"yib_retired_status"})");
  ASSERT_TRUE(ok(retired)) << compact(retired);
  EXPECT_NE(member(retired, "result").find("note"), nullptr) << compact(retired);
  EXPECT_NE(member(retired, "result").find("pendingFiles"), nullptr) << compact(retired);
  const json::Value display = console.ask(R"({"op":"invoke","label":"settings","cmd":"display_state"})");
  ASSERT_TRUE(ok(display)) << compact(display);
  EXPECT_EQ(compact(member(display, "result")), R"({"fullscreen":false,"maximized":false})");
  EXPECT_TRUE(ok(console.ask(R"({"op":"quit"})")));
}

// Without a usable USERPROFILE the data folder is the roaming one, and the language of its settings
// document is the one the tray speaks from the start.
TEST_F(DefaultWiringTest, RoamingFolderRunHonoursTheLanguageSetting) {
  {
    LiveConsole console(roaming_environment(), {"--virtual-time"});
    start_without_profile(console);
    const json::Value patched = console_session::patch_settings(console, R"({"lang":0})");
    ASSERT_TRUE(ok(patched)) << compact(patched);
    EXPECT_TRUE(ok(console.ask(R"({"op":"quit"})")));
  }
  LiveConsole console(roaming_environment(), {"--virtual-time"});
  start_without_profile(console);
  const json::Value tray = console.ask(R"({"op":"tray"})");
  ASSERT_TRUE(ok(tray)) << compact(tray);
  const json::Value* editor = find_by(member(tray, "menu"), "id", "editor");
  ASSERT_NE(editor, nullptr) << compact(tray);
  EXPECT_EQ(text(member(*editor, "text")), "打开Quillmere工作台");
  EXPECT_TRUE(ok(console.ask(R"({"op":"quit"})")));
}

}  // namespace
