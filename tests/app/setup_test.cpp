/*
 * Tests run_setup on the simulated framework. Every SetupService only records an event string, and
 * echoed log lines go into the same list. That lets a test check the relative order of log lines
 * and service calls with at() and matching(). start_thread runs each body at once on the calling
 * thread, so threads also show up in the order they were started. The tests cover the legacy
 * path's fixed order, the self-hosted host path, a missing "main" window, a failed attach or tray,
 * and commands answered through the shell's invoke handler.
 */
#include "app/setup.h"

#include <gtest/gtest.h>

#include <mutex>

#include "core/attach_log.h"
#include "app/relays.h"
#include "app_fixture.h"
#include "host/coordinator.h"
#include "host/task_queue.h"
#include "platform/window.h"

namespace app {
namespace {

using apptest::AppTest;
namespace simfw = platform::sim::framework;

// Serves as the host-active source in the self-hosted test. It is a plain function, so its address
// can be stored.
bool active_on() { return true; }

// Set-up on the simulated framework, with every service recording what it was asked to do. The set-up
// callback runs on the framework's main thread as in a real run.
class SetupTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // Relays, host task queues and the attach log are process-wide, so they are reset to keep
    // state from leaking between tests.
    reset_relays_for_testing();
    host::reset_host_task_queues_for_testing();
    reset_attach_log_for_testing();
    // Unlike the save-migration fixture, lines are kept whole, with their "[yib] " prefix and
    // trailing newline, as the expectations below spell them.
    set_echo_sink_for_testing([this](std::string_view line) { note(std::string(line)); });
    // The services are built once per test. Their lambdas read tray_error_ and attach_error_ when
    // they are called, so a test may set those after SetUp and before run().
    services_ = recording_services();
  }
  void TearDown() override {
    // Teardown undoes SetUp in reverse order. The sink is cleared before anything else, so no line
    // reaches events_ while the fixture is being taken down.
    set_echo_sink_for_testing({});
    reset_relays_for_testing();
    host::reset_host_task_queues_for_testing();
    AppTest::TearDown();
  }

  // The framework with the shell's invoke handler, set up over the test's services.
  void start_with_shell_handler() {
    fw::Builder b;
    b.invoke = shell_invoke_handler();
    b.setup = [this](const fw::App& app) -> base::Result<void> {
      (void)run_setup(app, {"quillmere.exe"}, services_);
      return {};
    };
    start(std::move(b));
  }

