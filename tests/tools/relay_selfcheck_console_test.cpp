// Through the simulation console with the program's default wiring: the command relay carries what a panel
// writes to "yib.cmd.v1" into the pond page once and in order, also across a step back of the wall clock;
// the self-check cases answer in diagnostics mode and are refused without it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "console_session.h"
#include "platform/sim/webview_control.h"

namespace {

using console_session::compact;
using console_session::LiveConsole;
using console_session::member;
using console_session::ok;
using console_session::text;

class RelayConsoleTest : public console_session::ConsoleFolderTest {
 protected:
  RelayConsoleTest() : ConsoleFolderTest("yib-relay") {}

  // The values the relay wrote into the pond page's "yib.cmd.v1" since the last call, in order.
  static std::vector<json::Value> relayed(LiveConsole& console, std::string_view page = "host") {
    std::vector<json::Value> out;
    const json::Value scripts =
        console.ask(R"({"op":"page_scripts","page":")" + std::string(page) + R"("})");
    if (const json::Array* list = member(scripts, "scripts").as_array()) {
      for (const json::Value& s : *list) {
        const std::string script = text(member(s, "text"));
        const std::size_t k = script.find(R"(var k="yib.cmd.v1",v=)");
        if (k == std::string::npos) continue;
        auto value = platform::sim::webview::js_literal_at(script, k + 21);
        auto parsed = value ? json::parse(*value) : std::nullopt;
        out.push_back(parsed ? *parsed : json::Value(value.value_or("<unreadable>")));
      }
    }
    return out;
  }

  static void panel_writes(LiveConsole& console, std::string_view label, const std::string& value) {
    json::Object request{{"op", "local_storage"}, {"page", std::string(label)}, {"key", "yib.cmd.v1"},
                         {"value", value}};
    ASSERT_TRUE(ok(console.ask(compact(json::Value(std::move(request))))));
  }

