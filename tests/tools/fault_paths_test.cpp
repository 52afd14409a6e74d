// The program's fault paths as a user meets them, through the simulation console: a restore lock that
// another process holds, collected files that cannot all come back, a self-restart that cannot start its
// successor, pages that ask too much, secrets in logged arguments and programs started by name.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "console_session.h"
#include "organizer/restore.h"
#include "platform/env.h"
#include "platform/kobj.h"

namespace {

namespace fs = std::filesystem;
using console_session::find_by;
using console_session::LiveConsole;
using console_session::member;
using console_session::ok;
using console_session::text;

std::string read_file(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream buf;
  buf << f.rdbuf();
  return buf.str();
}

void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

bool has_line(const json::Value& log_answer, std::string_view part) {
  if (const json::Array* lines = member(log_answer, "lines").as_array()) {
    for (const json::Value& l : *lines) {
      if (text(l).find(part) != std::string::npos) return true;
    }
  }
  return false;
}

class FaultPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("yib-faults-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "profile");
    fs::create_directories(dir_ / "run");
    fs::create_directories(dir_ / "public" / "Desktop");
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path data() const { return dir_ / "profile" / ".quillmere"; }

  // The console's environment, with a public desktop of its own.
  std::vector<std::string> environment() const {
    std::vector<std::string> env;
    for (std::string& e : console_session::environment(dir_)) {
      if (!e.starts_with("PUBLIC=")) env.push_back(std::move(e));
    }
    env.push_back("PUBLIC=" + (dir_ / "public").string());
    return env;
  }

  fs::path dir_;
};

// Another process holds the restore lock for the whole session: start-up waits for it only boundedly and
// reaches the panels and the tray, the skipped restore is logged, and Quit still ends with 0 within seconds.
TEST_F(FaultPathsTest, RestoreLockHeldElsewhereHoldsUpNeitherStartNorQuit) {
  platform::env::set("XDG_RUNTIME_DIR", (dir_ / "run").string());
  auto held = platform::kobj::create_named_mutex(organizer::restore_mutex_name(data() / "organizer-files.json"), false);
  ASSERT_TRUE(held.has_value());
  ASSERT_EQ(platform::kobj::wait_mutex(held->handle, 0), platform::kobj::WaitOutcome::Acquired);

  LiveConsole console(environment(), {"--virtual-time"});
  ASSERT_TRUE(ok(console.ask(R"({"op":"start"})")));
  ASSERT_TRUE(ok(console.ask(R"({"op":"idle"})")));
  const json::Value pages = console.ask(R"({"op":"pages"})");
  EXPECT_TRUE(find_by(member(pages, "pages"), "page", "editor")) << json::write_compact(pages);
  EXPECT_TRUE(find_by(member(pages, "pages"), "page", "settings"));
  EXPECT_TRUE(ok(console.ask(R"({"op":"tray"})")));
  EXPECT_TRUE(has_line(console.ask(R"({"op":"log"})"), "organizer restore skipped reason=lock_busy action=retry_later"));

  const auto before = std::chrono::steady_clock::now();
  const json::Value quit = console.ask(R"({"op":"quit"})");
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_EQ(member(quit, "code"), json::Value::integer(0)) << json::write_compact(quit);
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(console.wait_exit(), 0);
  (void)platform::kobj::release_mutex(held->handle);
}

// Two records of one origin on the public desktop: the first is back already, the second cannot move (the
// user cancels the elevation prompt). The second record stays, marked for recovery, and the status counts
// one file.
TEST_F(FaultPathsTest, TwoRecordsOfOneOriginKeepTheOneThatFailed) {
  const fs::path origin = dir_ / "public" / "Desktop" / "n.txt";
  write_file(origin, "back already");
  write_file(data() / "box2" / "n.txt", "second");
  auto rec = [&](const fs::path& stored) {
    return "{\"origin\":\"" + origin.string() + "\",\"stored\":\"" + stored.string() +
           "\",\"item\":{},\"previous\":null}";
  };
  write_file(data() / "organizer-files.json", "[" + rec(data() / "box1" / "n.txt") + "," + rec(data() / "box2" / "n.txt") + "]");

  LiveConsole console(environment(), {"--virtual-time"});
  ASSERT_TRUE(ok(console.ask(R"({"op":"elevation","answers":["cancel"]})")));
  ASSERT_TRUE(ok(console.ask(R"({"op":"start"})")));
  ASSERT_TRUE(ok(console.ask(R"({"op":"idle"})")));
  // The start-up's recovery box; the program goes on once it is closed.
  EXPECT_TRUE(ok(console.ask(R"({"op":"answer_dialogs","with":"ok"})")));
  ASSERT_TRUE(ok(console.ask(R"({"op":"idle"})")));
  const json::Value status = console.ask(R"({"op":"invoke","label":"settings","cmd":"yib_retired_status"})");
  EXPECT_EQ(member(member(status, "result"), "pendingFiles"), json::Value::integer(1)) << json::write_compact(status);
  EXPECT_EQ(read_file(data() / "organizer-files.json"), "[" + rec(data() / "box2" / "n.txt").replace(
                                                                    rec(data() / "box2" / "n.txt").find("{}"), 2,
                                                                    "{\"recovery\":true}") + "]");
  EXPECT_EQ(read_file(data() / "box2" / "n.txt"), "second");
  EXPECT_EQ(member(console.ask(R"({"op":"quit"})"), "code"), json::Value::integer(0));
}

}  // namespace

