// Ops as the pages: framework windows and host ponds, their scripts and messages, framework commands, the
// program's URI scheme and the tray.
#include <algorithm>
#include <cstdlib>

#include "app/config.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/text.h"
#include "console.h"
#include "host/coordinator.h"
#include "platform/framework.h"
#include "platform/process.h"
#include "platform/sim/framework_control.h"
#include "platform/sim/webview_control.h"

namespace simctl {

namespace fw = platform::framework;
namespace simfw = platform::sim::framework;
namespace simwv = platform::sim::webview;

namespace {

// The tray icon the program builds (one per process).
constexpr std::string_view kTrayId = "yib-tray";

std::optional<std::int64_t> parse_handle(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    text.remove_prefix(2);
    base = 16;
  }
  std::string s(text);
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(s.c_str(), &end, base);
  if (s.empty() || errno != 0 || end != s.c_str() + s.size() || v == 0) return std::nullopt;
  return v;
}

std::optional<host::HostInstance> main_host() {
  for (const host::HostInstance& i : host::list_instances()) {
    if (i.instance_id == host::kLegacyInstanceId) return i;
  }
  return std::nullopt;
}

// A page by its name: a framework window label, "host" (the main host's pond) or "host:<handle>".
base::Result<simwv::WebViewId> resolve_page(std::string_view page) {
  if (page == "host") {
    auto h = main_host();
    if (!h) return base::err("no main host page (the wallpaper host has not registered)");
    auto id = simwv::webview_in(platform::Hwnd{static_cast<std::uintptr_t>(h->handle)});
    if (!id) return base::err("the main host has no web view yet");
    return *id;
  }
  if (page.starts_with("host:")) {
    auto handle = parse_handle(page.substr(5));
    if (!handle) return base::err("\"" + std::string(page) + "\" does not name a window handle");
    auto id = simwv::webview_in(platform::Hwnd{static_cast<std::uintptr_t>(*handle)});
    if (!id) return base::err("no web view in window " + std::to_string(*handle));
    return *id;
  }
  auto id = simfw::webview_of(page);
  if (!id) return base::err("no page \"" + std::string(page) + "\"");
  return *id;
}

base::Result<simwv::WebViewId> page_arg(const json::Object& request) {
  auto page = string_arg(request, "page");
  if (!page) return base::err(page.error());
  return resolve_page(*page);
}

json::Value webview_value(std::optional<simwv::WebViewId> id) {
  return id ? json::Value::unsigned_integer(*id) : json::Value();
}

OpResult op_pages(Console&, const json::Object&) {
  json::Array out;
  if (auto app = simfw::current_app()) {
    for (const fw::Window& w : fw::windows(*app)) {
      const std::string label = fw::label(w);
      auto rec = simfw::window(label);
      if (!rec) continue;
      out.push_back(json::Object{{"page", label},
                                 {"kind", "framework"},
                                 {"hwnd", json::Value::unsigned_integer(rec->hwnd.raw)},
                                 {"title", rec->title},
                                 {"url", rec->url},
                                 {"visible", rec->visible},
                                 {"webview", webview_value(simfw::webview_of(label))}});
    }
  }
  for (const host::HostInstance& i : host::list_instances()) {
    const bool main = i.instance_id == host::kLegacyInstanceId;
    out.push_back(json::Object{
        {"page", main ? std::string("host") : "host:" + std::to_string(i.handle)},
        {"kind", "host"},
        {"instance", i.instance_id},
        {"handle", num(i.handle)},
        {"generation", json::Value::unsigned_integer(i.generation)},
        {"role", num(i.role)},
        {"ready", i.ready},
        {"webview", webview_value(simwv::webview_in(platform::Hwnd{static_cast<std::uintptr_t>(i.handle)}))}});
  }
  return json::Object{{"pages", std::move(out)}};
}

std::string_view kind_name(simwv::ScriptKind kind) {
  switch (kind) {
    case simwv::ScriptKind::ReadyProbe: return "ready_probe";
    case simwv::ScriptKind::Display: return "display";
    case simwv::ScriptKind::PondPause: return "pond_pause";
    case simwv::ScriptKind::InstanceContext: return "instance_context";
    case simwv::ScriptKind::TransferRequest: return "transfer_request";
    case simwv::ScriptKind::Mouse: return "mouse";
    case simwv::ScriptKind::Wheel: return "wheel";
    case simwv::ScriptKind::ShortcutState: return "shortcut_state";
    case simwv::ScriptKind::BridgeSession: return "bridge_session";
    case simwv::ScriptKind::Other: break;
  }
  return "other";
}

OpResult op_page_scripts(Console& c, const json::Object& request) {
  auto id = page_arg(request);
  if (!id) return base::err(id.error());
  json::Array out;
  for (simwv::PageScript& s : simwv::page_scripts_since(*id, c.scripts_seen[*id])) {
    out.push_back(json::Object{{"text", s.text},
                               {"kind", kind_name(simwv::classify_script(s.text))},
                               {"document", json::Value::unsigned_integer(s.document)},
                               {"atDocumentCreation", s.at_document_creation},
                               {"thread", s.thread_name}});
  }
  return json::Object{{"scripts", std::move(out)}};
}

OpResult op_page_messages(Console& c, const json::Object& request) {
  auto id = page_arg(request);
  if (!id) return base::err(id.error());
  json::Array out;
  for (simwv::HostMessage& m : simwv::host_messages_since(*id, c.messages_seen[*id])) {
    json::Object entry{{"document", json::Value::unsigned_integer(m.document)}};
    auto parsed = m.is_json ? json::parse(m.text) : std::nullopt;
    if (parsed) {
      entry["message"] = std::move(*parsed);
    } else {
      entry["text"] = m.text;
    }
    out.push_back(std::move(entry));
  }
  return json::Object{{"messages", std::move(out)}};
}

OpResult op_page_post(Console&, const json::Object& request) {
  auto id = page_arg(request);
  if (!id) return base::err(id.error());
  auto message = request.find("message");
  if (message == request.end()) return base::err("\"message\" is missing");
  if (!simwv::page_post_json(*id, json::write_compact(message->second))) {
    return base::err("the page could not post (web messages off, page closed or its process gone)");
  }
  return json::Object{};
}

// A command as the host page's bridge sends it: the envelope {id, cmd, args} with the id
// "<session>:<sequence>" of the page's current document. Answers the request id and, like "invoke", the
// reply's "result", or its "error" with "rejected" true.
OpResult op_page_invoke(Console&, const json::Object& request) {
  auto id = page_arg(request);
  if (!id) return base::err(id.error());
  auto cmd = string_arg(request, "cmd");
  if (!cmd) return base::err(cmd.error());
  json::Value args{json::Object{}};
  if (auto a = request.find("args"); a != request.end()) {
    if (!a->second.is_object()) return base::err("\"args\" must be an object");
    args = a->second;
  }
  if (!simwv::bridge_session(*id)) {
    return base::err("the page's document has no bridge session (not the pond's own page, or its process is gone)");
  }
  auto call = simwv::page_bridge_invoke(*id, *cmd, json::write_compact(args));
  if (!call) return base::err("the page could not post (web messages off, page closed or its process gone)");
  auto reply_text = await_answer(call->reply);
  if (!reply_text) return base::err(reply_text.error());
  auto reply = json::parse(*reply_text);
  const json::Value* ok = reply ? reply->find("ok") : nullptr;
  if (!ok || !ok->is_bool()) return base::err("the host's reply is no reply envelope: " + *reply_text);
  json::Object out{{"id", call->id}};
  if (*ok->as_bool()) {
    const json::Value* result = reply->find("result");
    out["result"] = result ? *result : json::Value();
  } else {
    const json::Value* error = reply->find("error");
    out["error"] = error ? *error : json::Value();
    out["rejected"] = true;
  }
  return out;
}

// {"op":"page_transfer","page":P,"hang":[METHOD...]}: the pond page's transfer runtime from now on never
// answers the named methods (an empty list: it answers every call again).
OpResult op_page_transfer(Console&, const json::Object& request) {
  auto id = page_arg(request);
  if (!id) return base::err(id.error());
  auto hang = request.find("hang");
  const json::Array* list = hang == request.end() ? nullptr : hang->second.as_array();
  if (!list) return base::err("\"hang\" must be an array of method names");
  simwv::PondPage pond;
  pond.transfer = simwv::PondPage::Transfer::Runtime;
  for (const json::Value& m : *list) {
    if (!m.is_string()) return base::err("\"hang\" must be an array of method names");
    pond.transfer_hangs.push_back(*m.as_string());
  }
  simwv::set_responder(*id, simwv::pond_page(pond));
  return json::Object{};
}

// {"op":"page_crash","page":P,"kind":K?,"args":false?}: the page's web view reports a process failure of
// that kind; kind 0 (the default) is its browser process exiting, which ends every web view of the same user
// data folder. With "args" false the event comes without its arguments (the handler cannot read the kind).
OpResult op_page_crash(Console&, const json::Object& request) {
  auto id = page_arg(request);
  if (!id) return base::err(id.error());
  simwv::ProcessFailure failure;
  failure.kind = platform::webview::kKindBrowserProcessExited;
  if (request.contains("kind")) {
    auto kind = integer_arg(request, "kind");
    if (!kind || *kind < 0 || *kind > 9) return base::err("\"kind\" must be a process failure kind from 0 to 9");
    failure.kind = static_cast<std::int32_t>(*kind);
  }
  failure.args = simwv::default_failure_args(failure.kind);
  if (auto a = request.find("args"); a != request.end()) {
    if (!a->second.is_bool() || *a->second.as_bool()) return base::err("\"args\" may only be false");
    failure.args.reset();
  }
  if (!simwv::fail_process(*id, failure)) return base::err("the page's web view has no live process to fail");
  return json::Object{};
}

// {"op":"local_storage","page":P,"key":K}: the entry of the page's local storage (null when missing);
// with "value": the page's own script sets it first.
OpResult op_local_storage(Console&, const json::Object& request) {
  auto id = page_arg(request);
  if (!id) return base::err(id.error());
  auto key = string_arg(request, "key");
  if (!key) return base::err(key.error());
  if (request.contains("value")) {
    auto value = string_arg(request, "value");
    if (!value) return base::err(value.error());
    if (!simwv::set_local_storage_item(*id, *key, *value)) return base::err("the page has no document");
  }
  auto item = simwv::local_storage_item(*id, *key);
  return json::Object{{"value", item ? json::Value(*item) : json::Value()}};
}

// A framework command as the page of a window. A command that rejects answers ok false with its own error
// text and "rejected" true, so that callers tell it from a request the console could not make.
OpResult op_invoke(Console& console, const json::Object& request) {
  auto label = string_arg(request, "label");
  if (!label) return base::err(label.error());
  auto cmd = string_arg(request, "cmd");
  if (!cmd) return base::err(cmd.error());
  json::Object args;
  if (auto a = request.find("args"); a != request.end()) {
    if (!a->second.is_object()) return base::err("\"args\" must be an object");
    args = *a->second.as_object();
  }
  if (!simfw::window(*label)) return base::err("window not found");
  auto rx = simfw::invoke_written(*label, *cmd, std::move(args), optional_string_arg(request, "origin"));
  // "advance": virtual milliseconds to move while the command runs (one that waits on the clock itself).
  if (request.contains("advance")) {
    auto ms = integer_arg(request, "advance");
    if (!ms || *ms < 0 || !base::clock::is_virtual()) return base::err("\"advance\" needs --virtual-time and ms >= 0");
    if (!base::clock::advance(*ms, std::chrono::milliseconds(kRealWaitMs))) {
      return base::err("the program did not become idle within 30 s");
    }
  }
  auto answer = await_answer(rx);
  if (!answer) return base::err(answer.error());
  if (!*answer) return json::Object{{"error", answer->error()}, {"rejected", true}};
  // The answer goes out as the page received it, without being read back and written again.
  console.set_written_result(std::move(**answer));
  return json::Object{};
}

OpResult op_scheme(Console&, const json::Object& request) {
  auto label = string_arg(request, "label");
  if (!label) return base::err(label.error());
  auto path = string_arg(request, "path");
  if (!path) return base::err(path.error());
  if (!path->starts_with("/")) return base::err("\"path\" must start with \"/\"");
  if (!simfw::window(*label)) return base::err("window not found");
  auto rx = simfw::request_scheme(*label, app::scheme_page_url(*path));
  auto response = await_answer(rx);
  if (!response) return base::err(response.error());
  std::string content_type;
  for (const auto& [name, value] : response->headers) {
    if (base::text::iequals_ascii(name, "content-type")) content_type = value;
  }
  const std::string_view body(reinterpret_cast<const char*>(response->body.data()), response->body.size());
  json::Object out{{"status", num(response->status)}, {"contentType", content_type}};
  if (base::text::is_valid_utf8(body)) {
    out["body"] = body;
  } else {
    out["body"] = base::crypto::base64_encode(body);
    out["base64"] = true;
  }
  return out;
}

// The shell's notification area: every icon it shows, this process's and those that other processes
// (a predecessor among them) left there.
json::Array area_icons() {
  json::Array icons;
  for (const simfw::AreaIcon& icon : simfw::notification_area()) {
    icons.push_back(json::Object{{"owner", num(icon.owner)},
                                 {"id", icon.id},
                                 {"tooltip", icon.tooltip},
                                 {"thisProcess", icon.owner == platform::process::current_pid()}});
  }
  return icons;
}

// {"op":"tray"}: the tray as it stands, with the notification area's icons ("icons");
// {"op":"tray","id":ITEM}: the user chooses that menu item.
OpResult op_tray(Console&, const json::Object& request) {
  auto record = simfw::tray(kTrayId);
  if (!record) return base::err("no tray icon");
  if (auto item = optional_string_arg(request, "id")) {
    if (!simfw::click_tray_item(kTrayId, *item)) return base::err("no enabled tray menu item \"" + *item + "\"");
    return json::Object{};
  }
  if (request.contains("id")) return base::err("\"id\" must be a text");
  json::Array menu;
  for (const fw::MenuItem& m : record->menu) {
    if (m.separator) {
      menu.push_back(json::Object{{"separator", true}});
    } else {
      menu.push_back(json::Object{{"id", m.id}, {"text", m.text}, {"enabled", m.enabled}});
    }
  }
  return json::Object{{"tooltip", record->tooltip}, {"menu", std::move(menu)}, {"icons", area_icons()}};
}

}  // namespace

void add_page_ops(std::map<std::string, OpFn, std::less<>>& ops) {
  ops["pages"] = op_pages;
  ops["page_scripts"] = op_page_scripts;
  ops["page_messages"] = op_page_messages;
  ops["page_post"] = op_page_post;
  ops["page_invoke"] = op_page_invoke;
  ops["page_transfer"] = op_page_transfer;
  ops["page_crash"] = op_page_crash;
  ops["invoke"] = op_invoke;
  ops["local_storage"] = op_local_storage;
  ops["scheme"] = op_scheme;
  ops["tray"] = op_tray;
}

}  // namespace simctl
