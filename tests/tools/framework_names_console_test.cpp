// The names the program's page scripts give the web-view framework's objects, through the simulation
// console with the default wiring: the panels' documents get the framework's global API object from its page
// API bundle, the pond's bridge puts its own object under the same name, and the host's log line about the
// browser arguments gives its reason in this program's words.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "console_session.h"

namespace {

using console_session::LiveConsole;
using console_session::member;
using console_session::ok;
using console_session::read_file;
using console_session::text;

class FrameworkNamesConsoleTest : public console_session::ConsoleFolderTest {
 protected:
  FrameworkNamesConsoleTest() : ConsoleFolderTest("yib-framework-names") {}

  static std::vector<std::string> scripts_of(LiveConsole& console, std::string_view page) {
    std::vector<std::string> out;
    const json::Value scripts = console.ask(R"({"op":"page_scripts","page":")" + std::string(page) + R"("})");
    if (const json::Array* list = member(scripts, "scripts").as_array()) {
      for (const json::Value& s : *list) out.push_back(text(member(s, "text")));
    }
    return out;
  }

  static bool any_has(const std::vector<std::string>& scripts, std::string_view needle) {
    for (const std::string& s : scripts) {
      if (s.find(needle) != std::string::npos) return true;
    }
    return false;
  }
};

TEST_F(FrameworkNamesConsoleTest, PagesPondsAndTheLogUseTheProgramsOwnNames) {
  std::vector<std::string> env = console_session::environment(dir_);
  std::erase_if(env, [](const std::string& kv) { return kv.starts_with("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS="); });
  env.push_back("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS=--disable-gpu");
  LiveConsole console(env, {"--virtual-time"});
  ASSERT_TRUE(ok(console.ask(R"({"op":"start"})")));
  ASSERT_TRUE(ok(console.ask(R"({"op":"idle"})")));

  // A panel: the framework's page API bundle and the command relay's poller use the global API object.
  const std::vector<std::string> panel = scripts_of(console, "settings");
  EXPECT_TRUE(any_has(panel, "window.__YIB_FRAMEWORK__=window.__YIB_FRAMEWORK__||{}"));
  EXPECT_TRUE(any_has(panel, "window.__YIB_FRAMEWORK_INTERNALS__.invoke(cmd,args||{})"));
  // The pond: the bridge defines its {core: {invoke}} under the same name, and a page command goes through.
  EXPECT_TRUE(any_has(scripts_of(console, "host"), "__YIB_FRAMEWORK__"));
  const json::Value version = console.ask(R"({"op":"page_invoke","page":"host","cmd":"yib_version"})");
  EXPECT_TRUE(ok(version)) << json::write_compact(version);
  EXPECT_EQ(member(console.ask(R"({"op":"quit"})"), "code"), json::Value::integer(0));

  const std::string log = read_file(data("attach.log"));
  constexpr std::string_view kUnset =
      "host env_unset key=WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS reason=framework_webviews_keep_cdp_9223";
  EXPECT_NE(log.find(kUnset), std::string::npos) << log;
}

}  // namespace