namespace {

// A page that asks for an update check six times in a row: one check runs (here it fails at once, the
// simulated platform having no update endpoint), and one box is left open at most.
TEST_F(FaultPathsTest, PageUpdateChecksInARowLeaveOneBox) {
  LiveConsole console(environment(), {"--virtual-time"});
  ASSERT_TRUE(ok(console.ask(R"({"op":"start"})")));
  ASSERT_TRUE(ok(console.ask(R"({"op":"idle"})")));
  for (int i = 0; i < 6; ++i) {
    const json::Value answer = console.ask(R"({"op":"invoke","label":"settings","cmd":"yib_check_update"})");
    EXPECT_EQ(member(answer, "result"), json::Value("checking")) << json::write_compact(answer);
  }
  ASSERT_TRUE(ok(console.ask(R"({"op":"idle"})")));
  const json::Value dialogs = console.ask(R"({"op":"dialogs"})");
  int open = 0;
  for (const json::Value& d : *member(dialogs, "dialogs").as_array()) open += member(d, "open") == json::Value(true);
  EXPECT_EQ(open, 1) << json::write_compact(dialogs);
  const json::Value log = console.ask(R"({"op":"log"})");
  EXPECT_TRUE(has_line(log, "update busy skip=1"));
  EXPECT_FALSE(has_line(log, "update auto_check"));  // the automatic check is 30 s away yet
  EXPECT_TRUE(ok(console.ask(R"({"op":"answer_dialogs","with":"ok"})")));
  // The automatic check reaches no update host: none is set on the simulated platform.
  ASSERT_TRUE(ok(console.ask(R"({"op":"advance","ms":31000})")));
  EXPECT_TRUE(has_line(console.ask(R"({"op":"log"})"), "update auto_check skipped reason=no_endpoint"));
  EXPECT_EQ(member(console.ask(R"({"op":"quit"})"), "code"), json::Value::integer(0));
}

}  // namespace

namespace {

// "show_notes" opens the exported note in the file explorer. A file named explorer.exe in the working
// folder is never what starts: the explorer is the Windows folder's.
TEST_F(FaultPathsTest, ShowNotesNeverRunsAnExplorerOfTheWorkingFolder) {
  const fs::path work = dir_ / "work";
  const fs::path ran = dir_ / "planted-explorer-ran";
  write_file(work / "explorer.exe", "#!/bin/sh\ntouch '" + ran.string() + "'\n");
  fs::permissions(work / "explorer.exe", fs::perms::owner_all);
  write_file(data() / "store.json", R"({"keys":{"yib.notes.v1":"{\"text\":\"hello\"}"},"v":1})");

  const fs::path here = fs::current_path();
  fs::current_path(work);
  LiveConsole console(environment(), {"--virtual-time"});
  fs::current_path(here);
  ASSERT_TRUE(ok(console.ask(R"({"op":"start"})")));
  ASSERT_TRUE(ok(console.ask(R"({"op":"idle"})")));
  const json::Value answer = console.ask(R"({"op":"invoke","label":"settings","cmd":"show_notes"})");
  EXPECT_TRUE(ok(answer)) << json::write_compact(answer);
  EXPECT_EQ(member(answer, "result"), json::Value()) << json::write_compact(answer);
  EXPECT_EQ(member(console.ask(R"({"op":"quit"})"), "code"), json::Value::integer(0));
  EXPECT_FALSE(fs::exists(ran));
}

