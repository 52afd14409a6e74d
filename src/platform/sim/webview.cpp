// The simulated WebView2 runtime: environments, controllers and web views as the system calls them.

#include "platform/webview.h"

#include <time.h>

#include <atomic>
#include <filesystem>

#include "base/clock.h"
#include "base/json.h"
#include "base/once.h"
#include "base/thread.h"
#include "platform/sim/webview_internal.h"
#include "platform/window.h"

namespace platform::webview {

using sim::webview_detail::hr_error;
using sim::webview_detail::Runtime;
using sim::webview_detail::runtime;
using sim::webview_detail::take_failure;
namespace ctl = sim::webview;
namespace detail = sim::webview_detail;

namespace {

// A call off the owner thread: the hook (by default a loud abort), then RPC_E_WRONG_THREAD.
std::optional<std::unexpected<SysError>> wrong_thread(std::string_view call, std::thread::id owner) {
  // On the owner thread the call goes ahead. Otherwise the hook is copied under the lock and run
  // without it. Only a hook that returns lets the caller get RPC_E_WRONG_THREAD.
  if (owner == std::this_thread::get_id()) return std::nullopt;
  std::function<void(std::string_view)> hook;
  {
    std::lock_guard<std::mutex> lk(runtime().mu);
    hook = runtime().wrong_thread_hook;
  }
  if (hook) {
    hook(call);
  } else {
    std::fprintf(stderr, "sim webview: %.*s called off its owner thread (RPC_E_WRONG_THREAD)\n",
                 static_cast<int>(call.size()), call.data());
    std::abort();
  }
  return hr_error(call, kHrRpcEWrongThread);
}

// The checks every call on an existing web view (or its controller) makes, in order: handle present, owner
// thread, injected failure, object alive. On success the lock stays held in `lk`.
std::optional<std::unexpected<SysError>> enter(std::string_view call, const std::shared_ptr<WebViewImpl>& w,
                                               std::unique_lock<std::mutex>& lk) {
  // The lock is taken only after the thread check, so the wrong-thread hook never runs with it
  // held. On every error after that the lock stays in `lk` until the caller returns.
  if (!w) return hr_error(call, kHrEPointer);
  if (auto e = wrong_thread(call, w->owner_thread)) return e;
  lk = std::unique_lock<std::mutex>(runtime().mu);
  if (auto hr = take_failure(runtime(), call)) return hr_error(call, *hr);
  if (!w->usable(runtime().generation)) return hr_error(call, kHrInvalidState);
  return std::nullopt;
}

// A controller without an object maps to null, which enter reports as E_POINTER.
std::shared_ptr<WebViewImpl> of(const Controller& c) { return c.impl ? c.impl->webview : nullptr; }
std::shared_ptr<WebViewImpl> of(const Controller2& c) { return c.impl ? c.impl->webview : nullptr; }
std::shared_ptr<WebViewImpl> of(const Controller3& c) { return c.impl ? c.impl->webview : nullptr; }

// One counter per web view across every handler kind, so tokens start at 1 and never collide. This
// is why remove_event_handler can erase a token from each map.
template <class Map, class Handler>
SysResult<EventToken> add_handler(std::string_view call, const WebView& webview, Map HandlerSet::*field,
                                  Handler handler) {
  std::unique_lock<std::mutex> lk;
  if (auto e = enter(call, webview.impl, lk)) return *e;
  const std::int64_t token = ++webview.impl->next_token;
  (webview.impl->handlers.*field)[token] = std::move(handler);
  return EventToken{token};
}

// Under the lock: completes a controller creation as scripted.
void finish_controller_creation(Runtime& rt, const std::shared_ptr<EnvironmentImpl>& env, Hwnd parent,
                                std::string profile, bool in_private, ControllerCompletedHandler handler) {
  detail::ScriptedCreation scripted;
  if (!rt.controller_script.empty()) {
    scripted = rt.controller_script.front();
    rt.controller_script.pop_front();
  }
  switch (scripted.outcome) {
    case ctl::CreationOutcome::Never:
      return;
    case ctl::CreationOutcome::Fail:
      detail::deliver(env->owner, [handler, hr = scripted.hr] { handler(hr, Controller{}); });
      return;
    case ctl::CreationOutcome::Null:
      detail::deliver(env->owner, [handler] { handler(kSOk, Controller{}); });
      return;
    case ctl::CreationOutcome::Ok:
      break;
  }
  auto w = std::make_shared<WebViewImpl>();
  w->id = ++rt.next_webview;
  w->generation = rt.generation;
  w->owner_thread = env->owner_thread;
  w->owner = env->owner;
  w->environment = env;
  w->parent = parent;
  w->profile_name = std::move(profile);
  w->in_private = in_private;
  w->web_message_enabled = rt.initial_web_message_enabled;
  rt.webviews.push_back(w);
  auto controller = std::make_shared<ControllerImpl>();
  controller->webview = w;
  detail::deliver(env->owner, [handler, controller] { handler(kSOk, Controller{controller}); });
}

SysResult<void> create_controller_impl(std::string_view call, const std::shared_ptr<EnvironmentImpl>& env,
                                       Hwnd parent, std::string profile, bool in_private,
                                       ControllerCompletedHandler handler) {
  // Checks run in order: handle, owner thread, injection, then a stale or dead environment, then
  // the arguments. Failures here come back from the call itself, not through the handler.
  if (!env) return hr_error(call, kHrEPointer);
  if (auto e = wrong_thread(call, env->owner_thread)) return *e;
  Runtime& rt = runtime();
  std::lock_guard<std::mutex> lk(rt.mu);
  if (auto hr = take_failure(rt, call)) return hr_error(call, *hr);
  if (env->generation != rt.generation || !env->browser->alive) return hr_error(call, kHrInvalidState);
  if (!handler || !is_window(parent)) return hr_error(call, kHrEInvalidArg);
  finish_controller_creation(rt, env, parent, std::move(profile), in_private, std::move(handler));
  return {};
}

}  // namespace

// ---- environment ----

SysResult<void> create_environment_with_options(std::string_view browser_folder, std::string_view user_data_folder,
                                                const EnvironmentOptions& options,
                                                EnvironmentCompletedHandler handler) {
  constexpr std::string_view call = "CreateCoreWebView2EnvironmentWithOptions";
  Runtime& rt = runtime();
  // The owner is prepared before the lock is taken.
  std::shared_ptr<detail::Owner> owner = detail::owner_of_this_thread();
  detail::prepare_owner(owner);
  std::lock_guard<std::mutex> lk(rt.mu);
  if (auto hr = take_failure(rt, call)) return hr_error(call, *hr);
  // Only an empty browser folder is accepted; any other value is E_INVALIDARG.
  if (!handler || !browser_folder.empty()) return hr_error(call, kHrEInvalidArg);
  detail::ScriptedCreation scripted;
  if (!rt.environment_script.empty()) {
    scripted = rt.environment_script.front();
    rt.environment_script.pop_front();
  }
  switch (scripted.outcome) {
    case ctl::CreationOutcome::Never:
      return {};
    case ctl::CreationOutcome::Fail:
      detail::deliver(owner, [handler, hr = scripted.hr] { handler(hr, Environment{}); });
      return {};
    case ctl::CreationOutcome::Null:
      detail::deliver(owner, [handler] { handler(kSOk, Environment{}); });
      return {};
    case ctl::CreationOutcome::Ok:
      break;
  }
  const std::string folder(user_data_folder);
  // operator[] adds an empty slot the first time a folder is used, and the check below fills it.
  std::shared_ptr<BrowserProcess>& browser = rt.browsers[folder];
  // E.g. a second environment on the same folder with different arguments, while the first browser
  // lives, gets kHrInvalidState through its handler; the call itself succeeds.
  if (browser && browser->alive && browser->browser_arguments != options.additional_browser_arguments) {
    // One browser process per user data folder, started with the first environment's arguments.
    detail::deliver(owner, [handler] { handler(kHrInvalidState, Environment{}); });
    return {};
  }
  // A missing or dead browser process is replaced by a new one that takes this environment's
  // arguments.
  if (!browser || !browser->alive) {
    browser = std::make_shared<BrowserProcess>();
    browser->id = ++rt.next_browser;
    browser->user_data_folder = folder;
    browser->browser_arguments = options.additional_browser_arguments;
  }
  auto env = std::make_shared<EnvironmentImpl>();
  env->generation = rt.generation;
  env->owner_thread = std::this_thread::get_id();
  env->owner = owner;
  env->user_data_folder = folder;
  env->browser_arguments = options.additional_browser_arguments;
  env->browser = browser;
  rt.environments.push_back(env);
  detail::deliver(owner, [handler, env] { handler(kSOk, Environment{env}); });
  return {};
}

SysResult<std::string> browser_version(const Environment& environment) {
  constexpr std::string_view call = "get_BrowserVersionString";
  if (!environment) return hr_error(call, kHrEPointer);
  if (auto e = wrong_thread(call, environment.impl->owner_thread)) return *e;
  std::lock_guard<std::mutex> lk(runtime().mu);
  if (auto hr = take_failure(runtime(), call)) return hr_error(call, *hr);
  // Only the handle, thread and injection are checked; a stale environment still answers.
  return runtime().browser_version;
}

SysResult<Environment10> query_environment10(const Environment& environment) {
  constexpr std::string_view call = "QueryInterface(ICoreWebView2Environment10)";
  if (!environment) return hr_error(call, kHrEPointer);
  if (auto e = wrong_thread(call, environment.impl->owner_thread)) return *e;
  std::lock_guard<std::mutex> lk(runtime().mu);
  // An injected S_OK stands for an interface not offered: success with an empty Environment10. The
  // same rule holds for the other QueryInterface calls below.
  if (auto hr = take_failure(runtime(), call)) {
    if (*hr == kSOk) return Environment10{};
    return hr_error(call, *hr);
  }
  return Environment10{environment.impl};
}

SysResult<ControllerOptions> create_controller_options(const Environment10& environment) {
  constexpr std::string_view call = "CreateCoreWebView2ControllerOptions";
  if (!environment) return hr_error(call, kHrEPointer);
  if (auto e = wrong_thread(call, environment.impl->owner_thread)) return *e;
  std::lock_guard<std::mutex> lk(runtime().mu);
  if (auto hr = take_failure(runtime(), call)) return hr_error(call, *hr);
  auto options = std::make_shared<ControllerOptionsImpl>();
  options->generation = runtime().generation;
  // The options take the environment's owner thread, so setters on them are held to that thread.
  options->owner_thread = environment.impl->owner_thread;
  return ControllerOptions{options};
}

SysResult<void> set_profile_name(const ControllerOptions& options, std::string_view profile_name) {
  constexpr std::string_view call = "put_ProfileName";
  if (!options) return hr_error(call, kHrEPointer);
  if (auto e = wrong_thread(call, options.impl->owner_thread)) return *e;
  std::lock_guard<std::mutex> lk(runtime().mu);
  if (auto hr = take_failure(runtime(), call)) return hr_error(call, *hr);
  options.impl->profile_name = std::string(profile_name);
  // Every call is logged, repeats included, for tests to inspect.
  runtime().profile_names.push_back(std::string(profile_name));
  return {};
}

SysResult<void> set_in_private(const ControllerOptions& options, bool in_private) {
  constexpr std::string_view call = "put_IsInPrivateModeEnabled";
  if (!options) return hr_error(call, kHrEPointer);
  if (auto e = wrong_thread(call, options.impl->owner_thread)) return *e;
  std::lock_guard<std::mutex> lk(runtime().mu);
  if (auto hr = take_failure(runtime(), call)) return hr_error(call, *hr);
  options.impl->in_private = in_private;
  return {};
}

SysResult<void> create_controller(const Environment& environment, Hwnd parent, ControllerCompletedHandler handler) {
  return create_controller_impl("CreateCoreWebView2Controller", environment.impl, parent, std::string(), false,
                                std::move(handler));
}

SysResult<void> create_controller_with_options(const Environment10& environment, Hwnd parent,
                                               const ControllerOptions& options, ControllerCompletedHandler handler) {
  constexpr std::string_view call = "CreateCoreWebView2ControllerWithOptions";
  // Missing options give E_INVALIDARG here, not E_POINTER, and their thread is not checked.
  if (!options) return hr_error(call, kHrEInvalidArg);
  std::string profile;
  bool in_private = false;
  {
    // The lock is released before create_controller_impl, which takes the same non-recursive
    // std::mutex itself.
    std::lock_guard<std::mutex> lk(runtime().mu);
    profile = options.impl->profile_name;
    in_private = options.impl->in_private;
  }
  return create_controller_impl(call, environment.impl, parent, std::move(profile), in_private, std::move(handler));
}

// ---- controller ----

SysResult<bool> is_visible(const Controller& controller) {
  std::unique_lock<std::mutex> lk;
  if (auto e = enter("get_IsVisible", of(controller), lk)) return *e;
  return of(controller)->visible;
}

SysResult<void> set_visible(const Controller& controller, bool visible) {
  std::unique_lock<std::mutex> lk;
  if (auto e = enter("put_IsVisible", of(controller), lk)) return *e;
  of(controller)->visible = visible;
  return {};
}

SysResult<Rect> bounds(const Controller& controller) {
  std::unique_lock<std::mutex> lk;
  if (auto e = enter("get_Bounds", of(controller), lk)) return *e;
  return of(controller)->bounds;
}

SysResult<void> set_bounds(const Controller& controller, Rect bounds) {
  std::unique_lock<std::mutex> lk;
  if (auto e = enter("put_Bounds", of(controller), lk)) return *e;
  of(controller)->bounds = bounds;
  return {};
}

SysResult<void> close(const Controller& controller) {
  std::unique_lock<std::mutex> lk;
  if (auto e = enter("Close", of(controller), lk)) return *e;
  auto w = of(controller);
  // Clears hanging scripts, held completions and every handler, so nothing reaches the program
  // from this web view after Close.
  w->closed = true;
  w->hanging.clear();
  w->held_completed.clear();
  w->handlers = HandlerSet{};
  return {};
}

SysResult<WebView> core_webview(const Controller& controller) {
  std::unique_lock<std::mutex> lk;
  if (auto e = enter("get_CoreWebView2", of(controller), lk)) return *e;
  return WebView{of(controller)};
}

SysResult<Controller2> query_controller2(const Controller& controller) {
  constexpr std::string_view call = "QueryInterface(ICoreWebView2Controller2)";
  std::unique_lock<std::mutex> lk;
  if (auto e = enter(call, of(controller), lk)) {
    if (e->error().code == kSOk) return Controller2{};
    return *e;
  }
  return Controller2{controller.impl};
}

SysResult<void> set_default_background_color(const Controller2& controller, Color color) {
  std::unique_lock<std::mutex> lk;
  if (auto e = enter("put_DefaultBackgroundColor", of(controller), lk)) return *e;
  of(controller)->background = color;
  return {};
}

SysResult<Controller3> query_controller3(const Controller& controller) {
  constexpr std::string_view call = "QueryInterface(ICoreWebView2Controller3)";
  std::unique_lock<std::mutex> lk;
  if (auto e = enter(call, of(controller), lk)) {
    if (e->error().code == kSOk) return Controller3{};
    return *e;
  }
  return Controller3{controller.impl};
}

SysResult<double> rasterization_scale(const Controller3& controller) {
  std::unique_lock<std::mutex> lk;
  if (auto e = enter("get_RasterizationScale", of(controller), lk)) return *e;
  return of(controller)->rasterization_scale;
}

SysResult<void> set_rasterization_scale(const Controller3& controller, double scale) {
  constexpr std::string_view call = "put_RasterizationScale";
  std::unique_lock<std::mutex> lk;
  if (auto e = enter(call, of(controller), lk)) return *e;
  // Written so that zero, negative values and NaN all fail.
  if (!(scale > 0.0)) return hr_error(call, kHrEInvalidArg);
  of(controller)->rasterization_scale = scale;
  return {};
}

SysResult<void> set_should_detect_monitor_scale_changes(const Controller3& controller, bool detect) {
  std::unique_lock<std::mutex> lk;
  if (auto e = enter("put_ShouldDetectMonitorScaleChanges", of(controller), lk)) return *e;
  of(controller)->detects_monitor_scale = detect;
  return {};
}

// ---- web view ----

SysResult<Settings> settings(const WebView& webview) {
  std::unique_lock<std::mutex> lk;
  if (auto e = enter("get_Settings", webview.impl, lk)) return *e;
  return Settings{webview.impl};
}

SysResult<bool> is_web_message_enabled(const Settings& settings) {
  std::unique_lock<std::mutex> lk;
  if (auto e = enter("get_IsWebMessageEnabled", settings.impl, lk)) return *e;
  return settings.impl->web_message_enabled;
}

SysResult<void> set_web_message_enabled(const Settings& settings, bool enabled) {
  std::unique_lock<std::mutex> lk;
  if (auto e = enter("put_IsWebMessageEnabled", settings.impl, lk)) return *e;
  settings.impl->web_message_enabled = enabled;
  return {};
}

SysResult<void> navigate(const WebView& webview, std::string_view uri) {
  constexpr std::string_view call = "Navigate";
  std::unique_lock<std::mutex> lk;
  if (auto e = enter(call, webview.impl, lk)) return *e;
  // An empty URI is rejected after the common checks, so those errors come first.
  if (uri.empty()) return hr_error(call, kHrEInvalidArg);
  detail::start_navigation(runtime(), webview.impl, std::string(uri), true);
  return {};
}

SysResult<void> reload(const WebView& webview) {
  std::unique_lock<std::mutex> lk;
  if (auto e = enter("Reload", webview.impl, lk)) return *e;
  // Starts again from the current source.
  detail::start_navigation(runtime(), webview.impl, webview.impl->source, true);
  return {};
}

SysResult<std::string> source(const WebView& webview) {
  std::unique_lock<std::mutex> lk;
  if (auto e = enter("get_Source", webview.impl, lk)) return *e;
  return webview.impl->source;
}

namespace {

// Total thread CPU time spent in page responders. Relaxed ordering suffices because the value is
// only a running sum read for reporting.
std::atomic<std::uint64_t> g_page_cpu_ns{0};

std::uint64_t thread_cpu_ns() {
  timespec ts{};
  // Gives 0 when the clock is unavailable. Otherwise e.g. 2 s and 5 ns gives 2'000'000'005.
  if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

// ExecuteScript. `shared`, when set, is the text `script` views: the page's log keeps that very text; otherwise
// the log takes its own (see shared_script_text).
SysResult<void> execute(const WebView& webview, std::string_view script, const SharedScriptText& shared,
                        ExecuteScriptCompletedHandler handler) {
  // The first phase, under the lock, runs the checks, logs the script and picks the responder. The
  // responder and local-storage step then run without the lock as test code. After relocking, a
  // web view that was reset or made unusable meanwhile drops the answer and the handler is never
  // called.
  constexpr std::string_view call = "ExecuteScript";
  const std::shared_ptr<WebViewImpl>& w = webview.impl;
  ctl::ScriptResponder responder;
  ctl::ScriptCall page_call;
  ctl::PageScript record;
  {
    std::unique_lock<std::mutex> lk;
    if (auto e = enter(call, w, lk)) return *e;
    if (!handler) return hr_error(call, kHrEInvalidArg);
    record.document = w->document;
    record.thread = std::this_thread::get_id();
    record.thread_name = base::current_thread_name();
    // Per web view, starting at 1; logged even when the renderer is dead.
    record.seq = ++w->next_script_seq;
    detail::log_script(*w, record, shared ? shared : detail::shared_script_text(script));
    // With a dead renderer the handler gets E_FAIL with result "null", and no responder runs.
    if (!w->renderer_alive) {
      detail::deliver(w->owner, [handler] { handler(kHrEFail, "null"); });
      return {};
    }
    // A per-view responder wins over the runtime default. With neither, the answer is the value
    // "null".
    responder = w->responder ? w->responder : runtime().default_responder;
    page_call = ctl::ScriptCall{w->id, w->document, w->source, script, w->bridge_session};
  }
  const std::uint64_t page_from = thread_cpu_ns();
  detail::apply_local_storage_script(page_call);
  const ctl::ScriptAnswer answer = responder ? responder(page_call) : ctl::ScriptAnswer::value("null");
  g_page_cpu_ns.fetch_add(thread_cpu_ns() - page_from, std::memory_order_relaxed);
  std::lock_guard<std::mutex> lk(runtime().mu);
  if (!w->usable(runtime().generation)) return {};
  if (answer.kind == ctl::ScriptAnswer::Kind::Hang) {
    // The hanging entry outlives the caller's view of the script, so it keeps its own copy of the
    // text.
    record.text = std::string(page_call.text);
    w->hanging.push_back(PendingScript{std::move(record), std::move(handler)});
  } else {
    detail::queue_script_answer(w, std::move(handler), answer);
  }
  return {};
}

}  // namespace

SysResult<void> execute_script(const WebView& webview, std::string_view script, ExecuteScriptCompletedHandler handler) {
  return execute(webview, script, nullptr, std::move(handler));
}

SysResult<void> execute_script(const WebView& webview, SharedScriptText script, ExecuteScriptCompletedHandler handler) {
  // The common checks run first, so thread, injection and state errors win over the E_POINTER for
  // missing text.
  if (!script) {
    std::unique_lock<std::mutex> lk;
    if (auto e = enter("ExecuteScript", webview.impl, lk)) return *e;
    return hr_error("ExecuteScript", kHrEPointer);
  }
  return execute(webview, *script, script, std::move(handler));
}

SysResult<void> add_script_on_document_created(const WebView& webview, std::string_view script,
                                               AddScriptCompletedHandler handler) {
  constexpr std::string_view call = "AddScriptToExecuteOnDocumentCreated";
  std::unique_lock<std::mutex> lk;
  if (auto e = enter(call, webview.impl, lk)) return *e;
  if (!handler) return hr_error(call, kHrEInvalidArg);
  // Ids are numbered per web view: "{script-1}", "{script-2}", ...
  const std::string id = "{script-" + std::to_string(++webview.impl->next_created_script) + "}";
  webview.impl->created_scripts.emplace_back(id, std::string(script));
  detail::deliver(webview.impl->owner, [handler, id] { handler(kSOk, id); });
  return {};
}

SysResult<void> post_web_message_as_json(const WebView& webview, std::string_view json) {
  constexpr std::string_view call = "PostWebMessageAsJson";
  std::unique_lock<std::mutex> lk;
  if (auto e = enter(call, webview.impl, lk)) return *e;
  // Text that does not parse as JSON is rejected. Valid JSON is silently dropped, with success,
  // when web messages are off or the renderer is dead.
  if (!json::parse(json)) return hr_error(call, kHrEInvalidArg);
  if (webview.impl->web_message_enabled && webview.impl->renderer_alive) {
    webview.impl->host_messages.push_back(ctl::HostMessage{true, std::string(json), webview.impl->document});
    detail::bridge_reply_posted(*webview.impl, json);
  }
  return {};
}

// No JSON check here. The same silent drop applies when messages are off or the renderer is dead.
SysResult<void> post_web_message_as_string(const WebView& webview, std::string_view text) {
  std::unique_lock<std::mutex> lk;
  if (auto e = enter("PostWebMessageAsString", webview.impl, lk)) return *e;
  if (webview.impl->web_message_enabled && webview.impl->renderer_alive) {
    webview.impl->host_messages.push_back(ctl::HostMessage{false, std::string(text), webview.impl->document});
  }
  return {};
}

SysResult<WebView3> query_webview3(const WebView& webview) {
  constexpr std::string_view call = "QueryInterface(ICoreWebView2_3)";
  std::unique_lock<std::mutex> lk;
  if (auto e = enter(call, webview.impl, lk)) {
    if (e->error().code == kSOk) return WebView3{};
    return *e;
  }
  return WebView3{webview.impl};
}

SysResult<void> set_virtual_host_name_to_folder_mapping(const WebView3& webview, std::string_view host_name,
                                                        std::string_view folder, HostResourceAccess access) {
  constexpr std::string_view call = "SetVirtualHostNameToFolderMapping";
  std::unique_lock<std::mutex> lk;
  if (auto e = enter(call, webview.impl, lk)) return *e;
  if (host_name.empty() || folder.empty()) return hr_error(call, kHrEInvalidArg);
  (void)access;  // the simulated page loads every mapped file; cross-origin rules are not modelled
  auto& hosts = webview.impl->virtual_hosts;
  // Mapping a host again replaces its folder and moves it to the end of the list.
  std::erase_if(hosts, [&](const auto& h) { return h.first == host_name; });
  hosts.emplace_back(std::string(host_name), std::string(folder));
  return {};
}

SysResult<EventToken> add_navigation_starting(const WebView& webview, NavigationStartingHandler handler) {
  return add_handler("add_NavigationStarting", webview, &HandlerSet::navigation_starting, std::move(handler));
}
SysResult<EventToken> add_navigation_completed(const WebView& webview, NavigationCompletedHandler handler) {
  return add_handler("add_NavigationCompleted", webview, &HandlerSet::navigation_completed, std::move(handler));
}
SysResult<EventToken> add_web_message_received(const WebView& webview, WebMessageReceivedHandler handler) {
  return add_handler("add_WebMessageReceived", webview, &HandlerSet::web_message_received, std::move(handler));
}
SysResult<EventToken> add_process_failed(const WebView& webview, ProcessFailedHandler handler) {
  return add_handler("add_ProcessFailed", webview, &HandlerSet::process_failed, std::move(handler));
}
SysResult<EventToken> add_new_window_requested(const WebView& webview, NewWindowRequestedHandler handler) {
  return add_handler("add_NewWindowRequested", webview, &HandlerSet::new_window_requested, std::move(handler));
}

// Erases the token from each handler map; an unknown token is not an error.
SysResult<void> remove_event_handler(const WebView& webview, EventToken token) {
  std::unique_lock<std::mutex> lk;
  if (auto e = enter("remove_EventHandler", webview.impl, lk)) return *e;
  HandlerSet& h = webview.impl->handlers;
  h.navigation_starting.erase(token.value);
  h.navigation_completed.erase(token.value);
  h.web_message_received.erase(token.value);
  h.process_failed.erase(token.value);
  h.new_window_requested.erase(token.value);
  h.devtools_events.erase(token.value);
  return {};
}

SysResult<void> call_devtools_protocol_method(const WebView& webview, std::string_view method,
                                              std::string_view parameters_json, DevToolsMethodCompletedHandler handler) {
  constexpr std::string_view call = "CallDevToolsProtocolMethod";
  std::unique_lock<std::mutex> lk;
  if (auto e = enter(call, webview.impl, lk)) return *e;
  if (!handler) return hr_error(call, kHrEInvalidArg);
  const auto parameters = json::parse(parameters_json);
  if (!parameters || !parameters->as_object()) return hr_error(call, kHrEInvalidArg);
  std::uint32_t hr = kSOk;
  std::string result = "{}";
  // Only DOMStorage.enable and DOMStorage.disable are handled. Any other method reaches the
  // handler with E_FAIL and a method-not-found body, e.g. "'Page.reload' wasn't found"; the call
  // itself still succeeds.
  if (method == "DOMStorage.enable" || method == "DOMStorage.disable") {
    webview.impl->dom_storage_events = method == "DOMStorage.enable";
  } else {
    hr = kHrEFail;
    result = R"({"code":-32601,"message":)" + detail::json_quote("'" + std::string(method) + "' wasn't found") + "}";
  }
  detail::deliver(webview.impl->owner, [handler, hr, result] { handler(hr, result); });
  return {};
}

SysResult<EventToken> add_devtools_protocol_event_received(const WebView& webview, std::string_view event_name,
                                                           DevToolsEventReceivedHandler handler) {
  // The event name is stored with the handler, under a token from the same counter as the other
  // events.
  return add_handler("add_DevToolsProtocolEventReceived", webview, &HandlerSet::devtools_events,
                     std::make_pair(std::string(event_name), std::move(handler)));
}

}  // namespace platform::webview

namespace platform::sim::webview {

// Whole microseconds, truncated: 1'500 ns reads as 1.
std::uint64_t page_cpu_us() { return platform::webview::g_page_cpu_ns.load(std::memory_order_relaxed) / 1000; }

}  // namespace platform::sim::webview
