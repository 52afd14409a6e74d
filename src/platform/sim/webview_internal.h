// Inside the simulated WebView2 runtime: the objects behind the handles, the runtime's one lock, and the
// delivery of completions and events to their owner thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "platform/sim/webview_control.h"
#include "platform/sim/record_log.h"
#include "platform/webview.h"

namespace platform::sim::webview_detail {

namespace wv = platform::webview;
namespace ctl = platform::sim::webview;

// ---- delivery to the owner thread ----

// The queue of one owner thread. Work queued here runs only while that thread retrieves its messages.
struct Owner;

// The calling thread's owner queue, made on first use.
std::shared_ptr<Owner> owner_of_this_thread();
// On the owner thread, before its first delivery: makes its hidden message window.
void prepare_owner(const std::shared_ptr<Owner>& owner);
// Queues `fn` for the owner thread, at once or when the clock reaches `due_ms`.
void deliver(const std::shared_ptr<Owner>& owner, std::function<void()> fn);
void deliver_at(const std::shared_ptr<Owner>& owner, std::int64_t due_ms, std::function<void()> fn);
// Drops every queued and scheduled delivery (reset).
void drop_all_deliveries();

}  // namespace platform::sim::webview_detail

namespace platform::webview {

struct BrowserProcess {
  std::uint64_t id = 0;
  std::string user_data_folder;
  std::string browser_arguments;
  bool alive = true;
};

struct EnvironmentImpl {
  std::uint64_t generation = 0;  // the reset generation it was made in
  std::thread::id owner_thread;
  std::shared_ptr<sim::webview_detail::Owner> owner;
  std::string user_data_folder;
  std::string browser_arguments;
  std::shared_ptr<BrowserProcess> browser;
};

struct ControllerOptionsImpl {
  std::uint64_t generation = 0;
  std::thread::id owner_thread;
  std::string profile_name;
  bool in_private = false;
};

struct HandlerSet {
  std::map<std::int64_t, NavigationStartingHandler> navigation_starting;
  std::map<std::int64_t, NavigationCompletedHandler> navigation_completed;
  std::map<std::int64_t, WebMessageReceivedHandler> web_message_received;
  std::map<std::int64_t, ProcessFailedHandler> process_failed;
  std::map<std::int64_t, NewWindowRequestedHandler> new_window_requested;
  std::map<std::int64_t, std::pair<std::string, DevToolsEventReceivedHandler>> devtools_events;  // by event name
};

struct PendingScript {
  sim::webview::PageScript script;
  ExecuteScriptCompletedHandler handler;
};

struct WebViewImpl {
  std::uint64_t id = 0;
  std::uint64_t generation = 0;
  std::thread::id owner_thread;
  std::shared_ptr<sim::webview_detail::Owner> owner;
  std::shared_ptr<EnvironmentImpl> environment;

  // Controller state (one controller per web view).
  Hwnd parent;
  std::string profile_name;
  bool in_private = false;
  bool visible = true;
  Rect bounds;
  std::optional<Color> background;
  double rasterization_scale = 1.0;
  bool detects_monitor_scale = true;
  bool closed = false;

  // Web view state.
  bool web_message_enabled = true;
  bool dom_storage_events = false;  // "DOMStorage.enable" was called
  std::string source = "about:blank";
  std::uint64_t document = 0;
  bool renderer_alive = true;
  std::vector<std::pair<std::string, std::string>> virtual_hosts;
  std::vector<std::pair<std::string, std::string>> created_scripts;  // id, text
  std::uint64_t next_created_script = 0;
  std::uint64_t next_navigation = 0;
  std::uint64_t next_script_seq = 0;
  bool hold_completed = false;
  bool next_completed_without_args = false;
  std::deque<std::function<void()>> held_completed;
  HandlerSet handlers;
  std::int64_t next_token = 0;
  // The page's log of scripts: each entry's text is held apart and shared, since the same large script
  // (the settings event carries the whole settings answer) reaches every page; page_scripts copies it out.
  struct LoggedScript {
    sim::webview::PageScript script;  // text left empty
    std::shared_ptr<const std::string> text;
  };
  sim::RecordLog<LoggedScript> scripts;
  std::size_t logged_text_bytes = 0;  // of the texts `scripts` still holds
  std::size_t first_logged_text = 0;  // index of the first entry of `scripts` that holds its text
  std::vector<PendingScript> hanging;
  sim::RecordLog<sim::webview::HostMessage> host_messages;
  sim::RecordLog<std::string> opened_windows;  // new-window requests no handler took
  // The page bridge of the current document (see bridge_session in webview_control.h): its session (empty
  // without a bridge), the sequence of its last request, and the calls waiting for the host's reply.
  std::string bridge_session;
  std::uint64_t bridge_seq = 0;
  std::map<std::string, base::Sender<std::string>> bridge_waiters;
  sim::webview::ScriptResponder responder;

