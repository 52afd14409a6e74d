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
  (void)relayed(console);

  // A value already there when the panel's document is first polled is never relayed.
  panel_writes(console, "editor", R"({"name":"ui.stale","value":0})");
  ASSERT_TRUE(ok(console.ask(R"({"op":"advance","ms":1000})")));
  EXPECT_TRUE(relayed(console).empty());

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

TEST_F(RelayConsoleTest, GameCommandsGoToTheLeaseHoldersPage) {
  LiveConsole console(console_session::environment(dir_), {"--virtual-time"});
  ASSERT_TRUE(ok(console.ask(R"({"op":"start"})")));
  ASSERT_TRUE(ok(console.ask(R"({"op":"advance","ms":3000})")));
  // The main pond holds the game lease (asking again keeps it).
  ASSERT_TRUE(ok(console.ask(R"({"op":"page_invoke","page":"host","cmd":"yib_game_lease_acquire"})")));
  (void)relayed(console);
  panel_writes(console, "editor", "seen first");
  ASSERT_TRUE(ok(console.ask(R"({"op":"advance","ms":1000})")));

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

}  // namespace