  void note(std::string event) {
    // Services and the echo sink can be called from framework threads as well as the test thread.
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    // Returns a copy, so callers can scan it without holding the lock.
    return events_;
  }
  // Events that contain `needle`, in order.
  std::vector<std::string> matching(std::string_view needle) {
    std::vector<std::string> out;
    for (auto& e : events()) {
      if (e.find(needle) != std::string::npos) out.push_back(e);
    }
    return out;
  }
  // Position of the first event containing `needle`; -1 when none.
  int at(std::string_view needle) {
    auto all = events();
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i].find(needle) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  }

  // Each service notes its own name and arguments. The few that answer values return fixed ones:
  // the display summary, DPI awareness 2, window DPI 144, explorer pid 4242 and a virtual screen.
  // These reappear in the log lines and in the "env-cells" event that the tests expect.
  SetupServices recording_services() {
    SetupServices s;
    s.install_panel_process_watcher = [this](auto, auto, std::optional<platform::Hwnd> h, std::string label) {
      // A watcher installed with a window handle is marked " with-handle", so watchers with and
      // without one can be told apart.
      note("watcher " + label + (h ? " with-handle" : ""));
    };
    s.install_legacy_process_hook = [this](auto, auto, std::optional<platform::Hwnd>) { note("legacy-hook"); };
    s.migrate_save_files = [this] { note("migrate"); };
    s.create_tray = [this](const fw::App&) -> base::Result<void> {
      note("tray");
      // When the test has set tray_error_, the tray service fails with that text.
      if (tray_error_) return base::err(*tray_error_);
      return {};
    };
    // The summary holds a newline; set-up logs it as "1 display | #1 1920x1080".
    s.display_select_summary = [] { return std::string("1 display\n#1 1920x1080"); };
    s.dpi_awareness = [] { return 2; };
    s.dpi_for_window = [](platform::Hwnd) { return 144u; };
    s.set_legacy_geometry_listener = [this](const fw::App&, const fw::Window&) { note("geometry-listener"); };
    s.set_report_dir = [this](const std::string& d) { note("report-dir " + d); };
    s.desktop_attach = [this](platform::Hwnd h) -> base::Result<void> {
      note("attach " + hwnd_text(h));
      // When attach_error_ is set, the attach is noted first and then fails with that text.
      if (attach_error_) return base::err(*attach_error_);
      return {};
    };
    s.attach_failed_dialog = [this](std::string cause) { note("dialog " + cause); };
    s.pointer_capture_start = [this](platform::Hwnd h) { note("pointer " + hwnd_text(h)); };
    s.explorer_pid = [] { return 4242u; };
    s.set_env_events_cells = [this](platform::Hwnd h, std::uint32_t pid) {
      note("env-cells " + hwnd_text(h) + " " + std::to_string(pid));
    };
    s.virtual_screen = [] { return platform::Rect{-1920, 0, 1920, 1080}; };
    s.push_geometry = [this](const fw::App&) { note("push-geometry"); };
    s.open_upgrade_notes = [this](const fw::App&) { note("upgrade-notes"); };
    // Builds a service that only notes "thread <name>". name is captured by value because the
    // inner lambda outlives the call to thread().
    auto thread = [this](std::string name) { return [this, name](fw::App) { note("thread " + name); }; };
    s.delayed_show_editor = thread("delayed_show_editor");
    s.delayed_show_settings = thread("delayed_show_settings");
    s.delayed_weather_preview = [this](fw::App, bool rain) { note(std::string("thread weather rain=") + (rain ? "1" : "0")); };
    s.refit_later = [this](platform::Hwnd h) { note("thread refit " + hwnd_text(h)); };
    s.desktop_watchdog = [this](platform::Hwnd h) { note("thread watchdog " + hwnd_text(h)); };
    s.env_events_thread = [this] { note("thread env_events"); };
    s.geometry_settle_thread = thread("geometry_settle");
    s.geometry_poll_thread = thread("geometry_poll");
    s.mouse_input_thread = thread("mouse_input");
    s.cmd_relay_poll_thread = thread("cmd_relay");
    s.backoff_selftest = [this](fw::App, std::string mode) { note("thread backoff_selftest mode=" + mode); };
    s.fullscreen_backoff_thread = thread("fullscreen_backoff");
    s.diag_mode_thread = thread("diag");
    s.auto_update_check_thread = thread("auto_update");
    s.start_show_editor_watcher = [this](fw::App) { note("show-editor-watcher"); };
    // Threads run at once on the calling thread, so their order is the order they were started in.
    s.start_thread = [](std::function<void()> body) { body(); };
    return s;
  }

  // Starts the framework with set-up as its callback; answers set-up's result.
  base::Result<void> run(std::vector<std::string> args) {
    // The builder keeps the set-up lambda, so the result lives in a shared_ptr that both the
    // lambda and this function hold. If set-up never ran, the optional stays empty and run()
    // answers "set-up did not run".
    auto result = std::make_shared<std::optional<base::Result<void>>>();
    fw::Builder b;
    b.setup = [this, args, result](const fw::App& app) -> base::Result<void> {
      *result = run_setup(app, args, services_);
      return {};  // the framework would panic on an error; the test reads it instead
    };
    start(std::move(b));
    return result->value_or(base::err("set-up did not run"));
  }

  SetupServices services_;
  // When set, the tray service returns this as its error.
  std::optional<std::string> tray_error_;
  // When set, desktop_attach returns this as its error.
  std::optional<std::string> attach_error_;
  std::mutex mu_;
  std::vector<std::string> events_;
};