  // Alive: not closed, not reset away, browser process running.
  bool usable(std::uint64_t current_generation) const {
    return !closed && generation == current_generation && environment && environment->browser &&
           environment->browser->alive;
  }
};

struct ControllerImpl {
  std::shared_ptr<WebViewImpl> webview;
};

}  // namespace platform::webview

namespace platform::sim::webview_detail {

// The text of a script for a page's log. A large text equal to the one logged just before (the same script
// sent to every page) shares that one's copy.
std::shared_ptr<const std::string> shared_script_text(std::string_view text);
// Adds a script to the page's log, releasing the texts of the oldest entries beyond the log's text budget:
// a page that hears a large settings event again and again holds a bounded amount, as a browser does.
void log_script(wv::WebViewImpl& w, ctl::PageScript record, std::shared_ptr<const std::string> text);

struct ScriptedCreation {
  ctl::CreationOutcome outcome = ctl::CreationOutcome::Ok;
  std::uint32_t hr = 0;
};

struct InjectedFailure {
  std::uint32_t hr = 0;
  int times = 0;  // < 0: until cleared
};

// The whole runtime behind one lock. Handlers and responders never run while it is held; deliveries may be
// queued under it (lock order: runtime, then an owner's queue).
struct Runtime {
  std::mutex mu;
  std::uint64_t generation = 1;
  std::map<std::string, InjectedFailure, std::less<>> failures;
  std::deque<ScriptedCreation> environment_script;
  std::deque<ScriptedCreation> controller_script;
  std::string browser_version = "120.0.2210.91";
  bool initial_web_message_enabled = true;
  std::vector<std::shared_ptr<wv::EnvironmentImpl>> environments;
  std::map<std::string, std::shared_ptr<wv::BrowserProcess>> browsers;  // live ones, by user data folder
  std::uint64_t next_browser = 0;
  std::uint64_t next_webview = 0;
  sim::RecordLog<std::string> profile_names;
  std::vector<std::shared_ptr<wv::WebViewImpl>> webviews;
  ctl::ScriptResponder default_responder;
  std::map<std::string, std::pair<bool, std::int32_t>> outcomes;  // url prefix -> (success, status)
  bool missing_page_success = false;
  std::int64_t navigation_delay_ms = 0;
  std::function<void(std::string_view)> wrong_thread_hook;
};

Runtime& runtime();

// The error of an HRESULT, with the text the system gives for it.
std::unexpected<SysError> hr_error(std::string_view call, std::uint32_t hr);
// Under the runtime lock: the injected failure of `call`, consuming one use.
std::optional<std::uint32_t> take_failure(Runtime& rt, std::string_view call);

// The navigation cycle of one web view: Starting now (queued), then commit and Completed. Under the lock.
void start_navigation(Runtime& rt, const std::shared_ptr<wv::WebViewImpl>& w, std::string uri, bool user_initiated);
// Queues ProcessFailed for one web view. Under the lock.
void queue_process_failed(const std::shared_ptr<wv::WebViewImpl>& w, const ctl::ProcessFailure& failure);
// Queues WebMessageReceived from the page. Under the lock.
void queue_web_message(const std::shared_ptr<wv::WebViewImpl>& w, std::string json, std::optional<std::string> text,
                       SysResult<wv::WebMessageObjects> objects = wv::WebMessageObjects{});
// Queues NewWindowRequested from the page's current document. Under the lock.
void queue_new_window(const std::shared_ptr<wv::WebViewImpl>& w, std::string uri);
// Queues the completion of a script answered by the page (and the page's messages after it). Under the lock.
void queue_script_answer(const std::shared_ptr<wv::WebViewImpl>& w, wv::ExecuteScriptCompletedHandler handler,
                         const ctl::ScriptAnswer& answer);
// Under the lock: the document that just committed takes its bridge from the document-created scripts; the
// calls of the document before it are dropped unanswered.
void start_document_bridge(wv::WebViewImpl& w);
// Under the lock: the page's document is gone (its render process ended); its bridge goes with it.
void end_document_bridge(wv::WebViewImpl& w);
// Under the lock: a JSON message the host posted reaches the bridge call it answers, if one waits.
void bridge_reply_posted(wv::WebViewImpl& w, std::string_view json);
// The responder of web views that have none of their own (null when none is set). Not under the lock.
ctl::ScriptResponder default_script_responder();
// What a script does to the page's local storage when it is the program's local-storage write. Not under
// the lock.
void apply_local_storage_script(const ctl::ScriptCall& call);
// A JSON string literal as JSON.stringify writes it.
std::string json_quote(std::string_view text);

}  // namespace platform::sim::webview_detail

