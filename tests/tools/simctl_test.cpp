// The simulation console run as a separate program with a scripted session: every answer line is one
// JSON object naming its op, and the answers show what the simulation holds.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <fstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "console_session.h"

namespace {

namespace fs = std::filesystem;
using console_session::find_by;
using console_session::LiveConsole;
using console_session::member;
using console_session::ok;
using console_session::text;

using console_session::Session;

class SimctlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("yib-simctl-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "profile");
    fs::create_directories(dir_ / "run");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the console with `args` and the request lines, with a profile folder of its own.
  Session run(std::vector<std::string> args, const std::vector<std::string>& lines) {
    return console_session::run_session(environment(), args, lines, dir_);
  }

  std::vector<std::string> environment() const { return console_session::environment(dir_); }

  fs::path dir_;
};

TEST_F(SimctlTest, MalformedRequestsAnswerOneErrorEachAndTheSessionGoesOn) {
  struct Case {
    std::string line;
    std::string op;  // "" when the request names none
    std::string error_part;
  };
  const std::vector<Case> cases = {
      {"{not json", "", "not JSON"},
      {"[1,2]", "", "\"op\""},
      {R"({"op":7})", "", "\"op\""},
      {R"({"op":"fly"})", "fly", "unknown op"},
      {R"({"op":"monitors"})", "monitors", "\"list\""},
      {R"({"op":"monitors","list":[{"x":0,"y":0,"w":0,"h":10}]})", "monitors", "above 0"},
      {R"({"op":"monitors","list":[{"x":0,"y":0,"w":10,"h":10,"dpi":0}]})", "monitors", "dpi"},
      {R"({"op":"advance","ms":10})", "advance", "--virtual-time"},
      {R"({"op":"idle"})", "idle", "--virtual-time"},
      {R"({"op":"answer_dialogs","with":"maybe"})", "answer_dialogs", "\"with\""},
      {R"({"op":"invoke","label":"nowhere","cmd":"yib_settings_get"})", "invoke", "window not found"},
      {R"({"op":"invoke","label":"main"})", "invoke", "\"cmd\""},
      {R"({"op":"scheme","label":"main","path":"index.html"})", "scheme", "start with"},
      {R"({"op":"page_scripts","page":"host"})", "page_scripts", "main host"},
      {R"({"op":"page_post","page":"host:0x0","message":{}})", "page_post", "window handle"},
      {R"({"op":"page_messages","page":"editor"})", "page_messages", "no page"},
      {R"({"op":"page_invoke","page":"host","cmd":"save_read"})", "page_invoke", "main host"},
      {R"({"op":"power","event":"nap"})", "power", "\"event\""},
      {R"({"op":"session","event":"logoff"})", "session", "\"event\""},
      {R"({"op":"session","code":-1})", "session", "\"code\""},
      {R"({"op":"mouse","event":"hover","x":1,"y":1})", "mouse", "\"event\""},
      {R"({"op":"mouse","event":"wheel","x":1,"y":1})", "mouse", "\"delta\""},
  };
  std::vector<std::string> lines;
  for (const Case& c : cases) lines.push_back(c.line);
  lines.push_back("");  // skipped, not answered
  lines.push_back(R"({"op":"dialogs"})");
  const Session s = run({}, lines);
  ASSERT_EQ(s.answers.size(), cases.size() + 1) << s.raw;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].line);
    const json::Value& a = s.at(i);
    EXPECT_FALSE(ok(a));
    EXPECT_EQ(text(member(a, "op")), cases[i].op);
    EXPECT_NE(text(member(a, "error")).find(cases[i].error_part), std::string::npos) << text(member(a, "error"));
  }
  EXPECT_TRUE(ok(s.answers.back()));
  EXPECT_EQ(s.exit_code, 0);
}

