/*
 * Tests how the app reacts when a browser process behind one of its webviews fails. It covers
 * installing a watcher on each panel and the hook on "main", reloading only the failed page when a
 * child process dies, and asking for a restart when the browser dies. It also covers what happens
 * when that restart is refused, when the successor fails to start, and when the app is already
 * shutting down. The fixture swaps the real reactions for lambdas that count restarts, record
 * torn-down handles and raise a shutting-down flag. It also captures every echoed log line, so
 * tests compare exact text. start_with_watchers must run before any event is simulated, and settle
 * lets queued events reach the handlers before lines are read.
 */
#include "app/process_watchers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "core/attach_log.h"
#include "app/relays.h"
#include "app/setup.h"
#include "app_fixture.h"
#include "host/process_failure.h"

namespace app {
namespace {

namespace fw = platform::framework;
namespace simfw = platform::sim::framework;
namespace simwv = platform::sim::webview;
namespace wv = platform::webview;

// Set-up installs the watchers on the panels and, on the legacy path, the hook on "main"; the reactions to
// a dead browser process are recorded instead of restarting or ending the test process.
class ProcessWatchersTest : public apptest::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // Relay and attach-log state is process-wide, so it is reset here to keep lines from an
    // earlier test out of this one.
    reset_relays_for_testing();
    reset_attach_log_for_testing();
    // The sink may be called while a test reads lines(), so every access to lines_ goes through
    // mu_.
    set_echo_sink_for_testing([this](std::string_view line) {
      std::lock_guard lock(mu_);
      // For example, "[yib] abc\n" has ten characters, and substr(6, 3) keeps "abc".
      lines_.emplace_back(line.substr(6, line.size() - 7));  // without "[yib] " and the line feed
    });
  }
  void TearDown() override {
    AppTest::TearDown();
    // The sink is cleared only after the app has stopped, so lines logged while it stops still
    // land in this fixture's vector.
    set_echo_sink_for_testing({});
    reset_relays_for_testing();
  }

  // Each call builds a fresh set of lambdas, but all of them read and write this fixture's
  // members. A flag raised by one handler's teardown is therefore seen by every later handler.
  ProcessFailureReactions reactions() {
    ProcessFailureReactions r;
    r.shutting_down = [this] { return shutting_down_.load(); };
    // Returns whatever restart_outcome_ holds when the handler calls it, which is Refused unless a
    // test changes it.
    r.self_restart = [this] {
      ++restarts_;
      return restart_outcome_;
    };
    // Besides recording the handle, this raises the shutting-down flag the way a real teardown
    // would, so later events take the normal-exit path.
    r.teardown = [this](platform::Hwnd h) {
      std::lock_guard lock(mu_);
      torn_down_.push_back(h);
      shutting_down_ = true;
    };
    // This runs only when a refused restart leaves no window handle to tear down.
    r.close_app = [this] { ++closed_without_window_; };
    return r;
  }

  // Set-up is given installers that forward to the real ones with this fixture's reactions; the
  // environment argument is dropped.
  void start_with_watchers() {
    SetupServices s;
    s.install_panel_process_watcher = [this](wv::Controller c, wv::Environment, std::optional<platform::Hwnd> h,
                                             std::string label) {
      install_panel_process_watcher(c, h, std::move(label), reactions());
    };
    s.install_legacy_process_hook = [this](wv::Controller c, wv::Environment, std::optional<platform::Hwnd> h) {
      install_legacy_process_hook(c, h, reactions());
    };
    fw::Builder b;
    // s is captured by value because the builder runs setup after this function has returned. The
    // argument list holds only a program name.
    b.setup = [s](const fw::App& app) { return run_setup(app, {"quillmere.exe"}, s); };
    start(std::move(b));
  }

  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Returns, in order, every captured line that contains needle. Tests use it to count lines or
  // pick them out.
  std::vector<std::string> log_with(std::string_view needle) {
    std::vector<std::string> out;
    for (const auto& l : lines()) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  void clear_log() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }
  // Both helpers assume the label names an existing webview. A reload changes the document value,
  // which is how tests tell a reloaded page.
  simwv::WebViewId view(std::string_view label) { return *simfw::webview_of(label); }
  std::uint64_t document(std::string_view label) { return simwv::webview(view(label))->document; }
  std::vector<platform::Hwnd> torn_down() {
    std::lock_guard lock(mu_);
    return torn_down_;
  }

  std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<platform::Hwnd> torn_down_;
  // The flag and counters are atomics because the reactions may run on other threads than the
  // test's. restart_outcome_ is only changed between events.
  std::atomic<bool> shutting_down_{false};
  std::atomic<int> restarts_{0};
  app::SelfRestart restart_outcome_ = app::SelfRestart::Refused;
  std::atomic<int> closed_without_window_{0};
};

