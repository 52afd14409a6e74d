/*
 * Receives each web message from a host web view's page, parses it and routes it. Drop notices go
 * to handle_drop, and retired organizer commands and ordinary commands go straight to
 * host_bridge_dispatch. In multi-display mode, document-bound commands first pass an asynchronous
 * document check: it reads the sending document's bridge session and dispatches only when that
 * session matches the id's prefix and the thread's document epoch is still the one taken at the
 * start. Every path but the drop posts one reply envelope to the sender, and successful quiet
 * commands feed a per-command call counter shared by all host threads.
 */
#include "commands/bridge_transport.h"

#include <algorithm>
#include <map>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/redact.h"
#include "base/clock.h"
#include "base/mutex.h"
#include "base/once.h"
#include "base/text.h"
#include "commands/bridge.h"
#include "commands/bridge_script.h"
#include "host/host_log.h"
#include "host/host_page_state.h"
#include "host/host_webview.h"
#include "host/task_queue.h"
#include "stores/display_layout.h"

namespace commands {
namespace {

namespace wv = platform::webview;

// A platform failure as the call's name, its code as eight hex digits, and its message.
std::string error_text(const platform::SysError& e) { return fmt::format("{} 0x{:08x} {}", e.call, e.code, e.message); }

// ---- the hot-command table ----

struct HotEntry {
  std::uint64_t calls = 0;
  std::int64_t window_start_ms = 0;
};
using HotTable = base::Mutex<std::map<std::string, HotEntry, std::less<>>>;
HotTable& hot_table() {
  static base::NoDestructor<HotTable> table;
  return *table;
}

// ---- replies ----

// Posts a reply to the sender; false when the web view refused it.
base::Result<void> post_reply(const wv::WebView& web_view, const json::Value& id, const CommandAnswer& answer) {
  // A refused post comes back as text, which callers only log or ignore; nothing retries it.
  if (auto posted = wv::post_web_message_as_json(web_view, bridge_reply_json(id, answer)); !posted) {
    return base::err(error_text(posted.error()));
  }
  return {};
}

// ---- the drop ----

// Files dropped on the pond: the paths of the first 200 posted objects that are files, as the page event
// "yib-organizer-drop" in the main host's page. Any failed read abandons the drop without a word.
void handle_drop(const wv::WebMessageReceivedArgs& args, const json::Value& message) {
  if (!args.additional_objects) return;
  const wv::WebMessageObjects& objects = *args.additional_objects;
  json::Array paths;
  const std::size_t n = std::min(objects.size(), kMaxDropObjects);
  for (std::size_t i = 0; i < n; ++i) {
    // A null object or a file without a path abandons the whole drop, even after some paths were
    // collected, so no partial list is posted.
    if (!objects[i]) return;
    // Non-file objects are skipped but still use up places among the first 200 objects read.
    if (!objects[i]->is_file) continue;
    if (!objects[i]->path) return;
    paths.emplace_back(*objects[i]->path);
  }
  // A drop holding only non-files posts no event.
  if (paths.empty()) return;
  json::Object detail;
  detail["paths"] = std::move(paths);
  const json::Value* group = message.find("group");
  // A missing group becomes JSON null in the event detail.
  detail["group"] = group ? *group : json::Value();
  host::post_script_to_active_host("window.dispatchEvent(new CustomEvent('yib-organizer-drop',{detail:" +
                                   json::write_compact(json::Value(std::move(detail))) + "}));");
}

// ---- the document check ----

struct DocumentCheck {
  std::string command;
  json::Value id;
  json::Value args;
  wv::WebView web_view;
  std::uint64_t epoch = 0;
};

// The part of a request id before its first colon, when the colon stands at byte 1 to 64.
std::optional<std::string_view> id_session(const json::Value& id) {
  const std::string* text = id.as_string();
  if (!text) return std::nullopt;
  const std::size_t colon = text->find(':');
  // Example: id "abc:7" gives "abc". An id with no colon, with the colon at byte 0 (":7"), or with
  // the colon past byte 64 gives nothing, and the check then answers DOCUMENT_STALE.
  if (colon == std::string::npos || colon < 1 || colon > 64) return std::nullopt;
  return std::string_view(*text).substr(0, colon);
}

void doc_check_done(const DocumentCheck& check, std::uint32_t hr, std::string_view result_json) {
  // This failure answer stays when the script call itself did not succeed.
  CommandAnswer answer = base::err(std::string(kDocumentCheckFailed));
  if (hr == wv::kSOk) {
    const auto session = id_session(check.id);
    const auto result = json::parse(result_json);
    const std::string* document_session = result ? result->as_string() : nullptr;
    // Both tests are needed: the session shows the reply came from the document that made the id,
    // and the epoch comparison catches a new document loaded between the start of the check and
    // its completion.
    const bool same_document = session && document_session && *document_session == *session &&
                               host::current_document_epoch() == check.epoch;
    if (!same_document) {
      answer = base::err(std::string(kDocumentStale));
    } else {
      // The scope marks only this dispatch as verified and restores the earlier marker when it
      // ends.
      VerifiedDocumentScope verified(check.epoch);
      answer = host_bridge_dispatch(check.command, check.args);
    }
  }
  if (!answer) {
    host::host_line("error rpc cmd=" + log_escape(check.command) + " err=" + scrub_log_text(answer.error()));
  }
  (void)post_reply(check.web_view, check.id, answer);
}

void start_document_check(const wv::WebView& sender, DocumentCheck check) {
  check.web_view = sender;
  // The epoch is taken before the script runs, so that doc_check_done can compare it with the
  // epoch at completion.
  check.epoch = host::current_document_epoch();
  // The id is copied before the check moves into the callback, so the sender can still be answered
  // when the script cannot start.
  const json::Value id = check.id;
  auto started = wv::execute_script(sender, kDocumentCheckScript,
                                    [check = std::move(check)](std::uint32_t hr, std::string result_json) {
                                      doc_check_done(check, hr, result_json);
                                    });
  if (!started) (void)post_reply(sender, id, base::err(std::string(kDocumentCheckFailed)));
}

}  // namespace

void install_bridge_hooks() {
  host::HostBridgeHooks hooks;
  hooks.document_scripts = [] { return std::vector<std::string>{host_bridge_script()}; };
  hooks.on_web_message = bridge_on_web_message;
  host::set_host_bridge_hooks(std::move(hooks));
}

bool is_quiet_command(std::string_view name) {
  static constexpr std::string_view kQuiet[] = {
      "yib_transfer_reply", "yib_pointer_regions", "yib_geom",         "display_state",
      "yib_instance_context", "yib_game_state_get", "yib_topology_get",
  };
  return std::find(std::begin(kQuiet), std::end(kQuiet), name) != std::end(kQuiet);
}

std::string bridge_reply_json(const json::Value& id, const CommandAnswer& answer) {
  json::Object reply;
  reply["id"] = id;
  reply["ok"] = answer.has_value();
  if (answer) {
    reply["result"] = *answer;
  } else {
    reply["error"] = answer.error();
  }
  return json::write_compact(json::Value(std::move(reply)));
}

void bridge_on_web_message(const wv::WebView& sender, const wv::WebMessageReceivedArgs& args) {
  // Only the pond's own pages speak to the host (the web view's handler already dropped other origins).
  if (!host::is_own_origin(args.source)) return;

  auto parsed = json::parse_detailed(args.as_json);
  if (const json::ParseError* bad = std::get_if<json::ParseError>(&parsed)) {
    // No reply is posted here: the request's id cannot be read, so the page's promise for it never
    // settles.
    host::host_line(fmt::format("error bridge bad_json err={} at byte {} raw={}", bad->reason, bad->offset,
                                log_shorten(args.as_json)));
    return;
  }
  const json::Value message = std::move(std::get<json::ParseResult>(parsed).value);

  const json::Value* cmd_value = message.find("cmd");
  const std::string* cmd_text = cmd_value ? cmd_value->as_string() : nullptr;
  // The drop is tested before the id is read because it is never answered.
  if (cmd_text && *cmd_text == kDropCommand) {
    handle_drop(args, message);
    return;
  }

  const json::Value* id_value = message.find("id");
  const json::Value id = id_value ? *id_value : json::Value();
  // A missing or non-string cmd becomes the empty name, which is still dispatched and answered, so
  // the page learns of the failure.
  const std::string command = cmd_text ? *cmd_text : std::string();
  const json::Value* args_value = message.find("args");
  // Missing args become an empty object, the same default the page script sends.
  const json::Value call_args = args_value ? *args_value : json::Value(json::Object{});
  const bool quiet = is_quiet_command(command);

  if (!quiet) {
    host::host_line("rpc cmd=" + log_escape(command) + " args=" + scrub_log_text(json::write_compact(call_args)));
  }

  // The retired organizer answers at once on this thread, to the sender itself.
  if (is_retired_organizer_command(command)) {
    const CommandAnswer answer = host_bridge_dispatch(command, call_args);
    if (auto posted = post_reply(sender, id, answer); !posted) {
      host::host_line("error post_web_message err=" + posted.error());
    }
    return;
  }

  if (stores::multidisplay_enabled() && is_document_bound_command(command)) {
    // The reply is posted later, from the check's completion, not from here.
    start_document_check(sender, DocumentCheck{command, id, call_args, {}, 0});
    return;
  }

  const CommandAnswer answer = host_bridge_dispatch(command, call_args);
  if (!answer) {
    host::host_line("error rpc cmd=" + log_escape(command) + " err=" + log_escape(answer.error()));
  } else if (quiet) {
    // Only successful quiet calls are counted; a failure is logged whether the command is quiet or
    // not.
    rpc_hot_counter(command);
  } else {
    host::host_line(fmt::format("rpc cmd={} bytes={}", log_escape(command), json::write_compact(*answer).size()));
  }
  if (auto posted = post_reply(sender, id, answer); !posted) {
    host::host_line("error post_web_message err=" + posted.error());
  }
}

void rpc_hot_counter(std::string_view command) {
  auto table = hot_table().lock();
  // While the table is poisoned nothing is counted, until the test reset clears the poison.
  if (table.poisoned()) return;
  const std::int64_t now = base::clock::steady_ms();
  auto it = table->find(command);
  // A command seen for the first time opens its window at this call.
  if (it == table->end()) it = table->emplace(std::string(command), HotEntry{0, now}).first;
  HotEntry& entry = it->second;
  entry.calls += 1;
  // Example: a window opened at 10000 ms and a call at 75500 ms give 65 s; with 40 calls counted,
  // the line is logged and counting restarts from now. A window closes only on a call, so a
  // command that goes idle logs nothing.
  const std::int64_t window_s = base::clock::elapsed_ms(entry.window_start_ms, now) / 1000;
  if (window_s >= 60) {
    if (entry.calls >= 30) {
      host::host_line(fmt::format("rpc hot cmd={} calls={} window_s={}", command, entry.calls, window_s));
    }
    entry.calls = 0;
    entry.window_start_ms = now;
  }
}

std::string log_escape(std::string_view text) { return base::text::log_escape(text); }

std::string log_shorten(std::string_view text) {
  std::string line = log_escape(text);
  // The limit counts characters rather than bytes, so the cut never splits a multi-byte character.
  if (base::text::count_chars(line) <= kLogTextChars) return line;
  return base::text::cut_chars(line, kLogTextChars) + "\u2026";
}

// Redaction runs before the cut, so a secret that crosses the cut point is still masked.
std::string scrub_log_text(std::string_view text) { return log_shorten(app::redact_text(text)); }

void reset_rpc_hot_counter_for_testing() {
  // Clearing the poison lets counting resume, since rpc_hot_counter skips a poisoned table.
  hot_table().clear_poison();
  hot_table().lock()->clear();
}

}  // namespace commands