TEST_F(SimctlTest, ScenesAndMonitorsShowInTheWindowTree) {
  const std::string monitors =
      R"({"op":"monitors","list":[{"x":0,"y":0,"w":1920,"h":1080,"primary":true},)"
      R"({"x":1920,"y":0,"w":2560,"h":1440,"dpi":144}]})";
  for (const std::string scene : {"classic", "raised"}) {
    SCOPED_TRACE(scene);
    const Session s = run({"--scene", scene}, {monitors, R"({"op":"windows"})"});
    ASSERT_EQ(s.answers.size(), 2u) << s.raw;
    ASSERT_TRUE(ok(s.at(0))) << s.raw;
    EXPECT_EQ(member(s.at(0), "monitors").as_array()->size(), 2u);
    const json::Array& windows = *member(s.at(1), "windows").as_array();
    std::map<std::string, std::vector<const json::Value*>> by_class;
    for (const json::Value& w : windows) by_class[text(member(w, "class"))].push_back(&w);
    ASSERT_EQ(by_class["Progman"].size(), 1u);
    const json::Value& progman = *by_class["Progman"][0];
    // The desktop windows span both monitors.
    EXPECT_EQ(member(progman, "rect"),
              json::parse(R"({"h":1440,"w":4480,"x":0,"y":0})").value());
    ASSERT_EQ(by_class["Shell_SecondaryTrayWnd"].size(), 1u);
    ASSERT_FALSE(by_class["WorkerW"].empty());
    const json::Value& defview = *by_class["SHELLDLL_DefView"].at(0);
    if (scene == "raised") {
      // The icon view and the container WorkerW are children of Progman.
      EXPECT_EQ(member(defview, "parent"), member(progman, "hwnd"));
      EXPECT_EQ(member(*by_class["WorkerW"][0], "parent"), member(progman, "hwnd"));
    } else {
      // The icon view sits in a top-level WorkerW, and the whole tree is in z-order: Progman last.
      EXPECT_EQ(member(*by_class["WorkerW"][0], "depth"), json::Value::integer(0));
      EXPECT_EQ(member(defview, "parent"), member(*by_class["WorkerW"][0], "hwnd"));
      EXPECT_EQ(text(member(windows.back(), "class")), "Progman");
    }
  }
}

TEST_F(SimctlTest, VirtualTimeMovesOnlyByAdvanceAndQuitEndsTheSession) {
  const Session s = run({"--virtual-time"}, {R"({"op":"idle"})", R"({"op":"advance","ms":250})",
                                             R"({"op":"advance","ms":-1})",
                                             R"({"op":"mouse","event":"move","x":5,"y":5})", R"({"op":"idle"})",
                                             R"({"op":"quit"})", R"({"op":"windows"})"});
  ASSERT_EQ(s.answers.size(), 6u) << s.raw;  // nothing after quit is read
  const std::int64_t t0 = *member(s.at(0), "now").as_number()->as_i64();
  EXPECT_EQ(*member(s.at(1), "now").as_number()->as_i64(), t0 + 250);
  EXPECT_FALSE(ok(s.at(2)));
  EXPECT_TRUE(ok(s.at(3)));
  EXPECT_EQ(*member(s.at(4), "now").as_number()->as_i64(), t0 + 250);
  EXPECT_TRUE(ok(s.at(5)));
  EXPECT_EQ(member(s.at(5), "code"), json::Value::integer(0));
  EXPECT_EQ(s.exit_code, 0);
}

