// Shell restarts, through the program as it runs: the shell ends, its new windows come a second later, and
// its "TaskbarCreated" goes out before or after them. The wallpaper window dies with the old shell, the
// program restarts itself, and the restarted program (which the console follows) must be behind the icons of
// the new shell within 2.5 s of simulated time, every time, in both desktop models.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "base/json.h"
#include "console_session.h"

namespace {

using console_session::LiveConsole;
using console_session::member;
using console_session::ok;
using console_session::text;

constexpr int kRestarts = 10;
// The new shell's windows appear a second after the old ones went, as explorer's do.
constexpr int kShellWindowsMs = 1000;
// The restart guard refuses the third restart within 30 s: a restart every 16 s stays below it.
constexpr int kBetweenRestartsMs = 16'000;
constexpr int kStepMs = 100;

struct Case {
  const char* scene;
  int taskbar_created_ms;  // before or after the windows
};

class ShellRestartTest : public console_session::ConsoleFolderTest, public ::testing::WithParamInterface<Case> {
 protected:
  ShellRestartTest() : ConsoleFolderTest("yib-shell-restart") {}

  static std::int64_t now_of(const json::Value& answer) {
    const json::Number* n = member(answer, "now").as_number();
    return n && n->as_i64() ? *n->as_i64() : -1;
  }

  // The main pond is ready and its window lies in a WorkerW of the current shell.
  static bool attached(LiveConsole& console) {
    const auto ponds = console_session::host_pages(console);
    auto main = ponds.find("legacy");
    if (main == ponds.end() || member(main->second, "ready") != json::Value(true)) return false;
    const json::Value tree = console.ask(R"({"op":"windows"})");
    const json::Array* windows = member(tree, "windows").as_array();
    if (!windows) return false;
    const json::Value* ours = nullptr;
    for (const json::Value& w : *windows) {
      if (member(w, "hwnd") == member(main->second, "handle")) ours = &w;
    }
    if (!ours) return false;
    for (const json::Value& w : *windows) {
      if (member(w, "hwnd") == member(*ours, "parent")) return text(member(w, "class")) == "WorkerW";
    }
    return false;
  }
};

TEST_P(ShellRestartTest, EveryRestartIsBehindTheIconsAgainWithinTwoAndAHalfSeconds) {
  const Case c = GetParam();
  LiveConsole console(console_session::environment(dir_), {"--virtual-time", "--scene", c.scene});
  ASSERT_TRUE(ok(console.ask(R"({"op":"start"})")));
  ASSERT_TRUE(ok(console.ask(R"({"op":"idle"})")));
  for (int t = 0; t < 10'000 && !attached(console); t += kStepMs) {
    ASSERT_TRUE(ok(console.ask(R"({"op":"advance","ms":100})")));
  }
  ASSERT_TRUE(attached(console));

  const std::string restart = R"({"op":"shell_restart","delay_ms":)" + std::to_string(kShellWindowsMs) +
                              R"(,"taskbar_created_ms":)" + std::to_string(c.taskbar_created_ms) + "}";
  std::int64_t slowest = 0;
  for (int round = 0; round < kRestarts; ++round) {
    SCOPED_TRACE("restart " + std::to_string(round + 1));
    ASSERT_TRUE(ok(console.ask(R"({"op":"advance","ms":)" + std::to_string(kBetweenRestartsMs) + "}")));
    const std::int64_t before = now_of(console.ask(R"({"op":"idle"})"));
    ASSERT_TRUE(ok(console.ask(restart)));
    bool restarted = false;
    std::int64_t took = -1;
    for (int t = 0; t <= 10'000; t += kStepMs) {
      const json::Value answer = console.ask(R"({"op":"advance","ms":100})");
      ASSERT_TRUE(ok(answer)) << console_session::compact(answer);
      if (text(member(answer, "op")) == "restart") {
        restarted = true;
        continue;
      }
      if (restarted && attached(console)) {
        took = now_of(answer) - before;
        break;
      }
    }
    ASSERT_TRUE(restarted) << "the program did not restart with the shell";
    ASSERT_GE(took, 0) << "not behind the icons again within 10 s";
    EXPECT_LE(took, 2500);
    slowest = std::max(slowest, took);
  }
  std::printf("shell restart re-attach: scene=%s taskbar_created_ms=%d restarts=%d slowest_ms=%lld\n", c.scene,
              c.taskbar_created_ms, kRestarts, static_cast<long long>(slowest));
  const std::string log = console_session::compact(console.ask(R"({"op":"log"})"));
  EXPECT_EQ(log.find("self_restart storm"), std::string::npos) << log;

  const json::Value quit = console.ask(R"({"op":"quit"})");
  EXPECT_EQ(member(quit, "code"), json::Value::integer(0)) << console_session::compact(quit);
}

INSTANTIATE_TEST_SUITE_P(BothModelsBothOrders, ShellRestartTest,
                         ::testing::Values(Case{"classic", 500}, Case{"classic", 1500}, Case{"raised", 500},
                                           Case{"raised", 1500}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.scene) +
                                  (info.param.taskbar_created_ms < kShellWindowsMs ? "_TaskbarCreatedFirst"
                                                                                    : "_WindowsFirst");
                         });

}  // namespace
