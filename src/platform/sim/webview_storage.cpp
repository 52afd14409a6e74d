// The pages' local storage: one store per origin and user data folder, shared by every page of that origin
// there. A page that runs
// the program's local-storage write script (a `localStorage.setItem(k,v)` with k and v as string literals)
// writes it; tests and the console write and read entries as the page's own scripts would.

#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/once.h"
#include "platform/sim/webview_control.h"
#include "platform/sim/webview_internal.h"

namespace platform::sim::webview {

namespace {

struct Storage {
  std::mutex mu;
  std::map<std::string, std::map<std::string, std::string>, std::less<>> by_origin;
};
Storage& storage() {
  static base::NoDestructor<Storage> s;
  return *s;
}

std::string origin_of(std::string_view uri) {
  const std::size_t scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return {};
  const std::size_t path = uri.find_first_of("/?#", scheme_end + 3);
  return std::string(uri.substr(0, path));
}

// The store of the web view's current document: its origin within its user data folder.
std::optional<std::string> origin_of_webview(WebViewId id) {
  auto record = webview(id);
  if (!record) return std::nullopt;
  return record->user_data_folder + "|" + origin_of(record->source);
}

// The DevTools protocol's DOMStorage event of one changed entry, to every web view whose current document
// uses the store and that enabled the domain.
void raise_storage_event(const std::string& store, std::string_view key, const std::optional<std::string>& old,
                         std::string_view value) {
  namespace detail = webview_detail;
  const std::string event = old ? "DOMStorage.domStorageItemUpdated" : "DOMStorage.domStorageItemAdded";
  detail::Runtime& rt = detail::runtime();
  std::lock_guard<std::mutex> lk(rt.mu);
  for (const auto& w : rt.webviews) {
    if (!w->dom_storage_events || !w->usable(rt.generation) || !w->environment) continue;
    const std::string origin = origin_of(w->source);
    if (w->environment->user_data_folder + "|" + origin != store) continue;
    std::string params = R"({"storageId":{"securityOrigin":)" + detail::json_quote(origin) +
                         R"(,"isLocalStorage":true},"key":)" + detail::json_quote(key);
    if (old) params += R"(,"oldValue":)" + detail::json_quote(*old);
    params += R"(,"newValue":)" + detail::json_quote(value) + "}";
    detail::deliver(w->owner, [w, event, params = std::move(params)] {
      std::vector<platform::webview::DevToolsEventReceivedHandler> handlers;
      {
        std::lock_guard<std::mutex> lk(detail::runtime().mu);
        if (!w->usable(detail::runtime().generation) || !w->dom_storage_events) return;
        for (const auto& [token, h] : w->handlers.devtools_events) {
          if (h.first == event) handlers.push_back(h.second);
        }
      }
      const platform::webview::WebView sender{w};
      for (const auto& h : handlers) h(sender, params);
    });
  }
}

}  // namespace

std::optional<std::string> js_literal_at(std::string_view text, std::size_t pos, std::size_t* end) {
  if (pos >= text.size() || text[pos] != '"') return std::nullopt;
  for (std::size_t i = pos + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
      continue;
    }
    if (text[i] != '"') continue;
    auto value = json::parse(text.substr(pos, i + 1 - pos));
    const std::string* s = value ? value->as_string() : nullptr;
    if (!s) return std::nullopt;
    if (end) *end = i + 1;
    return *s;
  }
  return std::nullopt;
}

std::optional<std::string> local_storage_item(WebViewId id, std::string_view key) {
  auto origin = origin_of_webview(id);
  if (!origin) return std::nullopt;
  Storage& s = storage();
  std::lock_guard<std::mutex> lk(s.mu);
  auto o = s.by_origin.find(*origin);
  if (o == s.by_origin.end()) return std::nullopt;
  auto it = o->second.find(std::string(key));
  if (it == o->second.end()) return std::nullopt;
  return it->second;
}

bool set_local_storage_item(WebViewId id, std::string_view key, std::string_view value) {
  auto origin = origin_of_webview(id);
  if (!origin) return false;
  std::optional<std::string> old;
  {
    Storage& s = storage();
    std::lock_guard<std::mutex> lk(s.mu);
    auto& entries = s.by_origin[*origin];
    auto [it, added] = entries.try_emplace(std::string(key), std::string(value));
    if (!added) {
      if (it->second == value) return true;
      old = std::exchange(it->second, std::string(value));
    }
  }
  raise_storage_event(*origin, key, old, value);
  return true;
}

void reset_local_storage() {
  Storage& s = storage();
  std::lock_guard<std::mutex> lk(s.mu);
  s.by_origin.clear();
}

}  // namespace platform::sim::webview

namespace platform::sim::webview_detail {

ctl::ScriptResponder default_script_responder() {
  std::lock_guard<std::mutex> lk(runtime().mu);
  return runtime().default_responder;
}

void apply_local_storage_script(const sim::webview::ScriptCall& call) {
  constexpr std::string_view kHead = "var k=";
  const std::string_view text = call.text;
  // The head first: it is rare in other scripts, so a large one (the settings event) is passed over in
  // one quick scan, where the call's text would stop the scan at every "l" of its data.
  const std::size_t k_at = text.find(kHead);
  if (k_at == std::string_view::npos) return;
  if (text.find("localStorage.setItem(k,v)") == std::string_view::npos) return;
  std::size_t end = 0;
  auto key = sim::webview::js_literal_at(text, k_at + kHead.size(), &end);
  if (!key || text.substr(end, 3) != ",v=") return;
  auto value = sim::webview::js_literal_at(text, end + 3, &end);
  if (!value) return;
  (void)sim::webview::set_local_storage_item(call.webview, *key, *value);
}

}  // namespace platform::sim::webview_detail