// A pond page's diagnostics probe carries a token inside its "json" argument (JSON inside a JSON string):
// the token reaches neither the attach log nor the troubleshooting export.
TEST_F(FaultPathsTest, TokensInsideEscapedJsonStayOutOfTheLogAndTheExport) {
  fs::create_directories(dir_ / "profile" / "Desktop");
  LiveConsole console(environment(), {"--virtual-time"});
  ASSERT_TRUE(ok(console.ask(R"({"op":"start"})")));
  ASSERT_TRUE(ok(console.ask(R"({"op":"idle"})")));
  const json::Value probe = console.ask(
      R"({"op":"page_invoke","page":"host","cmd":"yib_diag","args":{"json":"{\"token\":\"SECRET-TOKEN-4711\",\"password\":\"hunter2-4711\"}"}})");
  EXPECT_TRUE(ok(probe)) << json::write_compact(probe);
  const json::Value exported = console.ask(R"({"op":"invoke","label":"settings","cmd":"yib_export_diagnostics"})");
  ASSERT_TRUE(ok(exported)) << json::write_compact(exported);
  const std::string export_text = read_file(text(member(exported, "result")));
  EXPECT_NE(export_text.find("==== attach.log"), std::string::npos);
  EXPECT_EQ(member(console.ask(R"({"op":"quit"})"), "code"), json::Value::integer(0));

  const std::string log = read_file(data() / "attach.log");
  EXPECT_NE(log.find("yib_diag"), std::string::npos);
  for (std::string_view secret : {"SECRET-TOKEN-4711", "hunter2-4711"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    EXPECT_EQ(export_text.find(secret), std::string::npos) << secret;
  }
}

}  // namespace

namespace {

// The wallpaper cannot be mounted (the shell's Progman is never found), and the tray's remount says so: its
// box names the support copy it has just made, which lies on the user's own desktop, never on the public
// one, and holds the log redacted (an older slice with a token in clear included).
TEST_F(FaultPathsTest, NotMountedBoxNamesARedactedCopyOnTheUsersDesktop) {
  fs::create_directories(dir_ / "profile" / "Desktop");
  write_file(data() / "attach-by-hand.log", "[1797000000] old page args {\"token\":\"OLD-SECRET-4711\"}\n");
  LiveConsole console(environment(), {"--virtual-time"});
  ASSERT_TRUE(ok(console.ask(R"({"op":"fail","call":"FindWindowW","code":1400,"times":-1})")));
  ASSERT_TRUE(ok(console.ask(R"({"op":"start"})")));
  ASSERT_TRUE(ok(console.ask(R"({"op":"idle"})")));
  ASSERT_TRUE(ok(console.ask(R"({"op":"advance","ms":10000})")));  // the host gives up; the legacy window runs
  ASSERT_TRUE(ok(console.ask(R"({"op":"tray","id":"remount"})")));
  ASSERT_TRUE(ok(console.ask(R"({"op":"idle"})")));
  const json::Value dialogs = member(console.ask(R"({"op":"dialogs"})"), "dialogs");
  ASSERT_TRUE(dialogs.as_array() && dialogs.as_array()->size() == 1) << json::write_compact(dialogs);
  const fs::path copy = dir_ / "profile" / "Desktop" / fs::path(u8"Quillmere-排障.log");
  const std::string box = text(member((*dialogs.as_array())[0], "text"));
  EXPECT_TRUE(box.starts_with("This attempt did NOT succeed")) << box;
  EXPECT_TRUE(box.ends_with("please send us that file:\n" + copy.string())) << box;
  ASSERT_TRUE(ok(console.ask(R"({"op":"answer_dialogs","with":"ok"})")));
  EXPECT_EQ(member(console.ask(R"({"op":"quit"})"), "code"), json::Value::integer(0));

  const std::string copied = read_file(copy);
  EXPECT_NE(copied.find("old page args {\"token\":\"***\"}"), std::string::npos) << copied.substr(0, 400);
  EXPECT_NE(copied.find("host_start_failed"), std::string::npos);
  EXPECT_EQ(copied.find("OLD-SECRET-4711"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "public" / "Desktop" / fs::path(u8"Quillmere-排障.log")));
}

}  // namespace