TEST_F(SetupTest, LegacyRunWiresTheShellInItsFixedOrder) {
  // --editor, --weather=rain, --autostart and --diag each turn on one of the steps checked in the
  // order below.
  ASSERT_TRUE(run({"quillmere.exe", "--editor", "--weather=rain", "--autostart", "--diag"}).has_value());
  // On the legacy path the wallpaper is the framework's own "main" window, so its handle is the
  // one expected in the attach, pointer and env-cells events.
  const std::string main_hwnd = hwnd_text(simfw::window("main")->hwnd);

  // Lines of set-up itself.
  EXPECT_EQ(matching("displays ").at(0), "[yib] displays 1 display | #1 1920x1080\n");
  EXPECT_EQ(matching("launch source=").size(), 1u);
  EXPECT_EQ(matching("dpi awareness=").at(0), "[yib] dpi awareness=2 (2=PerMonitorV2) wallpaper_dpi=144\n");
  EXPECT_EQ(matching("[legacy] main_window").at(0), "[yib] [legacy] main_window exists=true\n");
  EXPECT_EQ(matching("[legacy] HWND=").at(0), "[yib] [legacy] HWND=" + main_hwnd + " valid=true\n");
  // host_running=false here, so the desktop layer is the main window itself.
  EXPECT_EQ(matching("desktop_layer_hwnd=").at(0),
            "[yib] desktop_layer_hwnd=" + main_hwnd + " host_running=false (must be host window, not hidden main)\n");
  EXPECT_EQ(matching("watchdog start").size(), 1u);
  EXPECT_TRUE(matching("wallpaper_window=host_selfhosted").empty());

  // Each entry is a substring. "displays " has a trailing space so that it matches only the
  // display log line.
  const std::vector<std::string> order = {
      "migrate",          "thread delayed_show_editor",   "thread weather rain=1",
      "tray",             "displays ",                    "launch source=autostart",
      "dpi awareness",    "[legacy] main_window",         "[legacy] HWND",
      "report-dir",       "attach " + main_hwnd,          "[legacy] desktop attach ok",
      "desktop_layer_hwnd", "thread refit",               "pointer " + main_hwnd,
      "watchdog start",   "thread watchdog",              "env-cells " + main_hwnd + " 4242",
      "thread env_events", "push-geometry",               "thread geometry_settle",
      "thread geometry_poll", "thread mouse_input",       "thread cmd_relay",
      "thread fullscreen_backoff", "thread diag",         "upgrade-notes",
      "thread auto_update", "show-editor-watcher"};
  // at() gives the first match, and each step must come strictly after the step before it. A
  // missing step gives -1 and fails EXPECT_GT. Because last only grows through max, a missing step
  // does not reset the chain for the steps after it.
  int last = -1;
  for (const auto& step : order) {
    const int pos = at(step);
    EXPECT_GT(pos, last) << step;
    last = std::max(last, pos);
  }
  // Exactly two events contain "migrate", and the migrate service's note is one of them.
  EXPECT_EQ(matching("migrate").size(), 2u);
  // Neither --settings nor --backoff was passed, and the attach succeeded, so there is no settings
  // thread, no backoff self-test and no dialog.
  EXPECT_TRUE(matching("thread delayed_show_settings").empty());
  EXPECT_TRUE(matching("thread backoff").empty());
  EXPECT_TRUE(matching("dialog").empty());

  settle();  // the web-view requests run after set-up returned
  EXPECT_EQ(matching("watcher ").size(), 2u);  // editor and settings exist, notes and organizer do not
  EXPECT_EQ(matching("legacy-hook").size(), 1u);
  EXPECT_EQ(matching("geometry-listener").size(), 1u);

  // The shell callbacks are stored and bound to this application.
  auto table = shell_callbacks();
  ASSERT_TRUE(table);
  // The stored on_check_update answers the JSON string "checking".
  EXPECT_EQ(json::write_compact(table->on_check_update()), "\"checking\"");
}

