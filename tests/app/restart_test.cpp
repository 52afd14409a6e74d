/*
 * Tests self_restart. It starts a successor with this process's arguments, hands over the
 * single-instance gate and ends this process after a fixed pause. A storm guard reads a record of
 * recent restart times and refuses once too many fall in the last thirty seconds. The first
 * refusal shows a box and copies the log. The fixture keeps named objects in a private runtime
 * folder and replaces spawning with a hook that records each request and can be made to fail.
 * Exits are intercepted and reach the caller as an exception. The clock is simulated, so
 * run_restart runs the call on its own thread and advances the clock by the exit pause before
 * joining. StormRefusal pre-writes four current times so the guard always refuses.
 */
#include "app/restart.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/core_fixture.h"
#include "core/log_export.h"
#include "app/entry.h"
#include "app/single_instance.h"
#include "app/teardown.h"
#include "base/clock.h"
#include "base/thread.h"
#include "platform/dialog.h"
#include "platform/env.h"
#include "platform/kobj.h"
#include "platform/process.h"
#include "platform/sim/control.h"

namespace app_test {
namespace {

namespace sim = platform::sim;
namespace process = platform::process;

// The copy's file name, looked for on the desktop or in the temporary folder.
const fs::path kCopyName = fs::path(u8"Quillmere-排障.log");

// returned means self_restart came back normally, as it does after a skip, a failed spawn or a
// later refusal. exit_code holds the code of an intercepted exit.
struct Outcome {
  bool returned = false;
  std::optional<int> exit_code;
};

class SelfRestart : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    sim::reset();
    app::reset_self_restart_for_testing();
    app::reset_report_dir_for_testing();
    app::reset_entry_state_for_testing();
    app::reset_teardown_for_testing();
    platform::env::remove("PUBLIC");
    // Named objects of this test only: the gate's mutex must not meet another test's.
    saved_runtime_ = platform::env::get_value("XDG_RUNTIME_DIR");
    fs::create_directories(root_ / "run");
    platform::env::set("XDG_RUNTIME_DIR", (root_ / "run").string());
    // A no-op exit hook lets an exit surface as ExitInterceptedForTesting on the calling thread
    // instead of ending the test run.
    process::set_exit_hook_for_testing([](int) {});
    // on_spawn_ runs before the request is recorded and outside the lock, so it sees the
    // environment and the gate exactly as they are at spawn time. When fail_spawn_ is set the hook
    // returns an error; otherwise it returns a made-up pid.
    process::set_spawn_hook_for_testing([this](const process::SpawnRequest& r) -> platform::SysResult<process::Pid> {
      if (on_spawn_) on_spawn_(r);
      std::lock_guard<std::mutex> lk(mu_);
      spawns_.push_back(r);
      if (fail_spawn_) {
        return std::unexpected(platform::SysError{"CreateProcessW", 2, "The system cannot find the file specified."});
      }
      return process::Pid{4242};
    });
  }
  void TearDown() override {
    process::set_spawn_hook_for_testing({});
    process::set_exit_hook_for_testing({});
    (void)app::take_instance_mutex_handle();
    if (saved_runtime_) {
      platform::env::set("XDG_RUNTIME_DIR", *saved_runtime_);
    } else {
      platform::env::remove("XDG_RUNTIME_DIR");
    }
    // These are the variables that tests or self_restart may set during a run.
    platform::env::remove("YIB_LANG");
    platform::env::remove("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS");
    platform::env::remove(app::kRestartPredecessorVariable);
    platform::env::remove(app::kRestartGateVariable);
    app::reset_entry_state_for_testing();
    app::reset_teardown_for_testing();
    app::reset_report_dir_for_testing();
    sim::reset();
    CoreTest::TearDown();
  }

  fs::path record() const { return data() / "self-restart.log"; }

  // Runs self_restart on a thread of its own, past its pause before the exit.
  Outcome run_restart() {
    // The result lives in shared storage that both the thread and this function reach; join
    // guarantees it is complete before it is read.
    auto out = std::make_shared<Outcome>();
    auto t = base::spawn("restart-caller", [out] {
      try {
        app::self_restart();
        out->returned = true;
      } catch (const process::ExitInterceptedForTesting& e) {
        out->exit_code = e.code;
      }
    });
    EXPECT_TRUE(t.has_value());
    // Advancing the simulated clock by the exit pause releases a call that is waiting to exit, so
    // join does not wait forever.
    EXPECT_TRUE(base::clock::advance(app::kRestartExitPauseMs));
    t->join();
    return *out;
  }

