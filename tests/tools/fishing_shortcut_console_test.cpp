// The fishing shortcut through the program as a user meets it: the simulation console starts it with its own
// wiring and a settings document that names the shortcut; holding its keys tells the pond page which of them
// are down, and a new shortcut reaches the poll within a second both when the settings panel saves it and
// when the document changes on disk behind the program's back (same length, so only its time tells).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "console_session.h"

namespace {

using console_session::compact;
using console_session::LiveConsole;
using console_session::member;
using console_session::ok;
using console_session::shortcut_states;
using console_session::text;

class FishingShortcutConsoleTest : public console_session::ConsoleFolderTest {
 protected:
  FishingShortcutConsoleTest() : ConsoleFolderTest("yib-fishing-shortcut") {}

  void write_settings(int revision, const std::string& shortcut) const {
    console_session::write_settings_values(data(""), revision, R"("fishingShortcut":")" + shortcut + R"(","lang":"en")");
  }


  static void keys(LiveConsole& console, std::initializer_list<int> vks, bool down) {
    for (int vk : vks) {
      ASSERT_TRUE(ok(console.ask(R"({"op":"key","vk":)" + std::to_string(vk) + R"(,"down":)" +
                                 (down ? "true" : "false") + "}")));
    }
  }
  static void advance(LiveConsole& console, int ms) {
    ASSERT_TRUE(ok(console.ask(R"({"op":"advance","ms":)" + std::to_string(ms) + "}")));
  }
};

TEST_F(FishingShortcutConsoleTest, HeldKeysReachThePondAndANewShortcutIsSeenWithinASecond) {
  write_settings(1, "Ctrl+A");
  LiveConsole console(console_session::environment(dir_), {"--virtual-time"});
  ASSERT_TRUE(ok(console.ask(R"({"op":"start"})")));
  ASSERT_TRUE(ok(console.ask(R"({"op":"idle"})")));
  ASSERT_TRUE(console_session::wait_main_pond_ready(console)) << "the pond page never reported ready";
  advance(console, 2000);
  (void)shortcut_states(console);

  keys(console, {17, 65}, true);
  advance(console, 100);
  keys(console, {17, 65}, false);
  advance(console, 100);
  EXPECT_EQ(shortcut_states(console), (std::vector<std::string>{"17, 65", ""}));

  // The settings panel saves another shortcut.
  const json::Value patched = console.ask(
      R"({"op":"invoke","label":"settings","cmd":"yib_settings_patch","args":{"request":{"baseRevision":1,"patch":{"fishingShortcut":"Ctrl+B"}}}})");
  ASSERT_TRUE(ok(patched)) << compact(patched);
  advance(console, 1100);
  keys(console, {17, 66}, true);
  advance(console, 100);
  keys(console, {17, 66}, false);
  advance(console, 100);
  EXPECT_EQ(shortcut_states(console), (std::vector<std::string>{"17, 66", ""}));

  // Another program rewrites the document with a shortcut of the same length: the file's time tells.
  write_settings(3, "Ctrl+C");
  advance(console, 1100);
  keys(console, {17, 66, 67}, true);
  advance(console, 100);
  keys(console, {17, 66, 67}, false);
  advance(console, 100);
  EXPECT_EQ(shortcut_states(console), (std::vector<std::string>{"17, 67", ""}));

  EXPECT_TRUE(ok(console.ask(R"({"op":"tray","id":"quit"})")));
  EXPECT_EQ(console.wait_exit(), 0);
}

}  // namespace
