/*
 * Runs the shell's start-up once the framework's windows exist and keeps the app in a process-wide
 * slot for shell_app. run_setup takes each step from SetupServices. An empty service skips its
 * step or yields a neutral value, so tests can supply only what they check. Long-running bodies go
 * through start, which uses the injected start_thread when one is given. The tray is the only step
 * whose failure stops set-up; every later step, the attach log included, then never runs. setup
 * binds the real process arguments and the default services.
 */
#include "app/setup.h"

#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "core/attach_log.h"
#include "core/data_dir.h"
#include "core/log_export.h"
#include "core/startup_stage.h"
#include "core/ui_lang.h"
#include "app/config.h"
#include "app/entry.h"
#include "app/geometry.h"
#include "app/page_folder.h"
#include "app/panels.h"
#include "app/process_watchers.h"
#include "app/relays.h"
#include "app/save_migration.h"
#include "app/single_instance.h"
#include "app/startup_actions.h"
#include "app/tray.h"
#include "app/uri_scheme.h"
#include "app/wiring.h"
#include "base/once.h"
#include "base/text.h"
#include "base/thread.h"
#include "commands/host_command_ops.h"
#include "commands/invoke_framework.h"
#include "desktop/backoff.h"
#include "desktop/desktop_layer.h"
#include "desktop/desktop_conflict.h"
#include "desktop/env_events.h"
#include "desktop/overlay_scan.h"
#include "desktop/mouse_pump.h"
#include "desktop/pointer_capture.h"
#include "desktop/watchdog.h"
#include "host/wallpaper_container.h"
#include "organizer/restore.h"
#include "platform/process.h"
#include "platform/window.h"
#include "stores/displays.h"
#include "update/diagnostics_export.h"
#include "update/update_check.h"
#include "update/upgrade_notes.h"

namespace app {

namespace {

// Guards g_app, which the first run_setup fills and shell_app reads from any thread.
std::mutex g_app_mu;
std::optional<fw::App> g_app;

// Exact match only: "--weather=rain" is not a switch here; valued switches go through
// switch_value.
bool has_switch(const std::vector<std::string>& args, std::string_view name) {
  for (const std::string& a : args) {
    if (a == name) return true;
  }
  return false;
}
// The rest of the first argument that begins with `prefix`.
std::optional<std::string> switch_value(const std::vector<std::string>& args, std::string_view prefix) {
  // With args {"--backoff=fast"} and prefix "--backoff=" this gives "fast"; a bare "--backoff="
  // gives an engaged empty string.
  for (const std::string& a : args) {
    if (a.starts_with(prefix)) return a.substr(prefix.size());
  }
  return std::nullopt;
}

// "\r\n" counts as one break, a lone "\r" or "\n" as one each: "a\r\nb\rc" becomes "a | b | c".
// This keeps a multi-line summary on one log line.
std::string replace_line_breaks(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      out += " | ";
      ++i;
    } else if (text[i] == '\n' || text[i] == '\r') {
      out += " | ";
    } else {
      out += text[i];
    }
  }
  return out;
}

// Flushed at once so each line shows up in order even when stdout is a pipe.
void print_line(std::string_view text) {
  std::string line = "[yib] ";
  line += text;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// The shape callbacks answer on failure: {"error": message}.
json::Value error_object(std::string message) { return json::Value(json::Object{{"error", json::Value(std::move(message))}}); }

}  // namespace

// Lower-case hex without padding: raw 6699 gives "0x1a2b".
std::string hwnd_text(platform::Hwnd hwnd) { return fmt::format("0x{:x}", hwnd.raw); }

// A missing window is ignored, and so are the results of the three calls; they run in the order
// show, unminimize, focus.
void show_framework_window(const fw::App& app, std::string_view label) {
  auto window = fw::get_window(app, label);
  if (!window) return;
  (void)fw::show(*window);
  (void)fw::unminimize(*window);
  (void)fw::set_focus(*window);
}