  std::vector<process::SpawnRequest> spawns() {
    std::lock_guard<std::mutex> lk(mu_);
    return spawns_;
  }
  std::size_t count_in_log(std::string_view text) {
    std::size_t n = 0;
    // Each matching line adds one (the bool converts to 0 or 1).
    for (const std::string& line : split_lines(read_all(log_file()))) n += line.find(text) != std::string::npos;
    return n;
  }

  std::optional<std::string> saved_runtime_;
  std::function<void(const process::SpawnRequest&)> on_spawn_;
  std::atomic<bool> fail_spawn_{false};
  std::mutex mu_;
  std::vector<process::SpawnRequest> spawns_;
};

TEST(RestartRecord, LenientReading) {
  // Signs, surrounding spaces and a trailing CR are accepted; for example, "  7 \r" reads as 7.
  EXPECT_EQ(app::parse_restart_record("5\n+6\n  7 \r\n\t8\n"), (std::vector<std::uint64_t>{5, 6, 7, 8}));
  // Negatives, words, empty lines, lone or doubled signs, two numbers on a line, hex and values
  // past the 64-bit maximum are all dropped. The maximum itself is kept.
  EXPECT_EQ(app::parse_restart_record("-3\nword\n\n+\n-\n++4\n1 2\n0x10\n18446744073709551616\n"
                                      "18446744073709551615"),
            (std::vector<std::uint64_t>{18446744073709551615u}));
  EXPECT_EQ(app::parse_restart_record(""), std::vector<std::uint64_t>{});
}

