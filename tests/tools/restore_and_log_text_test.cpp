// Collected-file restore and the log's handling of outside text, as a user meets them through the
// simulation console with the program's default wiring: a start without a profile folder, records that
// point out of the desktops, secrets in the update address and in page arguments, and window names, page
// paths and command names built to forge or flood log lines.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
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
using console_session::write_file;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string record(const fs::path& origin, const fs::path& stored) {
  return "{\"origin\":" + json::write_compact(json::Value(origin.string())) +
         ",\"stored\":" + json::write_compact(json::Value(stored.string())) + ",\"item\":{},\"previous\":null}";
}

class RestoreAndLogTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("yib-restore-logtext-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "profile" / "Desktop");
    fs::create_directories(dir_ / "run");
    fs::create_directories(dir_ / "public" / "Desktop");
    fs::create_directories(dir_ / "appdata");
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path data() const { return dir_ / "profile" / ".quillmere"; }
  fs::path desktop() const { return dir_ / "profile" / "Desktop"; }

  std::vector<std::string> environment() const {
    std::vector<std::string> env;
    for (std::string& e : console_session::environment(dir_)) {
      if (!e.starts_with("PUBLIC=")) env.push_back(std::move(e));
    }
    env.push_back("PUBLIC=" + (dir_ / "public").string());
    return env;
  }

  // Starts and lets start-up run to its end.
  static void start(LiveConsole& console) {
    ASSERT_TRUE(ok(console.ask(R"({"op":"start"})")));
    ASSERT_TRUE(ok(console.ask(R"({"op":"idle"})")));
  }

  static std::size_t open_dialogs(LiveConsole& console) {
    const json::Value dialogs = console.ask(R"({"op":"dialogs"})");
    std::size_t open = 0;
    if (const json::Array* list = member(dialogs, "dialogs").as_array()) {
      for (const json::Value& d : *list) open += member(d, "open") == json::Value(true) ? 1 : 0;
    }
    return open;
  }

  fs::path dir_;
};

// Without USERPROFILE there is no data folder and so no records: the start shows no recovery box, neither
// in the first process nor in the successor a self-restart starts, and the restore mode exits with 0.
TEST_F(RestoreAndLogTextTest, AStartWithoutAProfileHasNothingToRestore) {
  std::vector<std::string> env;
  for (std::string& e : environment()) {
    if (!e.starts_with("USERPROFILE=") && !e.starts_with("APPDATA=")) env.push_back(std::move(e));
  }
  env.push_back("APPDATA=" + (dir_ / "appdata").string());
  {
    LiveConsole console(env, {"--virtual-time"});
    start(console);
    EXPECT_EQ(open_dialogs(console), 0u) << json::write_compact(console.ask(R"({"op":"dialogs"})"));
    // Without a data folder no pond is hosted: the framework's own wallpaper window is the one whose
    // browser dies.
    ASSERT_TRUE(ok(console.ask(R"({"op":"page_crash","page":"main"})")));
    json::Value answer;
    for (int i = 0; i < 10 && text(member(answer, "op")) != "restart"; ++i) answer = console.ask(R"({"op":"advance","ms":500})");
    ASSERT_EQ(text(member(answer, "op")), "restart") << json::write_compact(answer);
    ASSERT_TRUE(ok(console.ask(R"({"op":"idle"})")));
    EXPECT_EQ(open_dialogs(console), 0u) << json::write_compact(console.ask(R"({"op":"dialogs"})"));
    EXPECT_EQ(member(console.ask(R"({"op":"quit"})"), "code"), json::Value::integer(0));
  }
  LiveConsole restore_mode(env, {"--virtual-time", "--", "--restore-organizer"});
  ASSERT_TRUE(ok(restore_mode.ask(R"({"op":"start"})")));
  EXPECT_EQ(restore_mode.wait_exit(), 0);
}

