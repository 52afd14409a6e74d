// The shell through the simulation console with the program's default wiring, fresh profiles and files or
// peers the tests make: the What's-new window from its pending marker to its dismissal, the save brought
// over from an earlier installation, a panel's web-view failure without arguments, the tray's remount
// boxes, the single-instance gate across a self-restart and against a peer that keeps its object busy, the
// browser arguments' debugging port, the start-up sweep of temporaries, and the keyboard and UI Automation
// state the desktop side reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "console_session.h"

namespace {

namespace fs = std::filesystem;
using console_session::compact;
using console_session::LiveConsole;
using console_session::member;
using console_session::ok;
using console_session::read_file;
using console_session::text;

class ShellConsoleTest : public console_session::ConsoleFolderTest {
 protected:
  ShellConsoleTest() : ConsoleFolderTest("yib-shell-console") {}

  std::vector<std::string> env() const { return console_session::environment(dir_); }

  static void write(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }

  // The attach log lines since the last call, joined.
  static std::string log_text(LiveConsole& console) { return compact(console.ask(R"({"op":"log"})")); }

  static void start(LiveConsole& console) {
    ASSERT_TRUE(ok(console.ask(R"({"op":"start"})")));
    ASSERT_TRUE(ok(console.ask(R"({"op":"advance","ms":3000})")));
  }

  static const json::Value* page(LiveConsole& console, std::string_view label, json::Value& holder) {
    holder = console.ask(R"({"op":"pages"})");
    return console_session::find_by(member(holder, "pages"), "page", label);
  }

  // The scripts sent to the pond page since the last call that contain `needle`.
  static std::vector<std::string> host_scripts_with(LiveConsole& console, std::string_view needle) {
    std::vector<std::string> out;
    const json::Value scripts = console.ask(R"({"op":"page_scripts","page":"host"})");
    if (const json::Array* list = member(scripts, "scripts").as_array()) {
      for (const json::Value& s : *list) {
        const std::string t = text(member(s, "text"));
        if (t.find(needle) != std::string::npos) out.push_back(t);
      }
    }
    return out;
  }