TEST_F(SimctlTest, ScriptedSessionDrivesTheProgramFromStartToQuit) {
  const Session s = run({"--virtual-time"}, {
      R"({"op":"start"})",                                                           // 0
      R"({"op":"start"})",                                                           // 1
      R"({"op":"idle"})",                                                            // 2
      R"({"op":"pages"})",                                                           // 3
      R"({"op":"invoke","label":"settings","cmd":"yib_settings_get","args":{}})",    // 4
      R"({"op":"invoke","label":"settings","cmd":"yib_no_such_command"})",           // 5
      R"({"op":"page_scripts","page":"host"})",                                      // 6
      R"({"op":"page_scripts","page":"host"})",                                      // 7
      R"({"op":"page_post","page":"host","message":{"cmd":"yib_ping","id":"1"}})",   // 8
      R"({"op":"page_messages","page":"host"})",                                     // 9
      R"({"op":"scheme","label":"main","path":"/index.html"})",                      // 10
      R"({"op":"scheme","label":"main","path":"/missing.html"})",                    // 11
      R"({"op":"log"})",                                                             // 12
      R"({"op":"log"})",                                                             // 13
      R"({"op":"monitors","list":[{"x":0,"y":0,"w":1280,"h":720}]})",                // 14
      R"({"op":"quit"})",                                                            // 15
  });
  ASSERT_EQ(s.answers.size(), 16u) << s.raw;
  for (std::size_t i = 0; i < s.answers.size(); ++i) {
    SCOPED_TRACE(i);
    const bool expect_ok = i != 1 && i != 5;
    EXPECT_EQ(ok(s.at(i)), expect_ok) << json::write_compact(s.at(i));
  }
  EXPECT_NE(text(member(s.at(1), "error")).find("already"), std::string::npos);

  // The framework windows and the main host's pond, each with its web view.
  const json::Value& pages = member(s.at(3), "pages");
  for (const char* label : {"main", "editor", "settings", "host"}) {
    const json::Value* p = find_by(pages, "page", label);
    ASSERT_NE(p, nullptr) << label;
    EXPECT_TRUE(member(*p, "webview").is_number()) << label;
  }
  const json::Value* host_page = find_by(pages, "page", "host");
  EXPECT_EQ(text(member(*host_page, "instance")), "legacy");
  EXPECT_EQ(text(member(*find_by(pages, "page", "main"), "kind")), "framework");

  // A command's answer, and a command's own refusal told apart from a console error.
  EXPECT_TRUE(member(member(s.at(4), "result"), "revision").is_number()) << json::write_compact(s.at(4));
  EXPECT_EQ(member(s.at(5), "rejected"), json::Value(true));
  EXPECT_FALSE(text(member(s.at(5), "error")).empty());

  // The host page's scripts once, in order; a second call has only what came since.
  const json::Array& scripts = *member(s.at(6), "scripts").as_array();
  ASSERT_FALSE(scripts.empty());
  EXPECT_EQ(text(member(scripts[0], "thread")), "yib-wallpaper-host");
  EXPECT_TRUE(member(s.at(7), "scripts").as_array()->empty());
  EXPECT_TRUE(member(s.at(9), "messages").is_array());

  // The program's URI scheme as the main window's page requests it.
  EXPECT_EQ(member(s.at(10), "status"), json::Value::integer(200));
  EXPECT_EQ(text(member(s.at(10), "contentType")).rfind("text/html", 0), 0u);
  EXPECT_NE(text(member(s.at(10), "body")).find("index"), std::string::npos);
  EXPECT_EQ(member(s.at(11), "status"), json::Value::integer(404));

  // The attach log's lines once each; the program's own standard output stays out of the answers.
  const json::Array& lines = *member(s.at(12), "lines").as_array();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(text(lines[0]).rfind("=== attach.log:", 0), 0u) << text(lines[0]);
  EXPECT_TRUE(member(s.at(13), "lines").as_array()->empty());

  // After start the monitors op is a display change.
  EXPECT_EQ(member(s.at(14), "monitors").as_array()->size(), 1u);
  EXPECT_EQ(member(s.at(15), "code"), json::Value::integer(0));
  EXPECT_EQ(s.exit_code, 0);
}

