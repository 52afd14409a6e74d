/*
 * Each install function hooks WebView2's ProcessFailed event on a controller's core web view with
 * a lambda that keeps its own copies of the window, label and reactions for as long as the
 * registration lasts. Both handlers turn the event arguments into a kind and a details text and
 * log them the same way. They then branch on the kind: a dead browser process goes through the
 * shared exit-or-restart path, and any other failure reloads the sending page. legacy_scale_trial
 * stands apart: it only adjusts and logs a controller's scale and bounds.
 */
#include "app/process_watchers.h"

#include <cmath>
#include <string_view>

#include <fmt/format.h>

#include "core/attach_log.h"
#include "app/restart.h"
#include "app/teardown.h"
#include "base/text.h"
#include "host/process_failure.h"

namespace app {

namespace wv = platform::webview;

namespace {

// The code prints as eight upper-case hex digits, so code 5 reads "HRESULT(0x00000005)".
std::string error_text(const platform::SysError& e) { return fmt::format("{} (HRESULT(0x{:08X}))", e.message, e.code); }

// The outcome of a call as the log lines carry it: "Ok(())" or "Err(<message> (HRESULT(0x..)))".
template <class T>
std::string outcome(const platform::SysResult<T>& r) {
  // A success prints "Ok(())" whatever value T carried; only failures add detail.
  return r ? "Ok(())" : "Err(" + error_text(r.error()) + ")";
}

struct Failure {
  std::int32_t kind;
  std::string details;
};
// With arguments present but no kind, the kind reads 0, the browser-exited kind, so the restart
// path is taken; without arguments the caller's fallback kind is used.
Failure read_failure(const wv::ProcessFailedArgs* args, std::int32_t kind_without_args) {
  if (!args) return {kind_without_args, "reason=unavailable"};
  return {args->kind.value_or(0), host::process_failed_details(*args)};
}

// Blank details are logged as "reason=unavailable", so the common line always has a reason field.
void log_common_line(const Failure& f) {
  const std::string_view trimmed = base::text::trim_ws(f.details);
  attach_log(fmt::format("!! WebView2 ProcessFailed: kind={}({}) {}", f.kind, host::process_failed_kind_name(f.kind),
                         trimmed.empty() ? std::string_view("reason=unavailable") : trimmed));
}

// Kind 0: the browser process is gone with every web view it served, so only a new process brings the
// windows back.
void on_browser_exited(std::optional<platform::Hwnd> window, const ProcessFailureReactions& r) {
  // An empty shutting_down entry counts as false, so the restart path is tried.
  if (r.shutting_down && r.shutting_down()) {
    attach_log("webview2 process_exit while=shutting_down action=normal_exit");
    return;
  }
  attach_log("webview2 process_exit action=self_restart");
  // Does not return when the restart happens. A successor that could not start leaves this process as it
  // is, as the user was told.
  if (r.self_restart && r.self_restart() == SelfRestart::Stayed) return;
  attach_log("warn self_restart blocked=storm_guard action=teardown_exit");
  // Either reaction may be empty; nothing then happens beyond the log lines.
  if (window) {
    if (r.teardown) r.teardown(*window);
  } else if (r.close_app) {
    r.close_app();
  }
}

}  // namespace

ProcessFailureReactions default_process_failure_reactions() {
  ProcessFailureReactions r;
  r.shutting_down = &shutting_down;
  r.self_restart = &self_restart;
  r.teardown = &teardown;
  // close_app needs a reason text, so it is bound here with a fixed one that names the unknown
  // window.
  r.close_app = [] { close_app("webview2 process_exit window=unknown"); };
  return r;
}

void install_panel_process_watcher(const wv::Controller& controller, std::optional<platform::Hwnd> window,
                                   std::string label, ProcessFailureReactions reactions) {
  auto core = wv::core_webview(controller);
  if (!core) {
    attach_log(fmt::format("[panel:{}] watcher failed: {}", label, error_text(core.error())));
    return;
  }
  // The lambda captures by value because the registration outlives this call and the caller's
  // arguments.
  auto added = wv::add_process_failed(
      *core, [window, label, reactions = std::move(reactions)](const wv::WebView* sender, const wv::ProcessFailedArgs* args) {
        on_panel_process_failed(sender, args, window, label, reactions);
      });
  attach_log(fmt::format("[panel:{}] ProcessFailed watcher: {}", label, outcome(added)));
}

void install_legacy_process_hook(const wv::Controller& controller, std::optional<platform::Hwnd> window,
                                 ProcessFailureReactions reactions) {
  auto core = wv::core_webview(controller);
  if (!core) {
    attach_log("error [legacy] core_webview2 missing err=" + error_text(core.error()));
    return;
  }
  auto added = wv::add_process_failed(
      *core, [window, reactions = std::move(reactions)](const wv::WebView* sender, const wv::ProcessFailedArgs* args) {
        on_legacy_process_failed(sender, args, window, reactions);
      });
  if (added) {
    attach_log("[legacy] ProcessFailed hook ok browser_die=restart render_die=reload");
  } else {
    attach_log("error [legacy] ProcessFailed hook err=" + error_text(added.error()));
  }
}

void on_legacy_process_failed(const wv::WebView* sender, const wv::ProcessFailedArgs* args,
                              std::optional<platform::Hwnd> window, const ProcessFailureReactions& reactions) {
  // Missing arguments read as kind -1, so the page is reloaded rather than the program restarted.
  const Failure f = read_failure(args, -1);
  log_common_line(f);
  if (f.kind == wv::kKindBrowserProcessExited) {
    on_browser_exited(window, reactions);
    return;
  }
  if (sender) attach_log("[legacy] render_process_failed action=reload result=" + outcome(wv::reload(*sender)));
}

void on_panel_process_failed(const wv::WebView* sender, const wv::ProcessFailedArgs* args,
                             std::optional<platform::Hwnd> window, const std::string& label,
                             const ProcessFailureReactions& reactions) {
  // An event without arguments says nothing of what died: the panel is reloaded, as after a renderer
  // failure, rather than the whole program restarted for a browser that may well be alive.
  const Failure f = read_failure(args, -1);
  attach_log(fmt::format("[panel:{}] ProcessFailed kind={} {}", label, f.kind, f.details));
  log_common_line(f);
  // Kind 0 takes the same path as in the legacy handler; the panel's extra line above carries its
  // label and the untrimmed details.
  if (f.kind == wv::kKindBrowserProcessExited) {
    on_browser_exited(window, reactions);
    return;
  }
  if (sender) attach_log(fmt::format("[panel:{}] Reload: {}", label, outcome(wv::reload(*sender))));
}

void legacy_scale_trial(const wv::Controller& controller, double scale, std::int32_t width, std::int32_t height) {
  const platform::Rect bounds{0, 0, width, height};
  auto c3 = wv::query_controller3(controller);
  // The query may succeed yet yield no interface; that case is logged as an E_POINTER error. On
  // either failure the bounds are still set, without any scale change.
  if (!c3 || !*c3) {
    const std::string err =
        c3 ? error_text(platform::SysError{"QueryInterface", wv::kHrEPointer, platform::system_message(wv::kHrEPointer)})
           : error_text(c3.error());
    (void)wv::set_bounds(controller, bounds);
    attach_log(fmt::format("error [legacy trial] cast=Controller3 err={} set_bounds={}x{}", err, width, height));
    return;
  }
  (void)wv::set_should_detect_monitor_scale_changes(*c3, false);
  const double current = wv::rasterization_scale(*c3).value_or(0.0);
  // Doubles are compared within a tolerance. For example, a current 1.0 against a requested 1.25
  // sets the scale before the bounds, while 1.5 against 1.5 sets only the bounds.
  if (std::fabs(current - scale) > 0.000001) {
    (void)wv::set_rasterization_scale(*c3, scale);
    (void)wv::set_bounds(controller, bounds);
    attach_log(fmt::format("[legacy trial] scale {:.4f}->{:.4f} set_scale_then_bounds={}x{}", current, scale, width,
                           height));
  } else {
    (void)wv::set_bounds(controller, bounds);
    attach_log(fmt::format("[legacy trial] scale={:.4f} set_bounds={}x{}", scale, width, height));
  }
  // A failed read logs scale 0.0 or an all-zero rectangle, rather than aborting the log line.
  const double readback = wv::rasterization_scale(*c3).value_or(0.0);
  const platform::Rect got = wv::bounds(controller).value_or(platform::Rect{});
  attach_log(fmt::format("[legacy trial] readback scale={:.4f} bounds=({},{})-({},{})", readback, got.left, got.top,
                         got.right, got.bottom));
}

}  // namespace app
