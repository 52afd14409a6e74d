// Control of the simulated WebView2 runtime, for tests and tools: the page side of every web view (scripts
// it received, messages the host posted, answers to scripts, messages from the page, navigations), process
// failures, scripted creation outcomes and failure injection.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "platform/types.h"
#include "platform/webview.h"

namespace platform::sim::webview {

namespace wv = platform::webview;

// Forgets every environment, controller, web view, script and injected failure. Objects handed out
// earlier stay valid as handles but belong to nothing; their calls fail with 0x8007139F.
void reset();

// ---- thread affinity ----

// Called (before the call answers RPC_E_WRONG_THREAD) when a WebView2 object is used off its owner thread.
// The default prints the call and aborts the process: the real runtime's answer is never what the system
// wants. A test that provokes the misuse on purpose installs its own hook; an empty hook restores the default.
void set_wrong_thread_hook(std::function<void(std::string_view call)> hook);

// ---- failure injection ----

// The next `times` calls named `call` (the WebView2 name: "Navigate", "get_Source", "add_ProcessFailed",
// "QueryInterface(ICoreWebView2Controller3)", "CreateCoreWebView2EnvironmentWithOptions", ...) fail with
// `hr`; times < 0 means every call until cleared. A QueryInterface "failed" with S_OK succeeds with an
// empty handle.
void fail_call(std::string_view call, std::uint32_t hr, int times = 1);
void clear_failures();

// How the next environment or controller creation completes; each scripted outcome is used once, in
// order, after which creations complete normally.
enum class CreationOutcome {
  Ok,
  Fail,    // the completion carries `hr`
  Null,    // the completion carries S_OK and no object
  Never,   // the completion never runs
};
void script_environment_creation(CreationOutcome outcome, std::uint32_t hr = kHrEFail);
void script_controller_creation(CreationOutcome outcome, std::uint32_t hr = kHrEFail);

// get_BrowserVersionString's answer (default "120.0.2210.91").
void set_browser_version(std::string version);
// Web messages enabled in the settings of web views created from now on (default true).
void set_initial_web_message_enabled(bool enabled);

// ---- observation ----

struct EnvironmentRecord {
  std::string user_data_folder;
  std::string additional_browser_arguments;
  std::thread::id owner;
  std::uint64_t browser_process = 0;  // one per user data folder while it lives
};
std::vector<EnvironmentRecord> environments();

// Every profile name set on controller options, in order, duplicates kept.
std::vector<std::string> profile_names_seen();

// Web views are named by a number, in creation order from 1.
using WebViewId = std::uint64_t;

struct WebViewRecord {
  WebViewId id = 0;
  Hwnd parent;
  std::string user_data_folder;
  std::string profile_name;  // empty: the environment's default profile
  bool in_private = false;
  bool visible = true;
  Rect bounds;
  std::optional<wv::Color> background;  // none until put_DefaultBackgroundColor
  double rasterization_scale = 1.0;
  bool detects_monitor_scale = true;
  bool closed = false;
  bool web_message_enabled = true;
  std::string source;
  std::uint64_t document = 0;  // 0 before the first navigation committed
  std::vector<std::pair<std::string, std::string>> virtual_hosts;  // host name -> folder
};
std::vector<WebViewId> webviews();
std::optional<WebViewRecord> webview(WebViewId id);
// The newest live web view hosted in `parent`.
std::optional<WebViewId> webview_in(Hwnd parent);

// One script as the page received it.
struct PageScript {
  std::string text;
  std::uint64_t document = 0;
  bool at_document_creation = false;  // an AddScriptToExecuteOnDocumentCreated script run by a new document
  std::thread::id thread;             // the thread whose call delivered it (the owner thread)
  std::string thread_name;
  std::uint64_t seq = 0;              // ExecuteScript number within the web view, for answer_script
  bool text_released = false;         // an old entry whose text the log no longer holds (text empty)
};
// The page's log of scripts, oldest first. The log keeps the texts of the latest scripts up to a budget
// (kLoggedScriptTextBudget bytes, and always the latest one); older entries keep their record only, and the
// log keeps its latest entries only (see record_log.h).
inline constexpr std::size_t kLoggedScriptTextBudget = 4u << 20;
std::vector<PageScript> page_scripts(WebViewId id);
// The log's entries from position `seen` on (counting every script the page ever received; those trimmed away
// are left out); `seen` moves past the last.
std::vector<PageScript> page_scripts_since(WebViewId id, std::uint64_t& seen);
// The texts of the same log entries as the log holds them (null where released): a script the program shared
// among pages is the very same text object in each page's log.
std::vector<std::shared_ptr<const std::string>> page_script_texts(WebViewId id);

// A message the host posted to the page.
struct HostMessage {
  bool is_json = false;
  std::string text;
  std::uint64_t document = 0;
};
std::vector<HostMessage> host_messages(WebViewId id);
// As page_scripts_since, for the host's messages.
std::vector<HostMessage> host_messages_since(WebViewId id, std::uint64_t& seen);

// ---- the page: how it answers scripts ----

struct ScriptAnswer {
  enum class Kind {
    Value,  // completion (S_OK, json)
    Throw,  // the script threw: completion (S_OK, "null")
    Hang,   // no completion until answer_script
    Error,  // completion (hr, "null")
  };
  Kind kind = Kind::Value;
  std::string json = "null";
  std::uint32_t hr = kHrEFail;
  // Web messages the page posts (as JSON) right after answering, in order.
  std::vector<std::string> post_json;

