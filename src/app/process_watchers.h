// Process-failure watchers of the framework windows' web views (the panels, and the framework window
// "main" while it is the wallpaper on the legacy path): WebView2's ProcessFailed event is logged with its
// kind and details; a dead browser process restarts the program (or, when the storm guard refuses, tears
// the watched window down so the process ends); any other failed process reloads the page. Also the
// rasterization-scale trial of the legacy wallpaper window's web view after each of its moves.
//
// Everything here runs on the framework's UI (main) thread, one call at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/restart.h"
#include "platform/types.h"
#include "platform/webview.h"

namespace app {

// What the handlers do about a dead browser process. Empty entries do nothing (shutting_down: false).
struct ProcessFailureReactions {
  // Set once the program is quitting (shutting_down of the teardown).
  std::function<bool()> shutting_down;
  // Restarts the program; returns only when no successor took over: refused (the window then goes), or
  // the successor could not be started (the process stays as it is: its box said so). Unset: refused.
  std::function<SelfRestart()> self_restart;
  // Takes the window off the screen; its watchdog ends the process.
  std::function<void(platform::Hwnd)> teardown;
  // For a watcher that has no window handle of its own: closes the app all the same (the wallpaper's
  // teardown, or an exit), so a dead browser never leaves a process behind with nothing on the screen.
  std::function<void()> close_app;
};
// The program's own: shutting_down, self_restart and teardown of the shell.
ProcessFailureReactions default_process_failure_reactions();

// Installs on_panel_process_failed on the panel's web view (the controller's core web view, add_ProcessFailed;
// the registration stays for the web view's life). Logs "[panel:<label>] ProcessFailed watcher: Ok(())" or
// "... Err(..)", or "[panel:<label>] watcher failed: <err>" without a core web view.
void install_panel_process_watcher(const platform::webview::Controller& controller, std::optional<platform::Hwnd> window,
                                   std::string label, ProcessFailureReactions reactions);

// Installs on_legacy_process_failed on the framework window "main"'s web view. Logs
// "[legacy] ProcessFailed hook ok browser_die=restart render_die=reload", "error [legacy] ProcessFailed hook
// err=<err>" or "error [legacy] core_webview2 missing err=<err>".
void install_legacy_process_hook(const platform::webview::Controller& controller, std::optional<platform::Hwnd> window,
                                 ProcessFailureReactions reactions);

// The handlers; either pointer may be null. Kind 0 (browser process exited): normal exit while shutting
// down, else self_restart and, when it returns, teardown of the captured window. Any other kind: reload of
// the sender. Without arguments both handlers read kind -1 and reload.
void on_legacy_process_failed(const platform::webview::WebView* sender, const platform::webview::ProcessFailedArgs* args,
                              std::optional<platform::Hwnd> window, const ProcessFailureReactions& reactions);
void on_panel_process_failed(const platform::webview::WebView* sender, const platform::webview::ProcessFailedArgs* args,
                             std::optional<platform::Hwnd> window, const std::string& label,
                             const ProcessFailureReactions& reactions);

// Sets the controller's rasterization scale (when it differs by more than 0.000001) and then its bounds to
// (0, 0, width, height), with monitor-scale detection switched off; only the bounds without
// ICoreWebView2Controller3. Logs what it did and the read-back scale and bounds.
void legacy_scale_trial(const platform::webview::Controller& controller, double scale, std::int32_t width,
                        std::int32_t height);

}  // namespace app