  fs::path roaming() const { return dir_ / "profile" / "AppData" / "Roaming" / "com.tarnwick.wallpaper"; }
};

// An upgrading user: the marker reads "pending", the window is built hidden with its page loaded, its page
// shows it, closing it records "done", and the next start opens nothing.
TEST_F(ShellConsoleTest, TheWhatsNewWindowLoadsShowsItselfAndIsDismissedOnce) {
  write(data("upgrade-notes-2026-11.state"), "pending");
  {
    LiveConsole console(env(), {"--virtual-time"});
    start(console);
    json::Value pages;
    const json::Value* notes = page(console, "upgrade-notes", pages);
    ASSERT_NE(notes, nullptr) << compact(pages);
    EXPECT_FALSE(member(*notes, "webview").is_null()) << compact(*notes);
    EXPECT_EQ(member(*notes, "visible"), json::Value(false));
    EXPECT_NE(text(member(*notes, "url")).find("/src/ui/upgrade-notes.html"), std::string::npos) << compact(*notes);

    const json::Value shown = console.ask(R"({"op":"invoke","label":"upgrade-notes","cmd":"plugin:window|show"})");
    EXPECT_TRUE(ok(shown) && !member(shown, "rejected").is_bool()) << compact(shown);
    notes = page(console, "upgrade-notes", pages);
    ASSERT_NE(notes, nullptr);
    EXPECT_EQ(member(*notes, "visible"), json::Value(true)) << compact(*notes);
    EXPECT_EQ(read_file(data("upgrade-notes-2026-11.state")), "pending");

    const json::Value closed = console.ask(R"({"op":"invoke","label":"upgrade-notes","cmd":"plugin:window|close"})");
    EXPECT_TRUE(ok(closed) && !member(closed, "rejected").is_bool()) << compact(closed);
    ASSERT_TRUE(ok(console.ask(R"({"op":"idle"})")));
    EXPECT_EQ(page(console, "upgrade-notes", pages), nullptr) << compact(pages);
    EXPECT_EQ(read_file(data("upgrade-notes-2026-11.state")), "done");
    EXPECT_EQ(member(console.ask(R"({"op":"quit"})"), "code"), json::Value::integer(0));
  }
  LiveConsole again(env(), {"--virtual-time"});
  start(again);
  json::Value pages;
  EXPECT_EQ(page(again, "upgrade-notes", pages), nullptr) << compact(pages);
  EXPECT_EQ(member(again.ask(R"({"op":"quit"})"), "code"), json::Value::integer(0));
}

// The earlier installation's save comes over with its key; a data folder with a save of its own never gets
// a foreign key beside it.
TEST_F(ShellConsoleTest, AnEarlierSaveComesOverWithItsKeyButNeverBesideTheDataFoldersOwnSave) {
  write(roaming() / "save.json", "{\"old\":true}");
  write(roaming() / "save.key", "old-key");
  {
    LiveConsole console(env(), {"--virtual-time"});
    start(console);
    const std::string log = log_text(console);
    EXPECT_NE(log.find("migrate save.json -> "), std::string::npos) << log;
    EXPECT_NE(log.find("migrate save.key -> "), std::string::npos) << log;
    EXPECT_EQ(member(console.ask(R"({"op":"quit"})"), "code"), json::Value::integer(0));
  }

  fs::remove_all(data(""));
  write(data("save.json"), "{\"own\":true}");
  write(roaming() / "save.key", "foreign-key");
  LiveConsole console(env(), {"--virtual-time"});
  start(console);
  const std::string log = log_text(console);
  EXPECT_EQ(log.find("migrate save"), std::string::npos) << log;
  EXPECT_NE(read_file(data("save.key")), "foreign-key");
  EXPECT_EQ(read_file(roaming() / "save.key"), "foreign-key");
  EXPECT_EQ(member(console.ask(R"({"op":"quit"})"), "code"), json::Value::integer(0));
}

// A panel's web view reports a failure without its arguments: the panel is reloaded and the program goes
// on, the pond with it.
TEST_F(ShellConsoleTest, APanelFailureWithoutArgumentsReloadsThatPanelOnly) {
  LiveConsole console(env(), {"--virtual-time"});
  start(console);
  (void)log_text(console);
  const json::Value crashed = console.ask(R"({"op":"page_crash","page":"editor","kind":1,"args":false})");
  ASSERT_TRUE(ok(crashed)) << compact(crashed);
  const json::Value after = console.ask(R"({"op":"advance","ms":2000})");
  EXPECT_EQ(text(member(after, "op")), "advance") << compact(after);
  const std::string log = log_text(console);
  EXPECT_NE(log.find("[panel:editor] Reload: Ok(())"), std::string::npos) << log;
  EXPECT_EQ(log.find("self_restart"), std::string::npos) << log;
  const json::Value read = console.ask(R"({"op":"page_invoke","page":"host","cmd":"save_read","args":{}})");
  EXPECT_TRUE(ok(read)) << compact(read);
  EXPECT_EQ(member(console.ask(R"({"op":"quit"})"), "code"), json::Value::integer(0));
}

// The remount that worked names the log file to send should the icons still cover the pond: a file that is
// there.
TEST_F(ShellConsoleTest, TheRemountBoxNamesALogFileThatExists) {
  fs::create_directories(dir_ / "profile" / "Desktop");
  LiveConsole console(env(), {"--virtual-time"});
  start(console);
  ASSERT_TRUE(ok(console.ask(R"({"op":"tray","id":"remount"})")));
  ASSERT_TRUE(ok(console.ask(R"({"op":"idle"})")));
  const json::Value dialogs = member(console.ask(R"({"op":"dialogs"})"), "dialogs");
  ASSERT_TRUE(dialogs.as_array() && dialogs.as_array()->size() == 1) << compact(dialogs);
  const std::string box = text(member((*dialogs.as_array())[0], "text"));
  EXPECT_TRUE(box.starts_with("Remounted on the desktop") || box.starts_with("Checked: the mount is currently correct"))
      << box;
  const std::string named = box.substr(box.rfind('\n') + 1);
  EXPECT_TRUE(fs::path(named).is_absolute() && fs::is_regular_file(named)) << box;
  ASSERT_TRUE(ok(console.ask(R"({"op":"answer_dialogs","with":"ok"})")));
  EXPECT_EQ(member(console.ask(R"({"op":"quit"})"), "code"), json::Value::integer(0));
}

// The program restarts itself after its browser died, and the gate passes from the old process to its
// successor with no moment in which nobody holds it. A manual launch at each moment of the hand-over is a
// duplicate that asks the running instance for its control panel; the successor runs alone all the same.
TEST_F(ShellConsoleTest, ALaunchAtEveryMomentOfASelfRestartIsADuplicateAndTheSuccessorRuns) {
  enum class Moment { OldProcessPausing, OldProcessGoneSuccessorNotStarted, SuccessorRunning };
  const std::string duplicate_line = "gate duplicate_launch mode=manual action=open_editor";
  auto duplicates_logged = [&] {
    const std::string log = read_file(data("attach.log"));
    std::size_t n = 0;
    for (std::size_t at = log.find(duplicate_line); at != std::string::npos; at = log.find(duplicate_line, at + 1)) ++n;
    return n;
  };
  // A manual launch now: it must end by itself as a duplicate, not run as a second instance.
  auto launch_is_duplicate = [&] {
    const std::size_t before = duplicates_logged();
    LiveConsole launch(env(), {"--virtual-time"});
    // A launch that ends while "start" is still in hand answers it with its exit; else the next request gets it.
    json::Value next = launch.ask(R"({"op":"start"})");
    EXPECT_TRUE(ok(next)) << compact(next);
    if (text(member(next, "op")) != "exit") next = launch.ask(R"({"op":"idle"})");
    EXPECT_EQ(text(member(next, "op")), "exit") << "the launch runs beside the restarting program: " << compact(next);
    EXPECT_EQ(compact(member(next, "code")), "0");
    EXPECT_EQ(launch.wait_exit(), 0);
    EXPECT_EQ(duplicates_logged(), before + 1);
  };

  for (const Moment moment :
       {Moment::OldProcessPausing, Moment::OldProcessGoneSuccessorNotStarted, Moment::SuccessorRunning}) {
    SCOPED_TRACE("moment " + std::to_string(static_cast<int>(moment)));
    LiveConsole console(env(), {"--virtual-time"});
    ASSERT_TRUE(ok(console.ask(R"({"op":"start"})")));
    ASSERT_TRUE(ok(console.ask(R"({"op":"idle"})")));
    ASSERT_TRUE(ok(console.ask(R"({"op":"hold_successor"})")));
    ASSERT_TRUE(ok(console.ask(R"({"op":"page_crash","page":"host"})")));
    // The old process has started its successor, handing it the gate, and waits out its pause.
    ASSERT_TRUE(ok(console.ask(R"({"op":"advance","ms":100})")));
    ASSERT_NE(log_text(console).find("self_restart action=respawn"), std::string::npos);
    if (moment == Moment::OldProcessPausing) launch_is_duplicate();

    json::Value answer;
    for (int i = 0; i < 10 && text(member(answer, "op")) != "restart"; ++i) {
      answer = console.ask(R"({"op":"advance","ms":200})");
      ASSERT_TRUE(ok(answer)) << compact(answer);
    }
    ASSERT_EQ(text(member(answer, "op")), "restart") << compact(answer);
    // The old process is gone; its successor has not reached its gate yet.
    const json::Value held = console.next_answer();
    ASSERT_EQ(text(member(held, "op")), "held") << compact(held);
    if (moment == Moment::OldProcessGoneSuccessorNotStarted) launch_is_duplicate();

    ASSERT_TRUE(ok(console.ask(R"({"op":"start"})")));
    ASSERT_TRUE(ok(console.ask(R"({"op":"advance","ms":2000})")));
    std::string log = log_text(console);
    EXPECT_EQ(log.find("duplicate_launch"), std::string::npos) << "the successor took itself for a duplicate";
    if (moment == Moment::SuccessorRunning) {
      launch_is_duplicate();
      ASSERT_TRUE(ok(console.ask(R"({"op":"advance","ms":2000})")));
      log = log_text(console);
      EXPECT_NE(log.find("show_editor requested (duplicate launch gated)"), std::string::npos) << log;
    }
    const json::Value read = console.ask(R"({"op":"page_invoke","page":"host","cmd":"save_read","args":{}})");
    EXPECT_TRUE(ok(read)) << compact(read);
    EXPECT_EQ(member(console.ask(R"({"op":"quit"})"), "code"), json::Value::integer(0));
  }
}

// Another process keeps the gate's object in the state of a set-up that never ends: a launch does not hang
// at the gate but counts the gate as held, hands over as a duplicate and ends.
TEST_F(ShellConsoleTest, AGateObjectKeptBusyByAPeerEndsTheLaunchAsADuplicate) {
  LiveConsole peer(env(), {"stall-object", "m", "Local\\com.tarnwick.wallpaper.single"},
                   fs::path(YIB_BINARY_DIR) / "posix_peer");
  ASSERT_EQ(peer.next_answer(), json::parse(R"({"ready":true})").value());

  LiveConsole launch(env(), {"--virtual-time"});
  ASSERT_TRUE(launch.send(R"({"op":"start"})"));
  EXPECT_EQ(launch.wait_exit(), 0);
  EXPECT_NE(read_file(data("attach.log")).find("gate duplicate_launch mode=manual action=open_editor"),
            std::string::npos);
  (void)peer.kill_hard();
}

// A debugging port in the browser arguments reaches every pond's browser: the host says so.
TEST_F(ShellConsoleTest, ADebuggingPortFromTheEnvironmentIsWarnedAbout) {
  std::vector<std::string> e = env();
  std::erase_if(e, [](const std::string& kv) { return kv.starts_with("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS="); });
  e.push_back("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS=--remote-debugging-port=9222");
  LiveConsole console(e, {"--virtual-time"});
  start(console);
  const std::string log = log_text(console);
  EXPECT_NE(log.find("warn host webview2 remote_debugging_port=9222 scope=every_pond"), std::string::npos) << log;
  EXPECT_EQ(member(console.ask(R"({"op":"quit"})"), "code"), json::Value::integer(0));
}

// Temporaries that a killed process left behind while migrating the save or dismissing the What's-new
// window are swept at start.
TEST_F(ShellConsoleTest, TheStartSweepsMigrationAndUpgradeNotesTemporaries) {
  const std::vector<std::string> left = {"save.json.4242.migrate.tmp", "save.key.4242.migrate.tmp",
                                         "upgrade-notes-2026-11.tmp", "upgrade-notes-2025-05.tmp"};
  for (const std::string& name : left) write(data(name), "partial");
  write(data("notes.migrate.tmp.keep"), "not ours");
  LiveConsole console(env(), {"--virtual-time"});
  start(console);
  for (const std::string& name : left) EXPECT_FALSE(fs::exists(data(name))) << name;
  EXPECT_TRUE(fs::exists(data("notes.migrate.tmp.keep")));
  const std::string log = log_text(console);
  EXPECT_NE(log.find("stale temporaries removed count=4"), std::string::npos) << log;
  EXPECT_EQ(member(console.ask(R"({"op":"quit"})"), "code"), json::Value::integer(0));
}

// The user sets the fishing shortcut Ctrl+A; the pond page then hears which of its keys are held, once per
// change, and nothing of a key outside it.
TEST_F(ShellConsoleTest, HeldShortcutKeysReachThePondOncePerChange) {
  LiveConsole console(env(), {"--virtual-time"});
  start(console);
  const json::Value patched = console_session::patch_settings(console, R"({"fishingShortcut":"Ctrl+A"})");
  ASSERT_TRUE(ok(patched) && !member(patched, "rejected").is_bool()) << compact(patched);
  ASSERT_TRUE(ok(console.ask(R"({"op":"advance","ms":1000})")));
  constexpr std::string_view kCall = "__yibShortcutState(";
  EXPECT_TRUE(host_scripts_with(console, kCall).empty()) << "sent before any key went down";

  const auto key = [&](int vk, bool down) {
    ASSERT_TRUE(ok(console.ask(R"({"op":"key","vk":)" + std::to_string(vk) + R"(,"down":)" +
                               (down ? "true" : "false") + "}")));
    ASSERT_TRUE(ok(console.ask(R"({"op":"advance","ms":100})")));
  };
  key(17, true);
  key(65, true);
  key(112, true);  // F1 and Shift: not in the shortcut
  key(16, true);
  ASSERT_TRUE(ok(console.ask(R"({"op":"advance","ms":2000})")));  // held: no further call
  key(65, false);
  key(17, false);
  key(112, false);
  key(16, false);
  const std::vector<std::string> calls = host_scripts_with(console, kCall);
  const std::vector<std::string> want = {"window.__yibShortcutState&&window.__yibShortcutState([17]);void 0",
                                         "window.__yibShortcutState&&window.__yibShortcutState([17, 65]);void 0",
                                         "window.__yibShortcutState&&window.__yibShortcutState([17]);void 0",
                                         "window.__yibShortcutState&&window.__yibShortcutState([]);void 0"};
  EXPECT_EQ(calls, want) << compact(json::Value(json::Array(calls.begin(), calls.end())));
  EXPECT_EQ(member(console.ask(R"({"op":"quit"})"), "code"), json::Value::integer(0));
}

// The cursor probe asks UI Automation what lies at a point of the desktop's icon layer: an icon is
// interactive (the press goes to the shell), the bare desktop between the icons is the pond's, and a walk
// that never reaches the desktop's own windows is unknown.
TEST_F(ShellConsoleTest, TheCursorProbeReadsTheUiAutomationTreeAtThePoint) {
  LiveConsole console(env(), {"--virtual-time", "--", "--diag"});
  start(console);
  ASSERT_TRUE(ok(console.ask(R"({"op":"uia","rect":{"x":200,"y":200,"w":80,"h":80},"chain":"desktop_icon"})")));
  ASSERT_TRUE(ok(console.ask(R"({"op":"uia","rect":{"x":600,"y":400,"w":80,"h":80},"chain":"bare_desktop"})")));
  std::string deep = R"({"op":"uia","rect":{"x":900,"y":400,"w":80,"h":80},"chain":[)";
  for (int i = 0; i < 17; ++i) deep += std::string(i ? "," : "") + R"({"type":50033,"class":"Inner"})";
  deep += R"(,{"type":50033,"class":"Progman"}]})";
  ASSERT_TRUE(ok(console.ask(deep)));

  const auto mode_at = [&](int x, int y) {
    const json::Value answer = console.ask(
        R"({"op":"invoke","label":"settings","cmd":"yib_simulate","args":{"case":"pointer:)" + std::to_string(x) +
        "," + std::to_string(y) + R"("}})");
    const auto probe = json::parse(text(member(answer, "result")));
    return probe ? text(member(*probe, "mode")) : "<" + compact(answer) + ">";
  };
  EXPECT_EQ(mode_at(240, 240), "interactive");
  EXPECT_EQ(mode_at(640, 440), "desktop");
  EXPECT_EQ(mode_at(940, 440), "unknown");
  EXPECT_EQ(member(console.ask(R"({"op":"quit"})"), "code"), json::Value::integer(0));
}

}  // namespace
