// Through the simulation console with the program's default wiring: the framework's built-in commands that a
// panel page may call are the ones the generated configuration grants, resolved from the permission catalogue.
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "console_session.h"

namespace {

using console_session::compact;
using console_session::find_by;
using console_session::LiveConsole;
using console_session::member;
using console_session::ok;
using console_session::text;

// Each test gets its own folder from the base fixture built with the "yib-grant" prefix, and
// `dir_` from that folder gives the console its environment.
class FrameworkGrantConsoleTest : public console_session::ConsoleFolderTest {
 protected:
  FrameworkGrantConsoleTest() : ConsoleFolderTest("yib-grant") {}

  // The origin member is added only when `origin` is non-null, so the ordinary calls carry none;
  // the object is then written compactly as a single console request, and the raw answer is
  // returned for the caller to check.
  static json::Value call(LiveConsole& console, const char* label, const char* command, const char* origin = nullptr) {
    json::Object request{{"op", "invoke"}, {"label", label}, {"cmd", command}};
    if (origin) request["origin"] = origin;
    return console.ask(compact(json::Value(std::move(request))));
  }

  // Gives false both when no page with that label is listed and when its visible member is
  // anything other than true.
  static bool visible(LiveConsole& console, const char* label) {
    const json::Value pages = console.ask(R"({"op":"pages"})");
    const json::Value* page = find_by(member(pages, "pages"), "page", label);
    return page && member(*page, "visible") == json::Value(true);
  }
};

TEST_F(FrameworkGrantConsoleTest, PanelPagesCallOnlyTheGrantedBuiltInCommands) {
  LiveConsole console(console_session::environment(dir_), {"--virtual-time"});
  ASSERT_TRUE(ok(console.ask(R"({"op":"start"})")));
  ASSERT_TRUE(ok(console.ask(R"({"op":"advance","ms":3000})")));

  // A granted window operation acts on the calling window.
  ASSERT_FALSE(visible(console, "settings"));
  const json::Value shown = call(console, "settings", "plugin:window|show");
  ASSERT_TRUE(ok(shown)) << compact(shown);
  // Visibility is checked only after 100 ms of virtual time has passed since the show command.
  ASSERT_TRUE(ok(console.ask(R"({"op":"advance","ms":100})")));
  EXPECT_TRUE(visible(console, "settings"));
  // Each command here is sent from the editor page and must be answered ok.
  for (const char* granted : {"plugin:window|start_dragging", "plugin:app|version", "plugin:event|listen"}) {
    const json::Value r = call(console, "editor", granted);
    EXPECT_TRUE(ok(r)) << granted << ": " << compact(r);
  }

  struct Refused {
    const char* label;
    const char* command;
    const char* origin;
  };
  // The last case sends start_dragging, a command the loop above accepted, from the settings page
  // with a foreign origin; the origin alone must get it refused.
  const Refused refused[] = {
      {"settings", "plugin:window|set_size", nullptr},
      {"settings", "plugin:window|set_position", nullptr},
      {"editor", "plugin:updater|check", nullptr},
      {"main", "plugin:updater|download_and_install", nullptr},
      {"settings", "plugin:window|start_dragging", "https://example.com"},
  };
  // Every case must fail, be marked as rejected, and name the window refusal in its error text.
  for (const Refused& c : refused) {
    SCOPED_TRACE(std::string(c.label) + " " + c.command);
    const json::Value r = call(console, c.label, c.command, c.origin);
    EXPECT_FALSE(ok(r)) << compact(r);
    EXPECT_EQ(member(r, "rejected"), json::Value(true)) << compact(r);
    EXPECT_NE(text(member(r, "error")).find("not allowed on window"), std::string::npos) << compact(r);
  }
  // The refused size change left the settings window as it was: still shown.
  EXPECT_TRUE(visible(console, "settings"));
}

}  // namespace
