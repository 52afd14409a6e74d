// Control of the simulated WebView2 runtime (see webview_control.h).

#include "platform/sim/webview_control.h"

#include "base/json.h"
#include "platform/sim/webview_internal.h"

namespace platform::sim::webview {

using webview_detail::Runtime;
using webview_detail::runtime;
using WebViewPtr = std::shared_ptr<wv::WebViewImpl>;

namespace {

// Under the lock: the live web view with this id (of the current reset generation).
WebViewPtr find(Runtime& rt, WebViewId id) {
  // An id match alone is not enough: the entry must also carry the current reset generation, so a
  // web view stamped with an earlier generation counts as missing and the caller gets null.
  for (const auto& w : rt.webviews) {
    if (w->id == id && w->generation == rt.generation) return w;
  }
  return nullptr;
}

// Builds a plain snapshot of one web view for callers outside the lock; a view without an
// environment reports an empty user data folder.
WebViewRecord record_of(const wv::WebViewImpl& w) {
  WebViewRecord r;
  r.id = w.id;
  r.parent = w.parent;
  r.user_data_folder = w.environment ? w.environment->user_data_folder : std::string();
  r.profile_name = w.profile_name;
  r.in_private = w.in_private;
  r.visible = w.visible;
  r.bounds = w.bounds;
  r.background = w.background;
  r.rasterization_scale = w.rasterization_scale;
  r.detects_monitor_scale = w.detects_monitor_scale;
  r.closed = w.closed;
  r.web_message_enabled = w.web_message_enabled;
  r.source = w.source;
  r.document = w.document;
  r.virtual_hosts = w.virtual_hosts;
  return r;
}

}  // namespace

// Restores every runtime setting to its default under the lock, then drops pending deliveries and
// local storage after that lock scope has ended.
void reset() {
  {
    Runtime& rt = runtime();
    std::lock_guard<std::mutex> lk(rt.mu);
    // Bumping the generation makes find and the usable(rt.generation) checks reject any web view
    // from before this reset.
    ++rt.generation;
    rt.failures.clear();
    rt.environment_script.clear();
    rt.controller_script.clear();
    rt.browser_version = "120.0.2210.91";
    rt.initial_web_message_enabled = true;
    rt.environments.clear();
    rt.browsers.clear();
    // Ids restart with the next created web view, so ids handed out before the reset can be
    // reused.
    rt.next_webview = 0;
    rt.profile_names.clear();
    rt.webviews.clear();
    rt.default_responder = nullptr;
    rt.outcomes.clear();
    rt.missing_page_success = false;
    rt.navigation_delay_ms = 0;
    rt.wrong_thread_hook = nullptr;
  }
  webview_detail::drop_all_deliveries();
  reset_local_storage();
}

// The hook stays in place until replaced here or cleared to null by reset.
void set_wrong_thread_hook(std::function<void(std::string_view call)> hook) {
  std::lock_guard<std::mutex> lk(runtime().mu);
  runtime().wrong_thread_hook = std::move(hook);
}

// A count of zero returns before touching the map, so an injection already registered for this
// call survives; any other count replaces the earlier entry for the same call name.
void fail_call(std::string_view call, std::uint32_t hr, int times) {
  if (times == 0) return;
  std::lock_guard<std::mutex> lk(runtime().mu);
  runtime().failures[std::string(call)] = webview_detail::InjectedFailure{hr, times};
}

void clear_failures() {
  std::lock_guard<std::mutex> lk(runtime().mu);
  runtime().failures.clear();
}

// Each call appends one outcome, so outcomes accumulate in call order until reset clears them.
void script_environment_creation(CreationOutcome outcome, std::uint32_t hr) {
  std::lock_guard<std::mutex> lk(runtime().mu);
  runtime().environment_script.push_back({outcome, hr});
}

void script_controller_creation(CreationOutcome outcome, std::uint32_t hr) {
  std::lock_guard<std::mutex> lk(runtime().mu);
  runtime().controller_script.push_back({outcome, hr});
}

void set_browser_version(std::string version) {
  std::lock_guard<std::mutex> lk(runtime().mu);
  runtime().browser_version = std::move(version);
}

void set_initial_web_message_enabled(bool enabled) {
  std::lock_guard<std::mutex> lk(runtime().mu);
  runtime().initial_web_message_enabled = enabled;
}

// Copies each environment into a record; an environment without a browser reports browser id 0.
std::vector<EnvironmentRecord> environments() {
  std::lock_guard<std::mutex> lk(runtime().mu);
  std::vector<EnvironmentRecord> out;
  for (const auto& e : runtime().environments) {
    out.push_back({e->user_data_folder, e->browser_arguments, e->owner_thread, e->browser ? e->browser->id : 0});
  }
  return out;
}

std::vector<std::string> profile_names_seen() {
  std::lock_guard<std::mutex> lk(runtime().mu);
  return runtime().profile_names.items();
}

// Unlike find, lists every stored id with no generation or closed check.
std::vector<WebViewId> webviews() {
  Runtime& rt = runtime();
  std::lock_guard<std::mutex> lk(rt.mu);
  std::vector<WebViewId> out;
  for (const auto& w : rt.webviews) out.push_back(w->id);
  return out;
}

std::optional<WebViewRecord> webview(WebViewId id) {
  Runtime& rt = runtime();
  std::lock_guard<std::mutex> lk(rt.mu);
  WebViewPtr w = find(rt, id);
  if (!w) return std::nullopt;
  return record_of(*w);
}

// Scans newest first, so when views A and then B share a parent, B's id is returned unless B is
// closed. Generation is not checked here.
std::optional<WebViewId> webview_in(Hwnd parent) {
  Runtime& rt = runtime();
  std::lock_guard<std::mutex> lk(rt.mu);
  for (auto it = rt.webviews.rbegin(); it != rt.webviews.rend(); ++it) {
    if ((*it)->parent == parent && !(*it)->closed) return (*it)->id;
  }
  return std::nullopt;
}

namespace {

// When the log holds the text separately, that text overwrites the copy's own text; otherwise the
// script is returned as logged.
PageScript copied_out(const wv::WebViewImpl::LoggedScript& logged) {
  PageScript out = logged.script;
  if (logged.text) out.text = *logged.text;
  return out;
}

}  // namespace

std::vector<PageScript> page_scripts(WebViewId id) {
  Runtime& rt = runtime();
  std::lock_guard<std::mutex> lk(rt.mu);
  WebViewPtr w = find(rt, id);
  std::vector<PageScript> out;
  if (!w) return out;
  out.reserve(w->scripts.size());
  for (const auto& logged : w->scripts) out.push_back(copied_out(logged));
  return out;
}

// The cursor is passed by reference to the log's since(), so a caller can keep one cursor across
// calls; an unknown id returns empty before since() runs and leaves seen untouched.
std::vector<PageScript> page_scripts_since(WebViewId id, std::uint64_t& seen) {
  Runtime& rt = runtime();
  std::lock_guard<std::mutex> lk(rt.mu);
  WebViewPtr w = find(rt, id);
  std::vector<PageScript> out;
  if (!w) return out;
  for (const auto& logged : w->scripts.since(seen)) out.push_back(copied_out(logged));
  return out;
}

// Returns the shared text pointers themselves, one per logged script, and an entry is null where
// no separate text was logged.
std::vector<std::shared_ptr<const std::string>> page_script_texts(WebViewId id) {
  Runtime& rt = runtime();
  std::lock_guard<std::mutex> lk(rt.mu);
  WebViewPtr w = find(rt, id);
  std::vector<std::shared_ptr<const std::string>> out;
  if (!w) return out;
  out.reserve(w->scripts.size());
  for (const auto& logged : w->scripts) out.push_back(logged.text);
  return out;
}

std::vector<HostMessage> host_messages(WebViewId id) {
  Runtime& rt = runtime();
  std::lock_guard<std::mutex> lk(rt.mu);
  WebViewPtr w = find(rt, id);
  return w ? w->host_messages.items() : std::vector<HostMessage>{};
}

// As with page scripts, an unknown id returns empty without touching seen.
std::vector<HostMessage> host_messages_since(WebViewId id, std::uint64_t& seen) {
  Runtime& rt = runtime();
  std::lock_guard<std::mutex> lk(rt.mu);
  WebViewPtr w = find(rt, id);
  return w ? w->host_messages.since(seen) : std::vector<HostMessage>{};
}

// An unknown id is ignored silently, with no error.
void set_responder(WebViewId id, ScriptResponder responder) {
  Runtime& rt = runtime();
  std::lock_guard<std::mutex> lk(rt.mu);
  if (WebViewPtr w = find(rt, id)) w->responder = std::move(responder);
}

void set_default_responder(ScriptResponder responder) {
  std::lock_guard<std::mutex> lk(runtime().mu);
  runtime().default_responder = std::move(responder);
}

std::vector<PageScript> hanging_scripts(WebViewId id) {
  Runtime& rt = runtime();
  std::lock_guard<std::mutex> lk(rt.mu);
  std::vector<PageScript> out;
  if (WebViewPtr w = find(rt, id)) {
    for (const auto& p : w->hanging) out.push_back(p.script);
  }
  return out;
}

// Looks for the pending script with this sequence number. A Hang answer leaves it pending yet
// still returns true. Any other answer removes it and queues the answer. Returns false for an
// unknown id or a sequence number that is not pending.
bool answer_script(WebViewId id, std::uint64_t seq, ScriptAnswer answer) {
  Runtime& rt = runtime();
  std::lock_guard<std::mutex> lk(rt.mu);
  WebViewPtr w = find(rt, id);
  if (!w) return false;
  for (auto it = w->hanging.begin(); it != w->hanging.end(); ++it) {
    if (it->script.seq != seq) continue;
    if (answer.kind == ScriptAnswer::Kind::Hang) return true;
    // The handler is moved out before erase, because erase destroys the element that holds it.
    wv::ExecuteScriptCompletedHandler handler = std::move(it->handler);
    w->hanging.erase(it);
    webview_detail::queue_script_answer(w, std::move(handler), answer);
    return true;
  }
  return false;
}

namespace {

// Queues a message from the page only when the view exists, is usable in this generation, has
// messaging enabled and has a live renderer; otherwise returns false and queues nothing.
bool page_post(WebViewId id, std::string json, std::optional<std::string> text,
               SysResult<wv::WebMessageObjects> objects = wv::WebMessageObjects{}) {
  Runtime& rt = runtime();
  std::lock_guard<std::mutex> lk(rt.mu);
  WebViewPtr w = find(rt, id);
  if (!w || !w->usable(rt.generation) || !w->web_message_enabled || !w->renderer_alive) return false;
  webview_detail::queue_web_message(w, std::move(json), std::move(text), std::move(objects));
  return true;
}

}  // namespace

bool page_post_json(WebViewId id, std::string_view json) {
  // Malformed JSON is rejected before the lock is taken, so nothing is queued.
  if (!json::parse(json)) return false;
  return page_post(id, std::string(json), std::nullopt);
}

bool page_post_json_with_objects(WebViewId id, std::string_view json, SysResult<wv::WebMessageObjects> objects) {
  if (!json::parse(json)) return false;
  return page_post(id, std::string(json), std::nullopt, std::move(objects));
}

bool page_post_string(WebViewId id, std::string_view text) {
  // The page receives the quoted JSON form, while the raw text is kept alongside it for the string
  // form of the message.
  return page_post(id, webview_detail::json_quote(text), std::string(text));
}

// An empty session means no bridge is set up, which is reported as nullopt.
std::optional<std::string> bridge_session(WebViewId id) {
  Runtime& rt = runtime();
  std::lock_guard<std::mutex> lk(rt.mu);
  WebViewPtr w = find(rt, id);
  if (!w || !w->usable(rt.generation) || w->bridge_session.empty()) return std::nullopt;
  return w->bridge_session;
}

// Posts a bridge command as a page message and returns the request id with the receiving end of a
// one-slot channel. The reply is matched by that id in bridge_waiters. Bad argument JSON, an
// unusable view, disabled messaging, a dead renderer or no session all yield nullopt.
std::optional<BridgeCall> page_bridge_invoke(WebViewId id, std::string_view cmd, std::string_view args_json) {
  auto args = json::parse(args_json);
  if (!args) return std::nullopt;
  Runtime& rt = runtime();
  std::lock_guard<std::mutex> lk(rt.mu);
  WebViewPtr w = find(rt, id);
  if (!w || !w->usable(rt.generation) || !w->web_message_enabled || !w->renderer_alive ||
      w->bridge_session.empty()) {
    return std::nullopt;
  }
  // Pre-increment: if bridge_seq was 4 it becomes 5, and the id is the session followed by ":5",
  // so ids within one session do not repeat.
  const std::string request_id = w->bridge_session + ":" + std::to_string(++w->bridge_seq);
  json::Object message;
  message["args"] = std::move(*args);
  message["cmd"] = std::string(cmd);
  message["id"] = request_id;
  auto [tx, rx] = base::channel<std::string>(1);
  // insert_or_assign replaces any waiter already registered under the same id rather than failing.
  w->bridge_waiters.insert_or_assign(request_id, std::move(tx));
  webview_detail::queue_web_message(w, json::write_compact(json::Value(std::move(message))), std::nullopt);
  return BridgeCall{request_id, std::move(rx)};
}

// An empty URL is refused along with an unknown or unusable view.
bool page_navigate(WebViewId id, std::string_view url) {
  Runtime& rt = runtime();
  std::lock_guard<std::mutex> lk(rt.mu);
  WebViewPtr w = find(rt, id);
  if (!w || !w->usable(rt.generation) || url.empty()) return false;
  webview_detail::start_navigation(rt, w, std::string(url), false);
  return true;
}

// Needs a live renderer and a non-zero document, so a view that has not loaded a document cannot
// open windows.
bool page_open_window(WebViewId id, std::string_view url) {
  Runtime& rt = runtime();
  std::lock_guard<std::mutex> lk(rt.mu);
  WebViewPtr w = find(rt, id);
  if (!w || !w->usable(rt.generation) || !w->renderer_alive || w->document == 0) return false;
  webview_detail::queue_new_window(w, std::string(url));
  return true;
}

std::vector<std::string> windows_opened(WebViewId id) {
  Runtime& rt = runtime();
  std::lock_guard<std::mutex> lk(rt.mu);
  WebViewPtr w = find(rt, id);
  return w ? w->opened_windows.items() : std::vector<std::string>{};
}

// Outcomes are keyed by URL prefix; setting the same prefix again overwrites the earlier outcome.
void set_navigation_outcome(std::string_view url_prefix, bool is_success, std::int32_t web_error_status) {
  std::lock_guard<std::mutex> lk(runtime().mu);
  runtime().outcomes[std::string(url_prefix)] = {is_success, web_error_status};
}

void set_missing_page_success(bool is_success) {
  std::lock_guard<std::mutex> lk(runtime().mu);
  runtime().missing_page_success = is_success;
}

// Negative delays clamp to zero, so -5 becomes 0.
void set_navigation_delay_ms(std::int64_t ms) {
  std::lock_guard<std::mutex> lk(runtime().mu);
  runtime().navigation_delay_ms = ms < 0 ? 0 : ms;
}

// Setting hold to true only raises the flag. Clearing it delivers everything in held_completed to
// the view's owner, oldest first. An unknown id does nothing.
void hold_navigation_completed(WebViewId id, bool hold) {
  Runtime& rt = runtime();
  std::lock_guard<std::mutex> lk(rt.mu);
  WebViewPtr w = find(rt, id);
  if (!w) return;
  w->hold_completed = hold;
  if (hold) return;
  // Each event is moved out of the front and then popped, which keeps the first-in, first-out
  // order.
  while (!w->held_completed.empty()) {
    webview_detail::deliver(w->owner, std::move(w->held_completed.front()));
    w->held_completed.pop_front();
  }
}

void next_navigation_completed_without_args(WebViewId id) {
  Runtime& rt = runtime();
  std::lock_guard<std::mutex> lk(rt.mu);
  if (WebViewPtr w = find(rt, id)) w->next_completed_without_args = true;
}

namespace {

// Under the lock: scripts that hang in a page whose process died complete with `hr` after the event.
void fail_hanging(const WebViewPtr& w, std::uint32_t hr) {
  // A moved-from vector is valid but in an unspecified state, so clear makes hanging surely empty.
  // Each taken handler is then answered with an error carrying hr.
  std::vector<wv::PendingScript> hanging = std::move(w->hanging);
  w->hanging.clear();
  for (auto& p : hanging) webview_detail::queue_script_answer(w, std::move(p.handler), ScriptAnswer::error(hr));
}

}  // namespace

// Builds failure args for a kind: the reason is unresponsive only for the render-unresponsive kind
// and crashed otherwise. Exit code is -1, the description depends on whether the browser process
// exited, and v3 is left default.
wv::ProcessFailedArgs default_failure_args(std::int32_t kind) {
  wv::ProcessFailedArgs args;
  args.kind = kind;
  wv::ProcessFailedArgs2 v2;
  v2.reason = kind == wv::kKindRenderProcessUnresponsive ? wv::kReasonUnresponsive : wv::kReasonCrashed;
  v2.exit_code = -1;
  v2.process_description = std::optional<std::u16string>(kind == wv::kKindBrowserProcessExited ? u"msedgewebview2.exe"
                                                                                                  : u"renderer");
  args.v2 = v2;
  args.v3 = wv::ProcessFailedArgs3{};
  return args;
}

// Uses the default browser-exited failure for the given folder.
bool kill_browser_process(std::string_view user_data_folder) {
  return kill_browser_process(user_data_folder,
                              ProcessFailure{wv::kKindBrowserProcessExited,
                                             default_failure_args(wv::kKindBrowserProcessExited), true});
}

// Returns false if the folder has no browser entry, the entry is null, or the browser is already
// dead. Otherwise every unclosed, current-generation view sharing that browser loses its renderer
// and document bridge, gets a failure event, and has its pending scripts failed with
// kHrInvalidState.
bool kill_browser_process(std::string_view user_data_folder, const ProcessFailure& failure) {
  Runtime& rt = runtime();
  std::lock_guard<std::mutex> lk(rt.mu);
  auto it = rt.browsers.find(std::string(user_data_folder));
  if (it == rt.browsers.end() || !it->second || !it->second->alive) return false;
  // The local copy keeps the browser reachable for the comparison in the loop after erase removes
  // the map's entry.
  std::shared_ptr<wv::BrowserProcess> browser = it->second;
  browser->alive = false;
  rt.browsers.erase(it);
  for (const auto& w : rt.webviews) {
    if (w->generation == rt.generation && !w->closed && w->environment && w->environment->browser == browser) {
      w->renderer_alive = false;
      webview_detail::end_document_bridge(*w);
      webview_detail::queue_process_failed(w, failure);
      fail_hanging(w, wv::kHrInvalidState);
    }
  }
  return true;
}

// Render-process exits kill the renderer, end the bridge and fail pending scripts with kHrEFail.
// Other non-browser kinds only queue the event. Browser exits copy the folder, leave the lock
// scope, then call kill_browser_process, which locks the same non-recursive mutex itself and would
// block if called while it is held.
bool fail_process(WebViewId id, const ProcessFailure& failure) {
  std::string folder;
  {
    Runtime& rt = runtime();
    std::lock_guard<std::mutex> lk(rt.mu);
    WebViewPtr w = find(rt, id);
    if (!w || !w->usable(rt.generation)) return false;
    if (failure.kind != wv::kKindBrowserProcessExited) {
      webview_detail::queue_process_failed(w, failure);
      if (failure.kind == wv::kKindRenderProcessExited) {
        w->renderer_alive = false;
        webview_detail::end_document_bridge(*w);
        fail_hanging(w, kHrEFail);
      }
      return true;
    }
    folder = w->environment->user_data_folder;
  }
  return kill_browser_process(folder, failure);
}

// The scale is applied only when the view tracks monitor scale and the value is positive, so 0 or
// -1 is ignored.
void monitor_scale_changed(WebViewId id, double scale) {
  Runtime& rt = runtime();
  std::lock_guard<std::mutex> lk(rt.mu);
  WebViewPtr w = find(rt, id);
  if (w && w->detects_monitor_scale && scale > 0.0) w->rasterization_scale = scale;
}

}  // namespace platform::sim::webview