namespace {

// An autostart run queues its log lines for its first 20 s; one that quits at once still leaves them in
// attach.log: the exit writes the queue before the process ends.
TEST_F(FaultPathsTest, AnAutostartRunThatQuitsAtOnceKeepsItsQueuedLines) {
  LiveConsole console(environment(), {"--virtual-time", "--", "--autostart"});
  ASSERT_TRUE(ok(console.ask(R"({"op":"start"})")));
  ASSERT_TRUE(ok(console.ask(R"({"op":"idle"})")));
  EXPECT_EQ(member(console.ask(R"({"op":"quit"})"), "code"), json::Value::integer(0));
  EXPECT_EQ(console.wait_exit(), 0);

  const std::string log = read_file(data() / "attach.log");
  EXPECT_NE(log.find("startup stage=process_enter"), std::string::npos) << log.substr(0, 300);
  EXPECT_NE(log.find("autostart=true"), std::string::npos);
  EXPECT_NE(log.find("[panel:settings] ProcessFailed watcher: Ok(())"), std::string::npos);
}

// The attach log cannot be written in the data folder (its name is taken by a folder), so it falls back
// to the temporary folder; the user's documents do not follow it there: the first-run answer is kept in
// the data folder, where the next start looks for it.
TEST_F(FaultPathsTest, DocumentsStayInTheDataFolderWhenTheLogFallsBack) {
  fs::create_directories(data() / "attach.log");
  std::vector<std::string> env;
  for (std::string& e : environment()) {
    if (!e.starts_with("TMP=") && !e.starts_with("TEMP=")) env.push_back(std::move(e));
  }
  env.push_back("TMP=" + (dir_ / "tmp").string());
  fs::create_directories(dir_ / "tmp");
  {
    LiveConsole console(env, {"--virtual-time"});
    ASSERT_TRUE(ok(console.ask(R"({"op":"start"})")));
    ASSERT_TRUE(ok(console.ask(R"({"op":"idle"})")));
    const json::Value answer =
        console.ask(R"({"op":"invoke","label":"settings","cmd":"yib_firstrun_answer","args":{"choice":"no"}})");
    EXPECT_EQ(member(answer, "result"), json::Value("no")) << json::write_compact(answer);
    EXPECT_EQ(member(console.ask(R"({"op":"quit"})"), "code"), json::Value::integer(0));
  }
  const fs::path fallback = dir_ / "tmp" / "Quillmere";
  EXPECT_NE(read_file(fallback / "yib-attach.log").find("firstrun answer=no"), std::string::npos);
  EXPECT_NE(read_file(data() / "first-run-ask.json").find("\"no\""), std::string::npos);
  EXPECT_FALSE(fs::exists(fallback / "first-run-ask.json"));
}

}  // namespace

namespace {

// A records file whose origin climbs out of the desktop with "..": the start's restore moves nothing out of
// the desktop's folder, keeps the record and counts it as pending.
TEST_F(FaultPathsTest, ARecordThatClimbsOutOfItsFolderMovesNothing) {
  const fs::path stored = data() / "box" / "run.bat";
  write_file(stored, "collected");
  fs::create_directories(dir_ / "profile" / "Desktop");
  const fs::path origin = dir_ / "profile" / "Desktop" / ".." / "Startup" / "run.bat";
  write_file(data() / "organizer-files.json", "[{\"origin\":\"" + origin.string() + "\",\"stored\":\"" +
                                                  stored.string() + "\",\"item\":{},\"previous\":null}]");
  LiveConsole console(environment(), {"--virtual-time"});
  ASSERT_TRUE(ok(console.ask(R"({"op":"start"})")));
  ASSERT_TRUE(ok(console.ask(R"({"op":"idle"})")));
  EXPECT_TRUE(ok(console.ask(R"({"op":"answer_dialogs","with":"ok"})")));  // the start's recovery box
  ASSERT_TRUE(ok(console.ask(R"({"op":"idle"})")));
  const json::Value status = console.ask(R"({"op":"invoke","label":"settings","cmd":"yib_retired_status"})");
  EXPECT_EQ(member(member(status, "result"), "pendingFiles"), json::Value::integer(1)) << json::write_compact(status);
  EXPECT_EQ(member(console.ask(R"({"op":"quit"})"), "code"), json::Value::integer(0));

  EXPECT_EQ(read_file(stored), "collected");
  EXPECT_FALSE(fs::exists(dir_ / "profile" / "Startup"));
  EXPECT_NE(read_file(data() / "organizer-recovery.json").find("climbs with .."), std::string::npos);
}

}  // namespace

