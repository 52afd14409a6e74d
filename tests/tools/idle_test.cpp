// The idle program, as a user leaves it: started by the simulation console with its default wiring, the pond
// mounted and ready, nobody touching anything. Past start-up, its threads have next to nothing to do and
// must sleep until there is something; the polls below still run on their own periods while idle. Any
// other thread that wakes while idle fails the test: the hover probe, the shortcut poll, the mouse pump and the hook's liveness check did,
// dozens of times a second; the command relay (2.5/s), the geometry poll and the show-editor request watch
// (1/s each) did too. The pond fleet's cycle and the full-screen back-off's look keep their periods: each is
// the only way to see a change that sends no event (a layout written by another program, a window that
// covers the display without taking the foreground).
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "console_session.h"

namespace {

using console_session::LiveConsole;
using console_session::member;
using console_session::ok;
using console_session::text;

class IdleTest : public console_session::ConsoleFolderTest {
 protected:
  IdleTest() : ConsoleFolderTest("yib-idle") {}

  static std::int64_t count_of(const json::Value& v) {
    const json::Number* n = member(v, "count").as_number();
    return n && n->as_i64() ? *n->as_i64() : -1;
  }

  // "name=count" for each thread that woke between two answers of "wake_ups".
  static std::string woken_threads(const json::Value& before, const json::Value& after) {
    std::string out;
    const json::Array* list = member(after, "threads").as_array();
    if (!list) return out;
    for (const json::Value& t : *list) {
      std::int64_t earlier = 0;
      if (const json::Value* b = console_session::find_by(member(before, "threads"), "name", text(member(t, "name")))) {
        earlier = count_of(*b);
      }
      if (const std::int64_t n = count_of(t) - earlier; n > 0) {
        out += text(member(t, "name")) + "=" + std::to_string(n) + " ";
      }
    }
    return out;
  }

