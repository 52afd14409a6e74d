// Each run mode of the program in a real child process of the built binary.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/single_instance.h"
#include "entry_child.h"
#include "platform/env.h"
#include "platform/kobj.h"

namespace {

using entrytest::Child;
using entrytest::ChildProfile;
using entrytest::program;
using entrytest::read_text;
namespace stdfs = std::filesystem;

std::string test_name() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

// Positions of `needles` in `hay`, each after the previous; false when one is missing or out of order.
::testing::AssertionResult in_order(const std::string& hay, const std::vector<std::string>& needles) {
  std::size_t at = 0;
  for (const std::string& n : needles) {
    const auto found = hay.find(n, at);
    if (found == std::string::npos) return ::testing::AssertionFailure() << "missing or out of order: " << n << "\n" << hay;
    at = found + n.size();
  }
  return ::testing::AssertionSuccess();
}

struct RunCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  bool host_ok;
  const char* autostart;
};

// Normal and autostart runs go through the whole sequence: the session line before the buffered stage lines,
// the host on the simulated desktop, the framework built and set up, the run ended by the test switch.
TEST(EntryModes, NormalAutostartAndLegacyRunsReachTheFramework) {
  const RunCase cases[] = {
      {"normal", {}, {}, true, "false"},
      // The autostart queue writes lines after up to 500 ms: the run lasts long enough for one flush.
      {"autostart", {"--autostart"}, {}, true, "true"},
      // The legacy switch starts no host; the window "main" keeps its pond page (host_ok false).
      {"legacy", {}, {{"YIB_LEGACY_FRAMEWORK_WALLPAPER", " TRUE "}}, false, "false"},
  };
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProfile profile(test_name() + "-" + c.name);
    auto env = profile.env(c.args.empty() ? 0 : 1500);
    for (const auto& [k, v] : c.env) env[k] = v;
    Child child;
    ASSERT_TRUE(child.start(program(), c.args, env));
    ASSERT_EQ(child.wait_exit(), 0) << child.out() << child.err();
    const std::string log = read_text(profile.data() / "attach.log");
    const std::string autostart = std::string("autostart=") + c.autostart;
    EXPECT_TRUE(in_order(log, {"=== attach.log:", "session=" + std::to_string(child.pid()) + "-",
                               "version=0.1.69 exe=Ok(\"" + program() + "\") build_id=na",
                               "startup stage=process_enter", autostart, "startup stage=gate_ok",
                               "startup stage=host_spawn_begin", "startup stage=host_ready",
                               "startup stage=framework_builder_start",
                               std::string("window_config host_ok=") + (c.host_ok ? "true" : "false") +
                                   " labels=[\"main\", \"editor\", \"settings\"]",
                               "startup stage=framework_windows_created"}));
    if (c.host_ok) {
      EXPECT_TRUE(in_order(log, {"startup stage=host_spawn_begin", "[host] host start version=0.1.69 dist=",
                                 "startup stage=host_thread_start", "startup stage=host_attached",
                                 "[host] host ready hwnd=0x", "startup stage=host_ready"}));
    } else {
      EXPECT_TRUE(in_order(log, {"[host] host skipped reason=legacy_flag env=YIB_LEGACY_FRAMEWORK_WALLPAPER",
                                 "startup stage=host_ready"}));
      EXPECT_EQ(log.find("host_start_failed"), std::string::npos);
      EXPECT_EQ(log.find("host_inactive"), std::string::npos);
    }
    EXPECT_EQ(read_text(profile.data() / "upgrade-notes-2026-11.state"), "fresh");
  }
}

// Without a profile folder there is no data folder: no marker, no log file, no host; the framework still runs.
TEST(EntryModes, WithoutUserProfileTheFrameworkRunsWithoutHostOrLog) {
  ChildProfile profile(test_name());
  auto env = profile.env();
  env.erase("USERPROFILE");
  Child child;
  ASSERT_TRUE(child.start(program(), {}, env));
  ASSERT_EQ(child.wait_exit(), 0) << child.err();
  EXPECT_FALSE(stdfs::exists(profile.data()));
  EXPECT_TRUE(in_order(child.out(), {"[yib] warn host_inactive fallback=framework_window state=unverified",
                                     "[yib] window_config host_ok=false"}));
  EXPECT_EQ(child.out().find("session="), std::string::npos);
  EXPECT_EQ(child.out().find("[host] host start"), std::string::npos);
}