// Any pond is named by its handle as "pages" gives it; "host" and "host:<handle>" of the main host are one
// page with one reading position.
TEST_F(SimctlTest, HostPagesAreNamedByTheirHandleToo) {
  LiveConsole console(environment(), {"--virtual-time"});
  ASSERT_TRUE(ok(console.ask(R"({"op":"start"})")));
  ASSERT_TRUE(ok(console.ask(R"({"op":"idle"})")));
  const json::Value pages = console.ask(R"({"op":"pages"})");
  const json::Value* host_page = find_by(member(pages, "pages"), "page", "host");
  ASSERT_NE(host_page, nullptr) << json::write_compact(pages);
  const std::string by_handle = "host:" + json::write_compact(member(*host_page, "handle"));

  const json::Value first = console.ask(R"({"op":"page_scripts","page":")" + by_handle + R"("})");
  ASSERT_TRUE(ok(first)) << json::write_compact(first);
  EXPECT_FALSE(member(first, "scripts").as_array()->empty());
  EXPECT_TRUE(member(console.ask(R"({"op":"page_scripts","page":"host"})"), "scripts").as_array()->empty());
  EXPECT_TRUE(ok(console.ask(R"({"op":"page_post","page":")" + by_handle + R"(","message":{"cmd":"x"}})")));
  // A handle of a window without a web view names no page.
  EXPECT_FALSE(ok(console.ask(R"({"op":"page_scripts","page":"host:1"})")));

  const json::Value quit = console.ask(R"({"op":"quit"})");
  EXPECT_EQ(member(quit, "code"), json::Value::integer(0)) << json::write_compact(quit);
}

// A command sent as the pond page's bridge sends it passes the host's document check in the default
// (multi-display) mode, with ids "<session>:<n>" of the page's document; a raw message with an id of no
// session of that document is refused as stale, and a framework window has no bridge to send through.
TEST_F(SimctlTest, PageInvokeSpeaksAsThePageBridge) {
  LiveConsole console(environment(), {"--virtual-time"});
  ASSERT_TRUE(ok(console.ask(R"({"op":"start"})")));
  ASSERT_TRUE(ok(console.ask(R"({"op":"idle"})")));

  const json::Value first = console.ask(R"({"op":"page_invoke","page":"host","cmd":"yib_capabilities"})");
  ASSERT_TRUE(ok(first)) << json::write_compact(first);
  EXPECT_TRUE(member(first, "result").is_object()) << json::write_compact(first);
  const std::string id = text(member(first, "id"));
  ASSERT_EQ(id.size(), 38u) << id;
  EXPECT_EQ(id.substr(36), ":1");
  const json::Value second = console.ask(R"({"op":"page_invoke","page":"host","cmd":"yib_no_such_command"})");
  EXPECT_EQ(text(member(second, "id")), id.substr(0, 36) + ":2");
  EXPECT_EQ(member(second, "rejected"), json::Value(true)) << json::write_compact(second);

  // A document-bound command from the page's own document gets past the document check.
  const json::Value bound = console.ask(R"({"op":"page_invoke","page":"host","cmd":"yib_game_lease_acquire"})");
  EXPECT_EQ(text(member(bound, "error")).find("DOCUMENT_"), std::string::npos) << json::write_compact(bound);

  // The same command with an id of no session of the page's document is stale.
  ASSERT_TRUE(ok(console.ask(
      R"({"op":"page_post","page":"host","message":{"id":"forged:1","cmd":"yib_game_lease_acquire","args":{}}})")));
  ASSERT_TRUE(ok(console.ask(R"({"op":"idle"})")));
  const json::Value replies = console.ask(R"({"op":"page_messages","page":"host"})");
  const json::Value* forged = nullptr;
  for (const json::Value& m : *member(replies, "messages").as_array()) {
    if (member(member(m, "message"), "id") == json::Value("forged:1")) forged = &member(m, "message");
  }
  ASSERT_NE(forged, nullptr) << json::write_compact(replies);
  EXPECT_EQ(text(member(*forged, "error")), "DOCUMENT_STALE") << json::write_compact(*forged);

  const json::Value framework = console.ask(R"({"op":"page_invoke","page":"settings","cmd":"yib_capabilities"})");
  EXPECT_NE(text(member(framework, "error")).find("no bridge session"), std::string::npos)
      << json::write_compact(framework);
  EXPECT_TRUE(ok(console.ask(R"({"op":"quit"})")));
}

