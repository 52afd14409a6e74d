// The page side of the simulated WebView2 runtime: the navigation cycle, documents, scripts that a
// document runs, messages from the page and process failures, each queued to the web view's owner thread.

#include <algorithm>
#include <filesystem>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/once.h"
#include "base/text.h"
#include "base/thread.h"
#include "platform/sim/webview_internal.h"

namespace platform::sim::webview_detail {

// Scripts under 64 KiB get their own copy. Larger ones are compared with the last large text
// handed out anywhere and share that copy when equal. Example: the same 1 MiB settings script sent
// to three pages in a row yields one string object. A different large script in between replaces
// the remembered copy, so only consecutive repeats share.
std::shared_ptr<const std::string> shared_script_text(std::string_view text) {
  // Small scripts are copied: sharing pays only where a copy of the text costs more than the comparison.
  constexpr std::size_t kSharedFrom = 64 * 1024;
  if (text.size() < kSharedFrom) return std::make_shared<const std::string>(text);
  // One remembered text for the whole process, guarded by its own mutex because pages on different
  // owner threads log scripts concurrently.
  static base::NoDestructor<std::mutex> mu;
  static base::NoDestructor<std::shared_ptr<const std::string>> last;
  std::lock_guard lock(*mu);
  if (!*last || **last != text) *last = std::make_shared<const std::string>(text);
  return *last;
}

using wv::WebViewImpl;

// Rule kept here: entries before first_logged_text have released their text, and those from it on
// hold theirs. logged_text_bytes sums only the held texts.
void log_script(WebViewImpl& w, sim::webview::PageScript record, std::shared_ptr<const std::string> text) {
  w.logged_text_bytes += text->size();
  // The RecordLog may trim its oldest entries to keep its length. The callback takes the bytes of
  // any trimmed entry that still held text off the total, and the return value counts the trimmed
  // entries.
  const std::size_t dropped = w.scripts.push_back({std::move(record), std::move(text)}, [&](const auto& old) {
    if (old.text) w.logged_text_bytes -= old.text->size();
  });
  // Trimming shifts every index down by `dropped`. When trimming reached past the first
  // text-holding entry, the index clamps to 0.
  w.first_logged_text -= std::min(w.first_logged_text, dropped);
  // Releases texts oldest first until back under the budget, but never the newest entry's.
  // Example: three 1.5 MiB scripts make 4.5 MiB, over 4 MiB, so the first is released, leaving 3
  // MiB; one 6 MiB script alone stays held.
  while (w.logged_text_bytes > sim::webview::kLoggedScriptTextBudget && w.first_logged_text + 1 < w.scripts.size()) {
    auto& oldest = w.scripts[w.first_logged_text++];
    w.logged_text_bytes -= oldest.text->size();
    oldest.text = nullptr;
    oldest.script.text_released = true;
  }
}

Runtime& runtime() {
  static base::NoDestructor<Runtime> rt;
  return *rt;
}

// Four codes get fixed texts. The invalid-state HRESULT takes the system text of the plain error
// code kErrorInvalidState, and every other code goes to system_message as is.
std::unexpected<SysError> hr_error(std::string_view call, std::uint32_t hr) {
  std::string message;
  switch (hr) {
    case wv::kHrENoInterface: message = "No such interface supported"; break;
    case wv::kHrEPointer: message = "Invalid pointer"; break;
    case wv::kHrEUnexpected: message = "Catastrophic failure"; break;
    case wv::kHrInvalidState: message = system_message(kErrorInvalidState); break;
    default: message = system_message(hr); break;
  }
  return std::unexpected(SysError{std::string(call), hr, std::move(message)});
}

// A positive count is spent one use per call and the entry is removed when it reaches zero.
// Example: times 2 fails two calls, then the third finds nothing. A negative count never changes,
// so the entry stays until the failures are cleared.
std::optional<std::uint32_t> take_failure(Runtime& rt, std::string_view call) {
  auto it = rt.failures.find(call);
  if (it == rt.failures.end()) return std::nullopt;
  const std::uint32_t hr = it->second.hr;
  if (it->second.times > 0 && --it->second.times == 0) rt.failures.erase(it);
  return hr;
}

std::string json_quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

namespace {

// "https://host[:port]" of an address: its scheme and authority.
std::string_view origin_of(std::string_view uri) {
  const std::size_t scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return {};
  const std::size_t path = uri.find_first_of("/?#", scheme_end + 3);
  return uri.substr(0, path);
}

// A random version-4 UUID in its usual lower-case form, as crypto.randomUUID() makes one.
std::string random_uuid() {
  static constexpr char kHex[] = "0123456789abcdef";
  auto bytes = base::crypto::random_bytes(16);
  std::string raw = bytes ? std::move(*bytes) : std::string(16, '\0');
  // Sets the version nibble to 4 and the top variant bits to 10, as a version-4 UUID requires.
  raw[6] = static_cast<char>((raw[6] & 0x0f) | 0x40);
  raw[8] = static_cast<char>((raw[8] & 0x3f) | 0x80);
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 hex-digit groups.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    const auto b = static_cast<unsigned char>(raw[i]);
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace

// Clearing first drops the old document's waiting calls, whose senders go away unanswered. The
// first document-created script whose origin equals the document's origin, compared ignoring ASCII
// case, gives a fresh session. An empty origin is excluded so that a scheme-less source such as
// about:blank, whose origin_of is empty, never matches.
void start_document_bridge(WebViewImpl& w) {
  end_document_bridge(w);
  for (const auto& [id, text] : w.created_scripts) {
    auto origin = ctl::bridge_script_origin(text);
    if (origin && !origin->empty() && base::text::iequals_ascii(*origin, origin_of(w.source))) {
      w.bridge_session = random_uuid();
      return;
    }
  }
}

void end_document_bridge(WebViewImpl& w) {
  w.bridge_session.clear();
  w.bridge_seq = 0;
  w.bridge_waiters.clear();
}

// Non-JSON messages, messages without a string "id" and ids nobody waits for are ignored. The
// waiter is removed after one send, so a second reply with the same id goes nowhere.
void bridge_reply_posted(WebViewImpl& w, std::string_view json) {
  if (w.bridge_waiters.empty()) return;
  auto message = json::parse(json);
  const json::Value* id = message ? message->find("id") : nullptr;
  const std::string* text = id ? id->as_string() : nullptr;
  if (!text) return;
  auto it = w.bridge_waiters.find(*text);
  if (it == w.bridge_waiters.end()) return;
  (void)it->second.try_send(std::string(json));
  w.bridge_waiters.erase(it);
}

namespace {

// Unlike usable, this does not require a live browser process. ProcessFailed and script
// completions therefore still reach the handlers after the process has died.
bool alive_for_events(const std::shared_ptr<WebViewImpl>& w) {
  return !w->closed && w->generation == runtime().generation;
}

struct Outcome {
  bool is_success = true;
  std::int32_t status = wv::kWebErrorUnknown;
};

// "https://host/path?query" -> host and path (without query or fragment).
bool split_https(std::string_view uri, std::string& host, std::string& path) {
  constexpr std::string_view kScheme = "https://";
  if (uri.substr(0, kScheme.size()) != kScheme) return false;
  uri.remove_prefix(kScheme.size());
  const std::size_t end = uri.find_first_of("?#");
  if (end != std::string_view::npos) uri = uri.substr(0, end);
  const std::size_t slash = uri.find('/');
  host = std::string(uri.substr(0, slash));
  path = slash == std::string_view::npos ? std::string() : std::string(uri.substr(slash + 1));
  return true;
}

std::string lower_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Under the lock: how a navigation to `uri` in `w` completes.
Outcome outcome_for(Runtime& rt, const WebViewImpl& w, const std::string& uri) {
  std::string host;
  std::string path;
  if (split_https(uri, host, path)) {
    // The first virtual host whose name matches, ignoring ASCII case, decides by itself, and the
    // prefix table is not consulted. A filesystem error counts as a missing file.
    for (const auto& [name, folder] : w.virtual_hosts) {
      if (lower_ascii(name) != lower_ascii(host)) continue;
      std::error_code ec;
      const bool found = std::filesystem::is_regular_file(std::filesystem::path(folder) / path, ec);
      if (!found) return Outcome{rt.missing_page_success, wv::kWebErrorUnknown};
      return Outcome{};
    }
  }
  const std::pair<bool, std::int32_t>* best = nullptr;
  std::size_t best_len = 0;
  for (const auto& [prefix, outcome] : rt.outcomes) {
    if (uri.compare(0, prefix.size(), prefix) == 0 && (best == nullptr || prefix.size() >= best_len)) {
      best = &outcome;
      best_len = prefix.size();
    }
  }
  if (best) return Outcome{best->first, best->second};
  return Outcome{};
}

// Handlers are copied under the lock and called without it, since a handler may call back into the
// runtime. A web view no longer usable when the work runs gets no event.
void run_navigation_completed(const std::shared_ptr<WebViewImpl>& w, std::uint64_t navigation_id, Outcome outcome,
                              bool without_args) {
  std::vector<wv::NavigationCompletedHandler> handlers;
  {
    std::lock_guard<std::mutex> lk(runtime().mu);
    if (!w->usable(runtime().generation)) return;
    for (const auto& [token, h] : w->handlers.navigation_completed) handlers.push_back(h);
  }
  wv::NavigationCompletedArgs args;
  args.is_success = outcome.is_success;
  args.web_error_status = outcome.status;
  args.navigation_id = navigation_id;
  const wv::WebView sender{w};
  for (const auto& h : handlers) h(sender, without_args ? nullptr : &args);
}

// Under the lock: queues NavigationCompleted after the configured delay, or parks it while held.
void schedule_completed(Runtime& rt, const std::shared_ptr<WebViewImpl>& w, std::uint64_t navigation_id,
                        Outcome outcome) {
  // The flag is consumed by this navigation whatever its outcome, cancelled ones included.
  const bool without_args = std::exchange(w->next_completed_without_args, false);
  auto fn = [w, navigation_id, outcome, without_args] {
    run_navigation_completed(w, navigation_id, outcome, without_args);
  };
  // Held completions are parked in order on the web view instead of the owner queue.
  if (w->hold_completed) {
    w->held_completed.push_back(std::move(fn));
    return;
  }
  deliver_at(w->owner, base::clock::steady_ms() + rt.navigation_delay_ms, std::move(fn));
}

void run_navigation_starting(const std::shared_ptr<WebViewImpl>& w, std::uint64_t navigation_id, std::string uri,
                             bool user_initiated) {
  std::vector<wv::NavigationStartingHandler> handlers;
  {
    std::lock_guard<std::mutex> lk(runtime().mu);
    if (!w->usable(runtime().generation)) return;
    for (const auto& [token, h] : w->handlers.navigation_starting) handlers.push_back(h);
  }
  wv::NavigationStartingArgs args;
  args.uri = uri;
  args.navigation_id = navigation_id;
  args.is_user_initiated = user_initiated;
  const wv::WebView sender{w};
  // Handlers receive args by reference; the cancel flag one of them sets is read below.
  for (const auto& h : handlers) h(sender, args);

  Runtime& rt = runtime();
  std::lock_guard<std::mutex> lk(rt.mu);
  // The handlers ran without the lock and may have closed the web view or reset the runtime, so
  // usability is checked again before committing.
  if (!w->usable(rt.generation)) return;
  if (args.cancel) {
    // A cancelled navigation commits nothing: document, source and bridge stay as they were, and
    // only a failed Completed follows.
    schedule_completed(rt, w, navigation_id, Outcome{false, wv::kWebErrorOperationCanceled});
    return;
  }
  // Commit: a new document with a new render process; the document-created scripts run first.
  ++w->document;
  w->source = uri;
  w->renderer_alive = true;
  // Each document-created script is logged for the new document in the order it was added, with
  // this owner thread as its deliverer, before the bridge is decided and Completed is scheduled.
  for (const auto& [id, text] : w->created_scripts) {
    ctl::PageScript s;
    s.document = w->document;
    s.at_document_creation = true;
    s.thread = std::this_thread::get_id();
    s.thread_name = base::current_thread_name();
    log_script(*w, std::move(s), shared_script_text(text));
  }
  start_document_bridge(*w);
  schedule_completed(rt, w, navigation_id, outcome_for(rt, *w, uri));
}

}  // namespace

void start_navigation(Runtime& rt, const std::shared_ptr<WebViewImpl>& w, std::string uri, bool user_initiated) {
  (void)rt;
  // The id is taken now, under the caller's lock, so ids follow the order of the calls while
  // Starting runs later on the owner thread.
  const std::uint64_t id = ++w->next_navigation;
  deliver(w->owner, [w, id, uri = std::move(uri), user_initiated] {
    run_navigation_starting(w, id, uri, user_initiated);
  });
}

void queue_process_failed(const std::shared_ptr<WebViewImpl>& w, const ctl::ProcessFailure& failure) {
  // The failure is copied into the work, so the caller's object need not outlive it. with_sender
  // and args decide whether handlers see null pointers.
  deliver(w->owner, [w, failure] {
    std::vector<wv::ProcessFailedHandler> handlers;
    {
      std::lock_guard<std::mutex> lk(runtime().mu);
      if (!alive_for_events(w)) return;
      for (const auto& [token, h] : w->handlers.process_failed) handlers.push_back(h);
    }
    const wv::WebView sender{w};
    for (const auto& h : handlers) {
      h(failure.with_sender ? &sender : nullptr, failure.args ? &*failure.args : nullptr);
    }
  });
}

void queue_web_message(const std::shared_ptr<WebViewImpl>& w, std::string json, std::optional<std::string> text,
                       SysResult<wv::WebMessageObjects> objects) {
  wv::WebMessageReceivedArgs args;
  // Source and document are captured when the message is queued, so they describe the document
  // that posted it.
  args.source = w->source;
  args.as_json = std::move(json);
  args.additional_objects = std::move(objects);
  if (text) {
    args.as_string = std::move(*text);
  } else {
    // A message posted as JSON, with no string form, answers TryGetWebMessageAsString with
    // E_INVALIDARG, as the runtime does for non-string messages.
    args.as_string = hr_error("TryGetWebMessageAsString", kHrEInvalidArg);
  }
  const std::uint64_t document = w->document;
  deliver(w->owner, [w, args = std::move(args), document] {
    std::vector<wv::WebMessageReceivedHandler> handlers;
    {
      std::lock_guard<std::mutex> lk(runtime().mu);
      // A message from a document that has been replaced meanwhile is lost with it.
      if (!w->usable(runtime().generation) || w->document != document) return;
      for (const auto& [token, h] : w->handlers.web_message_received) handlers.push_back(h);
    }
    const wv::WebView sender{w};
    for (const auto& h : handlers) h(sender, args);
  });
}

void queue_new_window(const std::shared_ptr<WebViewImpl>& w, std::string uri) {
  const std::uint64_t document = w->document;
  deliver(w->owner, [w, uri = std::move(uri), document] {
    std::vector<wv::NewWindowRequestedHandler> handlers;
    {
      std::lock_guard<std::mutex> lk(runtime().mu);
      if (!w->usable(runtime().generation) || w->document != document) return;
      for (const auto& [token, h] : w->handlers.new_window_requested) handlers.push_back(h);
    }
    wv::NewWindowRequestedArgs args;
    args.uri = uri;
    const wv::WebView sender{w};
    for (const auto& h : handlers) h(sender, args);
    // A request left unhandled by every handler is recorded as opened in a window of its own,
    // provided the web view is still usable.
    if (args.handled) return;
    std::lock_guard<std::mutex> lk(runtime().mu);
    if (w->usable(runtime().generation)) w->opened_windows.push_back(uri);
  });
}

void queue_script_answer(const std::shared_ptr<WebViewImpl>& w, wv::ExecuteScriptCompletedHandler handler,
                         const ctl::ScriptAnswer& answer) {
  std::uint32_t hr = wv::kSOk;
  std::string result = "null";
  switch (answer.kind) {
    case ctl::ScriptAnswer::Kind::Value: result = answer.json; break;
    case ctl::ScriptAnswer::Kind::Throw: break;
    case ctl::ScriptAnswer::Kind::Error: hr = answer.hr; break;
    // A hanging answer queues nothing, neither the completion nor its post_json messages.
    case ctl::ScriptAnswer::Kind::Hang: return;
  }
  // The completion is queued before the page's messages on the same owner queue, so the handler
  // runs before any of them arrives.
  deliver(w->owner, [w, handler = std::move(handler), hr, result] {
    {
      std::lock_guard<std::mutex> lk(runtime().mu);
      if (!alive_for_events(w)) return;
    }
    handler(hr, result);
  });
  // Messages are posted only when web messages are enabled and the renderer is alive at answer
  // time; each goes as JSON without a string form.
  if (w->web_message_enabled && w->renderer_alive) {
    for (const std::string& json : answer.post_json) queue_web_message(w, json, std::nullopt);
  }
}

}  // namespace platform::sim::webview_detail
