/*
 * Creates and runs the WebView2 page of a host thread. create_host_web_view works in a fixed
 * order: user data folder, browser arguments, environment, controller, page settings and handlers,
 * virtual host mapping, navigation. For each asynchronous creation it pumps the thread's messages
 * until the completion arrives or times out. Display ponds get a private profile of their own, and
 * the controller is stored only once navigation has started. The handlers keep navigation and web
 * messages to the page's own origin, refuse new windows, drive the page state on each navigation,
 * and restart or reload after process failures. Installed services and bridge hooks are replaced
 * whole under a mutex and read as shared pointers to const objects.
 */
#include "host/host_webview.h"

#include <fmt/format.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <set>

#include "core/data_dir.h"
#include "core/ui_lang.h"
#include "base/clock.h"
#include "base/fatal.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/once.h"
#include "base/per_thread.h"
#include "base/text.h"
#include "host/host_log.h"
#include "host/host_page_state.h"
#include "host/process_failure.h"
#include "host/transfer_rpc.h"
#include "platform/env.h"
#include "platform/message.h"
#include "platform/process.h"
#include "platform/window.h"

namespace host {

using platform::Hwnd;
namespace wv = platform::webview;

namespace {

// ---- installed neighbours ----

struct WebInstalled {
  // Guards all three fields below; each reader copies what it needs out before using it.
  std::mutex mu;
  // Starts as an empty object, so callers test a service member without checking for a null
  // pointer.
  std::shared_ptr<const HostWebServices> services = std::make_shared<HostWebServices>();
  std::shared_ptr<const HostBridgeHooks> bridge = std::make_shared<HostBridgeHooks>();
  std::optional<std::string> saved_args;  // set at most once per process
};
WebInstalled& web_installed() {
  static base::NoDestructor<WebInstalled> cell;
  return *cell;
}
std::shared_ptr<const HostWebServices> installed_web_services() {
  std::lock_guard<std::mutex> lk(web_installed().mu);
  return web_installed().services;
}
// Returns a copy of the pointer, so a hook runs outside the lock and survives a replacement made
// during the call.
std::shared_ptr<const HostBridgeHooks> bridge() {
  std::lock_guard<std::mutex> lk(web_installed().mu);
  return web_installed().bridge;
}
// The first value saved wins; later host threads never overwrite it.
void save_browser_args_once(const std::string& value) {
  std::lock_guard<std::mutex> lk(web_installed().mu);
  if (!web_installed().saved_args) web_installed().saved_args = value;
}

// Navigations this thread's web view had cancelled: their NavigationCompleted leaves the page as it is.
struct CancelledNavigations;
// Per-thread set of navigation ids cancelled in on_navigation_starting; on_navigation_completed
// erases each id when its completion arrives.
std::set<std::uint64_t>& cancelled_navigations() {
  return base::PerThread<std::set<std::uint64_t>, CancelledNavigations>::get();
}

// System message text followed by the code as eight uppercase hex digits.
std::string hr_text(std::uint32_t hr) {
  return fmt::format("{} (HRESULT(0x{:08X}))", platform::system_message(hr), hr);
}
std::string error_text(const platform::SysError& e) { return fmt::format("{} (HRESULT(0x{:08X}))", e.message, e.code); }

// The outcome of a call in the form log lines carry: "Ok(())" or "Err(<error>)".
template <class T>
std::string outcome(const platform::SysResult<T>& r) {
  return r ? "Ok(())" : "Err(" + error_text(r.error()) + ")";
}

// ---- waiting for a creation completion ----

// Pumps the thread's messages (WebView2 completions arrive through them, and the window procedure may run
// tasks meanwhile) until `done` holds or `timeout_ms` of clock time passed.
base::Result<void> pump_until(const std::function<bool()>& done, std::uint32_t timeout_ms) {
  // Deadline on the steady clock, e.g. a 15000 ms timeout started at 1000 ms ends at 16000 ms.
  const std::int64_t deadline = base::clock::steady_ms() + timeout_ms;
  while (!done()) {
    // All queued messages are drained before the clock is checked again, so a late completion
    // already queued is still taken.
    while (auto msg = platform::peek_message({}, 0, 0, platform::kPmRemove)) {
      if (msg->message == platform::kWmQuit) {
        // WM_QUIT is posted again so the thread's outer message loop also quits.
        platform::post_quit_message(static_cast<int>(msg->wparam));  // the loop after us must see it too
        return base::err("WM_QUIT before the completion");
      }
      platform::translate_message(*msg);
      platform::dispatch_message(*msg);
      // The wait stops right after the message that delivered the completion.
      if (done()) return {};
    }
    const std::int64_t now = base::clock::steady_ms();
    if (now >= deadline) return base::err(fmt::format("no completion within {} ms", timeout_ms));
    (void)platform::wait_message(static_cast<std::uint32_t>(deadline - now));
  }
  return {};
}

// Shared between the waiting code and the completion callback through a shared_ptr, so a callback
// that arrives after the wait gave up still writes to a live object.
template <class T>
struct Completion {
  bool done = false;
  bool abandoned = false;  // the wait gave up; a late object is closed on arrival
  std::uint32_t hr = wv::kSOk;
  T value;
};

// Closes the controller when the set-up stops before handing it over, so the window can be destroyed
// under a closed web view.
struct ControllerGuard {
  wv::Controller controller;
  bool handed_over = false;
  // Any return before handed_over is set closes the controller, so no half set-up web view stays
  // on the window.
  ~ControllerGuard() {
    if (controller && !handed_over) (void)wv::close(controller);
  }
};

// ---- page handlers ----

void install_page_handlers(const wv::WebView& web_view, Hwnd window) {
  const auto b = bridge();
  // Scripts are registered before navigation, so every document, the first included, gets them; a
  // failure is only logged.
  if (b->document_scripts) {
    for (const std::string& script : b->document_scripts()) {
      if (auto added = wv::add_script_on_document_created(web_view, script, [](std::uint32_t hr, std::string) {
            if (hr != wv::kSOk) host_line("error bridge add_script err=" + hr_text(hr));
          });
          !added) {
        host_line("error bridge add_script err=" + error_text(added.error()));
      }
    }
  }
  if (auto r = wv::add_navigation_starting(web_view, on_navigation_starting); !r) {
    host_line("error bridge add_nav_handler err=" + error_text(r.error()));
  }
  if (auto r = wv::add_web_message_received(web_view, on_web_message); !r) {
    host_line("error bridge add_message_handler err=" + error_text(r.error()));
  }
  if (auto r = wv::add_navigation_completed(web_view, on_navigation_completed); !r) {
    host_line("error bridge add_nav_handler err=" + error_text(r.error()));
  }
  if (auto r = wv::add_new_window_requested(web_view, on_new_window_requested); !r) {
    host_line("error host new_window_hook err=" + error_text(r.error()));
  }
  // The window is captured by value, so the failure handler knows its window without a lookup.
  if (auto r = wv::add_process_failed(web_view, [window](const wv::WebView* sender, const wv::ProcessFailedArgs* args) {
        on_process_failed(window, sender, args);
      });
      !r) {
    host_line("error host process_failed_hook err=" + error_text(r.error()));
  }
}

}  // namespace

// Double quotes keep a value with blanks in one argument.
std::string browser_args_for_log(std::string_view args) {
  // Each argument keeps its switch name and "=" and its value becomes "***"; blanks between
  // arguments are copied. Example: `--a=1 --b="x y"` gives `--a=*** --b=***`.
  std::string out;
  std::size_t i = 0;
  while (i < args.size()) {
    if (args[i] == ' ' || args[i] == '\t') {
      out.push_back(args[i++]);
      continue;
    }
    const std::size_t start = i;
    bool quoted = false;
    while (i < args.size() && (quoted || (args[i] != ' ' && args[i] != '\t'))) {
      // A double quote switches quoting, so blanks inside quotes stay in the same argument.
      if (args[i] == '"') quoted = !quoted;
      ++i;
    }
    const std::string_view arg = args.substr(start, i - start);
    const std::size_t eq = arg.find('=');
    // An argument without "=" is copied unchanged.
    if (eq == std::string_view::npos) {
      out += arg;
    } else {
      out += arg.substr(0, eq + 1);
      out += "***";
    }
  }
  return out;
}

std::optional<std::string> remote_debugging_port(std::string_view args) {
  constexpr std::string_view kSwitch = "--remote-debugging-port";
  std::optional<std::string> port;
  // Every occurrence is checked, searching again from one past the last match.
  for (std::size_t at = args.find(kSwitch); at != std::string_view::npos; at = args.find(kSwitch, at + 1)) {
    std::string_view rest = args.substr(at + kSwitch.size());
    // A match not followed by "=" is skipped.
    if (!rest.starts_with('=')) continue;
    rest.remove_prefix(1);
    if (rest.starts_with('"')) rest.remove_prefix(1);
    std::size_t digits = 0;
    while (digits < rest.size() && digits < 5 && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    // The digits must end at the text's end, a blank or a quote: "9222" passes, while "123456" (a
    // sixth digit follows) or "92x" give "invalid".
    const bool ends = digits == rest.size() || rest[digits] == ' ' || rest[digits] == '\t' || rest[digits] == '"';
    // The last switch wins, as in the browser; a value that is no port is shown as such, never echoed.
    port = digits > 0 && ends ? std::string(rest.substr(0, digits)) : std::string("invalid");
  }
  // nullopt when no occurrence of the switch had "=" after it.
  return port;
}

namespace {

// The browser arguments for the environment: the variable's value, else the value an earlier host thread
// took over. The first thread that finds a value removes the variable, so the framework's own web views
// (which read it too) do not get the same debugging port.
std::string take_browser_args() {
  const platform::env::GetResult got = platform::env::get(kBrowserArgsVariable);
  std::optional<std::string> value;
  if (got.status == platform::env::GetStatus::Value) {
    value = got.value;
  } else if (auto saved = saved_browser_args()) {
    value = *saved;
  }
  // A blank value saves and removes nothing; the environment then gets empty arguments.
  if (!value || base::text::trim_ws(*value).empty()) {
    host_line("host env_absent key=WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS note=cdp_9222");
    return {};
  }
  host_line("host webview2 args=" + browser_args_for_log(*value));
  // Every pond's browser gets these arguments: a debugging port there hands the pond's page to any program
  // on this computer that connects to it.
  if (auto port = remote_debugging_port(*value)) {
    host_line("warn host webview2 remote_debugging_port=" + *port + " scope=every_pond");
  }
  // Saved before the variable is removed, so later host threads, which no longer find it, get the
  // same arguments.
  save_browser_args_once(*value);
  if (platform::env::remove(kBrowserArgsVariable)) {
    host_line("host env_unset key=WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS reason=" +
              std::string(kBrowserArgsUnsetReason));
  } else {
    // The framework's windows would share the arguments; the host still uses them.
    host_line("warn host env_unset_failed key=WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS action=keep");
  }
  // The trimmed value is passed on, while the untrimmed one is saved.
  return std::string(base::text::trim_ws(*value));
}

}  // namespace

// An autostart launch waits 60 s for each creation completion instead of 15 s.
std::uint32_t webview_completion_timeout_ms() { return launched_with_autostart() ? 60'000 : 15'000; }

void set_host_web_services(HostWebServices s) {
  std::lock_guard<std::mutex> lk(web_installed().mu);
  // Replaced whole: a thread already holding the old pointer keeps using the old services.
  web_installed().services = std::make_shared<const HostWebServices>(std::move(s));
}

void set_host_bridge_hooks(HostBridgeHooks hooks) {
  std::lock_guard<std::mutex> lk(web_installed().mu);
  web_installed().bridge = std::make_shared<const HostBridgeHooks>(std::move(hooks));
}

// A copy, so the caller keeps working even if the services are replaced meanwhile.
HostWebServices host_web_services() { return *installed_web_services(); }
HostBridgeHooks host_bridge_hooks() {
  std::lock_guard<std::mutex> lk(web_installed().mu);
  return *web_installed().bridge;
}

void reset_host_webview_for_testing() {
  std::lock_guard<std::mutex> lk(web_installed().mu);
  web_installed().services = std::make_shared<HostWebServices>();
  web_installed().bridge = std::make_shared<HostBridgeHooks>();
  web_installed().saved_args.reset();
}

// The standard bundle connecting the host window to this file's set-up and the page state
// functions.
HostPageHooks standard_host_page_hooks() {
  HostPageHooks h;
  h.create_web_view = create_host_web_view;
  h.page_is_ready = host_page_is_ready;
  h.hold_env_sync = hold_env_sync;
  h.set_pause_reason = set_pause_reason;
  h.apply_controller_bounds = apply_controller_bounds;
  h.ready_gate_tick = ready_gate_step;
  h.transfer_request_current = transfer_request_current;
  h.reload_after_recovery = reload_after_recovery;
  h.forget_transfer_calls = forget_transfer_instance;
  return h;
}

std::optional<std::string> saved_browser_args() {
  std::lock_guard<std::mutex> lk(web_installed().mu);
  return web_installed().saved_args;
}

// Puts the saved arguments back into the environment, so a restarted process sees what the user
// set.
void restore_browser_args_env() {
  const std::optional<std::string> saved = saved_browser_args();
  if (!saved) return;
  if (!platform::env::set(kBrowserArgsVariable, *saved)) {
    // The restart still runs, without the user's arguments, rather than not at all.
    host_line("warn self_restart env_restore_failed key=WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS action=restart_without");
    return;
  }
  host_line("self_restart env=restored key=WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS");
}

// ---- set-up ----

base::Result<void> create_host_web_view(const std::filesystem::path& page_folder, std::string_view shell_version) {
  // The window is the calling host thread's own; the controller is created on it.
  const Hwnd window = host_window_context().hwnd;
  const auto s = installed_web_services();
  const std::uint32_t timeout_ms = webview_completion_timeout_ms();

  // 1. User data folder.
  base::Result<std::filesystem::path> data;
  // Order: a data_folder service if installed, else the application context's data folder, else
  // the context's error.
  if (s->data_folder) {
    data = s->data_folder();
  } else if (auto context = app::host_context()) {
    data = context->data_dir;
  } else {
    data = base::err(context.error());
  }
  if (!data) return base::err(data.error());
  const std::filesystem::path user_data = *data / std::string(kUserDataFolderName);
  if (auto made = base::fs::create_dir_all(user_data); !made) {
    return base::err(fmt::format("建 WebView2 用户数据目录失败({}): {}", base::fs::path_utf8(user_data), made.error().text()));
  }

  // 2. Browser arguments.
  wv::EnvironmentOptions options;
  // Read before the environment is created; this may remove the environment variable for the whole
  // process.
  options.additional_browser_arguments = take_browser_args();

  // 3. Environment.
  host_line(fmt::format("CreateCoreWebView2EnvironmentWithOptions(userDataDir={})", base::fs::path_utf8(user_data)));
  // On the heap and shared with the callback, which may outlive this function if the wait fails.
  auto env_done = std::make_shared<Completion<wv::Environment>>();
  if (auto called = wv::create_environment_with_options(
          "", base::fs::path_utf8(user_data), options,
          [env_done](std::uint32_t hr, wv::Environment environment) {
            env_done->done = true;
            env_done->hr = hr;
            env_done->value = std::move(environment);
          });
      !called) {
    return base::err("CreateCoreWebView2EnvironmentWithOptions: " + error_text(called.error()));
  }
  if (auto waited = pump_until([&] { return env_done->done; }, timeout_ms); !waited) {
    // Marked before returning, so the completion can tell the wait gave up.
    env_done->abandoned = true;
    host_line(fmt::format("error host webview2 wait_failed what=environment timeout_ms={} err={}", timeout_ms,
                          waited.error()));
    return base::err("等环境回调: " + waited.error());
  }
  // Both a success code and an environment object are required.
  if (env_done->hr != wv::kSOk) return base::err("环境创建回调失败: " + hr_text(env_done->hr));
  if (!env_done->value) return base::err("环境回调给了 None");
  const wv::Environment environment = env_done->value;

  // 4. Runtime version.
  host_line("host webview2 env_ready");
  if (auto version = wv::browser_version(environment)) {
    host_line("host webview2 runtime_version=" + *version);
  } else {
    host_line("error host webview2 runtime_version err=" + error_text(version.error()));
  }

  // 5. Controller.
  host_controller_ctx_log(window, "before_create");
  // Start time for the elapsed_ms of the controller_created line.
  const std::int64_t started = base::clock::steady_ms();
  auto ctl_done = std::make_shared<Completion<wv::Controller>>();
  // After a given-up wait, a late controller is closed right away instead of staying on the window
  // unused.
  auto on_controller = [ctl_done](std::uint32_t hr, wv::Controller controller) {
    if (ctl_done->abandoned) {
      if (controller) (void)wv::close(controller);
      return;
    }
    ctl_done->done = true;
    ctl_done->hr = hr;
    ctl_done->value = std::move(controller);
  };
  // Only a display pond has a display id; it needs Environment10 for controller options, while the
  // main host takes the default profile.
  if (host_display_id()) {
    auto env10 = wv::query_environment10(environment);
    // A failed query and a null interface both refuse set-up; the null case is reported as
    // E_POINTER.
    if (!env10 || !*env10) {
      return base::err("isolated profiles unavailable: " +
                       (env10 ? hr_text(wv::kHrEPointer) : error_text(env10.error())));
    }
    auto ctl_options = wv::create_controller_options(*env10);
    if (!ctl_options) return base::err(ctl_options.error().message);
    const std::optional<InstanceKey> key = host_instance_key();
    // The profile name needs the instance key, so an unregistered pond cannot create its
    // controller.
    if (!key) return base::err("INSTANCE_UNAVAILABLE");
    // One profile per pond and generation: ponds never share storage, and a re-created pond starts clean.
    const std::string profile = fmt::format("pond-{}-{}", platform::process::current_pid(), key->generation);
    if (auto r = wv::set_profile_name(*ctl_options, profile); !r) return base::err(r.error().message);
    if (auto r = wv::set_in_private(*ctl_options, true); !r) return base::err(r.error().message);
    if (auto called = wv::create_controller_with_options(*env10, window, *ctl_options, on_controller); !called) {
      return base::err("CreateCoreWebView2Controller: " + error_text(called.error()));
    }
  } else if (auto called = wv::create_controller(environment, window, on_controller); !called) {
    return base::err("CreateCoreWebView2Controller: " + error_text(called.error()));
  }
  if (auto waited = pump_until([&] { return ctl_done->done; }, timeout_ms); !waited) {
    ctl_done->abandoned = true;
    host_line(fmt::format("error host webview2 wait_failed what=controller timeout_ms={} err={}", timeout_ms,
                          waited.error()));
    return base::err("等控制器回调: " + waited.error());
  }

  // 6. The controller, or the error its completion delivered.
  host_controller_ctx_log(window, "after_callback");
  // Computed only for the log line; the two checks below pick the error.
  const bool delivered = ctl_done->hr == wv::kSOk && static_cast<bool>(ctl_done->value);
  host_line(fmt::format("host controller_created elapsed_ms={} ok={}", base::clock::steady_ms() - started, delivered));
  if (ctl_done->hr != wv::kSOk) return base::err("controller callback: " + hr_text(ctl_done->hr));
  if (!ctl_done->value) return base::err("controller missing");
  // From here on the guard closes the controller on every early return.
  ControllerGuard guard{ctl_done->value};
  const wv::Controller& controller = guard.controller;

  // 7. Page set-up.
  host_line("host webview2 controller_ready");
  (void)wv::set_visible(controller, true);
  // The background colour needs Controller2; without it, or on failure, the default stays.
  if (auto c2 = wv::query_controller2(controller); c2 && *c2) {
    (void)wv::set_default_background_color(*c2, kPageBackground);
  }
  auto web_view = wv::core_webview(controller);
  if (!web_view) return base::err("CoreWebView2: " + error_text(web_view.error()));
  if (!*web_view) return base::err("CoreWebView2: " + hr_text(wv::kHrEPointer));
  if (auto settings = wv::settings(*web_view)) {
    // Enabled only when the setting was read and found off; a failed read leaves it alone.
    if (auto enabled = wv::is_web_message_enabled(*settings); enabled && !*enabled) {
      (void)wv::set_web_message_enabled(*settings, true);
      host_line("host bridge web_message_enabled forced=1");
    }
  }
  // Handlers go in before navigation, so the first navigation's events reach them.
  install_page_handlers(*web_view, window);

  // 8. Virtual host.
  auto wv3 = wv::query_webview3(*web_view);
  // ICoreWebView2_3 is required: without the virtual host mapping the page cannot load.
  if (!wv3 || !*wv3) {
    return base::err("cast 到 ICoreWebView2_3 失败,没法做虚拟主机映射: " +
                     (wv3 ? hr_text(wv::kHrEPointer) : error_text(wv3.error())));
  }
  const std::string folder = base::fs::path_utf8(page_folder);
  // Logs whether the folder and its index.html exist, since a missing index gives a blank page.
  host_line(fmt::format("host map dir={} is_dir={} index={}", folder, base::fs::is_dir(page_folder),
                        base::fs::exists(page_folder / "index.html") ? "1" : "0(would_be_blank)"));
  if (auto mapped = wv::set_virtual_host_name_to_folder_mapping(*wv3, kVirtualHostName, folder,
                                                                wv::HostResourceAccess::Allow);
      !mapped) {
    return base::err(fmt::format("SetVirtualHostNameToFolderMapping({} → {}) 失败: {}", kVirtualHostName, folder,
                                 mapped.error().message));
  }
  host_line(fmt::format("host map vhost={} dir={} access=ALLOW", kVirtualHostName, folder));

  // 9. Navigation.
  host_line(fmt::format("host navigate url={} version={}", kPageUrl, shell_version));
  if (auto navigated = wv::navigate(*web_view, kPageUrl); !navigated) {
    return base::err(
        fmt::format("Navigate 失败: {} (win32=WIN32_ERROR({}))", navigated.error().message, navigated.error().code));
  }
  // Handed over only after navigation started; storing the controller makes it the thread's web
  // view.
  guard.handed_over = true;
  store_host_web_view(controller, *web_view);
  return {};
}

void apply_controller_bounds(Hwnd window, std::int32_t width, std::int32_t height, std::string_view why) {
  // Before set-up stores a controller there is nothing to size.
  const auto controller = host_controller();
  if (!controller) return;
  const std::uint32_t dpi = host_display_dpi(window);
  host_dpi_report(window, dpi);
  // The scale comes from the window's display: the window's own DPI can be stale for a child of the
  // shell's windows. WebView2's own tracking of monitor scale is switched off for the same reason.
  const double scale = dpi / 96.0;
  const platform::Rect bounds{0, 0, width, height};
  auto c3 = wv::query_controller3(*controller);
  // Without Controller3 only the bounds are set, and the line is logged as an error.
  if (!c3 || !*c3) {
    const auto set = wv::set_bounds(*controller, bounds);
    host_line(fmt::format("error [layout] why={} cast=ICoreWebView2Controller3 err={} bounds={}", why,
                          c3 ? hr_text(wv::kHrEPointer) : error_text(c3.error()), outcome(set)));
    return;
  }
  // An unreadable current scale counts as 0.0, which forces the scale to be set below.
  const double current = wv::rasterization_scale(*c3).value_or(0.0);
  (void)wv::set_should_detect_monitor_scale_changes(*c3, false);
  platform::SysResult<void> set_bounds_result;
  // The scale is set only when it differs by more than a small tolerance, so an unchanged DPI
  // costs only a bounds update.
  if (std::fabs(current - scale) > 0.000001) {
    const auto set_scale = wv::set_rasterization_scale(*c3, scale);
    set_bounds_result = wv::set_bounds(*controller, bounds);
    host_line(fmt::format("[layout] why={} scale={:.4f}->{:.4f} set_scale={} set_bounds={}", why, current, scale,
                          outcome(set_scale), outcome(set_bounds_result)));
  } else {
    set_bounds_result = wv::set_bounds(*controller, bounds);
    host_line(fmt::format("[layout] why={} scale={:.4f} set_bounds={}", why, scale, outcome(set_bounds_result)));
  }
  // Read back after setting, for the log only; unreadable values show as zero.
  const double readback_scale = wv::rasterization_scale(*c3).value_or(0.0);
  const platform::Rect readback = wv::bounds(*controller).value_or(platform::Rect{});
  host_line(fmt::format("[{}] bounds_replay SetBounds(0,0,{},{}) scale={:.4f} result={} readback_scale={:.4f} "
                        "readback_bounds=({},{})-({},{})",
                        why, width, height, scale, outcome(set_bounds_result), readback_scale, readback.left,
                        readback.top, readback.right, readback.bottom));
}

void host_controller_ctx_log(Hwnd window, std::string_view stage) {
  const Hwnd parent = platform::get_parent(window);
  const platform::ThreadProcessId owner = platform::get_window_thread_process_id(window);
  // A style that cannot be read logs as 0.
  const auto style = platform::get_window_long_ptr(window, platform::kGwlStyle).value_or(0);
  const auto exstyle = platform::get_window_long_ptr(window, platform::kGwlExStyle).value_or(0);
  const auto rect = platform::get_window_rect(window);
  const platform::Rect r = rect.value_or(platform::Rect{});
  host_line(fmt::format("host controller_ctx stage={}: hwnd={} valid={} parent={} parent_valid={} pid={} thread={} "
                        "style=0x{:x} exstyle=0x{:x} dpi={} rect=({},{})-({},{}) bounds_result={}",
                        stage, hex(window), platform::is_window(window) ? 1 : 0, hex(parent),
                        platform::is_window(parent) ? 1 : 0, owner.process_id, owner.thread_id,
                        static_cast<std::uint64_t>(style), static_cast<std::uint64_t>(exstyle),
                        platform::get_dpi_for_window(window), r.left, r.top, r.right, r.bottom, outcome(rect)));
}

// ---- handlers ----

bool is_own_origin(std::string_view uri) {
  // Built once per process on first use.
  static const std::string prefix = "https://" + std::string(kVirtualHostName);
  // Case-insensitive prefix compare, then the host name must end: "/", "?", "#" or nothing may
  // follow. A longer host such as the prefix plus "x.com" does not match.
  if (uri.size() < prefix.size() || !base::text::iequals_ascii(uri.substr(0, prefix.size()), prefix)) return false;
  if (uri.size() == prefix.size()) return true;
  const char next = uri[prefix.size()];
  return next == '/' || next == '?' || next == '#';
}

void on_navigation_starting(const wv::WebView& sender, wv::NavigationStartingArgs& args) {
  (void)sender;
  if (!is_own_origin(args.uri)) {
    // The page keeps to its own origin: another site would inherit the bridge and the window below the
    // desktop icons. The current document stays, and so does its page state.
    args.cancel = true;
    // Recorded so the cancelled navigation's completion leaves the page state alone.
    cancelled_navigations().insert(args.navigation_id);
    host_line("warn host navigation_blocked url=" + log_short(args.uri) + " action=cancel");
    return;
  }
  // Only a navigation that is allowed moves the page state on.
  host_navigation_changed();
}

void push_host_display_state(const wv::WebView& sender) {
  const auto s = installed_web_services();
  // Without a backoff service both flags read false.
  const BackoffFlags flags = s->backoff_flags ? s->backoff_flags() : BackoffFlags{};
  json::Object state;
  state["fullscreen"] = flags.fullscreen;
  state["maximized"] = flags.maximized;
  run_page_script(sender, "window.__yibDisplay && window.__yibDisplay(" + json::write_compact(state) + ");1",
                  "push display_state");
}

void on_navigation_completed(const wv::WebView& sender, const wv::NavigationCompletedArgs* args) {
  // Missing args count as failure, with status -1.
  const bool is_success = args ? args->is_success.value_or(false) : false;
  const std::int32_t status = args ? args->web_error_status.value_or(0) : -1;
  // Only a status inside the name table is named; any other value shows as the unknown marker.
  const std::string status_name = status >= 0 && static_cast<std::size_t>(status) < wv::kWebErrorStatusNames.size()
                                      ? std::string(wv::kWebErrorStatusNames[static_cast<std::size_t>(status)])
                                      : "?(未知值)";
  host_line(fmt::format("NavigationCompleted: IsSuccess={} WebErrorStatus={}({})", is_success, status, status_name));
  // erase returns how many ids it removed: 1 means this navigation was one we cancelled.
  if (args && cancelled_navigations().erase(args->navigation_id) > 0) return;  // nothing was replaced

  if (auto uri = wv::source(sender)) host_line("bridge uri current=" + *uri);

  // The page hears the back-off state at once; host_page_ready pushes it again once the page is
  // ready.
  push_host_display_state(sender);

  // The second epoch change of this navigation, which also fails the instance's pending transfer
  // calls through the listener.
  host_navigation_changed();

  const std::optional<Hwnd> window = host_window_handle();
  if (!window) return;
  (void)platform::set_timer(*window, kReadyGateTimer, 400);
  // The debug probe runs only after a successful navigation with YIB_HOST_DEBUG set.
  if (is_success && app::env_flag("YIB_HOST_DEBUG")) {
    auto timer = platform::set_timer(*window, kDebugProbeTimer, 2000);
    host_line(fmt::format("host debug_probe on interval_ms=2000 timer={}", timer.value_or(0)));
  }
}

void on_web_message(const wv::WebView& sender, const wv::WebMessageReceivedArgs& args) {
  // WebMessageReceived carries only the top-level document's messages; its source must be our origin.
  if (!is_own_origin(args.source)) {
    host_line("warn bridge web_message_refused source=" + log_short(args.source));
    return;
  }
  if (const auto b = bridge(); b->on_web_message) b->on_web_message(sender, args);
}

void on_new_window_requested(const wv::WebView& sender, wv::NewWindowRequestedArgs& args) {
  (void)sender;
  // Marked handled without providing a web view, so no window opens.
  args.handled = true;  // handled without a new web view: no window opens
  host_line("warn host new_window_refused url=" + log_short(args.uri));
}

void on_process_failed(Hwnd window, const wv::WebView* sender, const wv::ProcessFailedArgs* args) {
  // Missing args give kind -1.
  const std::int32_t kind = args ? args->kind.value_or(0) : -1;
  const std::string details = args ? process_failed_details(*args) : "reason=unavailable";
  const std::string_view trimmed = base::text::trim_ws(details);
  attach_line(fmt::format("!! WebView2 ProcessFailed: kind={}({}) {}", kind, process_failed_kind_name(kind),
                          trimmed.empty() ? std::string_view("reason=unavailable") : trimmed));

  if (kind == wv::kKindBrowserProcessExited) {
    const auto s = installed_web_services();
    // An exit during shutdown is expected and is only logged.
    if (s->shutting_down && s->shutting_down()) {
      host_line("webview2 process_exit while=shutting_down action=normal_exit");
      return;
    }
    host_line("webview2 process_exit action=self_restart");
    // Does not return when the restart happens; a successor that could not start leaves the window as is.
    if (s->self_restart && s->self_restart()) return;
    host_line("warn self_restart blocked=storm_guard action=teardown_exit");
    if (s->teardown) s->teardown(window);
    return;
  }
  // Kinds that leave the page's renderer running need no action.
  if (!process_failure_kills_page(kind)) {
    host_line(fmt::format("host process_failed kind={} action=none page=alive", kind));
    return;
  }
  // The sender's web view is preferred; otherwise the thread's stored one is reloaded.
  std::optional<wv::WebView> target = sender ? std::optional<wv::WebView>(*sender) : host_web_view();
  if (!target) {
    host_line("error host render_process_failed action=reload err=no_web_view");
    return;
  }
  host_line("host render_process_failed action=reload result=" + outcome(wv::reload(*target)));
}

}  // namespace host
