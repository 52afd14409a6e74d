// The host step of the start-up on the virtual clock: attempts, waits, retry lines, the failure tail, the
// legacy switch and the pond fleet, with scripted host threads.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/attach_log.h"
#include "core/host_facts.h"
#include "core/startup_stage.h"
#include "app/entry.h"
#include "app/wiring.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/cond.h"
#include "base/fs.h"
#include "base/thread.h"
#include "platform/env.h"

namespace {

namespace stdfs = std::filesystem;

// What the host thread of one attempt does.
enum class Host { Ready, Error, Silent, Drop };

// Shared through a shared_ptr so the service lambdas keep it alive after the fixture swaps script_
// for a new one. hosts is consumed one entry per attempt, and an empty queue means Silent. spawned
// records every spawn_thread call, including refused ones. contexts records every set_host_context
// call, even those it refuses.
struct Script {
  std::mutex mu;
  base::CondVar released_cv;
  bool released = false;
  std::deque<Host> hosts;
  std::vector<std::string> spawned;
  int fleet_runs = 0;
  std::vector<app::DataDirs> contexts;
};

class HostStepTest : public ::testing::Test {
 protected:
  // The virtual clock starts at a fixed instant, so every wait in the step moves only through
  // clock::advance. Each test gets its own profile folder, named by pid and test name.
  void SetUp() override {
    base::clock::install_virtual(1'800'000'000'000);
    profile_ = stdfs::temp_directory_path() /
               ("yib-hoststep-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::remove_all(profile_);
    stdfs::create_directories(profile_);
    platform::env::set("USERPROFILE", profile_.string());
    // Cleared so the step does not take the legacy path unless a test sets it.
    platform::env::remove("YIB_LEGACY_FRAMEWORK_WALLPAPER");
    app::reset_attach_log_for_testing();
    app::reset_entry_state_for_testing();
    app::set_process_args_for_testing(std::vector<std::string>{"quillmere"});
    app::set_echo_sink_for_testing([this](std::string_view line) {
      std::lock_guard<std::mutex> lk(lines_mu_);
      lines_.emplace_back(line);
    });
  }
  // Releasing first lets host threads parked in the Silent case return before the step thread is
  // joined and the clock is drained.
  void TearDown() override {
    {
      std::lock_guard<std::mutex> lk(script_->mu);
      script_->released = true;
      script_->released_cv.notify_all();
    }
    if (step_.joinable()) step_.join();
    base::clock::run_until_idle();
    app::set_echo_sink_for_testing({});
    app::set_process_args_for_testing(std::nullopt);
    app::reset_attach_log_for_testing();
    stdfs::remove_all(profile_);
  }

  // The default services with scripted replacements. Each replacement records its calls in the
  // shared Script, and the lambdas that capture this read fixture fields at call time.
  app::HostStepServices services() {
    app::HostStepServices s = app::default_host_step_services();
    auto script = script_;
    // The name is recorded before spawn_error is checked, so a refused spawn still counts. For
    // example, two failed attempts give spawns("yib-wallpaper-host") == 2.
    s.spawn_thread = [script, inner = s.spawn_thread](std::string name,
                                                      std::move_only_function<void()> body) -> base::Result<void> {
      {
        std::lock_guard<std::mutex> lk(script->mu);
        script->spawned.push_back(name);
      }
      // spawn_error is a static member, so it can be read here without capturing this.
      if (spawn_error) return base::err(*spawn_error);
      return inner(std::move(name), std::move(body));
    };
    // Plays the next scripted behaviour. Ready and Error send a report. Silent waits until
    // TearDown releases it, which keeps the sender alive so the step's wait times out. Drop
    // returns at once, so the step sees the channel closed with nothing in it.
    s.wallpaper_host_thread = [script](stdfs::path, std::string, base::OneShotSender<host::HostStartReport> report) {
      std::unique_lock<std::mutex> lk(script->mu);
      const Host what = script->hosts.empty() ? Host::Silent : script->hosts.front();
      if (!script->hosts.empty()) script->hosts.pop_front();
      switch (what) {
        case Host::Ready:
          report.send(platform::Hwnd{0x20060});
          break;
        case Host::Error:
          report.send(base::err(std::string("progman_not_found tries=12 win32=WIN32_ERROR(0)")));
          break;
        case Host::Silent:
          // wait releases script->mu while blocked, so other lambdas and the fixture can still
          // lock it.
          script->released_cv.wait(lk, [&] { return script->released; });
          break;
        case Host::Drop:
          break;
      }
    };
    s.pond_fleet_loop = [script](stdfs::path, std::string) {
      std::lock_guard<std::mutex> lk(script->mu);
      ++script->fleet_runs;
    };
    s.multidisplay_enabled = [this] { return multidisplay_; };
    s.find_dist_dir = [this]() -> base::Result<stdfs::path> {
      if (dist_error_) return base::err(*dist_error_);
      return stdfs::path("/opt/quillmere/dist");
    };
    // Records the dirs before refusing, so a test can see the call was made even when
    // context_taken_ rejects it.
    s.set_host_context = [script, this](app::DataDirs dirs) -> base::Result<void> {
      std::lock_guard<std::mutex> lk(script->mu);
      script->contexts.push_back(dirs);
      if (context_taken_) return base::err(std::string("宿主上下文已经设过(重复启动?)"));
      return {};
    };
    s.restore_browser_args_env = [] {};
    return s;
  }

  // Runs the host step on a thread of its own, as the program's main thread would.
  void start(std::vector<Host> hosts) {
    // The hosts are queued before the thread starts. run_until_idle returns once the step thread
    // is blocked on the virtual clock or has ended.
    script_->hosts.assign(hosts.begin(), hosts.end());
    auto t = base::spawn("entry-main", [this, s = services()] { host_ok_ = app::host_step(profile_ / ".quillmere", s); });
    ASSERT_TRUE(t.has_value());
    step_ = std::move(*t);
    ASSERT_TRUE(base::clock::run_until_idle());
  }
  // Moves the clock until the step has ended.
  void finish() {
    // Up to 400 virtual seconds in 1 s steps. That is more than the longest scripted run of
    // 242,400 ms, so every script reaches its end line.
    for (int i = 0; i < 400 && !done(); ++i) base::clock::advance(1000);
    step_.join();
  }
  // The step is still running 1 ms before `ms` of virtual time and has ended at `ms`.
  void expect_ends_after(std::int64_t ms) {
    // Checks the exact end time. For example, with ms = 800 the step must still be running at 799
    // ms and be done at 800 ms.
    ASSERT_TRUE(base::clock::advance(ms - 1));
    EXPECT_FALSE(done());
    ASSERT_TRUE(base::clock::advance(1));
    EXPECT_TRUE(done());
    step_.join();
  }
  // The step's run ends with one of these three lines: ready, inactive, or skipped.
  bool done() {
    std::lock_guard<std::mutex> lk(lines_mu_);
    for (const auto& l : lines_) {
      if (l.find("host ready hwnd=") != std::string::npos || l.find("host_inactive") != std::string::npos ||
          l.find("host skipped") != std::string::npos)
        return true;
    }
    return false;
  }

  std::vector<std::string> lines_with(std::string_view needle) {
    std::lock_guard<std::mutex> lk(lines_mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  // Reads attach.log from disk, because some lines go only to the file and are never passed to the
  // echo sink.
  std::string direct_log() { return base::fs::read_file(profile_ / ".quillmere" / "attach.log").value_or(""); }
  int spawns(std::string_view name) {
    std::lock_guard<std::mutex> lk(script_->mu);
    return static_cast<int>(std::count(script_->spawned.begin(), script_->spawned.end(), name));
  }
  bool stage_logged(std::string_view stage) {
    // The trailing space keeps a stage name from matching a longer name that starts with it.
    for (const auto& l : app::early_stage_lines_for_testing()) {
      if (l.find("startup stage=" + std::string(stage) + " ") != std::string::npos) return true;
    }
    return false;
  }

  static inline std::optional<std::string> spawn_error;
  stdfs::path profile_;
  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  base::JoinHandle step_;
  // Atomic because the step thread writes it and the test thread reads it.
  std::atomic<bool> host_ok_{false};
  bool multidisplay_ = true;
  bool context_taken_ = false;
  std::optional<std::string> dist_error_;
  std::mutex lines_mu_;
  std::vector<std::string> lines_;
};

// The first attempt fails at once and the second comes after the 800 ms retry delay and reports
// straight away, so the step ends at exactly 800 ms with a single retry line.
TEST_F(HostStepTest, ErrorThenReadyLeavesOneRetryLineThenStartsTheFleet) {
  start({Host::Error, Host::Ready});
  expect_ends_after(800);
  EXPECT_TRUE(host_ok_);
  EXPECT_TRUE(app::host_active());
  EXPECT_EQ(lines_with("start_retry"),
            std::vector<std::string>{"[yib] [host] warn host start_retry attempt=1 max=2 delay_ms=800 err="
                                     "progman_not_found tries=12 win32=WIN32_ERROR(0)\n"});
  EXPECT_EQ(lines_with("host ready"),
            std::vector<std::string>{"[yib] [host] host ready hwnd=0x20060 desktop_layer=framework_side\n"});
  EXPECT_EQ(lines_with("host start version"),
            std::vector<std::string>{"[yib] [host] host start version=0.1.69 dist=/opt/quillmere/dist "
                                     "fallback=YIB_LEGACY_FRAMEWORK_WALLPAPER\n"});
  EXPECT_EQ(spawns("yib-wallpaper-host"), 2);
  EXPECT_EQ(spawns("yib-display-fleet"), 1);
  EXPECT_TRUE(app::fleet_started());
  EXPECT_TRUE(stage_logged("host_ready"));
  ASSERT_EQ(script_->contexts.size(), 1u);
  EXPECT_EQ(script_->contexts[0].data_dir, profile_ / ".quillmere");
  EXPECT_FALSE(script_->contexts[0].desktop_dir.has_value());
  EXPECT_TRUE(static_cast<bool>(app::take_pre_restart_hook()));
  EXPECT_EQ(direct_log(), "");
}

// Hosts that never report: 2 x 15 s in a normal run, 4 x 60 s in an autostart run, 800 ms apart; then the
// failure tail goes straight into the log file.
TEST_F(HostStepTest, SilentHostsUseEveryAttemptThenTheFailureTail) {
  struct Case {
    bool autostart;
    int attempts;
    std::int64_t total_ms;
    const char* wait_text;
  };
  // Worked totals. Normal: 2 × 15,000 + 1 × 800 = 30,800 ms. Autostart: 4 × 60,000 + 3 × 800 =
  // 242,400 ms.
  for (const Case& c : {Case{false, 2, 30'800, "15"}, Case{true, 4, 242'400, "60"}}) {
    SCOPED_TRACE(c.autostart ? "autostart" : "normal");
    if (c.autostart) {
      // The second case resets the fixture by hand. A fresh Script replaces the released one, so
      // the new step's Silent hosts really block.
      TearDown();
      script_ = std::make_shared<Script>();
      lines_.clear();
      SetUp();
      app::set_process_args_for_testing(std::vector<std::string>{"quillmere", "--autostart"});
    }
    start({});
    expect_ends_after(c.total_ms);
    EXPECT_FALSE(host_ok_);
    EXPECT_FALSE(app::host_active());
    EXPECT_EQ(spawns("yib-wallpaper-host"), c.attempts);
    EXPECT_EQ(spawns("yib-display-fleet"), 0);
    const std::string err = std::string("宿主线程 ") + c.wait_text +
                            " 秒内没报到(建窗口/建 WebView2 卡住了?): timed out waiting on channel";
    const auto retries = lines_with("start_retry");
    // Each attempt but the last leaves one retry line, and the last retry line names the attempt
    // before the final one.
    ASSERT_EQ(static_cast<int>(retries.size()), c.attempts - 1);
    EXPECT_NE(retries.back().find("attempt=" + std::to_string(c.attempts - 1) + " max=" +
                                  std::to_string(c.attempts) + " delay_ms=800 err=" + err),
              std::string::npos);
    const std::string log = direct_log();
    EXPECT_NE(log.find("] error host_start_failed fallback=framework err=" + err + "\n"), std::string::npos) << log;
    // The failure line reaches the log file only; the sink sees just the host_inactive warning.
    EXPECT_EQ(lines_with("host_start_failed").size(), 0u) << "the failure line is not echoed";
    EXPECT_EQ(lines_with("warn host_inactive fallback=framework_window state=unverified").size(), 1u);
    EXPECT_TRUE(stage_logged("host_ready"));
  }
}

TEST_F(HostStepTest, HostThatEndsWithoutAReportIsAFailedAttempt) {
  // A dropped sender fails an attempt the same way as a timeout, but the error text names the
  // closed channel instead.
  start({Host::Drop, Host::Drop});
  finish();
  EXPECT_NE(direct_log().find("err=宿主线程 15 秒内没报到(建窗口/建 WebView2 卡住了?): channel is empty and "
                              "sending half is closed\n"),
            std::string::npos)
      << direct_log();
}

TEST_F(HostStepTest, ThreadThatCannotBeSpawnedIsAFailedAttempt) {
  // Both host spawns are refused, so no host thread runs. The error appears once in the sink (the
  // single retry line) and again in the file's failure line.
  spawn_error = "Resource temporarily unavailable";
  start({});
  finish();
  spawn_error.reset();
  EXPECT_EQ(spawns("yib-wallpaper-host"), 2);
  EXPECT_EQ(lines_with("err=起宿主线程失败: Resource temporarily unavailable").size(), 1u);  // the retry line
  EXPECT_NE(direct_log().find("err=起宿主线程失败: Resource temporarily unavailable\n"), std::string::npos);
}

TEST_F(HostStepTest, NoPageFolderOrTakenContextEndsBeforeAnyThread) {
  // A missing page folder ends the step before any thread or context is made.
  dist_error_ = "找不到 dist 目录(试过: /a/dist, /b/dist)";
  start({Host::Ready});
  finish();
  EXPECT_NE(direct_log().find("] error host_start_failed fallback=framework err=找不到 dist 目录(试过: /a/dist, "
                              "/b/dist)\n"),
            std::string::npos);
  dist_error_.reset();
  lines_.clear();
  // The second run gets past the page folder, but set_host_context refuses. No host thread is
  // spawned and no pre-restart hook is left behind.
  context_taken_ = true;
  start({Host::Ready});
  finish();
  EXPECT_NE(direct_log().find("err=宿主上下文已经设过(重复启动?)\n"), std::string::npos);
  EXPECT_EQ(spawns("yib-wallpaper-host"), 0);
  EXPECT_FALSE(static_cast<bool>(app::take_pre_restart_hook()));
}

// The legacy switch: no host thread, no context, no error line; host_ok false so the window "main" keeps
// its pond page.
TEST_F(HostStepTest, LegacySwitchSkipsTheHost) {
  // Unset again right after the run so it cannot leak into later tests.
  platform::env::set("YIB_LEGACY_FRAMEWORK_WALLPAPER", "1");
  start({Host::Ready});
  finish();
  platform::env::remove("YIB_LEGACY_FRAMEWORK_WALLPAPER");
  EXPECT_FALSE(host_ok_);
  EXPECT_FALSE(app::host_active());
  EXPECT_EQ(lines_with("[host] host skipped reason=legacy_flag env=YIB_LEGACY_FRAMEWORK_WALLPAPER").size(), 1u);
  EXPECT_EQ(spawns("yib-wallpaper-host"), 0);
  EXPECT_TRUE(script_->contexts.empty());
  EXPECT_FALSE(static_cast<bool>(app::take_pre_restart_hook()));
  EXPECT_TRUE(lines_with("host_inactive").empty());
  EXPECT_EQ(direct_log(), "");
  EXPECT_TRUE(stage_logged("host_ready"));
}

// The fleet: not with multi-display mode off, at most once per process, and a spawn failure clears the flag
// without failing the step.
TEST_F(HostStepTest, FleetStartsOnlyInMultiDisplayModeAndOnce) {
  // Multi-display mode is off, so the fleet is never spawned even though the host is ready.
  multidisplay_ = false;
  start({Host::Ready});
  finish();
  EXPECT_TRUE(host_ok_);
  EXPECT_TRUE(app::host_active());
  EXPECT_EQ(spawns("yib-display-fleet"), 0);
  EXPECT_FALSE(app::fleet_started());

  multidisplay_ = true;
  spawn_error = "Resource temporarily unavailable";
  script_->hosts.push_back(Host::Ready);
  // Only the fleet spawn may fail here: the host spawn goes through when the error is set after it.
  app::HostStepServices s = services();
  auto inner = s.spawn_thread;
  int calls = 0;
  s.spawn_thread = [&](std::string name, std::move_only_function<void()> body) -> base::Result<void> {
    if (++calls == 1) {
      auto keep = spawn_error;
      spawn_error.reset();
      auto r = inner(std::move(name), std::move(body));
      spawn_error = keep;
      return r;
    }
    return inner(std::move(name), std::move(body));
  };
  lines_.clear();
  // The test thread runs the step without advancing the clock; the Ready host reports at once, so
  // the join does not wait on virtual time.
  auto t = base::spawn("entry-main", [&] { host_ok_ = app::host_step(profile_ / ".quillmere", s); });
  ASSERT_TRUE(t.has_value());
  t->join();
  spawn_error.reset();
  EXPECT_TRUE(host_ok_);
  // A refused fleet spawn is logged and clears fleet_started, yet host_ok stays true.
  EXPECT_EQ(lines_with("[host] fleet start error=Resource temporarily unavailable").size(), 1u);
  EXPECT_FALSE(app::fleet_started());

  // This run starts the fleet. The run after it finds fleet_started already set and spawns nothing
  // more.
  script_->hosts.push_back(Host::Ready);
  t = base::spawn("entry-main", [&] { host_ok_ = app::host_step(profile_ / ".quillmere", services()); });
  ASSERT_TRUE(t.has_value());
  t->join();
  base::clock::run_until_idle();
  EXPECT_TRUE(app::fleet_started());
  script_->hosts.push_back(Host::Ready);
  t = base::spawn("entry-main", [&] { host_ok_ = app::host_step(profile_ / ".quillmere", services()); });
  ASSERT_TRUE(t.has_value());
  t->join();
  base::clock::run_until_idle();
  // Two fleet spawns in total: the refused one and the started one. Only the started one ran the
  // loop, so fleet_runs is 1.
  EXPECT_EQ(spawns("yib-display-fleet"), 2);  // the refused one and the started one; the last step starts none
  EXPECT_EQ(script_->fleet_runs, 1);
}

}  // namespace
