// The host bridge transport: the native half of the page bridge of the host web views. Every message that
// the pond's own top-level document posts arrives here on the host thread that owns the web view; a
// `BridgeRequest` {id, cmd, args} is logged, bound to its document when it must be, handed to the bridge
// dispatcher, and answered to the sender with a `BridgeReply` {id, ok, result|error} web message. The one
// message that is no command, files dropped on the pond, becomes the page event "yib-organizer-drop".
//
// Everything runs on the host thread of the web view; the document-check state lives in the check's
// completion and the thread's document epoch. The hot-command table is shared by every host thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "commands/command_set.h"
#include "platform/webview.h"

namespace commands {

// The drop notice: handled here, never dispatched, never answered.
inline constexpr std::string_view kDropCommand = "yib_organizer_dropped";
inline constexpr std::size_t kMaxDropObjects = 200;
// Logged page texts keep at most this many characters (then "…").
inline constexpr std::size_t kLogTextChars = 120;

inline constexpr std::string_view kDocumentStale = "DOCUMENT_STALE";
inline constexpr std::string_view kDocumentCheckFailed = "DOCUMENT_CHECK_FAILED";
// The script that asks the sending document for its session.
inline constexpr std::string_view kDocumentCheckScript = "window.__yibBridgeSession||null";

// Installs the bridge into every host web view made from now on: the bridge script at document creation
// and bridge_on_web_message for the page's messages (through the host web view's bridge hooks).
void install_bridge_hooks();

// The handler of one web message from the pond's own top-level document (host thread).
void bridge_on_web_message(const platform::webview::WebView& sender,
                           const platform::webview::WebMessageReceivedArgs& args);

// Quiet commands are not logged on arrival and are counted (not logged) when they succeed on the direct path.
bool is_quiet_command(std::string_view name);

// The reply envelope as compact JSON: {id, ok: true, result} or {id, ok: false, error}.
std::string bridge_reply_json(const json::Value& id, const CommandAnswer& answer);

// Counts one successful call of a quiet command; the first call 60 s or more after the command's window
// opened closes the window, logging "rpc hot cmd=.. calls=.. window_s=.." when it saw 30 calls or more.
void rpc_hot_counter(std::string_view command);

// ---- log texts ----

// One line whatever the page sent: a line feed becomes a blank and every other control character (and
// DEL) is written escaped (\r, \t, \u00xx), so a page cannot start a log line of its own.
std::string log_escape(std::string_view text);
// log_escape, then at most kLogTextChars characters (Unicode scalar values), with "…" after a cut.
std::string log_shorten(std::string_view text);
// What a logged page argument goes through: tokens and secret values masked (app::redact_text), then
// log_shorten.
std::string scrub_log_text(std::string_view text);

void reset_rpc_hot_counter_for_testing();

}  // namespace commands