namespace {

// The pond's browser process dies: the program starts its successor and ends; the console follows it into
// the successor, whose pond page comes up again and answers.
TEST_F(FaultPathsTest, ABrowserThatDiesRestartsTheProgram) {
  LiveConsole console(environment(), {"--virtual-time"});
  ASSERT_TRUE(ok(console.ask(R"({"op":"start"})")));
  ASSERT_TRUE(ok(console.ask(R"({"op":"idle"})")));
  ASSERT_TRUE(ok(console.ask(R"({"op":"page_crash","page":"host"})")));
  json::Value answer;
  for (int i = 0; i < 10 && text(member(answer, "op")) != "restart"; ++i) {
    answer = console.ask(R"({"op":"advance","ms":500})");
    ASSERT_TRUE(ok(answer)) << json::write_compact(answer);
  }
  ASSERT_EQ(text(member(answer, "op")), "restart") << json::write_compact(answer);
  EXPECT_EQ(member(answer, "code"), json::Value::integer(0));

  ASSERT_TRUE(ok(console.ask(R"({"op":"advance","ms":2000})")));
  const json::Value log = console.ask(R"({"op":"log"})");
  EXPECT_TRUE(has_line(log, "webview2 process_exit action=self_restart")) << json::write_compact(log);
  EXPECT_FALSE(has_line(log, "spawn_failed"));
  const json::Value read = console.ask(R"({"op":"page_invoke","page":"host","cmd":"save_read","args":{}})");
  EXPECT_TRUE(ok(read)) << json::write_compact(read);
  EXPECT_EQ(member(console.ask(R"({"op":"quit"})"), "code"), json::Value::integer(0));
}

// The program's file is gone when its pond's browser process dies: the self-restart cannot start the
// successor, so the process stays, says so once in the log and once in a box, and the wallpaper stays up;
// the program still answers and quits normally.
TEST_F(FaultPathsTest, ASuccessorThatCannotStartLeavesTheProgramRunning) {
  const fs::path program = dir_ / "bin" / "quillmere-simctl";
  fs::create_directories(program.parent_path());
  fs::copy_file(fs::path(YIB_BINARY_DIR) / "quillmere-simctl", program);
  LiveConsole console(environment(), {"--virtual-time"}, program);
  ASSERT_TRUE(ok(console.ask(R"({"op":"start"})")));
  ASSERT_TRUE(ok(console.ask(R"({"op":"idle"})")));
  (void)console.ask(R"({"op":"log"})");
  const std::string pond_before = console_session::window_rect(console, "YibSelfHostedWallpaper");
  ASSERT_NE(pond_before, "<no window>");

  fs::remove(program);
  const json::Value crashed = console.ask(R"({"op":"page_crash","page":"host"})");
  ASSERT_TRUE(ok(crashed)) << json::write_compact(crashed);
  ASSERT_TRUE(ok(console.ask(R"({"op":"advance","ms":2000})")));

  const json::Value log = console.ask(R"({"op":"log"})");
  EXPECT_TRUE(has_line(log, "webview2 process_exit action=self_restart")) << json::write_compact(log);
  EXPECT_TRUE(has_line(log, "error self_restart spawn_failed err=")) << json::write_compact(log);
  EXPECT_TRUE(has_line(log, "action=stay_running"));
  EXPECT_FALSE(has_line(log, "teardown"));
  const json::Value dialogs = console.ask(R"({"op":"dialogs"})");
  EXPECT_NE(json::write_compact(dialogs).find("Automatic restart failed"), std::string::npos)
      << json::write_compact(dialogs);
  EXPECT_EQ(console_session::window_rect(console, "YibSelfHostedWallpaper"), pond_before);

  ASSERT_TRUE(ok(console.ask(R"({"op":"answer_dialogs","with":"ok"})")));
  EXPECT_EQ(member(console.ask(R"({"op":"quit"})"), "code"), json::Value::integer(0));
  EXPECT_EQ(console.wait_exit(), 0);
}

}  // namespace