// Expects exactly one watcher line per panel and one hook line for "main" stating its policy for
// each kind of death.
TEST_F(ProcessWatchersTest, SetUpInstallsOneWatcherPerPanelAndTheLegacyHook) {
  start_with_watchers();
  EXPECT_EQ(log_with("ProcessFailed watcher"),
            (std::vector<std::string>{"[panel:editor] ProcessFailed watcher: Ok(())",
                                      "[panel:settings] ProcessFailed watcher: Ok(())"}));
  EXPECT_EQ(log_with("ProcessFailed hook"),
            std::vector<std::string>{"[legacy] ProcessFailed hook ok browser_die=restart render_die=reload"});
}

TEST_F(ProcessWatchersTest, AFailedChildProcessReloadsOnlyItsOwnWindowsPage) {
  start_with_watchers();
  struct Case {
    std::int32_t kind;
    std::string name;
  };
  // The second field is the exact name the failure line prints for that kind.
  for (const Case& c : {Case{wv::kKindRenderProcessExited, "渲染进程退出"},
                        Case{wv::kKindGpuProcessExited, "GPU 进程退出(缩放比例打架就是这个症状)"}}) {
    clear_log();
    const auto editor_doc = document("editor");
    const auto settings_doc = document("settings");
    // Only "settings" fails. An unchanged "editor" document proves the reload reaches only the
    // sender's page.
    ASSERT_TRUE(simwv::fail_process(view("settings"), {.kind = c.kind, .args = simwv::default_failure_args(c.kind)}));
    settle();
    const std::string details = host::process_failed_details(simwv::default_failure_args(c.kind));
    // The panel's own line comes first, then the shared failure line, then the reload result.
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "[panel:settings] ProcessFailed kind=" + std::to_string(c.kind) + " " + details,
                           "!! WebView2 ProcessFailed: kind=" + std::to_string(c.kind) + "(" + c.name + ") " + details,
                           "[panel:settings] Reload: Ok(())"}));
    EXPECT_NE(document("settings"), settings_doc);
    EXPECT_EQ(document("editor"), editor_doc);
    EXPECT_EQ(restarts_, 0);
  }
}

TEST_F(ProcessWatchersTest, ADeadBrowserRestartsAndAfterARefusalTearsDownTheFirstWindowOnly) {
  start_with_watchers();
  clear_log();
  const std::string folder = simwv::webview(view("main"))->user_data_folder;
  ASSERT_TRUE(simwv::kill_browser_process(folder));
  settle();
  // "main" was made first, so its hook runs first: one restart asked for, refused, "main" torn down; the
  // panels' events then find the program shutting down.
  EXPECT_EQ(restarts_, 1);
  EXPECT_EQ(torn_down(), std::vector<platform::Hwnd>{simfw::window("main")->hwnd});
  // The single restart request comes from "main". Its refusal produces the one teardown-exit
  // warning.
  EXPECT_EQ(log_with("action=self_restart").size(), 1u);
  EXPECT_EQ(log_with("warn self_restart blocked=storm_guard action=teardown_exit").size(), 1u);
  // The two panels each log one normal-exit line, because the teardown already raised the
  // shutting-down flag.
  EXPECT_EQ(log_with("webview2 process_exit while=shutting_down action=normal_exit").size(), 2u);
  // Killing the browser of the shared user-data folder fails all three webviews, so the failure
  // line appears three times.
  EXPECT_EQ(log_with("!! WebView2 ProcessFailed: kind=0(browser_process_exited (controller_dead))").size(), 3u);
  EXPECT_TRUE(log_with("Reload").empty());
}