// The tray as the user sees it; its Quit entry ends the program, and with it the session, with code 0.
TEST_F(SimctlTest, TrayQuitEndsTheSessionWithZero) {
  const Session s = run({"--virtual-time"}, {R"({"op":"start"})", R"({"op":"idle"})", R"({"op":"tray"})",
                                             R"({"op":"tray","id":"quit"})", R"({"op":"idle"})", R"({"op":"windows"})"});
  ASSERT_GE(s.answers.size(), 4u) << s.raw;
  const json::Array* menu = member(s.at(2), "menu").as_array();
  ASSERT_NE(menu, nullptr) << s.raw;
  ASSERT_EQ(menu->size(), 8u);
  EXPECT_EQ(text(member((*menu)[0], "id")), "editor");
  EXPECT_EQ(text(member(menu->back(), "id")), "quit");
  EXPECT_TRUE(ok(s.at(3))) << s.raw;
  const json::Value& last = s.answers.back();
  EXPECT_EQ(text(member(last, "op")), "exit") << s.raw;
  EXPECT_EQ(member(last, "code"), json::Value::integer(0));
  EXPECT_EQ(s.exit_code, 0);
}

// A program that ends by itself ends the session with its code; the arguments after "--" are the program's.
TEST_F(SimctlTest, ProgramThatEndsByItselfEndsTheSessionWithItsCode) {
  const Session s = run({"--virtual-time", "--", "--restore-organizer"},
                        {R"({"op":"start"})", R"({"op":"idle"})", R"({"op":"windows"})", R"({"op":"windows"})"});
  ASSERT_GE(s.answers.size(), 2u) << s.raw;
  EXPECT_TRUE(ok(s.at(0)));
  const json::Value& last = s.answers.back();
  EXPECT_EQ(text(member(last, "op")), "exit") << s.raw;
  EXPECT_EQ(member(last, "code"), json::Value::integer(0));
  EXPECT_EQ(s.exit_code, 0);
}

}  // namespace

namespace {

// The id of a process that has ended: a child that exits at once, waited for.
pid_t ended_process_id() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

}  // namespace

// Temporaries that killed writers left in the data folder are gone once the program has started; those of a
// live process stay.
TEST_F(SimctlTest, StartRemovesTemporariesOfKilledWriters) {
  const fs::path data = dir_ / "profile" / ".quillmere";
  fs::create_directories(data);
  const std::string gone = std::to_string(ended_process_id());
  const std::string live = std::to_string(::getpid());
  fs::create_directories(data / "display-transfer");
  for (const std::string& name : {"settings.v2.json." + gone + ".tmp", "save.json.bak." + gone + ".tmp",
                                  "store.json." + live + ".tmp", "custom-fish.pond.v1.1700000000000-" + gone + "-2.tmp",
                                  "display-transfer/save.json." + gone + ".tmp"}) {
    std::ofstream(data / name) << "half";
  }
  const Session s = run({"--virtual-time"}, {R"({"op":"start"})", R"({"op":"idle"})", R"({"op":"log"})",
                                             R"({"op":"quit"})"});
  ASSERT_GE(s.answers.size(), 3u) << s.raw;
  EXPECT_FALSE(fs::exists(data / ("settings.v2.json." + gone + ".tmp")));
  EXPECT_FALSE(fs::exists(data / ("save.json.bak." + gone + ".tmp")));
  EXPECT_FALSE(fs::exists(data / ("custom-fish.pond.v1.1700000000000-" + gone + "-2.tmp")));
  EXPECT_FALSE(fs::exists(data / "display-transfer" / ("save.json." + gone + ".tmp")));
  EXPECT_TRUE(fs::exists(data / ("store.json." + live + ".tmp")));
  EXPECT_NE(s.raw.find("stale temporaries removed count=4"), std::string::npos) << s.raw;
}