  static std::uint64_t n_of(const json::Value& v) {
    const json::Number* n = member(v, "n").as_number();
    return n ? n->as_u64().value_or(0) : 0;
  }
};

TEST_F(RelayConsoleTest, PanelCommandsReachThePondOnceAndInOrderAcrossAClockStepBack) {
  LiveConsole console(console_session::environment(dir_), {"--virtual-time"});
  ASSERT_TRUE(ok(console.ask(R"({"op":"start"})")));
  ASSERT_TRUE(ok(console.ask(R"({"op":"advance","ms":3000})")));
  EXPECT_TRUE(relayed(console).empty());

  // The key was empty when the panel's document was first polled: the first command written after that
  // is the user's first purchase and is relayed.
  panel_writes(console, "editor", R"({"name":"ui.openShop","value":1})");
  ASSERT_TRUE(ok(console.ask(R"({"op":"advance","ms":1000})")));
  std::vector<json::Value> got = relayed(console);
  ASSERT_EQ(got.size(), 1u) << compact(json::Value(json::Array(got.begin(), got.end())));
  EXPECT_EQ(text(member(got[0], "name")), "ui.openShop");
  EXPECT_EQ(member(got[0], "value"), json::Value::integer(1));
  const std::uint64_t first_n = n_of(got[0]);
  EXPECT_GT(first_n, 1'000'000'000'000u);  // the wall clock in Unix milliseconds
  // Settings shares the editor's storage: it sees the same value and it is still relayed only once.
  ASSERT_TRUE(ok(console.ask(R"({"op":"advance","ms":2000})")));
  EXPECT_TRUE(relayed(console).empty());

  // The clock steps back an hour; the next commands still carry rising numbers and arrive in order.
  ASSERT_TRUE(ok(console.ask(R"({"op":"wall_clock","step_ms":-3600000})")));
  panel_writes(console, "settings", R"({"name":"ui.openBag","value":2})");
  ASSERT_TRUE(ok(console.ask(R"({"op":"advance","ms":500})")));
  panel_writes(console, "editor", "plain text");
  ASSERT_TRUE(ok(console.ask(R"({"op":"advance","ms":500})")));
  got = relayed(console);
  ASSERT_EQ(got.size(), 2u) << compact(json::Value(json::Array(got.begin(), got.end())));
  EXPECT_EQ(text(member(got[0], "name")), "ui.openBag");
  EXPECT_EQ(n_of(got[0]), first_n + 1);
  EXPECT_EQ(got[1], json::Value("plain text"));  // not JSON: stored unchanged

  // The relay is in the attach log, one line each.
  const json::Value log = console.ask(R"({"op":"log"})");
  int pushed = 0;
  if (const json::Array* lines = member(log, "lines").as_array()) {
    for (const json::Value& l : *lines) pushed += text(l).find("cmd_relay pushed_to_wallpaper ") != std::string::npos;
  }
  EXPECT_EQ(pushed, 3);
}

// The poller sleeps while the panels write nothing; a panel's write, also after a long quiet spell, reaches
// the pond at once, without waiting for a poll period.
TEST_F(RelayConsoleTest, APanelWriteAfterALongIdleSpellIsRelayedAtOnce) {
  LiveConsole console(console_session::environment(dir_), {"--virtual-time"});
  ASSERT_TRUE(ok(console.ask(R"({"op":"start"})")));
  ASSERT_TRUE(ok(console.ask(R"({"op":"advance","ms":3000})")));
  panel_writes(console, "editor", R"({"name":"ui.first","value":0})");
  ASSERT_TRUE(ok(console.ask(R"({"op":"advance","ms":60000})")));
  (void)relayed(console);

  panel_writes(console, "settings", R"({"name":"ui.openShop","value":1})");
  ASSERT_TRUE(ok(console.ask(R"({"op":"idle"})")));
  std::vector<json::Value> got = relayed(console);
  ASSERT_EQ(got.size(), 1u) << compact(json::Value(json::Array(got.begin(), got.end())));
  EXPECT_EQ(text(member(got[0], "name")), "ui.openShop");

  panel_writes(console, "editor", R"({"name":"ui.openBag","value":2})");
  ASSERT_TRUE(ok(console.ask(R"({"op":"idle"})")));
  got = relayed(console);
  ASSERT_EQ(got.size(), 1u) << compact(json::Value(json::Array(got.begin(), got.end())));
  EXPECT_EQ(text(member(got[0], "name")), "ui.openBag");
}

TEST_F(RelayConsoleTest, GameCommandsGoToTheLeaseHoldersPage) {
  LiveConsole console(console_session::environment(dir_), {"--virtual-time"});
  ASSERT_TRUE(ok(console.ask(R"({"op":"start"})")));
  ASSERT_TRUE(ok(console.ask(R"({"op":"advance","ms":3000})")));
  // The main pond holds the game lease (asking again keeps it).
  ASSERT_TRUE(ok(console.ask(R"({"op":"page_invoke","page":"host","cmd":"yib_game_lease_acquire"})")));
  (void)relayed(console);

  panel_writes(console, "editor", R"({"name":"shop.buyRod","value":2})");
  ASSERT_TRUE(ok(console.ask(R"({"op":"advance","ms":1000})")));
  const std::vector<json::Value> got = relayed(console);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(text(member(got[0], "name")), "shop.buyRod");
  EXPECT_EQ(member(got[0], "value"), json::Value::integer(2));
  // The pond page's own local storage holds the stamped value.
  const json::Value stored = console.ask(R"({"op":"local_storage","page":"host","key":"yib.cmd.v1"})");
  EXPECT_EQ(json::parse(text(member(stored, "value"))).value_or(json::Value()), got[0]);
}

class SelfCheckConsoleTest : public console_session::ConsoleFolderTest {
 protected:
  SelfCheckConsoleTest() : ConsoleFolderTest("yib-selfcheck") {}

  static json::Value simulate(LiveConsole& console, std::string_view name, std::string_view extra = "") {
    return console.ask(R"({"op":"invoke","label":"settings","cmd":"yib_simulate","args":{"case":")" +
                       std::string(name) + "\"}" + std::string(extra) + "}");
  }
  static json::Value simulate_on_bridge(LiveConsole& console, std::string_view name) {
    return console.ask(R"({"op":"page_invoke","page":"host","cmd":"yib_simulate","args":{"case":")" +
                       std::string(name) + R"("}})");
  }
  static const json::Value* window_of(const json::Value& tree, std::string_view key, std::string_view value) {
    return console_session::find_by(member(tree, "windows"), key, value);
  }
  static bool logged(LiveConsole& console, std::string_view part) {
    return compact(console.ask(R"({"op":"log"})")).find(part) != std::string::npos;
  }
};

TEST_F(SelfCheckConsoleTest, WithoutDiagnosticsModeTheCasesAreRefused) {
  LiveConsole console(console_session::environment(dir_), {"--virtual-time"});
  ASSERT_TRUE(ok(console.ask(R"({"op":"start"})")));
  ASSERT_TRUE(ok(console.ask(R"({"op":"advance","ms":3000})")));
  const json::Value invoked = simulate(console, "explorer-restart");
  EXPECT_EQ(text(member(invoked, "error")), "未知的模拟用例:explorer-restart") << compact(invoked);
  const json::Value bridged = simulate_on_bridge(console, "coverage");
  EXPECT_EQ(text(member(bridged, "error")), "未知的模拟用例:coverage") << compact(bridged);
  // Nothing ran: the shell is the one the session started with.
  EXPECT_FALSE(logged(console, "simulate case="));
}

