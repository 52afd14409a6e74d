// The tray icon leaves the shell's notification area on every way the program ends. The shell keeps an icon
// whose process ended without deleting it (beside the successor's, after a self-restart), so each ending
// path is taken here with the program's own icon up, and the area is read at the moment the process ends.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/entry.h"
#include "app/restart.h"
#include "app/single_instance.h"
#include "app/teardown.h"
#include "app/tray.h"
#include "app_fixture.h"
#include "base/clock.h"
#include "base/fatal.h"
#include "base/thread.h"
#include "core/attach_log.h"
#include "platform/process.h"

namespace app {
namespace {

using apptest::AppTest;
namespace fw = platform::framework;
namespace simfw = platform::sim::framework;
namespace process = platform::process;

class TrayExitTest : public AppTest {
 protected:
  void SetUp() override {
    base::clock::install_virtual(1'700'000'000'000);
    AppTest::SetUp();
    reset_tray_for_testing();
    reset_teardown_for_testing();
    reset_self_restart_for_testing();
    reset_entry_state_for_testing();
    reset_attach_log_for_testing();
    set_echo_sink_for_testing([](std::string_view) {});
    platform::env::set("YIB_LANG", "en");
    // The teardown's services as the program wires them: its forced exit is the process's exit.
    TeardownServices t;
    t.exit_process = [](int code) { exit_process_now(code); };
    set_teardown_services(std::move(t));
    process::set_spawn_hook_for_testing([](const process::SpawnRequest&) -> platform::SysResult<process::Pid> {
      return process::Pid{4242};
    });
    process::set_exit_hook_for_testing([this](int code) {
      std::lock_guard lock(mu_);
      exit_code_seen_ = code;
      area_at_exit_ = simfw::notification_area();
    });
    // The forced exit ends its watchdog thread by the hook's throw, which that thread reports.
    previous_panic_hook_ = base::exchange_panic_hook([](const base::PanicInfo&) {});
  }
  void TearDown() override {
    AppTest::TearDown();
    base::clock::advance(2000);
    base::exchange_panic_hook(previous_panic_hook_);
    process::set_exit_hook_for_testing({});
    process::set_spawn_hook_for_testing({});
    platform::env::remove(kRestartPredecessorVariable);
    platform::env::remove(kRestartGateVariable);
    set_echo_sink_for_testing({});
    reset_tray_for_testing();
    reset_teardown_for_testing();
    reset_self_restart_for_testing();
    reset_entry_state_for_testing();
  }

  // The framework with the program's tray icon, built by set-up on the main thread.
  void start_with_tray() {
    fw::Builder builder;
    builder.setup = [](const fw::App& app) { return create_tray(app); };
    start(std::move(builder));
  }

  // Runs `path` on a thread of its own, moving virtual time until the process's exit was reached.
  void end_by(const std::function<void()>& path) {
    auto t = base::spawn("ending", [path] {
      try {
        path();
      } catch (const process::ExitInterceptedForTesting&) {
      }
    });
    ASSERT_TRUE(t.has_value());
    for (int i = 0; i < 40 && !exited(); ++i) base::clock::advance(100);
    t->join();
  }

  bool exited() {
    std::lock_guard lock(mu_);
    return exit_code_seen_.has_value();
  }
  // Icons of this process still in the area when it ended.
  std::vector<simfw::AreaIcon> own_icons_at_exit() {
    std::lock_guard lock(mu_);
    std::vector<simfw::AreaIcon> own;
    for (const simfw::AreaIcon& icon : area_at_exit_) {
      if (icon.owner == process::current_pid()) own.push_back(icon);
    }
    return own;
  }

  std::mutex mu_;
  std::optional<int> exit_code_seen_;
  std::vector<simfw::AreaIcon> area_at_exit_;
  std::function<void(const base::PanicInfo&)> previous_panic_hook_;
};

TEST_F(TrayExitTest, EveryWayOutDeletesTheIconBeforeTheProcessEnds) {
  struct Path {
    std::string name;
    int code;
    std::function<void()> end;
  };
  const std::vector<Path> paths = {
      {"self-restart", 0, [this] { end_by([] { (void)self_restart(); }); }},
      {"close_app without a wallpaper window", 0,
       [this] { end_by([] { close_app("webview2 process_exit window=unknown"); }); }},
      // The orderly exit never comes: the teardown's watchdog ends the process.
      {"teardown's forced exit", 0, [this] { end_by([] { teardown(platform::Hwnd{}); }); }},
      // The main thread's fatal error ends its loop early; the entry then ends the process with 101.
      {"fatal error on the main thread", 101,
       [this] {
         ASSERT_TRUE(fw::run_on_main_thread(app_, [] { base::fatal("the loop broke"); }).has_value());
         thread_.join();
         end_by([] { process::exit_process(101); });
       }},
      {"the loop's return", 0,
       [this] {
         fw::exit(app_, 0);
         thread_.join();
         end_by([code = exit_code_.load()] { process::exit_process(code); });
       }},
  };
  for (const Path& path : paths) {
    SCOPED_TRACE(path.name);
    start_with_tray();
    const std::vector<simfw::AreaIcon> shown = simfw::notification_area();
    ASSERT_EQ(shown.size(), 1u);
    ASSERT_EQ(shown[0].owner, process::current_pid());
    EXPECT_EQ(shown[0].tooltip, "Quillmere");

    path.end();
    ASSERT_TRUE(exited());
    EXPECT_EQ(exit_code_seen_, path.code);
    EXPECT_TRUE(own_icons_at_exit().empty()) << "the ended process's icon stays beside its successor's";
    TearDown();
    SetUp();
  }
}

}  // namespace
}  // namespace app