// Returns a copy of the slot under the lock; it is empty until run_setup has run.
std::optional<fw::App> shell_app() {
  std::lock_guard lock(g_app_mu);
  return g_app;
}

// An object with a boolean "desktopEnabled" only hides the "organizer-desktop" window and
// dispatches nothing. Any other payload goes to both organizer windows: {"x":1} is re-written
// compactly, while unparsable text such as abc becomes a JS string literal.
void organizer_edit_notice(const fw::App& app, std::string_view payload) {
  auto parsed = json::parse(payload);
  if (parsed && parsed->is_object()) {
    if (const json::Value* enabled = parsed->find("desktopEnabled"); enabled && enabled->is_bool()) {
      if (auto w = fw::get_window(app, "organizer-desktop")) (void)fw::hide(*w);
      return;
    }
  }
  // The payload enters the script only as a JSON value: re-written when it parses, else as a string.
  const std::string detail = parsed ? json::write_compact(*parsed) : base::text::js_string_literal(payload);
  const std::string script = "window.dispatchEvent(new CustomEvent('yib-organizer-edit',{detail:" + detail + "}));";
  for (std::string_view label : {std::string_view("organizer"), std::string_view("organizer-desktop")}) {
    if (auto w = fw::get_window(app, label)) (void)fw::eval(*w, script);
  }
}

// Each callback holds its own copy of app. Success answers a default json::Value; a failure
// answers error_object.
ShellCallbacks make_shell_callbacks(const fw::App& app, std::function<void()> start_manual_update_check) {
  ShellCallbacks t;
  t.on_organizer_edit = [app](std::string payload) { organizer_edit_notice(app, payload); };
  t.on_show_organizer = [] { return error_object(organizer_retired_message()); };
  t.on_show_editor = [app] {
    show_window(app, "editor");
    return json::Value();
  };
  t.on_show_notes = [app] {
    auto r = reveal_retired_note(app);
    return r ? json::Value() : error_object(r.error());
  };
  // Answers "checking" at once, even when no starter was given; the starter is moved into the
  // callback.
  t.on_check_update = [start = std::move(start_manual_update_check)] {
    if (start) start();
    return json::Value("checking");
  };
  t.on_hide_editor = [app] {
    hide_editor_window(app);
    return json::Value();
  };
  t.on_hide_settings = [app] {
    hide_settings_window(app);
    return json::Value();
  };
  t.on_settings_snapshot = [app](std::string_view payload) { push_settings_snapshot(true, payload, app); };
  t.on_save_notify = [app] { notify_save_revision(app); };
  return t;
}