TEST_F(SelfCheckConsoleTest, EachCaseAnswersInDiagnosticsMode) {
  LiveConsole console(console_session::environment(dir_), {"--virtual-time", "--", "--diag"});
  ASSERT_TRUE(ok(console.ask(R"({"op":"start"})")));
  ASSERT_TRUE(ok(console.ask(R"({"op":"advance","ms":3000})")));

  EXPECT_TRUE(text(member(simulate(console, "coverage"), "result")).starts_with("覆盖判据自检通过 ✓:"));
  EXPECT_EQ(text(member(simulate_on_bridge(console, "quit"), "error")), "未知的模拟用例:quit");
  EXPECT_EQ(text(member(simulate_on_bridge(console, "fake-multi"), "error")), "未知的模拟用例:fake-multi");
  EXPECT_EQ(text(member(simulate(console, "pointer:10"), "error")), "pointer 用例要 'pointer:x,y'");

  // The pointer case answers {feed, mode, why} in that order.
  const std::string probe = text(member(simulate(console, "pointer: 10 , 20"), "result"));
  EXPECT_TRUE(probe.starts_with(R"({"feed":)")) << probe;
  EXPECT_NE(probe.find(R"(,"mode":")"), std::string::npos) << probe;
  EXPECT_NE(probe.find(R"(,"why":")"), std::string::npos) << probe;

  EXPECT_EQ(text(member(simulate(console, "watchdog-off"), "result")), "watchdog-off");
  EXPECT_TRUE(logged(console, "selfcheck watchdog=off(verify_only)"));
  EXPECT_EQ(text(member(simulate(console, "watchdog-on"), "result")), "watchdog-on");

  // The geometry self-checks: the fake union with a negative origin, then the conversion.
  const json::Value multi = simulate(console, "fake-multi", R"(,"advance":400)");
  const std::string report = text(member(multi, "result"));
  EXPECT_TRUE(report.starts_with("坐标自检(伪造虚拟屏原点为负)")) << compact(multi);
  EXPECT_NE(report.find("\n换算自检"), std::string::npos) << report;
  EXPECT_TRUE(logged(console, "[自检] 坐标自检"));

  // The pond asks for its own window to be detached: it becomes a top-level window.
  EXPECT_EQ(text(member(simulate_on_bridge(console, "shell-detach"), "result")), "detached");
  const json::Value detached = console.ask(R"({"op":"windows"})");
  const json::Value* top = window_of(detached, "class", "YibSelfHostedWallpaper");
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(member(*top, "depth"), json::Value::integer(0)) << compact(*top);

  // The shell restart ends the shell's own process only: another program named explorer.exe lives on.
  const json::Value other = console.ask(
      R"({"op":"program_window","title":"another explorer","x":10,"y":10,"w":300,"h":200,"exe":"explorer.exe"})");
  ASSERT_TRUE(ok(other)) << compact(other);
  EXPECT_EQ(text(member(simulate(console, "explorer-restart"), "result")), "explorer-restarting");
  const json::Value after = console.ask(R"({"op":"windows"})");
  EXPECT_EQ(window_of(after, "class", "Shell_TrayWnd"), nullptr) << "the shell did not end";
  EXPECT_NE(window_of(after, "title", "another explorer"), nullptr) << "another program named explorer.exe ended";
  EXPECT_TRUE(logged(console, "simulate case=explorer-restart"));
  // Its windows went with it, the program restarts itself, and the shell comes back.
  ASSERT_TRUE(ok(console.ask(R"({"op":"advance","ms":5000})")));
  EXPECT_NE(window_of(console.ask(R"({"op":"windows"})"), "class", "Shell_TrayWnd"), nullptr);
}

TEST_F(SelfCheckConsoleTest, QuitTearsDownAndEndsTheProgram) {
  LiveConsole console(console_session::environment(dir_), {"--virtual-time", "--", "--diag"});
  ASSERT_TRUE(ok(console.ask(R"({"op":"start"})")));
  ASSERT_TRUE(ok(console.ask(R"({"op":"advance","ms":3000})")));
  // The command answers "quit" as it asks the framework to exit; the page may read that answer before the
  // process ends, or the process may end first. Either way the session ends with the code.
  json::Value answer = simulate(console, "quit");
  if (text(member(answer, "op")) == "invoke") {
    EXPECT_EQ(member(answer, "result"), json::Value("quit")) << compact(answer);
    answer = console.next_answer();
  }
  EXPECT_EQ(text(member(answer, "op")), "exit") << compact(answer);
  EXPECT_EQ(member(answer, "code"), json::Value::integer(0));
  EXPECT_EQ(console.wait_exit(), 0);
}

}  // namespace
