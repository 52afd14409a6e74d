// The tray across the program's self-restart, through the console with the default wiring: the shell's
// notification area outlives the program, so it shows what the ended program left behind.
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "console_session.h"

namespace {

using console_session::compact;
using console_session::LiveConsole;
using console_session::member;
using console_session::ok;
using console_session::text;

class TrayConsoleTest : public console_session::ConsoleFolderTest {
 protected:
  TrayConsoleTest() : ConsoleFolderTest("yib-tray-console") {}
};

// The pond's browser dies, the program starts its successor and ends: the tray then holds the successor's
// icon alone, not the ended program's beside it.
TEST_F(TrayConsoleTest, AfterASelfRestartTheTrayHoldsOneIcon) {
  LiveConsole console(console_session::environment(dir_), {"--virtual-time"});
  ASSERT_TRUE(ok(console.ask(R"({"op":"start"})")));
  ASSERT_TRUE(ok(console.ask(R"({"op":"idle"})")));
  const json::Value before = console.ask(R"({"op":"tray"})");
  const json::Array* icons = member(before, "icons").as_array();
  ASSERT_TRUE(icons && icons->size() == 1) << compact(before);
  EXPECT_EQ(member((*icons)[0], "thisProcess"), json::Value(true));
  EXPECT_EQ(text(member((*icons)[0], "tooltip")), "Quillmere");
  const json::Value first_owner = member((*icons)[0], "owner");

  ASSERT_TRUE(ok(console.ask(R"({"op":"page_crash","page":"host"})")));
  json::Value answer;
  for (int i = 0; i < 10 && text(member(answer, "op")) != "restart"; ++i) {
    answer = console.ask(R"({"op":"advance","ms":500})");
    ASSERT_TRUE(ok(answer)) << compact(answer);
  }
  ASSERT_EQ(text(member(answer, "op")), "restart") << compact(answer);
  ASSERT_TRUE(ok(console.ask(R"({"op":"advance","ms":2000})")));

  const json::Value after = console.ask(R"({"op":"tray"})");
  icons = member(after, "icons").as_array();
  ASSERT_TRUE(icons) << compact(after);
  ASSERT_EQ(icons->size(), 1u) << "the ended program's icon stays beside its successor's: " << compact(after);
  EXPECT_EQ(member((*icons)[0], "thisProcess"), json::Value(true));
  EXPECT_NE(member((*icons)[0], "owner"), first_owner);
  EXPECT_EQ(member(console.ask(R"({"op":"quit"})"), "code"), json::Value::integer(0));
}

}  // namespace