// Records whose places lie outside the desktops and the collection folder, as written or through a link:
// nothing moves there or from there, no folder is made there, the records stay, and the refusal is logged
// on one line. A record inside comes back.
TEST_F(RestoreAndLogTextTest, RestoreMovesOnlyWithinTheDesktopsAndTheCollection) {
  const fs::path autostart = dir_ / "profile" / ".config" / "autostart";
  const fs::path outside = dir_ / "outside";
  write_file(outside / "secret.txt", "not ours");
  fs::create_symlink(outside, desktop() / "link");
  write_file(data() / "box" / "run.desktop", "collected");
  write_file(data() / "box" / "linked.txt", "collected too");
  write_file(data() / "box" / "fine.txt", "fine");
  const std::string forged = "evil\n[1800000000] forged.txt";
  write_file(data() / "box" / forged, "forged");
  write_file(data() / "organizer-files.json",
             "[" + record(autostart / "run.desktop", data() / "box" / "run.desktop") + "," +
                 record(desktop() / "stolen.txt", outside / "secret.txt") + "," +
                 record(desktop() / "link" / "linked.txt", data() / "box" / "linked.txt") + "," +
                 record(dir_ / "elsewhere" / forged, data() / "box" / forged) + "," +
                 record(desktop() / "fine.txt", data() / "box" / "fine.txt") + "]");

  LiveConsole console(environment(), {"--virtual-time"});
  start(console);
  // Files remain, so the start's box tells the user; it is closed like a user would.
  ASSERT_EQ(open_dialogs(console), 1u);
  ASSERT_TRUE(ok(console.ask(R"({"op":"answer_dialogs","with":"ok"})")));
  ASSERT_TRUE(ok(console.ask(R"({"op":"idle"})")));
  const json::Value status = console.ask(R"({"op":"invoke","label":"settings","cmd":"yib_retired_status"})");
  EXPECT_EQ(member(member(status, "result"), "pendingFiles"), json::Value::integer(4)) << json::write_compact(status);
  EXPECT_EQ(member(console.ask(R"({"op":"quit"})"), "code"), json::Value::integer(0));

  EXPECT_FALSE(fs::exists(autostart));
  EXPECT_EQ(read_file(outside / "secret.txt"), "not ours");
  EXPECT_FALSE(fs::exists(desktop() / "stolen.txt"));
  EXPECT_FALSE(fs::exists(outside / "linked.txt"));
  EXPECT_EQ(read_file(data() / "box" / "linked.txt"), "collected too");
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
  EXPECT_EQ(read_file(desktop() / "fine.txt"), "fine");
  EXPECT_NE(read_file(data() / "organizer-recovery.json").find("outside the desktops and the collection folder"),
            std::string::npos);
  const std::string log = read_file(data() / "attach.log");
  EXPECT_NE(log.find("organizer restore refused reason=outside_folders"), std::string::npos) << log;
  for (const std::string& line : lines_of(log)) EXPECT_FALSE(line.starts_with("[1800000000]")) << line;
}

// The update address's user name, password and query never reach the log or the export, and neither do
// secret values under keys in another letter case in a page's arguments.
TEST_F(RestoreAndLogTextTest, SecretsStayOutOfTheLogAndTheExport) {
  LiveConsole console(environment(),
                      {"--virtual-time", "--", "--update-url=https://ann:pw-4711@127.0.0.1:1/latest.json?key=q-4711"});
  start(console);
  const json::Value check = console.ask(R"({"op":"invoke","label":"settings","cmd":"yib_check_update"})");
  EXPECT_TRUE(ok(check)) << json::write_compact(check);
  ASSERT_TRUE(ok(console.ask(R"({"op":"idle"})")));
  (void)console.ask(R"({"op":"answer_dialogs","with":"ok"})");
  const json::Value probe = console.ask(
      R"({"op":"page_invoke","page":"host","cmd":"yib_diag","args":{"json":"{\"Authorization\":\"B-4711\",\"apiKey\":\"k-4711\"}"}})");
  EXPECT_TRUE(ok(probe)) << json::write_compact(probe);
  const json::Value probe2 = console.ask(
      R"({"op":"page_invoke","page":"host","cmd":"yib_diag","args":{"json":"{\"ACCESS_TOKEN\":\"a-4711\",\"Password\":\"p-4711\",\"SECRET\":\"s-4711\"}"}})");
  EXPECT_TRUE(ok(probe2)) << json::write_compact(probe2);
  const json::Value exported = console.ask(R"({"op":"invoke","label":"settings","cmd":"yib_export_diagnostics"})");
  ASSERT_TRUE(ok(exported)) << json::write_compact(exported);
  const std::string export_text = read_file(text(member(exported, "result")));
  EXPECT_EQ(member(console.ask(R"({"op":"quit"})"), "code"), json::Value::integer(0));

  const std::string log = read_file(data() / "attach.log");
  EXPECT_NE(log.find("manifest_url overridden_by=--update-url url=https://***@127.0.0.1:1/latest.json?***"),
            std::string::npos)
      << log;
  EXPECT_NE(export_text.find("yib_diag"), std::string::npos);
  for (std::string_view secret : {"ann", "pw-4711", "q-4711", "B-4711", "k-4711", "a-4711", "p-4711", "s-4711"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    EXPECT_EQ(export_text.find(secret), std::string::npos) << secret;
  }
}