  static ScriptAnswer value(std::string json_text) { return {Kind::Value, std::move(json_text)}; }
  static ScriptAnswer thrown() { return {Kind::Throw}; }
  static ScriptAnswer hang() { return {Kind::Hang}; }
  static ScriptAnswer error(std::uint32_t code) { return {Kind::Error, "null", code}; }
};

struct ScriptCall {
  WebViewId webview = 0;
  std::uint64_t document = 0;
  std::string url;  // the document's address
  // The script as the program passed it, valid for the call only: a page reads it, it is not copied per page.
  std::string_view text;
  std::string bridge_session;  // the document's bridge session (see bridge_session); empty without a bridge
};

// Decides every answer of this web view's documents (called on the owner thread, inside ExecuteScript,
// with no simulator lock held). Without a responder every script answers "null".
using ScriptResponder = std::function<ScriptAnswer(const ScriptCall&)>;
void set_responder(WebViewId id, ScriptResponder responder);
// The responder of web views that have none of their own.
void set_default_responder(ScriptResponder responder);
// CPU time (microseconds, all threads) the simulated pages have spent taking the program's scripts: the
// responders and the local-storage model, work a real page does in the browser's own processes. Lets a
// benchmark tell the program's own work from the simulation's.
std::uint64_t page_cpu_us();

// Scripts whose answer hangs, in issue order.
std::vector<PageScript> hanging_scripts(WebViewId id);
// Completes a hanging script (by PageScript::seq). False when no such script hangs.
bool answer_script(WebViewId id, std::uint64_t seq, ScriptAnswer answer);

// ---- a pond page: the host's fixed scripts, recognised ----

enum class ScriptKind {
  Other,
  ReadyProbe,       // the ready gate's probe of __yibReady / __yibBasket
  Display,          // window.__yibDisplay(...)
  PondPause,        // the 'yib-pond-pause' event
  InstanceContext,  // the __yibInstanceSession context update
  TransferRequest,  // a call of __yibTransferRuntime.call
  Mouse,            // window.__yibMouse(...)
  Wheel,            // window.__yibWheel?.(...)
  ShortcutState,    // window.__yibShortcutState(...)
  BridgeSession,    // the bridge's document check: window.__yibBridgeSession||null
};
ScriptKind classify_script(std::string_view text);

// The request id ("rpc:...") and method of a transfer request script.
struct TransferCall {
  std::string request_id;
  std::string method;
};
std::optional<TransferCall> parse_transfer_request(std::string_view text);

// The origin a host bridge script serves ("https://<host>", the literal its origin check compares with),
// or nothing when the script is not the bridge script.
std::optional<std::string> bridge_script_origin(std::string_view text);

// How a pond page behaves.
struct PondPage {
  bool ready = true;                   // false: never becomes ready (the probe answers false)
  std::vector<ScriptKind> throws;      // scripts of these kinds throw
  // Runtime: a page runtime that keeps the transfer contract: prepareSource answers the snapshot
  // {"progress":{...},"schema":1,"transferId":<id>}, prepareTarget {"prepared":true,"transferId":<the
  // snapshot's>}, commitTarget {"writerEpoch":<epoch>}, the other methods null.
  enum class Transfer { Resolve, Reject, Absent, Never, Runtime } transfer = Transfer::Resolve;
  std::string transfer_result = "null";  // Resolve: the runtime's value (JSON)
  std::string transfer_error = "boom";   // Reject: the error's message
  std::vector<std::string> transfer_hangs;  // methods the page never answers, whatever `transfer` says
};
// A responder for set_responder: the probe answers `ready`; a transfer request answers at once and the page
// replies as its bridge would, with the web message {"id":"<bridge session>:sim-<n>","cmd":"yib_transfer_reply",
// "args":{"requestId",...,"ok",...}} ("sim-<n>" alone in a document without a bridge)
// carrying the result, the error message, or "TRANSFER_RUNTIME_UNAVAILABLE" when the runtime is absent;
// Never leaves the call unanswered. The bridge's document check answers the document's bridge session
// (null in a document without a bridge). Everything else answers "null".
ScriptResponder pond_page(PondPage page);

// ---- the page's local storage ----

// One store per origin and user data folder. A page's script written as the program's local-storage write
// (`var k=<literal>,v=<literal>;` ... `localStorage.setItem(k,v)`) writes the entry when it runs.
// The entry under `key` of the web view's current document's store; nothing when it has none.
std::optional<std::string> local_storage_item(WebViewId id, std::string_view key);
// localStorage.setItem(key, value) by the page itself. False when there is no such web view.
bool set_local_storage_item(WebViewId id, std::string_view key, std::string_view value);
void reset_local_storage();
// The JavaScript string literal (JSON's form) that starts at `pos`, unescaped; `end` takes the position
// after its closing quote.
std::optional<std::string> js_literal_at(std::string_view text, std::size_t pos, std::size_t* end = nullptr);

// ---- the page: messages and navigations ----

// chrome.webview.postMessage from the page's current document (page_post_json takes the message as JSON
// text). False (and nothing delivered) when web messages are disabled, the controller is closed, the page's
// process is gone, or the JSON text does not parse.
bool page_post_json(WebViewId id, std::string_view json);
bool page_post_string(WebViewId id, std::string_view text);
// chrome.webview.postMessageWithAdditionalObjects: the message with the objects as the host will read them
// (files with their paths, other objects, or failures of the reads; see WebMessageReceivedArgs).
bool page_post_json_with_objects(WebViewId id, std::string_view json, SysResult<wv::WebMessageObjects> objects);

// ---- the page bridge ----

// The session of the page bridge in the web view's current document. A document has one when a script it
// ran at creation is the host bridge script and the document's origin is the one that script serves: the
// page then holds a random UUID in `__yibBridgeSession`, as the script does. A new document gets a new
// session; a document whose render process ended has none.
std::optional<std::string> bridge_session(WebViewId id);

// A command sent as the page's bridge sends it (`invoke(cmd, args)`): the web message
// {"args":ARGS,"cmd":CMD,"id":"<session>:<n>"}, n counting the document's requests from 1. `reply`
// receives the host's reply message (JSON text) whose id is this request's, once; it is dropped unanswered
// when the document goes first. Nothing when the document has no bridge, the page cannot post, or
// `args_json` is not JSON.
struct BridgeCall {
  std::string id;
  base::Receiver<std::string> reply;
};
std::optional<BridgeCall> page_bridge_invoke(WebViewId id, std::string_view cmd, std::string_view args_json);

// A navigation the page starts itself (location.href = url): the same cycle as Navigate.
bool page_navigate(WebViewId id, std::string_view url);

// window.open(url) from the page's current document: NewWindowRequested on the owner thread; a request that
// no handler marks handled is opened in a browser window of its own (see windows_opened). False when the
// page has no live document.
bool page_open_window(WebViewId id, std::string_view url);
// The addresses the runtime opened in windows of their own, in order.
std::vector<std::string> windows_opened(WebViewId id);

// How a navigation completes, by address prefix (longest match; default success, status 0).
void set_navigation_outcome(std::string_view url_prefix, bool is_success, std::int32_t web_error_status);
// IsSuccess of a virtual-host navigation whose file is missing (a blank document; default false).
void set_missing_page_success(bool is_success);
// Milliseconds (clock time) between NavigationStarting and NavigationCompleted (default 0).
void set_navigation_delay_ms(std::int64_t ms);
// While held, NavigationCompleted events of this web view wait; releasing delivers them in order.
void hold_navigation_completed(WebViewId id, bool hold);
// NavigationCompleted arrives without arguments (a null args pointer) for this web view's next navigation.
void next_navigation_completed_without_args(WebViewId id);

// ---- processes ----

// What ProcessFailed hands to the handlers. Without `args` the handler gets a null args pointer; without
// a sender, a null sender.
struct ProcessFailure {
  std::int32_t kind = wv::kKindRenderProcessExited;
  std::optional<wv::ProcessFailedArgs> args;  // nullopt: args absent
  bool with_sender = true;
};
// Arguments as the runtime gives them for `kind`: v2 with reason crashed, exit code -1 and a description;
// v3 without a module path.
wv::ProcessFailedArgs default_failure_args(std::int32_t kind);

// The browser process of a user data folder exits: ProcessFailed (kind 0) in every web view of that folder;
// those web views, controllers and environments are dead afterwards (0x8007139F), and their hanging scripts
// complete with 0x8007139F after the event. A later environment for the folder starts a new browser process.
// False when no live browser process serves the folder.
bool kill_browser_process(std::string_view user_data_folder);
bool kill_browser_process(std::string_view user_data_folder, const ProcessFailure& failure);
// A failure of kind 1..9 in one web view. Kind 1 (render process exited) leaves the page without a document
// until the next navigation or reload: its hanging scripts and later scripts complete with E_FAIL, and the
// page posts nothing. Kind 0 is kill_browser_process of the web view's folder.
bool fail_process(WebViewId id, const ProcessFailure& failure);

// Simulates a monitor scale change: a controller that still detects monitor scale changes takes `scale`.
void monitor_scale_changed(WebViewId id, double scale);

}  // namespace platform::sim::webview
