#include "app/teardown.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "core/attach_log.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/fs.h"
#include "base/thread.h"
#include <filesystem>
#include <unistd.h>
#include "app/wiring.h"
#include "desktop/reconcile.h"
#include "host/coordinator.h"
#include "host/task_queue.h"
#include "core/data_dir.h"
#include "organizer/file_moves.h"
#include "organizer/restore.h"
#include "platform/env.h"
#include "platform/sim/control.h"
#include "platform/message.h"
#include "platform/window.h"

namespace app {
namespace {

namespace sim = platform::sim;

class TeardownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::reset();
    base::clock::install_virtual(1'700'000'000'000);
    reset_teardown_for_testing();
    reset_attach_log_for_testing();
    host::reset_host_registry_for_testing();
    host::reset_host_task_queues_for_testing();
    set_echo_sink_for_testing([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
    const auto pid = sim::add_process("quillmere.exe");
    window_ = sim::create_foreign_window({.thread_id = sim::main_thread_of(pid),
                                          .class_name = "YibWallpaperHost",
                                          .title = "Quillmere Wallpaper",
                                          .style = 0x10000000,  // WS_VISIBLE
                                          .rect = {0, 0, 1920, 1080}});
    ASSERT_TRUE(window_);
  }
  void TearDown() override {
    base::clock::run_until_idle();
    set_echo_sink_for_testing({});
    reset_teardown_for_testing();
    host::reset_host_task_queues_for_testing();
    host::reset_host_registry_for_testing();
  }
  TeardownServices recording_services(bool host_active) {
    TeardownServices s;
    s.host_active = [host_active] { return host_active; };
    s.set_fleet_stopping = [this] { fleet_stopping_ = true; };
    s.repaint_desktop = [this] { ++repaints_; };
    s.exit_process = [this](int code) { exit_code_ = code; };
    return s;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool logged(std::string_view text) {
    for (const auto& l : lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  platform::Hwnd window_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::atomic<bool> fleet_stopping_{false};
  std::atomic<int> repaints_{0};
  std::atomic<int> exit_code_{-1};
};

TEST_F(TeardownTest, ParksTheWindowTellsThePondsAndForcesTheExitAfterTheWatchdog) {
  set_teardown_services(recording_services(true));
  host::InstanceKey ponds[2];
  {
    auto registry = host::lock_host_registry();
    for (int i = 0; i < 2; ++i) {
      const std::int64_t h = 0x100 * (i + 1);
      ponds[i] = {h, *host::register_instance(**registry, "p" + std::to_string(i), h, host::kRolePond)};
    }
  }

  teardown(window_);
  EXPECT_TRUE(shutting_down());
  EXPECT_FALSE(platform::is_window_visible(window_));
  EXPECT_EQ(platform::get_window_rect(window_).value(), (platform::Rect{-32000, -32000, -31984, -31984}));
  EXPECT_EQ(platform::get_window_text(window_), "");
  EXPECT_TRUE(logged("teardown ok host_path=true"));
  EXPECT_EQ(repaints_, 1);
  EXPECT_TRUE(fleet_stopping_);
  {
    auto queues = host::host_task_queues().lock();
    for (const auto& key : ponds) {
      ASSERT_EQ((*queues)[key].tasks.size(), 1u);
      EXPECT_TRUE(std::holds_alternative<host::Teardown>((*queues)[key].tasks.front()));
    }
  }

  ASSERT_TRUE(base::clock::advance(249));
  EXPECT_FALSE(logged("teardown repaint ok"));
  ASSERT_TRUE(base::clock::advance(1));
  EXPECT_TRUE(logged("teardown repaint ok"));
  EXPECT_EQ(repaints_, 2);
  ASSERT_TRUE(base::clock::advance(1249));
  EXPECT_EQ(exit_code_, -1);
  ASSERT_TRUE(base::clock::advance(1));
  EXPECT_TRUE(logged("warn teardown timeout action=force_exit"));
  EXPECT_EQ(exit_code_, 0);
}

// The wallpaper window's own thread, pumping its messages: WM_APP asks it for a reconcile, as the watchdog
// and the environment events do through its task queue.
constexpr std::uint32_t kReconcileHere = platform::kWmApp;

platform::Lresult reconcile_proc(platform::Hwnd window, std::uint32_t message, platform::Wparam wparam,
                                 platform::Lparam lparam) {
  if (message == kReconcileHere) (void)desktop::desktop_reconcile(window);
  if (message == platform::kWmDestroy) platform::post_quit_message(0);
  return platform::def_window_proc(window, message, wparam, lparam);
}

// Quit while the window's thread is inside a reconcile: the teardown holds the reconcile lock and hides the
// window, which only that thread can answer. The thread must not wait for the lock (a thread waiting on a
// lock answers no call on its windows): the teardown then goes on and the process ends within its bound.
TEST_F(TeardownTest, QuitWhileTheWindowThreadReconcilesStillEndsInTime) {
  std::atomic<std::uintptr_t> window{0};
  auto owner = base::spawn("yib-wallpaper-host", [&window] {
    (void)platform::register_class({"YibReconcileOwner", &reconcile_proc});
    auto made = platform::create_window({0, "YibReconcileOwner", "pond", 0x10000000, {0, 0, 1920, 1080}, {}});
    if (!made) return;
    window.store(made->raw);
    for (;;) {
      auto got = platform::get_message();
      if (got.status <= 0) break;
      (void)platform::dispatch_message(got.msg);
    }
  });
  ASSERT_TRUE(owner.has_value());
  ASSERT_TRUE(base::clock::run_until_idle());
  const platform::Hwnd pond{window.load()};
  ASSERT_TRUE(pond);

  // The teardown has taken the reconcile lock and is about to hide the window when the reconcile arrives.
  std::atomic<bool> holding{false};
  TeardownServices s = recording_services(false);
  s.hold_reconcile_lock = &hold_reconcile_lock_for_teardown;
  s.host_active = [&holding] {
    holding = true;
    base::clock::sleep_ms(100);
    return false;
  };
  set_teardown_services(std::move(s));
  const std::int64_t quit_at = base::clock::steady_ms();
  auto quit = base::spawn("tray-quit", [pond] { teardown(pond); });
  ASSERT_TRUE(quit.has_value());
  ASSERT_TRUE(base::clock::run_until_idle());
  ASSERT_TRUE(holding.load());
  ASSERT_TRUE(platform::post_message(pond, kReconcileHere).has_value());
  ASSERT_TRUE(base::clock::run_until_idle());

  for (int step = 0; step < 20 && exit_code_ == -1; ++step) ASSERT_TRUE(base::clock::advance(100));
  EXPECT_EQ(exit_code_, 0);
  EXPECT_LE(base::clock::steady_ms() - quit_at, 1600 + 100);
  EXPECT_TRUE(logged("busy action=skip"));
  EXPECT_FALSE(platform::is_window_visible(pond));
  EXPECT_TRUE(quit->join());

  ASSERT_TRUE(platform::post_message(pond, platform::kWmClose).has_value());
  ASSERT_TRUE(base::clock::run_until_idle());
  EXPECT_TRUE(owner->join());
}

TEST_F(TeardownTest, LegacyPathAndADeadWindowStillLogRepaintAndArmTheWatchdog) {
  set_teardown_services(recording_services(false));
  {
    auto registry = host::lock_host_registry();
    ASSERT_TRUE(host::register_instance(**registry, "p", 0x100, host::kRolePond).has_value());
  }
  teardown(platform::Hwnd{0xdead});
  EXPECT_TRUE(logged("teardown ok host_path=false"));
  EXPECT_FALSE(fleet_stopping_);
  EXPECT_TRUE(host::host_task_queues().lock()->empty());
  ASSERT_TRUE(base::clock::advance(1500));
  EXPECT_EQ(exit_code_, 0);
}

// The forced exit lets the restore of collected files finish the record in hand (its move and the records
// write), but only for a bounded time: a move that hangs does not keep the process alive.
TEST_F(TeardownTest, ForcedExitWaitsForTheRestoreStepInHandBoundedly) {
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("yib-teardown-" + std::to_string(::getpid()));
  const std::filesystem::path pub = root / "Public";
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(pub / "Desktop");
  std::filesystem::create_directories(root / "profile" / ".quillmere" / "collected");
  platform::env::set("PUBLIC", pub.string());
  platform::env::set("USERPROFILE", (root / "profile").string());
  ASSERT_EQ(public_desktop_dir(), pub / "Desktop");  // the first resolution in this process
  const std::filesystem::path data = root / "profile" / ".quillmere";

  for (const bool hangs : {false, true}) {
    SCOPED_TRACE(hangs ? "the move hangs" : "the move finishes");
    exit_code_ = -1;
    reset_teardown_for_testing();
    const auto origin = pub / "Desktop" / "a.txt";
    const auto stored = data / "collected" / "a.txt";
    std::filesystem::remove(origin);
    ASSERT_TRUE(base::fs::write_file(stored, "a"));
    ASSERT_TRUE(base::fs::write_file(data / "organizer-files.json",
                                     "[{\"origin\":\"" + origin.string() + "\",\"stored\":\"" + stored.string() +
                                         "\",\"item\":null}]"));
    // The public desktop's move runs on a thread of its own and waits here, as an elevation prompt would.
    auto [release_tx, release_rx] = base::channel<int>(1);
    auto rx = std::make_shared<base::Receiver<int>>(std::move(release_rx));
    std::atomic<bool> moving{false};
    organizer::set_elevated_move([&, rx](const organizer::Path& from, const organizer::Path& to) -> base::Result<void> {
      moving = true;
      (void)rx->recv();
      std::filesystem::rename(from, to);
      return {};
    });
    TeardownServices s = recording_services(false);
    s.restore_all = &organizer::organizer_restore_all_json;
    s.write_recovery_report = &organizer::write_recovery_report;
    s.hold_restore_steps = [] { return organizer::hold_restore_steps(kExitRestoreStepWaitMs).token; };
    set_teardown_services(s);

    teardown(window_);
    platform::framework::RunEvent exit_request{platform::framework::RunEventKind::ExitRequested, 0};
    auto restorer = base::spawn("restorer", [&] { on_run_event({}, exit_request); });
    ASSERT_TRUE(restorer.has_value());
    ASSERT_TRUE(base::clock::advance(1500 + kExitRestoreStepWaitMs / 2));
    EXPECT_TRUE(moving);
    EXPECT_TRUE(logged("teardown repaint ok"));
    EXPECT_EQ(exit_code_, -1);  // the watchdog is due, the step still runs
    if (hangs) {
      ASSERT_TRUE(base::clock::advance(kExitRestoreStepWaitMs));
      EXPECT_EQ(exit_code_, 0);
      release_tx.send(1);
    } else {
      release_tx.send(1);
      ASSERT_TRUE(base::clock::run_until_idle());
      EXPECT_EQ(exit_code_, 0);
      // The step was not cut: the file is back and so recorded.
      EXPECT_TRUE(std::filesystem::exists(origin));
      EXPECT_EQ(*base::fs::read_file(data / "organizer-files.json"), "[]");
    }
    restorer->join();
    ASSERT_TRUE(base::clock::run_until_idle());
  }
  organizer::set_elevated_move(nullptr);
  std::filesystem::remove_all(root);
}

// A restore lock that another process holds is not waited for without end: the exit goes on, the skip is
// logged, and the recovery report is left to the holder.
TEST_F(TeardownTest, BusyRestoreLockIsSkippedAtTheExit) {
  std::atomic<bool> reported{false};
  TeardownServices s;
  s.restore_all = [] { return base::Result<json::Value>(base::err(std::string("Could not acquire the organizer restore lock"))); };
  s.write_recovery_report = [&](const base::Result<json::Value>&) { reported = true; };
  set_teardown_services(s);
  platform::framework::RunEvent quit{platform::framework::RunEventKind::ExitRequested, 0};
  on_run_event({}, quit);
  EXPECT_FALSE(quit.exit_prevented);
  EXPECT_FALSE(reported);
  EXPECT_TRUE(logged("organizer restore skipped reason=lock_busy action=next_start"));
}

TEST_F(TeardownTest, RunEvents) {
  std::atomic<int> restores{0};
  TeardownServices s;
  s.restore_all = [&]() -> base::Result<json::Value> {
    ++restores;
    return base::err("restore failed");
  };
  s.write_recovery_report = [&](const base::Result<json::Value>& r) { EXPECT_FALSE(r.has_value()); };
  set_teardown_services(s);
  using Kind = platform::framework::RunEventKind;

  platform::framework::RunEvent last_window{Kind::ExitRequested, std::nullopt};
  on_run_event({}, last_window);
  EXPECT_TRUE(last_window.exit_prevented);
  EXPECT_EQ(restores, 0);

  for (int code : {0, 3}) {
    platform::framework::RunEvent quit{Kind::ExitRequested, code};
    on_run_event({}, quit);
    EXPECT_FALSE(quit.exit_prevented);  // a failed restore does not stop the exit
  }
  EXPECT_EQ(restores, 2);

  for (Kind k : {Kind::Ready, Kind::Exit}) {
    platform::framework::RunEvent other{k, std::nullopt};
    on_run_event({}, other);
    EXPECT_FALSE(other.exit_prevented);
  }
  EXPECT_EQ(restores, 2);
}

TEST_F(TeardownTest, SelfCheckSwitchIsLogged) {
  EXPECT_TRUE(selfcheck_watchdog());
  set_selfcheck_watchdog(false);
  EXPECT_FALSE(selfcheck_watchdog());
  EXPECT_TRUE(logged("selfcheck watchdog=off(verify_only)"));
  set_selfcheck_watchdog(true);
  EXPECT_TRUE(logged("selfcheck watchdog=on"));
}

}  // namespace
}  // namespace app

namespace app {
namespace {

TEST(ProcessExit, WritesTheLastLineAndEndsWithTheCode) {
  // Re-run in a fresh process: a fork of this one may copy a lock that a thread of an earlier test holds.
  // The fresh process learns the folder from the environment it inherits.
  if (!std::getenv("YIB_TEST_EXIT_DIR")) {
    const auto made = std::filesystem::temp_directory_path() / ("yib-exit-" + std::to_string(::getpid()));
    ::setenv("YIB_TEST_EXIT_DIR", made.c_str(), 1);
  }
  const std::filesystem::path dir = std::getenv("YIB_TEST_EXIT_DIR");
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        reset_attach_log_for_testing();
        open_attach_log(dir);
        exit_process_now(7, "warn teardown timeout action=force_exit");
      },
      ::testing::ExitedWithCode(7), "");
  auto text = base::fs::read_file(dir / "attach.log");
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("] warn teardown timeout action=force_exit\n"), std::string::npos);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace app