TEST_F(SetupTest, SelfHostedRunReportsTheHostWindowAndSkipsTheLegacySteps) {
  // The host-active source is set both in the services and globally, and 0x5a00 is registered as
  // the main host window. Set-up therefore takes the self-hosted branch and reports that handle as
  // the desktop layer.
  services_.host_active = &active_on;
  set_host_active_source(&active_on);
  host::set_main_host_window(0x5a00);
  // "--backoff=" with an empty value starts the backoff self-test with an empty mode instead of
  // the fullscreen backoff thread.
  ASSERT_TRUE(run({"quillmere.exe", "--backoff=", "--attach-warn"}).has_value());
  settle();
  EXPECT_EQ(matching("wallpaper_window=").at(0),
            "[yib] wallpaper_window=host_selfhosted desktop_layer=attached_by_host role=watchdog+events\n");
  EXPECT_TRUE(matching("[legacy]").empty());
  EXPECT_TRUE(matching("attach 0x").empty());
  EXPECT_TRUE(matching("legacy-hook").empty());
  EXPECT_TRUE(matching("geometry-listener").empty());
  EXPECT_EQ(matching("desktop_layer_hwnd=").at(0),
            "[yib] desktop_layer_hwnd=0x5a00 host_running=true (must be host window, not hidden main)\n");
  EXPECT_EQ(matching("thread backoff_selftest").at(0), "thread backoff_selftest mode=");
  EXPECT_TRUE(matching("thread fullscreen_backoff").empty());
  // The preview dialog comes before the geometry threads and the What's-new window.
  EXPECT_LT(at("dialog (自检触发:这是弹窗话术预览,不是真失败)"), at("push-geometry"));
  // Only the first "dialog" event counts here, and it must also come before the What's-new window.
  EXPECT_LT(at("dialog"), at("upgrade-notes"));
}

TEST_F(SetupTest, LegacyRunWithoutMainWindowAndAFailedAttach) {
  // Without "main": no attach, no hook, no wallpaper threads; the rest still starts.
  auto context = app::generated_context();
  // Removing "main" from the generated context means the framework never creates the wallpaper
  // window.
  std::erase_if(context.windows, [](const fw::WindowDefinition& w) { return w.label == "main"; });
  auto result = std::make_shared<std::optional<base::Result<void>>>();
  fw::Builder b;
  b.setup = [this, result](const fw::App& app) -> base::Result<void> {
    *result = run_setup(app, {"quillmere.exe"}, services_);
    return {};
  };
  // This test needs its own context, so it builds its builder by hand instead of calling run().
  start(std::move(b), std::move(context));
  // Both checks are needed: set-up ran at all, and it succeeded even without "main".
  ASSERT_TRUE(result->has_value() && (*result)->has_value());
  EXPECT_EQ(matching("[legacy] main_window").at(0), "[yib] [legacy] main_window exists=false\n");
  // With no main window there is no window to ask, so wallpaper_dpi is 0 instead of 144.
  EXPECT_EQ(matching("dpi awareness=").at(0), "[yib] dpi awareness=2 (2=PerMonitorV2) wallpaper_dpi=0\n");
  for (const char* absent : {"attach 0x", "desktop_layer_hwnd", "thread refit", "pointer", "thread watchdog",
                             "env-cells", "legacy-hook", "geometry-listener"}) {
    EXPECT_TRUE(matching(absent).empty()) << absent;
  }
  for (const char* present : {"thread geometry_settle", "thread cmd_relay", "thread fullscreen_backoff",
                              "thread auto_update", "show-editor-watcher"}) {
    // Steps that do not depend on the wallpaper window start exactly once.
    EXPECT_EQ(matching(present).size(), 1u) << present;
  }
}

