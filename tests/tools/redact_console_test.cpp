// Secrets in a pond page's diagnostics probe, through the simulation console with the program's default
// wiring: a secret value that holds blanks, inside JSON carried in the probe's "json" string (escaped once
// or twice), reaches neither the attach log nor the troubleshooting export; and a probe whose logged line is
// cut inside its masked value costs the export none of the lines after it.
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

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

// The logged arguments are cut at 120 characters: with 97 characters before the escaped key, the line ends
// right after the opening escaped quote and the first character of the mask, inside an open string.
TEST_F(RedactConsoleTest, ALineCutInsideAMaskedValueKeepsEveryLaterLineInTheExport) {
  fs::create_directories(dir_ / "profile" / "Desktop");
  LiveConsole console(console_session::environment(dir_), {"--virtual-time"});
  ASSERT_TRUE(ok(console.ask(R"({"op":"start"})")));
  ASSERT_TRUE(ok(console.ask(R"({"op":"idle"})")));
  const std::string probe = R"({"op":"page_invoke","page":"host","cmd":"yib_diag","args":{"json":")" +
                            std::string(97, 'p') + R"({\"token\":\"S3CRET-4713\"}"}})";
  ASSERT_TRUE(ok(console.ask(probe)));
  // Lines without a double quote after it: nothing in them ends a string left open.
  constexpr int kPlainCalls = 8;
  for (int i = 0; i < kPlainCalls; ++i) {
    ASSERT_TRUE(ok(console.ask(R"({"op":"page_invoke","page":"host","cmd":"yib_version"})")));
  }
  const json::Value exported = console.ask(R"({"op":"invoke","label":"settings","cmd":"yib_export_diagnostics"})");
  ASSERT_TRUE(ok(exported)) << json::write_compact(exported);
  const std::string export_text = read_file(text(member(exported, "result")));
  EXPECT_EQ(member(console.ask(R"({"op":"quit"})"), "code"), json::Value::integer(0));

  const std::string log = read_file(data("attach.log"));
  const std::string cut = std::string(97, 'p') + R"({\"token\":\"*)" "\u2026\n";
  const std::size_t cut_at = log.find(cut);
  ASSERT_NE(cut_at, std::string::npos) << log;
  // Every line the log holds after the cut one, up to the export's own, is in the export as it is.
  std::istringstream later(log.substr(cut_at + cut.size()));
  std::vector<std::string> lines;
  for (std::string line; std::getline(later, line) && line.find("diagnostics_export") == std::string::npos;) {
    lines.push_back(line);
  }
  for (const std::string& line : lines) EXPECT_NE(export_text.find(line + "\n"), std::string::npos) << line;
  const auto count = [](const std::string& in, std::string_view needle) {
    std::size_t n = 0;
    for (std::size_t at = in.find(needle); at != std::string::npos; at = in.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(log, "rpc cmd=yib_version args={}\n"), std::size_t{kPlainCalls}) << log;
  EXPECT_EQ(count(export_text, "rpc cmd=yib_version args={}\n"), std::size_t{kPlainCalls}) << export_text;
  EXPECT_NE(export_text.find(R"({\"token\":\"***)" "\n"), std::string::npos);
  EXPECT_EQ(log.find("S3CRET-4713"), std::string::npos);
  EXPECT_EQ(export_text.find("S3CRET-4713"), std::string::npos);
}

}  // namespace