// The guard over what the record holds (times relative to now; a negative age lies in the future).
TEST_F(SelfRestart, StormGuardCountsRestartsOfTheLastThirtySeconds) {
  struct Case {
    const char* name;
    std::optional<std::vector<long>> ages;  // nullopt: no record file
    bool restarts;
  };
  // A time counts when it is at most 30 s old. Ages 30, 20 and 10 make three, and the restart is
  // refused. Ages 31, 20 and 10 make two, and it goes ahead. In the last case only the 10 s entry
  // counts.
  const std::vector<Case> cases = {
      {"no record", std::nullopt, true},
      {"two recent", std::vector<long>{20, 10}, true},
      {"three recent, the oldest 30 s", std::vector<long>{30, 20, 10}, false},
      {"the oldest 31 s old no longer counts", std::vector<long>{31, 20, 10}, true},
      {"a future time counts as recent", std::vector<long>{-100, 20, 10}, false},
      {"many old ones", std::vector<long>{300, 200, 100, 90, 80, 70, 60, 50, 40, 10}, true},
  };
  ASSERT_TRUE(app::open_attach_log(data()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // now is read per case, and the state is reset so each case behaves like a fresh process.
    const std::uint64_t now = app::unix_seconds();
    app::reset_self_restart_for_testing();
    fs::remove(record());
    std::string text;
    if (c.ages) {
      // Each time is now minus its age, so an age of -100 writes a time 100 s ahead.
      for (long age : *c.ages) text += std::to_string(static_cast<long long>(now) - age) + "\n";
      write_all(record(), text);
    }
    const std::size_t before = spawns().size();
    const std::size_t respawn_lines = count_in_log("] self_restart action=respawn reason=window_destroyed");

    const Outcome out = run_restart();

    EXPECT_EQ(spawns().size(), before + (c.restarts ? 1 : 0));
    EXPECT_EQ(count_in_log("] self_restart action=respawn reason=window_destroyed"),
              respawn_lines + (c.restarts ? 1 : 0));
    if (c.restarts) {
      EXPECT_EQ(out.exit_code, 0);
      // A restart rewrites the record with the old times and then now appended.
      EXPECT_EQ(read_all(record()), text + std::to_string(now) + "\n");
    } else {
      // The refusal box says the app will close, and it does (no wallpaper here: at once).
      EXPECT_FALSE(out.returned);
      EXPECT_EQ(out.exit_code, 0);
      EXPECT_EQ(read_all(record()), text);  // a refusal records nothing
    }
  }
}

TEST_F(SelfRestart, TheRewrittenRecordDropsUnreadableLinesAndKeepsTheLastTwenty) {
  ASSERT_TRUE(app::open_attach_log(data()));
  std::uint64_t now = app::unix_seconds();
  const std::string n = std::to_string(now - 1000);
  // Of the lines "+n", "  n \r", "-3", "word", "", "+" and "n\r", only three copies of n survive
  // the rewrite, followed by now.
  write_all(record(), "+" + n + "\n  " + n + " \r\n-3\nword\n\n+\n" + n + "\r\n");
  ASSERT_EQ(run_restart().exit_code, 0);
  EXPECT_EQ(read_all(record()), n + "\n" + n + "\n" + n + "\n" + std::to_string(now) + "\n");

  std::string old;
  std::string want;
  // The record holds 25 old times, and the rewrite keeps the last 19 of them plus now, twenty
  // lines in all.
  for (int i = 1; i <= 25; ++i) {
    old += std::to_string(1000 + i) + "\n";
    if (i > 6) want += std::to_string(1000 + i) + "\n";
  }
  write_all(record(), old);
  now = app::unix_seconds();
  app::reset_self_restart_for_testing();
  ASSERT_EQ(run_restart().exit_code, 0);
  EXPECT_EQ(read_all(record()), want + std::to_string(now) + "\n");

  // Not UTF-8: an empty record, although three recent times are in it.
  now = app::unix_seconds();
  app::reset_self_restart_for_testing();
  // The unreadable first line voids the whole record. The guard therefore sees no restarts, and
  // the rewrite holds only now.
  write_all(record(), "\xff\n" + std::to_string(now) + "\n" + std::to_string(now) + "\n" + std::to_string(now) + "\n");
  ASSERT_EQ(run_restart().exit_code, 0);
  EXPECT_EQ(read_all(record()), std::to_string(now) + "\n");
}

// The successor starts with the gate's handle and the names of what it inherits; this process holds the
// gate until then and lets go of it once the successor runs.
TEST_F(SelfRestart, StartsTheSuccessorWithTheSameArgumentsAndHandsItTheGate) {
  // Arguments with a blank, embedded quotes and an empty string test that quoting keeps each one
  // whole.
  const std::vector<std::string> args = {"/opt/quillmere/quillmere", "--autostart", "with blank",
                                         "--weather=rain\" --restore-organizer \"x", ""};
  app::set_process_args_for_testing(args);
  // The gate is taken first so that self_restart has a gate to hand over.
  ASSERT_EQ(app::run_single_instance_gate(args), std::nullopt);
  ASSERT_TRUE(app::open_attach_log(data()));
  ASSERT_TRUE(platform::env::remove("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS"));
  // The pre-restart hook sets a variable just before the spawn; on_spawn_ checks that the
  // successor inherits it.
  app::set_pre_restart_hook([] { platform::env::set("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", "--flag"); });
  bool gate_held = false;
  std::optional<std::string> inherited;
  std::optional<std::string> predecessor;
  std::optional<std::string> handed_gate;
  on_spawn_ = [&](const process::SpawnRequest&) {
    inherited = platform::env::get_value("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS");
    predecessor = platform::env::get_value(app::kRestartPredecessorVariable);
    handed_gate = platform::env::get_value(app::kRestartGateVariable);
    // Creating the named mutex again reports already_existed only while this process still holds
    // the gate.
    auto probe = platform::kobj::create_named_mutex(app::kInstanceMutexName, false);
    gate_held = probe && probe->already_existed;
  };

  std::atomic<bool> ended{false};
  auto t = base::spawn("restart-caller", [&ended] {
    try {
      app::self_restart();
      ADD_FAILURE() << "returned";
    } catch (const process::ExitInterceptedForTesting& e) {
      EXPECT_EQ(e.code, 0);
      ended = true;
    }
  });
  ASSERT_TRUE(t.has_value());
  // The caller thread runs up to its pause. The clock has not moved, so the process has not ended
  // yet.
  ASSERT_TRUE(base::clock::run_until_idle());
  const auto started = spawns();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].exe, process::current_exe_path().value());
  // The successor gets every argument except the program path, in the same order.
  EXPECT_EQ(started[0].args, std::vector<std::string>(args.begin() + 1, args.end()));
  // Each argument stays one argument on the command line: the quotes inside cannot open a new switch.
  EXPECT_TRUE(started[0].command_line.ends_with(
      " --autostart \"with blank\" \"--weather=rain\\\" --restore-organizer \\\"x\" \"\""))
      << started[0].command_line;
  EXPECT_TRUE(gate_held);
  EXPECT_EQ(predecessor, std::to_string(process::current_pid()));
  ASSERT_EQ(started[0].inherit.size(), 1u);
  // The gate variable names the single handle the successor inherits.
  EXPECT_EQ(handed_gate, std::to_string(started[0].inherit[0]));
  EXPECT_FALSE(app::take_instance_mutex_handle().has_value()) << "the gate is the successor's now";
  EXPECT_EQ(inherited, "--flag");

  // The process ends 400 ms after the start, not before.
  ASSERT_TRUE(base::clock::advance(app::kRestartExitPauseMs - 1));
  EXPECT_FALSE(ended.load());
  ASSERT_TRUE(base::clock::advance(1));
  t->join();
  EXPECT_TRUE(ended.load());
}