// A later call keeps the app of the first call in the slot.
base::Result<void> run_setup(const fw::App& app, const std::vector<std::string>& args, const SetupServices& s) {
  {
    std::lock_guard lock(g_app_mu);
    if (!g_app) g_app = app;
  }
  // Without an injected starter, each body runs on a detached, unnamed thread.
  auto start = [&s](std::function<void()> body) {
    if (s.start_thread) {
      s.start_thread(std::move(body));
    } else {
      base::spawn_detached("", [body = std::move(body)] { body(); });
    }
  };
  // Read once; it picks the branch of step 13 and is logged again at step 18.
  const bool host = s.host_active && s.host_active();

  // 1-2
  startup_stage("framework_windows_created");
  // The handle stays empty when native_handle fails. The label is copied into a std::string so the
  // callback owns it.
  if (s.install_panel_process_watcher) {
    for (std::string_view label : {"editor", "settings", "notes", "organizer"}) {
      auto window = fw::get_window(app, label);
      if (!window) continue;
      std::optional<platform::Hwnd> handle;
      if (auto h = fw::native_handle(*window)) handle = *h;
      (void)fw::with_webview(*window, [install = s.install_panel_process_watcher, handle, label = std::string(label)](
                                          platform::webview::Controller c, platform::webview::Environment e) {
        install(std::move(c), std::move(e), handle, label);
      });
    }
  }
  // 3
  if (s.migrate_save_files) s.migrate_save_files();
  // 4
  if (has_switch(args, "--editor") && s.delayed_show_editor) start([f = s.delayed_show_editor, app] { f(app); });
  if (has_switch(args, "--settings") && s.delayed_show_settings) start([f = s.delayed_show_settings, app] { f(app); });
  if (auto weather = switch_value(args, "--weather="); weather && s.delayed_weather_preview) {
    start([f = s.delayed_weather_preview, app, rain = *weather == "rain"] { f(app, rain); });
  }
  // 5
  if (auto dirs = resolve_data_dirs()) {
    // The UI language is loaded only when the data folders resolve and the folder can be created;
    // otherwise load_ui_lang is not called.
    if (auto dir = ensure_dir(dirs->data_dir)) load_ui_lang(*dir);
  }
  // 6: the one step whose failure ends set-up.
  if (s.create_tray) {
    // Returns the tray's error as set-up's own, so no log, watchdog or thread of the later steps
    // starts.
    if (auto tray = s.create_tray(app); !tray) return tray;
  }
  // 7
  if (auto dir = ensure_data_dir()) open_attach_log(*dir);
  // 8-10
  attach_log("displays " + replace_line_breaks(s.display_select_summary ? s.display_select_summary() : ""));
  if (has_switch(args, "--autostart")) attach_log("launch source=autostart");
  {
    const auto wallpaper = wallpaper_hwnd(app);
    // The DPI is 0 without a wallpaper window or a DPI service; the awareness logs -1 without its
    // service.
    const std::uint32_t dpi = wallpaper && s.dpi_for_window ? s.dpi_for_window(*wallpaper) : 0;
    attach_log(fmt::format("dpi awareness={} (2=PerMonitorV2) wallpaper_dpi={}", s.dpi_awareness ? s.dpi_awareness() : -1,
                           dpi));
  }
  // 11-12
  if (s.migrate_save_files) s.migrate_save_files();
  // Installed after the second migration, so the save callbacks see the migrated files.
  set_shell_callbacks(make_shell_callbacks(app, s.start_manual_update_check));

  // 13: completion of the wallpaper.
  std::optional<fw::Window> legacy_main;
  std::optional<platform::Hwnd> legacy_handle;
  // In the host case legacy_main stays empty, which skips steps 14-15 and 17.
  if (host) {
    attach_log("wallpaper_window=host_selfhosted desktop_layer=attached_by_host role=watchdog+events");
  } else {
    legacy_main = fw::get_window(app, "main");
    attach_log(std::string("[legacy] main_window exists=") + (legacy_main ? "true" : "false"));
    if (legacy_main) {
      // On failure legacy_handle stays empty and the process hook receives no handle.
      if (auto h = fw::native_handle(*legacy_main); !h) {
        attach_log("error [legacy] hwnd err=" + h.error());
      } else {
        legacy_handle = *h;
        attach_log("[legacy] HWND=" + hwnd_text(*h) + " valid=" + (platform::is_window(*h) ? "true" : "false"));
      }
    }
  }
  // 14-15
  if (legacy_main) {
    if (s.install_legacy_process_hook) {
      (void)fw::with_webview(*legacy_main, [install = s.install_legacy_process_hook, legacy_handle](
                                                platform::webview::Controller c, platform::webview::Environment e) {
        install(std::move(c), std::move(e), legacy_handle);
      });
    }
    if (s.set_legacy_geometry_listener) s.set_legacy_geometry_listener(app, *legacy_main);
  }
  // 16
  if (auto desktop = fw::desktop_dir(app)) {
    attach_log("report_dir=" + *desktop);
    if (s.set_report_dir) s.set_report_dir(*desktop);
  }
  // 17
  if (legacy_main) {
    base::Result<void> attached;
    // The handle is fetched again here. A failure becomes the attach error, and an absent
    // desktop_attach counts as success and logs "ok".
    if (auto h = fw::native_handle(*legacy_main); !h) {
      attached = base::err("取窗口句柄失败: " + h.error());
    } else {
      print_line("窗口 hwnd = " + hwnd_text(*h));
      attached = s.desktop_attach ? s.desktop_attach(*h) : base::Result<void>{};
    }
    attach_log(attached ? std::string("[legacy] desktop attach ok")
                        : "error [legacy] desktop attach_failed err=" + attached.error());
  }
  // 18
  if (auto wallpaper = wallpaper_hwnd(app)) {
    // Whatever window wallpaper_hwnd reports gets the refit, the pointer capture, the watchdog and
    // the environment events.
    const platform::Hwnd w = *wallpaper;
    attach_log("desktop_layer_hwnd=" + hwnd_text(w) + " host_running=" + (host ? "true" : "false") +
               " (must be host window, not hidden main)");
    if (s.refit_later) s.refit_later(w);  // returns at once: the refits wait on the shared delayed-task thread
    if (s.pointer_capture_start) s.pointer_capture_start(w);
    attach_log("watchdog start hwnd=" + hwnd_text(w) + " class=" + host::window_class_name(w));
    // The watchdog gets the handle by value on its own thread.
    if (s.desktop_watchdog) start([f = s.desktop_watchdog, w] { f(w); });
    // The explorer pid is 0 when no service supplies it.
    if (s.set_env_events_cells) s.set_env_events_cells(w, s.explorer_pid ? s.explorer_pid() : 0);
    if (s.env_events_thread) start([f = s.env_events_thread] { f(); });
  }
  // 19
  if (has_switch(args, "--attach-warn") && s.attach_failed_dialog) {
    // Shows the attach-failure dialog as a self-test preview only; nothing failed.
    s.attach_failed_dialog("(自检触发:这是弹窗话术预览,不是真失败)");
  }
  // 20
  {
    const platform::Rect v = s.virtual_screen ? s.virtual_screen() : platform::Rect{};
    print_line(fmt::format("虚拟桌面 {}x{} @ ({},{})", v.width(), v.height(), v.left, v.top));
    if (s.push_geometry) s.push_geometry(app);
    // The settle pushes wait on the shared delayed-task thread: the call returns at once.
    if (s.geometry_settle_thread) s.geometry_settle_thread(app);
    // Loops over pointers to the two members, so each non-empty one starts with its own copy of
    // app.
    for (const auto* body : {&s.geometry_poll_thread, &s.mouse_input_thread}) {
      if (*body) start([f = *body, app] { f(app); });
    }
  }
  // 21-26
  if (s.cmd_relay_poll_thread) start([f = s.cmd_relay_poll_thread, app] { f(app); });
  // A "--backoff=" value runs the self-test instead of the fullscreen backoff thread; without
  // backoff_selftest, neither runs.
  if (auto mode = switch_value(args, "--backoff=")) {
    if (s.backoff_selftest) start([f = s.backoff_selftest, app, m = *mode] { f(app, m); });
  } else if (s.fullscreen_backoff_thread) {
    start([f = s.fullscreen_backoff_thread, app] { f(app); });
  }
  if (has_switch(args, "--diag") && s.diag_mode_thread) start([f = s.diag_mode_thread, app] { f(app); });
  if (s.open_upgrade_notes) s.open_upgrade_notes(app);
  // Started on every run; when it checks and how often is up to the service.
  if (s.auto_update_check_thread) start([f = s.auto_update_check_thread, app] { f(app); });
  if (s.start_show_editor_watcher) s.start_show_editor_watcher(app);
  // Success means every step was started; the threads it spawned may still be running.
  return {};
}


// The arguments are read from the process here, so run_setup itself can be fed any list.
base::Result<void> setup(const fw::App& app) {
  return run_setup(app, platform::process::args(), default_setup_services());
}

// Builds a new handler from the default invoke services on each call.
fw::InvokeHandler shell_invoke_handler() { return commands::framework_invoke_handler(default_invoke_services()); }

}  // namespace app
