// Secrets in a pond page's diagnostics probe, through the simulation console with the program's default
// wiring: a secret value that holds blanks, inside JSON carried in the probe's "json" string (escaped once
// or twice), reaches neither the attach log nor the troubleshooting export.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/json.h"
#include "console_session.h"

namespace {

namespace fs = std::filesystem;
using console_session::LiveConsole;
using console_session::member;
using console_session::ok;
using console_session::read_file;
using console_session::text;

class RedactConsoleTest : public console_session::ConsoleFolderTest {
 protected:
  RedactConsoleTest() : ConsoleFolderTest("yib-redact") {}
};

TEST_F(RedactConsoleTest, SecretsWithBlanksInEscapedJsonStayOutOfTheLogAndTheExport) {
  fs::create_directories(dir_ / "profile" / "Desktop");
  LiveConsole console(console_session::environment(dir_), {"--virtual-time"});
  ASSERT_TRUE(ok(console.ask(R"({"op":"start"})")));
  ASSERT_TRUE(ok(console.ask(R"({"op":"idle"})")));
  // The page's probe text is JSON; in the command's arguments it is a string, so the log line carries it
  // escaped once, and a probe that nests JSON in a string of its own carries that part escaped twice.
  const char* probes[] = {
      R"({"op":"page_invoke","page":"host","cmd":"yib_diag","args":{"json":)"
      R"("{\"Authorization\": \"Bearer SECRET-4711 tail-4711\", \"probe\": \"x\"}"}})",
      R"({"op":"page_invoke","page":"host","cmd":"yib_diag","args":{"json":)"
      R"("{\"probe\": \"nested\", \"inner\": \"{\\\"password\\\": \\\"hunter2 word-4712\\\\\\\" q-4712\\\"}\"}"}})",
  };
  for (const char* probe : probes) {
    const json::Value answer = console.ask(probe);
    EXPECT_TRUE(ok(answer)) << json::write_compact(answer);
  }
  const json::Value exported = console.ask(R"({"op":"invoke","label":"settings","cmd":"yib_export_diagnostics"})");
  ASSERT_TRUE(ok(exported)) << json::write_compact(exported);
  const std::string export_text = read_file(text(member(exported, "result")));
  EXPECT_EQ(member(console.ask(R"({"op":"quit"})"), "code"), json::Value::integer(0));

  const std::string log = read_file(data("attach.log"));
  // The probes were logged, their other members in clear.
  EXPECT_NE(log.find(R"(\"Authorization\": \"***\", \"probe\": \"x\")"), std::string::npos) << log;
  EXPECT_NE(log.find(R"(\\\"password\\\": \\\"***\\\"}\"})"), std::string::npos) << log;
  EXPECT_NE(export_text.find(R"(\"Authorization\": \"***\")"), std::string::npos);
  for (std::string_view secret : {"SECRET-4711", "tail-4711", "hunter2", "word-4712", "q-4712"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    EXPECT_EQ(export_text.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