  // Lets the program idle for two minutes and checks that only the remaining polls woke it.
  static void expect_only_remaining_polls(LiveConsole& console);
};

// Periods of the polls that still wake an idle program (milliseconds).
constexpr std::int64_t kStillPolling[] = {
    500,     // the pond fleet's cycle: the layout and the pages' settings may change under it at any time
    700,     // the full-screen back-off's look: a program may cover the display without any event
    2000,    // the search for the Corvane server
    20'000,  // the desktop watchdog's round
};

void IdleTest::expect_only_remaining_polls(LiveConsole& console) {
  constexpr std::int64_t kIdleSeconds = 120;
  const json::Value before = console.ask(R"({"op":"wake_ups"})");
  ASSERT_TRUE(ok(before)) << console_session::compact(before);
  ASSERT_TRUE(ok(console.ask(R"({"op":"advance","ms":)" + std::to_string(kIdleSeconds * 1000) + "}")));
  const json::Value after = console.ask(R"({"op":"wake_ups"})");
  const std::int64_t woke = count_of(after) - count_of(before);
  std::int64_t allowed = kIdleSeconds / 10;  // slack: a due moment at either end of the window
  for (const std::int64_t period : kStillPolling) allowed += kIdleSeconds * 1000 / period;
  EXPECT_LE(woke, allowed) << woke << " wake-ups in " << kIdleSeconds << " s: " << woken_threads(before, after);
}

TEST_F(IdleTest, AnIdleProgramWakesOnlyForItsRemainingPolls) {
  LiveConsole console(console_session::environment(dir_), {"--virtual-time"});
  ASSERT_TRUE(ok(console.ask(R"({"op":"start"})")));
  ASSERT_TRUE(ok(console.ask(R"({"op":"idle"})")));
  bool ready = false;
  for (int i = 0; i < 40 && !ready; ++i) {
    const auto ponds = console_session::host_pages(console);
    auto main = ponds.find("legacy");
    ready = main != ponds.end() && member(main->second, "ready") == json::Value(true);
    if (!ready) {
      ASSERT_TRUE(ok(console.ask(R"({"op":"advance","ms":500})")));
    }
  }
  ASSERT_TRUE(ready) << "the pond page never reported ready";
  // Start-up's own timers (the delayed window, the geometry pushes, the watchdog's first pass, the first
  // update check) have run by then.
  ASSERT_TRUE(ok(console.ask(R"({"op":"advance","ms":60000})")));

  expect_only_remaining_polls(console);

  // Still the same program: the pond is in place and ready, and the tray's Quit ends it cleanly.
  const auto ponds = console_session::host_pages(console);
  auto main = ponds.find("legacy");
  ASSERT_NE(main, ponds.end());
  EXPECT_EQ(member(main->second, "ready"), json::Value(true));
  EXPECT_TRUE(ok(console.ask(R"({"op":"tray","id":"quit"})")));
  EXPECT_EQ(console.wait_exit(), 0);
}

// The legacy path (the framework window "main" is the wallpaper, no host) idles as quietly: the command
// relay has nothing to relay there and sleeps like the rest.
TEST_F(IdleTest, TheLegacyPathWakesOnlyForTheSamePolls) {
  std::vector<std::string> env = console_session::environment(dir_);
  env.push_back("YIB_LEGACY_FRAMEWORK_WALLPAPER=1");
  LiveConsole console(std::move(env), {"--virtual-time"});
  ASSERT_TRUE(ok(console.ask(R"({"op":"start"})")));
  ASSERT_TRUE(ok(console.ask(R"({"op":"advance","ms":60000})")));
  EXPECT_TRUE(console_session::host_pages(console).empty()) << "the legacy path started a host";
  expect_only_remaining_polls(console);
  EXPECT_TRUE(ok(console.ask(R"({"op":"tray","id":"quit"})")));
  EXPECT_EQ(console.wait_exit(), 0);
}

// A manual launch while the program sits idle still reaches it: the duplicate writes its request and ends,
// and the running program notices the file's change without polling it and opens the editor within about
// a second of simulated time.
TEST_F(IdleTest, ADuplicateLaunchWhileIdleOpensTheEditorWithinASecond) {
  LiveConsole console(console_session::environment(dir_), {"--virtual-time"});
  ASSERT_TRUE(ok(console.ask(R"({"op":"start"})")));
  ASSERT_TRUE(ok(console.ask(R"({"op":"advance","ms":60000})")));
  (void)console.ask(R"({"op":"log"})");

  {
    LiveConsole duplicate(console_session::environment(dir_), {});
    (void)duplicate.ask(R"({"op":"start"})");
    EXPECT_EQ(duplicate.wait_exit(), 0);
  }
  std::int64_t waited = 0;
  bool requested = false;
  while (!requested && waited < 3000) {
    ASSERT_TRUE(ok(console.ask(R"({"op":"advance","ms":250})")));
    waited += 250;
    const json::Value log = console.ask(R"({"op":"log"})");
    if (const json::Array* lines = member(log, "lines").as_array()) {
      for (const json::Value& l : *lines) {
        requested = requested || text(l).find("show_editor requested (duplicate launch gated)") != std::string::npos;
      }
    }
  }
  EXPECT_TRUE(requested);
  EXPECT_LE(waited, 1000);
  const json::Value pages = console.ask(R"({"op":"pages"})");
  const json::Value* editor = console_session::find_by(member(pages, "pages"), "page", "editor");
  ASSERT_NE(editor, nullptr) << console_session::compact(pages);
  EXPECT_EQ(member(*editor, "visible"), json::Value(true));
}

// The data folder taken away under the request watch ends the watch's own thread. Quitting while the
// watcher sleeps out its second after a request (time stands still) must leave no ended thread behind
// unjoined: the sanitizer build reports such a leak at exit, and the console then ends with its status.
TEST_F(IdleTest, TheDataFolderRemovedUnderTheRequestWatchLeavesNoThreadBehind) {
  LiveConsole console(console_session::environment(dir_), {"--virtual-time"});
  ASSERT_TRUE(ok(console.ask(R"({"op":"start"})")));
  ASSERT_TRUE(ok(console.ask(R"({"op":"advance","ms":5000})")));
  std::ofstream(data("show-editor.req"), std::ios::binary) << "request";
  bool requested = false;
  for (int i = 0; i < 200 && !requested; ++i) {
    const json::Value log = console.ask(R"({"op":"log"})");
    if (const json::Array* lines = member(log, "lines").as_array()) {
      for (const json::Value& l : *lines) {
        requested = requested || text(l).find("show_editor requested (duplicate launch gated)") != std::string::npos;
      }
    }
  }
  ASSERT_TRUE(requested);
  std::filesystem::remove_all(data(""));
  ASSERT_TRUE(ok(console.ask(R"({"op":"idle"})")));
  EXPECT_TRUE(ok(console.ask(R"({"op":"quit"})")));
}

}  // namespace