// Window names with line breaks, a 1 MB page path and a 1 MB command name: every log line and every line
// of the overlay report and the export stays one bounded line, the forged lines appear nowhere, and the
// unknown command's name comes back cut.
TEST_F(RestoreAndLogTextTest, OutsideTextCannotForgeOrFloodLines) {
  LiveConsole console(environment(), {"--virtual-time"});
  start(console);
  const json::Value added = console.ask(
      R"({"op":"desktop_window","exe":"evil\n[1800000000] forged-proc.exe","class":"Evil\r\n[1800000000] forged-class\u2028x",)"
      R"("title":"t","rect":{"x":0,"y":0,"w":400,"h":300}})");
  ASSERT_TRUE(ok(added)) << json::write_compact(added);
  const std::string huge(1 << 20, 'p');
  const json::Value scheme =
      console.ask(R"({"op":"scheme","label":"settings","path":"/)" + huge + R"("})");
  EXPECT_TRUE(ok(scheme)) << text(member(scheme, "error")).substr(0, 200);
  const std::string name = "yib_" + std::string(1 << 20, 'n');
  const json::Value unknown = console.ask(R"({"op":"page_invoke","page":"host","cmd":")" + name + R"("})");
  ASSERT_FALSE(ok(unknown));
  const std::string error = text(member(unknown, "error"));
  EXPECT_TRUE(error.starts_with("自托管宿主不认识这条命令: yib_nnnn")) << error.substr(0, 200);
  EXPECT_LT(error.size(), 1024u);
  EXPECT_NE(error.find("[cut "), std::string::npos) << error.substr(0, 400);

  const json::Value overlays = console.ask(R"({"op":"invoke","label":"settings","cmd":"yib_overlays","args":{}})");
  ASSERT_TRUE(ok(overlays)) << json::write_compact(overlays);
  const std::string report = text(member(member(overlays, "result"), "report"));
  EXPECT_NE(report.find("forged-class"), std::string::npos) << report;
  const json::Value exported = console.ask(R"({"op":"invoke","label":"settings","cmd":"yib_export_diagnostics"})");
  ASSERT_TRUE(ok(exported)) << json::write_compact(exported);
  const std::string export_text = read_file(text(member(exported, "result")));
  EXPECT_EQ(member(console.ask(R"({"op":"quit"})"), "code"), json::Value::integer(0));

  const std::string log = read_file(data() / "attach.log");
  for (const auto& [what, body] : {std::pair{"report", report}, std::pair{"export", export_text}, std::pair{"log", log}}) {
    SCOPED_TRACE(what);
    for (const std::string& line : lines_of(body)) {
      EXPECT_FALSE(line.starts_with("[1800000000]")) << line;
      EXPECT_LE(line.size(), 20'000u) << line.substr(0, 200);
    }
  }
  // The log's and the report's own lines hold no line separator either (the export's JSON sections keep
  // theirs inside their strings, as JSON is written).
  EXPECT_EQ(report.find("\u2028"), std::string::npos);
  EXPECT_EQ(log.find("\u2028"), std::string::npos);
  EXPECT_NE(log.find("error yib:// "), std::string::npos);
  EXPECT_NE(log.find("pppp\u2026[cut "), std::string::npos);
}

// "Yes" to the first-run question while the Run value does not read back: the answer is refused, nothing
// is recorded, and the question is asked again.
TEST_F(RestoreAndLogTextTest, AYesWhoseAutostartDoesNotReadBackIsNotRecorded) {
  LiveConsole console(environment(), {"--virtual-time"});
  start(console);
  ASSERT_TRUE(ok(console.ask(R"({"op":"fail","call":"RegGetValueW","code":5,"times":-1})")));
  const json::Value yes =
      console.ask(R"({"op":"invoke","label":"settings","cmd":"yib_firstrun_answer","args":{"choice":"yes"}})");
  EXPECT_FALSE(ok(yes)) << json::write_compact(yes);
  const json::Value get = console.ask(R"({"op":"invoke","label":"settings","cmd":"yib_firstrun_get","args":{}})");
  EXPECT_EQ(member(member(get, "result"), "ask"), json::Value(true)) << json::write_compact(get);
  EXPECT_EQ(member(console.ask(R"({"op":"quit"})"), "code"), json::Value::integer(0));
  EXPECT_FALSE(fs::exists(data() / "first-run-ask.json"));
}

}  // namespace
