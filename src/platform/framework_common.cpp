#include "platform/framework_common.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "base/fatal.h"

namespace platform::framework {

// The framework's page scripts (the same on every backend).
std::string page_api_bundle_script() {
  return "(function(){var g=window.__TAURI__=window.__TAURI__||{};"
         "g.core={invoke:function(cmd,args){return window.__TAURI_INTERNALS__.invoke(cmd,args||{})}};"
         "g.event={};g.window={};g.path={};g.app={};g.menu={};g.tray={};g.image={};g.webview={};})()";
}

std::string updater_page_script() {
  return "(function(){var g=window.__TAURI__;if(!g)return;"
         "g.updater={check:function(o){return g.core.invoke('plugin:updater|check',o||{})}};})()";
}

std::string custom_scheme_origin(std::string_view scheme, bool https) {
  return std::string(https ? "https://" : "http://") + std::string(scheme) + ".localhost";
}

void InvokeResponder::resolve(json::Value value) const {
  std::function<void(base::Result<json::Value>)> deliver;
  {
    std::lock_guard<std::mutex> lk(slot->mu);
    if (std::exchange(slot->answered, true)) return;
    deliver = std::move(slot->deliver);
  }
  if (deliver) deliver(std::move(value));
}

void InvokeResponder::reject(std::string error) const {
  std::function<void(base::Result<json::Value>)> deliver;
  {
    std::lock_guard<std::mutex> lk(slot->mu);
    if (std::exchange(slot->answered, true)) return;
    deliver = std::move(slot->deliver);
  }
  if (deliver) deliver(base::err(std::move(error)));
}

void SchemeResponder::respond(SchemeResponse response) const {
  std::function<void(SchemeResponse)> deliver;
  {
    std::lock_guard<std::mutex> lk(slot->mu);
    if (std::exchange(slot->answered, true)) return;
    deliver = std::move(slot->deliver);
  }
  if (deliver) deliver(std::move(response));
}

base::Result<void> check_context(const Context& context) {
  for (std::size_t i = 0; i < context.windows.size(); ++i) {
    const WindowDefinition& def = context.windows[i];
    if (def.label.empty()) return base::err("window label must not be empty");
    if (def.url.find("://") == std::string::npos) return base::err("invalid window url `" + def.url + "`");
    for (std::size_t j = 0; j < i; ++j) {
      if (context.windows[j].label == def.label) return base::err("duplicate window label `" + def.label + "`");
    }
  }
  const std::string& v = context.identity.version;
  const bool semver = !v.empty() && std::count(v.begin(), v.end(), '.') >= 2 &&
                      v.find_first_not_of("0123456789.-+abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ") ==
                          std::string::npos &&
                      std::isdigit(static_cast<unsigned char>(v.front()));
  if (!semver) return base::err("invalid version `" + v + "`");
  return {};
}

base::Result<void> check_menu(const Menu& menu) {
  for (std::size_t i = 0; i < menu.size(); ++i) {
    if (menu[i].separator) continue;
    if (menu[i].id.empty()) return base::err("menu item without id");
    for (std::size_t j = 0; j < i; ++j) {
      if (!menu[j].separator && menu[j].id == menu[i].id) return base::err("duplicate menu item id `" + menu[i].id + "`");
    }
  }
  return {};
}

base::Result<void> check_tray(const TrayBuilder& builder) {
  if (!builder.icon || builder.icon->rgba.empty() ||
      builder.icon->rgba.size() != static_cast<std::size_t>(builder.icon->width) * builder.icon->height * 4) {
    return base::err("tray icon is missing or malformed");
  }
  return check_menu(builder.menu);
}

void setup_then_ready(const App& app, const std::function<base::Result<void>(const App&)>& setup,
                      const RunEventHandler& on_run_event) {
  if (setup) {
    auto r = setup(app);
    if (!r) base::fatal("error encountered during setup hook: " + r.error());
  }
  RunEvent ready{RunEventKind::Ready};
  if (on_run_event) on_run_event(app, ready);
}

base::Result<UpdaterSettings> parse_updater_settings(bool registered, const json::Object& plugin_config) {
  if (!registered) return base::err("updater plugin is not registered");
  const auto it = plugin_config.find("updater");
  if (it == plugin_config.end() || !it->second.is_object()) return base::err("updater plugin configuration is missing");
  UpdaterSettings s;
  const json::Value& cfg = it->second;
  if (const json::Value* e = cfg.find("endpoints"); e && e->is_array()) {
    for (const json::Value& v : *e->as_array()) {
      if (!v.is_string()) return base::err("updater endpoints must be strings");
      s.endpoints.push_back(*v.as_string());
    }
  }
  if (const json::Value* k = cfg.find("pubkey"); k && k->is_string()) s.pubkey = *k->as_string();
  if (const json::Value* w = cfg.find("windows"); w && w->is_object()) {
    if (const json::Value* m = w->find("installMode"); m && m->is_string()) s.windows_install_mode = *m->as_string();
  }
  if (s.pubkey.empty()) return base::err("updater pubkey is missing");
  return s;
}

}  // namespace platform::framework
