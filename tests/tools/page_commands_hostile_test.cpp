// Through the simulation console with the program's default wiring: a panel's game command written to
// "yib.cmd.v1" reaches the pond page once, whatever the pages mirror into their stores. The pages mirror
// their whole local storage with store_write; "yib.cmd.v1" is among the entries, on the panel's side as the
// panel wrote it and on the pond's side as the relay stamped it. Neither copy may travel to the other side
// as a store entry: a raw copy would reach the pond beside the relayed one, and the pond's stamped copy
// would come back to the panels as a new command, be relayed again and again, and buy the rod each time.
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

constexpr std::string_view kCommand = R"({"name":"shop.buyRod","value":1,"t":7})";

class PanelCommandMirrorTest : public console_session::ConsoleFolderTest {
 protected:
  PanelCommandMirrorTest() : ConsoleFolderTest("yib-page-commands") {}

  // The values written into the page's "yib.cmd.v1" since the last call, in order, as the scripts carry them.
  static std::vector<std::string> cmd_writes(LiveConsole& console, std::string_view page) {
    std::vector<std::string> out;
    const json::Value scripts = console.ask(R"({"op":"page_scripts","page":")" + std::string(page) + R"("})");
    if (const json::Array* list = member(scripts, "scripts").as_array()) {
      for (const json::Value& s : *list) {
        const std::string script = text(member(s, "text"));
        const std::size_t k = script.find(R"(var k="yib.cmd.v1",v=)");
        if (k == std::string::npos) continue;
        out.push_back(platform::sim::webview::js_literal_at(script, k + 21).value_or("<unreadable>"));
      }
    }
    return out;
  }

  static std::string stored(LiveConsole& console, std::string_view page) {
    return text(member(console.ask(R"({"op":"local_storage","page":")" + std::string(page) +
                                   R"(","key":"yib.cmd.v1"})"),
                       "value"));
  }

  // A page's mirror: the command entry and one entry of the page's own.
  static json::Value store_write_args(const std::string& cmd_value, std::string_view own_key) {
    const json::Value mirror(json::Object{{"v", json::Value::integer(1)},
                                          {"keys", json::Object{{"yib.cmd.v1", cmd_value}, {std::string(own_key), "x"}}}});
    return json::Value(json::Object{{"json", compact(mirror)}});
  }
};

TEST_F(PanelCommandMirrorTest, AGameCommandReachesThePondOnceWhateverThePagesMirror) {
  LiveConsole console(console_session::environment(dir_), {"--virtual-time"});
  ASSERT_TRUE(console_session::start_until_pond_ready(console));
  ASSERT_TRUE(ok(console.ask(R"({"op":"advance","ms":3000})")));
  (void)cmd_writes(console, "host");

  // The user buys a rod in the panel; the panel then mirrors its local storage, as the pages do.
  json::Object set{{"op", "local_storage"}, {"page", "settings"}, {"key", "yib.cmd.v1"}, {"value", std::string(kCommand)}};
  ASSERT_TRUE(ok(console.ask(compact(json::Value(std::move(set))))));
  const json::Value panel_mirror = console.ask(
      R"({"op":"invoke","label":"settings","cmd":"store_write","args":)" + compact(store_write_args(std::string(kCommand), "panel.entry")) + "}");
  ASSERT_TRUE(ok(panel_mirror)) << compact(panel_mirror);
  ASSERT_TRUE(ok(console.ask(R"({"op":"advance","ms":1000})")));

  std::vector<std::string> got = cmd_writes(console, "host");
  ASSERT_EQ(got.size(), 1u) << "the pond received the command " << got.size() << " times";
  const auto relayed = json::parse(got[0]);
  ASSERT_TRUE(relayed) << got[0];
  EXPECT_EQ(text(member(*relayed, "name")), "shop.buyRod");
  EXPECT_TRUE(member(*relayed, "n").as_number()) << got[0];

  // The pond mirrors its own local storage, the stamped command included, a few times over.
  for (int round = 0; round < 3; ++round) {
    const std::string pond_copy = stored(console, "host");
    ASSERT_FALSE(pond_copy.empty());
    const json::Value pond_mirror = console.ask(R"({"op":"page_invoke","page":"host","cmd":"store_write","args":)" +
                                                compact(store_write_args(pond_copy, "pond.entry")) + "}");
    ASSERT_TRUE(ok(pond_mirror)) << compact(pond_mirror);
    ASSERT_TRUE(ok(console.ask(R"({"op":"advance","ms":1500})")));
    got = cmd_writes(console, "host");
    EXPECT_TRUE(got.empty()) << "round " << round << ": the pond's own copy came back as a new command: " << got[0];
    EXPECT_EQ(stored(console, "settings"), kCommand) << "round " << round;
  }

  // Other entries still travel both ways, and the next real command is relayed as before.
  EXPECT_EQ(text(member(console.ask(R"({"op":"local_storage","page":"settings","key":"pond.entry"})"), "value")), "x");
  EXPECT_EQ(text(member(console.ask(R"({"op":"local_storage","page":"host","key":"panel.entry"})"), "value")), "x");
  json::Object next{{"op", "local_storage"}, {"page", "editor"}, {"key", "yib.cmd.v1"},
                    {"value", R"({"name":"basket.sell","value":2})"}};
  ASSERT_TRUE(ok(console.ask(compact(json::Value(std::move(next))))));
  ASSERT_TRUE(ok(console.ask(R"({"op":"advance","ms":1000})")));
  got = cmd_writes(console, "host");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find("basket.sell"), std::string::npos) << got[0];
}

}  // namespace