// Restore mode ends after the restore (nothing to restore here: code 0), after the marker and before the
// attach log opens; an existing marker keeps its content.
TEST(EntryModes, RestoreModeExitsBeforeTheLogOpens) {
  ChildProfile profile(test_name());
  Child child;
  ASSERT_TRUE(child.start(program(), {"--restore-organizer"}, profile.env()));
  ASSERT_EQ(child.wait_exit(), 0) << child.err();
  EXPECT_EQ(read_text(profile.data() / "upgrade-notes-2026-11.state"), "fresh");
  EXPECT_FALSE(stdfs::exists(profile.data() / "attach.log"));
  EXPECT_EQ(child.out().find("startup stage="), std::string::npos);
  EXPECT_EQ(child.out().find("[host]"), std::string::npos);

  ChildProfile second(test_name() + "-existing");
  stdfs::create_directories(second.data());
  std::ofstream(second.data() / "settings.v2.json") << "{}";
  std::ofstream(second.data() / "upgrade-notes-2026-11.state") << "done";
  Child again;
  ASSERT_TRUE(again.start(program(), {"--restore-organizer"}, second.env()));
  ASSERT_EQ(again.wait_exit(), 0);
  EXPECT_EQ(read_text(second.data() / "upgrade-notes-2026-11.state"), "done");
}

