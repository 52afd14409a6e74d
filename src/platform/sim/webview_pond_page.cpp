// The pond page model: recognisers of the host's fixed page scripts and a ready-made page responder.

#include <algorithm>
#include <atomic>

#include "base/json.h"
#include "platform/sim/webview_control.h"
#include "platform/sim/webview_internal.h"

namespace platform::sim::webview {

namespace {

// Substring test that every script recogniser below is built on.
bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The JSON string literal that starts at `pos` (a '"'), unescaped for the simple escapes the writers use.
std::optional<std::string> string_at(std::string_view text, std::size_t pos) {
  // Yields nothing unless `pos` is on a quote. A backslash keeps the next character as it is, so
  // an escaped `\"` becomes `"` and `\n` becomes `n`. Text with no closing quote also yields
  // nothing. Example: `"rpc:7\"x"` at 0 gives `rpc:7"x`.
  if (pos >= text.size() || text[pos] != '"') return std::nullopt;
  std::string out;
  for (std::size_t i = pos + 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') return out;
    if (c == '\\' && i + 1 < text.size()) {
      out += text[++i];
      continue;
    }
    out += c;
  }
  return std::nullopt;
}

// What a page runtime that keeps the transfer contract answers; the call's arguments are the value the
// host's request script binds to `a`.
std::string runtime_answer(std::string_view method, std::string_view script) {
  std::optional<json::Value> args;
  // The arguments are the JSON text between ",a=" and ";var reply=". If either marker is missing
  // or they are out of order, `args` stays empty and each member reads as a default `json::Value`.
  const std::size_t from = script.find(",a=");
  const std::size_t to = script.find(";var reply=");
  if (from != std::string_view::npos && to != std::string_view::npos && to > from) {
    // The 3 skips ",a=". For example, `...,a={"id":"t1"};var reply=...` parses `{"id":"t1"}`, so
    // `member("id")` is "t1".
    args = json::parse(script.substr(from + 3, to - from - 3));
  }
  const auto member = [&](std::string_view name) {
    const json::Value* v = args ? args->find(name) : nullptr;
    return v ? *v : json::Value();
  };
  json::Object out;
  // Only these three methods get an object. Any other method, such as the abort, retire and freeze
  // calls, answers the JSON `null`.
  if (method == "prepareSource") {
    out["schema"] = json::Value::integer(1);
    out["transferId"] = member("id");
    out["progress"] = json::Object{{"from", "sim-pond"}};
  } else if (method == "prepareTarget") {
    out["prepared"] = true;
    out["transferId"] = member("transferId");
  } else if (method == "commitTarget") {
    out["writerEpoch"] = member("epoch");
  } else {
    return "null";
  }
  return json::write_compact(json::Value(std::move(out)));
}

}  // namespace

ScriptKind classify_script(std::string_view text) {
  // Every marker below holds one of these two: other scripts, large ones included, take two scans.
  if (!has(text, "__yib") && !has(text, "CustomEvent('yib-pond-pause'")) return ScriptKind::Other;
  // The first marker found decides the kind. A script carrying both the transfer runtime name and
  // the pause event counts as TransferRequest, because that test comes first.
  if (has(text, "window.__yibBridgeSession||null")) return ScriptKind::BridgeSession;
  if (has(text, "window.__yibReady===true")) return ScriptKind::ReadyProbe;
  if (has(text, "__yibTransferRuntime")) return ScriptKind::TransferRequest;
  if (has(text, "CustomEvent('yib-pond-pause'")) return ScriptKind::PondPause;
  if (has(text, "window.__yibInstanceSession?.context?.instanceId===")) return ScriptKind::InstanceContext;
  if (has(text, "window.__yibDisplay && window.__yibDisplay(")) return ScriptKind::Display;
  if (has(text, "window.__yibMouse&&window.__yibMouse(")) return ScriptKind::Mouse;
  if (has(text, "window.__yibWheel?.(")) return ScriptKind::Wheel;
  if (has(text, "window.__yibShortcutState&&window.__yibShortcutState(")) return ScriptKind::ShortcutState;
  return ScriptKind::Other;
}

std::optional<TransferCall> parse_transfer_request(std::string_view text) {
  if (classify_script(text) != ScriptKind::TransferRequest) return std::nullopt;
  // The request id is the first JSON string literal that starts with "rpc:".
  const std::size_t id_at = text.find("\"rpc:");
  if (id_at == std::string_view::npos) return std::nullopt;
  auto id = string_at(text, id_at);
  if (!id) return std::nullopt;
  static constexpr std::string_view kMethods[] = {"prepareSource", "prepareTarget", "abortSource",
                                                  "abortTarget",   "retireSource",  "commitTarget",
                                                  "freezeTarget"};
  // The method is the first entry of `kMethods` whose quoted name appears anywhere in the text. If
  // both "prepareSource" and "abortSource" appear, the answer is prepareSource.
  for (std::string_view m : kMethods) {
    if (has(text, "\"" + std::string(m) + "\"")) return TransferCall{*id, std::string(m)};
  }
  return std::nullopt;
}

std::optional<std::string> bridge_script_origin(std::string_view text) {
  // Only a script that defines the bridge session property counts. The origin is the string
  // literal written directly after "w.location.origin!==".
  if (!has(text, "Object.defineProperty(w,'__yibBridgeSession'")) return std::nullopt;
  constexpr std::string_view kCheck = "w.location.origin!==";
  const std::size_t at = text.find(kCheck);
  if (at == std::string_view::npos) return std::nullopt;
  return string_at(text, at + kCheck.size());
}

ScriptResponder pond_page(PondPage page) {
  // The counter is shared by every copy of the returned responder, and it is atomic, so calls on
  // several threads still draw distinct reply ids.
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  return [page, counter](const ScriptCall& call) {
    const ScriptKind kind = classify_script(call.text);
    // `throws` is checked before anything else, so listing ReadyProbe there makes even the ready
    // probe throw.
    if (std::find(page.throws.begin(), page.throws.end(), kind) != page.throws.end()) return ScriptAnswer::thrown();
    if (kind == ScriptKind::ReadyProbe) return ScriptAnswer::value(page.ready ? "true" : "false");
    if (kind == ScriptKind::BridgeSession) {
      // An empty bridge session answers JSON `null`; any other session answers as a quoted string.
      return ScriptAnswer::value(call.bridge_session.empty() ? "null"
                                                              : webview_detail::json_quote(call.bridge_session));
    }
    if (kind != ScriptKind::TransferRequest) return ScriptAnswer::value("null");
    auto transfer = parse_transfer_request(call.text);
    // Unparseable requests, `Never`, and methods listed in `transfer_hangs` all evaluate to `null`
    // and post nothing, so the caller never gets a reply.
    if (!transfer || page.transfer == PondPage::Transfer::Never) return ScriptAnswer::value("null");
    if (std::find(page.transfer_hangs.begin(), page.transfer_hangs.end(), transfer->method) !=
        page.transfer_hangs.end()) {
      return ScriptAnswer::value("null");
    }
    std::string args = "{\"requestId\":" + webview_detail::json_quote(transfer->request_id);
    switch (page.transfer) {
      case PondPage::Transfer::Resolve: args += ",\"ok\":true,\"result\":" + page.transfer_result; break;
      case PondPage::Transfer::Runtime:
        args += ",\"ok\":true,\"result\":" + runtime_answer(transfer->method, call.text);
        break;
      case PondPage::Transfer::Reject:
        args += ",\"ok\":false,\"error\":" + webview_detail::json_quote(page.transfer_error);
        break;
      case PondPage::Transfer::Absent:
        args += ",\"ok\":false,\"error\":" + webview_detail::json_quote("TRANSFER_RUNTIME_UNAVAILABLE");
        break;
      case PondPage::Transfer::Never: break;
    }
    args += "}";
    // The script itself evaluates to `null`; the result reaches the host only through the posted
    // yib_transfer_reply message.
    ScriptAnswer answer = ScriptAnswer::value("null");
    // The pre-increment makes the first id 1. Example: session "s1" on the third reply gives
    // "s1:sim-3"; with no session it gives "sim-3".
    const std::string id = (call.bridge_session.empty() ? std::string() : call.bridge_session + ":") + "sim-" +
                           std::to_string(++*counter);
    answer.post_json.push_back("{\"args\":" + args + ",\"cmd\":\"yib_transfer_reply\",\"id\":" +
                               webview_detail::json_quote(id) + "}");
    return answer;
  };
}

}  // namespace platform::sim::webview