TEST_F(SetupTest, FailedAttachIsLoggedAndTheWallpaperThreadsStillStart) {
  attach_error_ = "no desktop layer";
  ASSERT_TRUE(run({"quillmere.exe"}).has_value());
  // The attach error's text is logged after "err=", and set-up itself still succeeds.
  EXPECT_EQ(matching("desktop attach_failed").at(0), "[yib] error [legacy] desktop attach_failed err=no desktop layer\n");
  EXPECT_EQ(matching("thread watchdog").size(), 1u);
}

TEST_F(SetupTest, TrayFailureEndsSetUpBeforeEverythingElse) {
  tray_error_ = "没有默认图标";
  // --autostart is passed, yet the run ends before the launch source line, because the tray comes
  // before it.
  auto r = run({"quillmere.exe", "--autostart"});
  ASSERT_FALSE(r.has_value());
  // Set-up answers the tray's error text unchanged.
  EXPECT_EQ(r.error(), "没有默认图标");
  EXPECT_TRUE(matching("displays").empty());
  EXPECT_TRUE(matching("thread").empty());
  EXPECT_TRUE(matching("upgrade-notes").empty());
}

// The settings page's troubleshooting export goes through the shell's invoke handler to the framework's
// desktop folder and answers the written file's path.
TEST_F(SetupTest, ExportDiagnosticsWritesToTheFrameworkDesktopFolder) {
  const std::filesystem::path desktop = profile_ / "Desktop";
  std::filesystem::create_directories(desktop);
  // The simulated framework answers this folder as its desktop folder.
  simfw::set_desktop_dir(desktop.string());
  start_with_shell_handler();
  auto answer = call("main", "yib_export_diagnostics");
  ASSERT_TRUE(answer) << answer.error();
  const std::string* path = answer->as_string();
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(std::filesystem::path(*path).parent_path(), desktop);
  // The file name starts with the fixed export prefix, and it was written with some content.
  EXPECT_TRUE(std::filesystem::path(*path).filename().string().starts_with("Quillmere-排障-"));
  EXPECT_GT(std::filesystem::file_size(*path), 0u);
  // The export logs the written path exactly once.
  EXPECT_EQ(matching("diagnostics_export path=" + *path).size(), 1u);

  // With the desktop lookup failing, the command fails with a fixed prefix followed by the
  // framework's own message.
  simfw::fail_call("desktop_dir", "no desktop");
  auto failed = call("main", "yib_export_diagnostics");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "拿不到桌面目录:no desktop");
}

// The host reports, first run and autostart answer through the shell's invoke handler; on the legacy
// path the window "main" is the wallpaper and is described as such.
TEST_F(SetupTest, HostReportsAndAutostartAnswerThroughTheInvokeHandler) {
  // set_sim_folder places the simulated platform's folder inside the test profile.
  platform::sim::set_sim_folder(profile_ / "sim");
  start_with_shell_handler();
  auto version = call("main", "yib_version");
  ASSERT_TRUE(version) << version.error();
  EXPECT_EQ(json::write_compact(*version), R"("0.1.69")");

  auto context = call("main", "yib_instance_context");
  ASSERT_TRUE(context) << context.error();
  // The window "main" reports instance "wallpaper" with the role "legacy-pond".
  EXPECT_EQ(json::write_compact(*context->find("instanceId")), R"("wallpaper")");
  EXPECT_EQ(json::write_compact(*context->find("role")), R"("legacy-pond")");

  // autostart_set takes {"enabled": true} and answers the resulting state as a JSON boolean.
  auto on = call("main", "autostart_set", json::Object{{"enabled", json::Value(true)}});
  ASSERT_TRUE(on) << on.error();
  EXPECT_EQ(json::write_compact(*on), "true");
  auto ask = call("main", "yib_firstrun_get");
  ASSERT_TRUE(ask) << ask.error();
  EXPECT_EQ(json::write_compact(*ask), R"({"ask":false})");
}

}  // namespace
}  // namespace app
