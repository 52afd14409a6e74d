// The web-view framework's set-up callback: runs once on the main thread when the loop is ready (the
// configuration's windows exist, hidden) and wires the shell together in a fixed order: panel watchers,
// command-line actions, data folder and UI language, tray, start-up log lines, shell callbacks, the
// completion of the wallpaper (self-hosted host or the framework window "main" below the icons), the
// background threads and the What's-new window. Also the command handler of the framework windows.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/shell_callbacks.h"
#include "app/teardown.h"  // on_run_event, the run-event handler the entry registers
#include "base/result.h"
#include "platform/framework.h"
#include "platform/types.h"
#include "platform/webview.h"

namespace app {

namespace fw = platform::framework;

// What set-up calls of other layers. Each entry is optional: an empty operation is skipped and an empty
// thread body is not started (its layer has not wired it yet), so set-up never starts a thread that has
// nothing to run.
struct SetupServices {
  // Sign that the self-hosted wallpaper host is the wallpaper (host_active of the process entry).
  std::function<bool()> host_active;

  // Process-failure watchers: on a panel's web view (with its handle when known, and its label), and on the
  // framework window "main" on the legacy path. Run on the main thread after set-up returns.
  std::function<void(platform::webview::Controller, platform::webview::Environment, std::optional<platform::Hwnd>,
                     std::string label)>
      install_panel_process_watcher;
  std::function<void(platform::webview::Controller, platform::webview::Environment, std::optional<platform::Hwnd>)>
      install_legacy_process_hook;
  // Copies the save files of an earlier installation into the data folder (run twice).
  std::function<void()> migrate_save_files;
  // Builds the tray "yib-tray"; its error ends set-up.
  std::function<base::Result<void>(const fw::App&)> create_tray;
  // The display summary (line breaks allowed).
  std::function<std::string()> display_select_summary;
  // GetThreadDpiAwarenessContext + GetAwarenessFromDpiAwarenessContext (-1..2), GetDpiForWindow.
  std::function<int()> dpi_awareness;
  std::function<std::uint32_t(platform::Hwnd)> dpi_for_window;
  // The geometry listener of the legacy path (on_wallpaper_resize of the main window).
  std::function<void(const fw::App&, const fw::Window& main)> set_legacy_geometry_listener;
  // set_report_dir: the user's desktop folder for support copies of the log.
  std::function<void(const std::string& dir)> set_report_dir;
  // Mounts the window below the desktop icons; the failure text.
  std::function<base::Result<void>(platform::Hwnd)> desktop_attach;
  // The modal attach-failure dialog with its cause text.
  std::function<void(std::string cause)> attach_failed_dialog;
  // Called once with the wallpaper window; starts its own threads.
  std::function<void(platform::Hwnd)> pointer_capture_start;
  // The desktop shell's process id (0 without its tray window) for the environment events.
  std::function<std::uint32_t()> explorer_pid;
  // Stores the environment-events cells (wallpaper window, shell process id).
  std::function<void(platform::Hwnd, std::uint32_t)> set_env_events_cells;
  // Virtual screen (x, y, width, height) and one geometry push to the page.
  std::function<platform::Rect()> virtual_screen;
  std::function<void(const fw::App&)> push_geometry;
  std::function<void(const fw::App&)> open_upgrade_notes;

  // Thread bodies (started detached, unnamed, with the default stack).
  std::function<void(fw::App)> delayed_show_editor;
  std::function<void(fw::App)> delayed_show_settings;
  std::function<void(fw::App, bool rain)> delayed_weather_preview;
  std::function<void(platform::Hwnd)> refit_later;
  std::function<void(platform::Hwnd)> desktop_watchdog;
  std::function<void()> env_events_thread;
  std::function<void(fw::App)> geometry_settle_thread;
  std::function<void(fw::App)> geometry_poll_thread;
  std::function<void(fw::App)> mouse_input_thread;
  std::function<void(fw::App)> cmd_relay_poll_thread;
  std::function<void(fw::App, std::string mode)> backoff_selftest;
  std::function<void(fw::App)> fullscreen_backoff_thread;
  std::function<void(fw::App)> diag_mode_thread;
  std::function<void(fw::App)> auto_update_check_thread;
  // The show-editor request watcher (it starts its own thread, with the baseline read before it returns).
  std::function<void(fw::App)> start_show_editor_watcher;
  // Starts one thread body. Empty: base::spawn_detached with no name.
  std::function<void(std::function<void()> body)> start_thread;
  // Starts the interactive update check on a thread of its own (on_check_update).
  std::function<void()> start_manual_update_check;
};

// The services of a real run are default_setup_services (wiring.h).

// Runs set-up over the process's arguments. The error is the tray's; nothing after the tray step has
// happened then.
base::Result<void> run_setup(const fw::App& app, const std::vector<std::string>& args, const SetupServices& services);

// The set-up callback the process entry registers: run_setup with the process's arguments and the default
// services.
base::Result<void> setup(const fw::App& app);

// The nine shell operations bound to `app`.
ShellCallbacks make_shell_callbacks(const fw::App& app, std::function<void()> start_manual_update_check = {});

// The application set-up ran for, once it started; the command handler's relays use it.
std::optional<fw::App> shell_app();

// The command handler of the framework windows: the invoke dispatcher with the shell's services. The
// shell operations are looked up at each call, so it may be registered before set-up has run.
fw::InvokeHandler shell_invoke_handler();

// Brings the framework window `label` to the front: shown, restored, focused. A missing window is no
// error.
void show_framework_window(const fw::App& app, std::string_view label);

// Window handles in log and console lines: "0x" and lower-case hexadecimal digits.
std::string hwnd_text(platform::Hwnd hwnd);

// The organizer edit notice: hides "organizer-desktop" for {"desktopEnabled": <bool>}, else dispatches
// "yib-organizer-edit" in "organizer" and "organizer-desktop". The detail is the payload as JSON, or the
// payload as a string when it is not JSON.
void organizer_edit_notice(const fw::App& app, std::string_view payload);

}  // namespace app