// A second launch while an instance runs: the hand-off by mode, and the running instance's watcher acting
// on the manual launch's request.
TEST(EntryModes, DuplicateLaunchesHandOffByMode) {
  ChildProfile profile(test_name());
  Child first;
  ASSERT_TRUE(first.start(program(), {}, profile.env(/*exit_after_ms=*/120'000)));
  ASSERT_TRUE(first.wait_for_stdout("[yib] sim run ends in")) << first.out() << first.err();
  const stdfs::path log = profile.data() / "attach.log";
  const stdfs::path req = profile.data() / std::string(app::kShowEditorRequestFile);
  ASSERT_FALSE(stdfs::exists(req));

  {  // restore mode: code 1, nothing written or printed
    // The first instance's background threads may still append lines of their own meanwhile.
    const std::string before = read_text(log);
    Child dup;
    ASSERT_TRUE(dup.start(program(), {"--restore-organizer"}, profile.env()));
    EXPECT_EQ(dup.wait_exit(), 1);
    EXPECT_EQ(dup.out(), "");
    const std::string after = read_text(log);
    EXPECT_TRUE(after.starts_with(before));
    EXPECT_EQ(after.find("gate duplicate_launch"), std::string::npos);
    EXPECT_FALSE(stdfs::exists(req));
  }
  {  // autostart: one direct line, code 0, no request
    Child dup;
    ASSERT_TRUE(dup.start(program(), {"--autostart"}, profile.env()));
    EXPECT_EQ(dup.wait_exit(), 0);
    EXPECT_EQ(dup.out(), "");
    EXPECT_NE(read_text(log).find("] gate duplicate_launch mode=autostart action=exit\n"), std::string::npos);
    EXPECT_FALSE(stdfs::exists(req));
  }
  {  // manual: the notice, the direct line, the request; the instance shows its control panel
    Child dup;
    ASSERT_TRUE(dup.start(program(), {}, profile.env()));
    EXPECT_EQ(dup.wait_exit(), 0);
    EXPECT_EQ(dup.out(), std::string(app::kDuplicateLaunchNotice) + "\n");
    EXPECT_NE(read_text(log).find("] gate duplicate_launch mode=manual action=open_editor\n"), std::string::npos);
    const std::string stamp = read_text(req);
    EXPECT_FALSE(stamp.empty());
    EXPECT_EQ(stamp.find_first_not_of("0123456789"), std::string::npos) << stamp;
    EXPECT_TRUE(first.wait_for_stdout("[yib] show_editor requested (duplicate launch gated)", 10'000));
  }
  // Neither duplicate reached the host or the framework.
  EXPECT_EQ(read_text(log).find("session=", read_text(log).find("session=") + 1), std::string::npos);
  first.kill_now();
}

// A gate mutex that exists but may not be opened stands for another instance: the launch is a duplicate.
TEST(EntryModes, GateMutexThatCannotBeOpenedCountsAsDuplicate) {
  ChildProfile profile(test_name());
  // The named objects' folder is open to others, so the kernel-object layer refuses it (access denied).
  stdfs::create_directories(profile.runtime() / "quillmere");
  ::chmod((profile.runtime() / "quillmere").c_str(), 0755);
  Child child;
  ASSERT_TRUE(child.start(program(), {}, profile.env()));
  EXPECT_EQ(child.wait_exit(), 0);
  EXPECT_EQ(child.out(), std::string(app::kDuplicateLaunchNotice) + "\n");
  EXPECT_FALSE(stdfs::exists(profile.data() / "upgrade-notes-2026-11.state"));
}

// A manual duplicate whose data folder cannot be made (a file of its name is in the way): it still ends as a
// duplicate with code 0, and the hand-off it could not write is said in the attach log's fallback file, which
// a program started from the desktop leaves readable when it has no console. The user's file stays.
TEST(EntryModes, DuplicateWhoseHandOffCannotBeWrittenSaysSoInTheFallbackLog) {
  ChildProfile profile(test_name());
  std::ofstream(profile.data(), std::ios::binary) << "the user's own file";
  auto env = profile.env(/*exit_after_ms=*/120'000);
  env["TMP"] = (profile.root / "tmp").string();
  const stdfs::path fallback = profile.root / "tmp" / "Quillmere" / "yib-attach.log";
  Child first;
  ASSERT_TRUE(first.start(program(), {}, env));
  ASSERT_TRUE(first.wait_for_stdout("[yib] sim run ends in")) << first.out() << first.err();

  Child dup;
  ASSERT_TRUE(dup.start(program(), {}, env));
  EXPECT_EQ(dup.wait_exit(), 0) << dup.err();
  EXPECT_EQ(dup.out(), std::string(app::kDuplicateLaunchNotice) + "\n");
  const std::string line = "] gate show_editor_request_failed path=" + (profile.data() / "show-editor.req").string() +
                           " error=";
  EXPECT_NE(dup.err().find(line.substr(2)), std::string::npos) << dup.err();
  EXPECT_NE(read_text(fallback).find(line), std::string::npos) << read_text(fallback);
  EXPECT_EQ(read_text(profile.data()), "the user's own file");
  first.kill_now();
}

// The recovery switch: which arguments make a recovery child. A recovery child writes nothing of a normal
// start (no marker, no attach log) and ends with 0.
TEST(EntryModes, RecoverySwitchTable) {
  struct Case {
    std::vector<std::string> args;
    bool recovery;
  };
  const Case cases[] = {
      {{"--organizer-recovery-parent=0"}, false},
      {{"--organizer-recovery-parent={pid}"}, false},
      {{"--organizer-recovery-parent="}, false},
      {{"--organizer-recovery-parent=+"}, false},
      {{"--organizer-recovery-parent=12a"}, false},
      {{"--organizer-recovery-parent=4294967296"}, false},
      {{"--Organizer-recovery-parent=4294967295"}, false},
      // A process id that names no process: the parent is gone, the child restores at once.
      {{"--organizer-recovery-parent=+4294967295"}, true},
      {{"--organizer-recovery-parent=x1", "--organizer-recovery-parent=4000000000"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    ChildProfile profile(test_name());
    Child child;
    ASSERT_TRUE(child.start(program(), c.args, profile.env()));
    ASSERT_EQ(child.wait_exit(), 0) << child.err();
    EXPECT_EQ(stdfs::exists(profile.data() / "upgrade-notes-2026-11.state"), !c.recovery);
    EXPECT_EQ(stdfs::exists(profile.data() / "attach.log"), !c.recovery);
  }
}

// A recovery child of a live parent sets the parent's ready event, then waits for the parent to end.
TEST(EntryModes, RecoveryChildSignalsReadyAndWaitsForItsParent) {
  ChildProfile profile(test_name());
  Child parent;
  ASSERT_TRUE(parent.start("/bin/sleep", {"60"}, profile.env()));
  // The ready event lives in the child's runtime folder; this process makes it as the parent would.
  const auto saved_runtime = platform::env::get_value("XDG_RUNTIME_DIR");
  ASSERT_TRUE(platform::env::set("XDG_RUNTIME_DIR", profile.runtime().string()));
  auto ready = platform::kobj::create_named_event(
      "Local\\QuillmereOrganizerRecoveryReady-" + std::to_string(parent.pid()), false);
  ASSERT_TRUE(ready.has_value());

  Child child;
  ASSERT_TRUE(child.start(program(), {"--organizer-recovery-parent=" + std::to_string(parent.pid())}, profile.env()));
  auto signalled = platform::kobj::wait_event(ready->handle, entrytest::kChildLimitMs);
  ASSERT_TRUE(signalled.has_value());
  EXPECT_TRUE(*signalled);
  EXPECT_FALSE(child.exits_within(500)) << "the child did not wait for its live parent";

  parent.kill_now();
  ASSERT_TRUE(parent.wait_exit().has_value());
  EXPECT_EQ(child.wait_exit(), 0);
  EXPECT_FALSE(stdfs::exists(profile.data()));
  if (saved_runtime) {
    platform::env::set("XDG_RUNTIME_DIR", *saved_runtime);
  } else {
    platform::env::remove("XDG_RUNTIME_DIR");
  }
}

}  // namespace