TEST_F(ProcessWatchersTest, EventsWithoutArgumentsOrSenderAndWithoutAHandle) {
  start_with_watchers();
  clear_log();
  // The legacy hook reads kind -1 without arguments and reloads.
  ASSERT_TRUE(simwv::fail_process(view("main"), {.kind = wv::kKindRenderProcessExited, .args = std::nullopt}));
  settle();
  EXPECT_EQ(lines(), (std::vector<std::string>{"!! WebView2 ProcessFailed: kind=-1(读不到 kind) reason=unavailable",
                                               "[legacy] render_process_failed action=reload result=Ok(())"}));

  // Without a sender nothing is reloaded and nothing further logged.
  clear_log();
  // With no sender, only the two event lines are logged and no page is reloaded.
  ASSERT_TRUE(simwv::fail_process(view("editor"), {.kind = wv::kKindUtilityProcessExited,
                                                   .args = simwv::default_failure_args(4),
                                                   .with_sender = false}));
  settle();
  EXPECT_EQ(lines().size(), 2u);
  EXPECT_TRUE(log_with("Reload").empty());

  // A panel event without arguments tells nothing of what died: that panel is reloaded, as the legacy
  // window is, and the program goes on.
  clear_log();
  ASSERT_TRUE(simwv::fail_process(view("editor"), {.kind = wv::kKindRenderProcessExited, .args = std::nullopt}));
  settle();
  EXPECT_EQ(lines(), (std::vector<std::string>{"[panel:editor] ProcessFailed kind=-1 reason=unavailable",
                                               "!! WebView2 ProcessFailed: kind=-1(读不到 kind) reason=unavailable",
                                               "[panel:editor] Reload: Ok(())"}));
  EXPECT_EQ(restarts_, 0);

  // A watcher without the window's handle cannot tear its window down after a refused restart, yet closes
  // the app rather than leave it without a browser.
  clear_log();
  ProcessFailureReactions r = reactions();
  wv::ProcessFailedArgs browser_gone = simwv::default_failure_args(0);
  // Calls the handler directly, with a null sender and no handle. The arguments carry the kind the
  // earlier test logs as a browser exit.
  on_panel_process_failed(nullptr, &browser_gone, std::nullopt, "editor", r);
  EXPECT_TRUE(log_with("webview2 process_exit action=self_restart").size() == 1u);
  EXPECT_TRUE(log_with("warn self_restart blocked=storm_guard action=teardown_exit").size() == 1u);
  EXPECT_EQ(restarts_, 1);
  EXPECT_TRUE(torn_down().empty());
  // close_app stands in for the missing teardown and is called exactly once.
  EXPECT_EQ(closed_without_window_, 1);

  // A successor that could not start leaves the process as it is, as its box told the user.
  clear_log();
  // Stayed makes the restart attempt count (two in all), but leaves teardown and close_app
  // untouched.
  restart_outcome_ = app::SelfRestart::Stayed;
  on_panel_process_failed(nullptr, &browser_gone, simfw::window("editor")->hwnd, "editor", reactions());
  EXPECT_EQ(restarts_, 2);
  EXPECT_TRUE(torn_down().empty());
  EXPECT_EQ(closed_without_window_, 1);
  EXPECT_TRUE(log_with("teardown_exit").empty());
  // Restores the default so the shared r and later reactions see a refusal again.
  restart_outcome_ = app::SelfRestart::Refused;

  // While shutting down: only the normal-exit line.
  clear_log();
  shutting_down_ = true;
  // The first call has no arguments and the second names a browser exit. Only the second logs
  // normal_exit, and neither asks for a restart or tears anything down.
  on_legacy_process_failed(nullptr, nullptr, simfw::window("main")->hwnd, r);
  wv::ProcessFailedArgs browser = simwv::default_failure_args(0);
  on_legacy_process_failed(nullptr, &browser, simfw::window("main")->hwnd, r);
  EXPECT_EQ(log_with("normal_exit").size(), 1u);
  EXPECT_EQ(restarts_, 2);
  EXPECT_TRUE(torn_down().empty());
}

TEST_F(ProcessWatchersTest, InstallFailuresAreLoggedAndLeaveTheWindowUnwatched) {
  // Registration fails while set-up runs; clear_failures lifts this before the later calls.
  simwv::fail_call("add_ProcessFailed", wv::kHrEUnexpected, -1);
  start_with_watchers();
  simwv::clear_failures();
  const std::string err = "Err(Catastrophic failure (HRESULT(0x8000FFFF)))";
  EXPECT_EQ(log_with("[panel:editor] ProcessFailed watcher: "),
            std::vector<std::string>{"[panel:editor] ProcessFailed watcher: " + err});
  EXPECT_EQ(log_with("[panel:settings] ProcessFailed watcher: "),
            std::vector<std::string>{"[panel:settings] ProcessFailed watcher: " + err});
  EXPECT_EQ(log_with("ProcessFailed hook"),
            std::vector<std::string>{"error [legacy] ProcessFailed hook err=Catastrophic failure (HRESULT(0x8000FFFF))"});

  clear_log();
  // Without a watcher, an event on "editor" logs nothing under its panel prefix.
  ASSERT_TRUE(simwv::fail_process(view("editor"), {.kind = 1, .args = simwv::default_failure_args(1)}));
  settle();
  EXPECT_TRUE(log_with("[panel:editor]").empty());

  // A closed controller has no core web view.
  ASSERT_TRUE(fw::with_webview(*fw::get_window(app_, "editor"), [this](wv::Controller c, wv::Environment) {
                (void)wv::close(c);
                // Both installers are given a controller that was already closed. Each logs its
                // own error line rather than stopping the test.
                install_panel_process_watcher(c, std::nullopt, "editor", reactions());
                install_legacy_process_hook(c, std::nullopt, reactions());
              }).has_value());
  settle();
  EXPECT_EQ(log_with("[panel:editor] watcher failed: ").size(), 1u);
  EXPECT_EQ(log_with("error [legacy] core_webview2 missing err=").size(), 1u);
}

}  // namespace
}  // namespace app