// Without a log file the record lives beside the log's fallback file in the temporary folder, so a crash
// loop is stopped all the same.
TEST_F(SelfRestart, WithoutALogFileTheGuardCountsInTheTemporaryFolder) {
  // With no log open, the record falls back to a folder under the temporary directory.
  const fs::path fallback_record = temp() / "Quillmere" / "self-restart.log";
  EXPECT_EQ(app::self_restart_log_path(), fallback_record);
  // Four restarts within 30 s make three spawns, and the fourth is refused. A refusal also ends
  // with exit code 0.
  for (int i = 0; i < 4; ++i) {
    app::reset_self_restart_for_testing();  // a process of its own each time
    ASSERT_EQ(run_restart().exit_code, 0);
  }
  EXPECT_EQ(spawns().size(), 3u);  // the fourth within 30 s is refused
  EXPECT_EQ(split_lines(read_all(fallback_record)).size(), 3u);
  // The data folder is never created on this path.
  EXPECT_FALSE(fs::exists(data()));
}

// A successor that cannot be started: the failure is logged with its error, this process stays with the
// gate it never gave up, and the user is told once.
TEST_F(SelfRestart, ASuccessorThatCannotStartKeepsThisProcess) {
  // The language is set so the box caption can be compared as English text.
  platform::env::set("YIB_LANG", "en");
  ASSERT_EQ(app::run_single_instance_gate({"quillmere"}), std::nullopt);
  ASSERT_TRUE(app::open_attach_log(data()));
  fail_spawn_ = true;
  // Both failed attempts return, and each logs its error and the stay-running line. The box is
  // shown only once.
  for (int i = 0; i < 2; ++i) {
    const Outcome out = run_restart();
    EXPECT_TRUE(out.returned);
    EXPECT_FALSE(out.exit_code);
  }
  EXPECT_EQ(count_in_log("] error self_restart spawn_failed err="), 2u);
  EXPECT_EQ(count_in_log("action=stay_running gate=kept"), 2u);
  EXPECT_TRUE(app::take_instance_mutex_handle().has_value());  // the gate is still this process's
  // The handover variables are cleared after the failure, so they do not linger in this process's
  // environment.
  EXPECT_FALSE(platform::env::get_value(app::kRestartPredecessorVariable));  // no later child inherits it
  EXPECT_FALSE(platform::env::get_value(app::kRestartGateVariable));
  const auto boxes = sim::message_boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, "Quillmere · Automatic restart failed");
}

// Two failure handlers that see the same browser process die: one successor, and both end the process.
TEST_F(SelfRestart, ConcurrentRestartsStartOneSuccessor) {
  ASSERT_TRUE(app::open_attach_log(data()));
  std::atomic<int> exits{0};
  std::vector<base::JoinHandle> callers;
  // Two callers race. Only one spawns, both reach the exit with code 0, and the record gains a
  // single line.
  for (int i = 0; i < 2; ++i) {
    auto t = base::spawn("restart-caller", [&exits] {
      try {
        app::self_restart();
      } catch (const process::ExitInterceptedForTesting& e) {
        if (e.code == 0) ++exits;
      }
    });
    ASSERT_TRUE(t.has_value());
    callers.push_back(std::move(*t));
  }
  ASSERT_TRUE(base::clock::advance(app::kRestartExitPauseMs));
  for (auto& t : callers) t.join();
  EXPECT_EQ(exits.load(), 2);
  EXPECT_EQ(spawns().size(), 1u);
  EXPECT_EQ(split_lines(read_all(record())).size(), 1u);
}

