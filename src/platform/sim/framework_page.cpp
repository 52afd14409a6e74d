// The pages of the framework windows as far as the program's scripts reach them: the command relay's
// poller, which reads the page's local storage and calls a command through the framework's page API when
// the value changed since the document last looked.

#include <map>
#include <mutex>
#include <utility>

#include "platform/framework.h"
#include "platform/sim/framework_control.h"
#include "platform/sim/framework_internal.h"
#include "platform/sim/webview_control.h"
#include "platform/sim/webview_internal.h"

namespace platform::sim::framework_detail {

namespace {

namespace wv = sim::webview;

struct Document {
  bool seen = false;  // `__yibCmdRelayLast` is defined
  std::string last;
  bool api = false;  // the document ran the framework's page API bundle (looked up at the first poll)
};

struct Pages {
  std::mutex mu;
  std::map<std::pair<wv::WebViewId, std::uint64_t>, Document> documents;
};

bool has_page_api(const wv::ScriptCall& call) {
  const std::string bundle = fw::page_api_bundle_script();
  for (const wv::PageScript& s : wv::page_scripts(call.webview)) {
    if (s.at_document_creation && s.document == call.document && s.text == bundle) return true;
  }
  return false;
}

// The relay poll: the key after "localStorage.getItem(" and the command after "invoke('".
wv::ScriptAnswer relay_poll(const std::string& label, Pages& pages, const wv::ScriptCall& call) {
  constexpr std::string_view kGet = "localStorage.getItem(";
  constexpr std::string_view kInvoke = ".invoke('";
  const std::string_view text = call.text;
  const std::size_t get_at = text.find(kGet);
  const std::size_t invoke_at = text.find(kInvoke);
  if (get_at == std::string_view::npos || invoke_at == std::string_view::npos) return wv::ScriptAnswer::thrown();
  auto key = wv::js_literal_at(text, get_at + kGet.size());
  const std::size_t cmd_from = invoke_at + kInvoke.size();
  const std::size_t cmd_to = text.find('\'', cmd_from);
  if (!key || cmd_to == std::string_view::npos) return wv::ScriptAnswer::thrown();

  // A missing key reads as empty; the first poll takes the baseline whatever it holds.
  const std::string value = wv::local_storage_item(call.webview, *key).value_or(std::string());
  {
    std::lock_guard<std::mutex> lk(pages.mu);
    Document& d = pages.documents[{call.webview, call.document}];
    if (!d.seen) {
      d.seen = true;
      d.last = value;
      // Looked up now, while the document's creation is among the page log's latest entries.
      d.api = has_page_api(call);
      return wv::ScriptAnswer::value("0");
    }
    if (d.last == value) return wv::ScriptAnswer::value("0");
    d.last = value;
    if (value.empty()) return wv::ScriptAnswer::value("0");
    if (!d.api) return wv::ScriptAnswer::value("-1");
  }
  // Not awaited, as the page does not await it.
  (void)framework::invoke(label, std::string(text.substr(cmd_from, cmd_to - cmd_from)),
                          json::Object{{"json", value}});
  return wv::ScriptAnswer::value("1");
}

}  // namespace

wv::ScriptResponder framework_page_responder(std::string label) {
  auto pages = std::make_shared<Pages>();
  return [label = std::move(label), pages](const wv::ScriptCall& call) -> wv::ScriptAnswer {
    if (call.text.find("__yibCmdRelayLast") != std::string::npos) return relay_poll(label, *pages, call);
    // Every other script is answered as by the pages of web views without a model of their own.
    auto fallback = webview_detail::default_script_responder();
    return fallback ? fallback(call) : wv::ScriptAnswer::value("null");
  };
}

}  // namespace platform::sim::framework_detail