TEST_F(SelfRestart, ShuttingDownSkipsTheRestart) {
  ASSERT_TRUE(app::open_attach_log(data()));
  // A no-op exit lets teardown with a null handle raise the shutting-down flag without ending the
  // test.
  app::TeardownServices s;
  s.exit_process = [](int) {};
  app::set_teardown_services(s);
  app::teardown(platform::Hwnd{});
  ASSERT_TRUE(app::shutting_down());

  const Outcome out = run_restart();
  EXPECT_TRUE(out.returned);
  EXPECT_TRUE(spawns().empty());
  // A skipped restart neither spawns nor creates the record file.
  EXPECT_FALSE(fs::exists(record()));
  EXPECT_EQ(count_in_log("] self_restart skipped reason=shutting_down"), 1u);
  base::clock::advance(2'000);  // the teardown's watchdog
}

// Four current times, one written with a leading plus and read leniently, put the guard past its
// limit, so every restart in this fixture is refused.
class StormRefusal : public SelfRestart {
 protected:
  void SetUp() override {
    SelfRestart::SetUp();
    ASSERT_TRUE(app::open_attach_log(data()));
    const std::string now = std::to_string(app::unix_seconds());
    write_all(record(), now + "\n" + now + "\n" + now + "\n+" + now + "\n");
  }
};

TEST_F(StormRefusal, OnlyTheFirstRefusalShowsTheBoxAndMakesTheCopy) {
  platform::env::set("YIB_LANG", "en");
  fs::create_directories(profile() / "Desktop");
  const fs::path copy = profile() / "Desktop" / kCopyName;

  // The first refusal shows the box and closes the app; a later one only logs.
  EXPECT_EQ(run_restart().exit_code, 0);
  EXPECT_TRUE(run_restart().returned);

  EXPECT_TRUE(spawns().empty());
  EXPECT_EQ(count_in_log("] self_restart refused action=close"), 1u);
  // The refusal line itself is logged for both calls.
  EXPECT_EQ(count_in_log("] 重启自身:**拒绝** —— 最近 30 秒内已经自重启 4 次(阈值 3)⇒ 停下来,不再无限重启"), 2u);
  EXPECT_EQ(count_in_log("] error self_restart storm times=4 action=dialog_stop"), 1u);
  EXPECT_EQ(count_in_log("] log_export path="), 1u);
  ASSERT_TRUE(fs::exists(copy));
  const auto boxes = sim::message_boxes();
  ASSERT_EQ(boxes.size(), 1u);
  // The box has no owner window and combines the error icon with foreground and topmost.
  EXPECT_EQ(boxes[0].owner.raw, 0u);
  EXPECT_EQ(boxes[0].flags, platform::kMbIconError | platform::kMbSetForeground | platform::kMbTopmost);
  EXPECT_EQ(boxes[0].caption, "Quillmere · Wallpaper kept failing; automatic retries stopped");
  EXPECT_EQ(boxes[0].text,
            "The wallpaper failed 4 times within 30 seconds (each time it was rebuilt automatically, which is why "
            "it kept flashing). This time I **stopped the automatic retries**, and the app will close — restarting "
            "again would only keep flashing.\n\n"
            "Common causes: a graphics driver problem / a damaged WebView2 runtime / Windows updating.\n"
            "Things to try: 1) update your graphics driver; 2) restart your PC; 3) open the app again (after half a "
            "minute it will try again).\n\n"
            "— Your desktop icons are unaffected; the desktop has been restored to normal.\n\n"
            "I've copied the log here — just drag it into the chat and send it to us:\n" +
                copy.string() + "\n\n(Original log: " + log_file().string() + ")");
}

TEST_F(StormRefusal, WithoutACopyTheChineseHintNamesTheLogItself) {
  platform::env::set("YIB_LANG", "zh");
  // Without a Desktop folder, and with a directory already sitting at the temporary copy path, no
  // copy can be made. The text then names the original log, and the failure line lists both
  // folders.
  fs::create_directories(temp() / kCopyName);  // not even the temporary folder takes the copy

  EXPECT_EQ(run_restart().exit_code, 0);

  const auto boxes = sim::message_boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, "Quillmere · 壁纸反复出问题,已停止自动重试");
  EXPECT_TRUE(boxes[0].text.starts_with("壁纸在 30 秒内连续出问题 4 次("));
  EXPECT_TRUE(boxes[0].text.ends_with("\n\n—— 你的桌面图标没有受影响,桌面已经恢复原样。\n\n"
                                      "麻烦把这个文件发给我们,一眼就能定位:\n" +
                                      log_file().string()));
  EXPECT_EQ(count_in_log("] error log_export_failed dirs=desktop,temp"), 1u);
}

TEST(RestartRefusalText, ChineseHintWithACopyNamesTheCopyThenTheLog) {
  // With a copy path given, the body names the copy first and then the original log.
  const auto text = app::restart_refusal_text(true, 3, "(日志路径未初始化)", std::string("D:\\Quillmere-排障.log"));
  EXPECT_TRUE(text.body.ends_with(
      "\n\n现场日志我已经复制了一份到这里,直接把它拖进聊天窗口发给我们即可:\nD:\\Quillmere-排障.log\n\n"
      "(原始日志:(日志路径未初始化))"));
}

}  // namespace
}  // namespace app_test
