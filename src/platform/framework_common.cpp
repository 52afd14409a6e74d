/*
 * Builds the page scripts that install the framework's API object, assembles the permission
 * manifests of the core plugins and the updater, and resolves a capability's permission references
 * into per-command grants. Resolver follows references recursively through each manifest's default
 * set and collects allowed and denied commands per plugin; resolve_capability then drops every
 * denied command. Each responder shares a mutex-guarded slot with its backend, so only the first
 * answer of a slot is delivered, and the callback runs after the lock is released. The rest checks
 * a context, menus, tray icons and updater settings, and runs the set-up hook before Ready.
 */
#include "platform/framework_common.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <utility>

#include "base/fatal.h"

namespace platform::framework {

// The framework's page scripts (the same on every backend).
std::string page_api_bundle_script() {
  // Both names become `window.`-qualified expressions that are spliced into the script text.
  const std::string api = "window." + std::string(kApiGlobal);
  const std::string internals = "window." + std::string(kInternalsGlobal);
  // `g=window.X=window.X||{}` keeps an API object a page already has and extends it, while each
  // namespace after `core` is replaced with an empty object. `core.invoke` forwards to the
  // internals object and passes `{}` when args are missing.
  return "(function(){var g=" + api + "=" + api + "||{};"
         "g.core={invoke:function(cmd,args){return " + internals + ".invoke(cmd,args||{})}};"
         "g.event={};g.window={};g.path={};g.app={};g.menu={};g.tray={};g.image={};g.webview={};})()";
}

// Returns early when the API global does not exist, so this script has an effect only after
// page_api_bundle_script has run in the same document.
std::string updater_page_script() {
  return "(function(){var g=window." + std::string(kApiGlobal) + ";if(!g)return;"
         "g.updater={check:function(o){return g.core.invoke('plugin:updater|check',o||{})}};})()";
}

namespace {

using Names = std::vector<std::string_view>;

// Only underscores change, e.g. "set_title" becomes "set-title"; the case is kept.
std::string kebab(std::string_view command) {
  std::string s(command);
  std::replace(s.begin(), s.end(), '_', '-');
  return s;
}

// One allow and one deny permission for each command of `defaults` and `others`; the default set allows
// the commands of `defaults`.
PermissionManifest plugin_manifest(std::string key, std::string_view plugin, const Names& defaults,
                                   const Names& others = {}) {
  // Starts with an empty default set named "default". For the command "emit_to" the loop adds
  // "allow-emit-to" (allow {"emit_to"}) and "deny-emit-to" (deny {"emit_to"}).
  PermissionManifest m{std::move(key), std::string(plugin), PermissionSet{"default", {}}, {}};
  for (const Names* list : {&defaults, &others}) {
    for (std::string_view c : *list) {
      m.permissions.push_back(Permission{"allow-" + kebab(c), {std::string(c)}, {}});
      m.permissions.push_back(Permission{"deny-" + kebab(c), {}, {std::string(c)}});
    }
  }
  // Only `defaults` enter the default set, so a command of `others` is granted only by naming its
  // allow permission explicitly.
  for (std::string_view c : defaults) m.default_set->permissions.push_back("allow-" + kebab(c));
  return m;
}

PermissionManifest core_plugin_manifest(std::string_view plugin, const Names& defaults, const Names& others = {}) {
  // The "core:" prefix makes references such as "core:window:allow-set-title" resolve: Resolver
  // splits at the last colon into the key "core:window" and the id "allow-set-title".
  return plugin_manifest("core:" + std::string(plugin), plugin, defaults, others);
}

}  // namespace

std::vector<PermissionManifest> core_permission_manifests() {
  const Names app_defaults = {"version", "name", "framework_version", "identifier", "bundle_type",
                              "register_listener", "remove_listener", "supports_multiple_windows"};
  const Names app_others = {"app_show", "app_hide", "default_window_icon", "fetch_data_store_identifiers",
                            "remove_data_store", "set_app_theme", "set_dock_visibility"};
  const Names webview_defaults = {"get_all_webviews", "webview_position", "webview_size",
                                  "internal_toggle_devtools"};
  const Names webview_others = {
      "create_webview", "create_webview_window", "webview_close", "webview_show", "webview_hide",
      "set_webview_size", "set_webview_position", "set_webview_focus", "set_webview_zoom",
      "set_webview_background_color", "set_webview_auto_resize", "clear_all_browsing_data", "reparent", "print"};
  const Names window_queries = {
      "get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
      "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
      "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "title", "current_monitor",
      "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position", "theme",
      "is_always_on_top", "activity_name", "scene_identifier", "internal_toggle_maximize"};
  const Names window_operations = {
      "create", "center", "request_user_attention", "set_enabled", "set_resizable", "set_maximizable",
      "set_minimizable", "set_closable", "set_title", "maximize", "unmaximize", "minimize", "unminimize", "show",
      "hide", "close", "destroy", "set_decorations", "set_shadow", "set_effects", "set_always_on_top",
      "set_always_on_bottom", "set_visible_on_all_workspaces", "set_content_protected", "set_size",
      "set_min_size", "set_size_constraints", "set_max_size", "set_position", "set_fullscreen",
      "set_simple_fullscreen", "set_focus", "set_focusable", "set_skip_taskbar", "set_cursor_grab",
      "set_cursor_visible", "set_cursor_icon", "set_cursor_position", "set_ignore_cursor_events",
      "start_dragging", "start_resize_dragging", "set_progress_bar", "set_badge_count", "set_overlay_icon",
      "set_badge_label", "set_icon", "set_title_bar_style", "set_theme", "toggle_maximize",
      "set_background_color"};

  std::vector<PermissionManifest> out;
  // The "core" manifest has no plugin and no permissions, only a default set. "core:default"
  // therefore expands to the default set of each of the nine core plugins.
  out.push_back(PermissionManifest{
      "core", "",
      PermissionSet{"default",
                    {"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
                     "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
                     "core:tray:default"}},
      {}});
  out.push_back(core_plugin_manifest("app", app_defaults, app_others));
  out.push_back(core_plugin_manifest("event", {"listen", "unlisten", "emit", "emit_to"}));
  out.push_back(core_plugin_manifest("image", {"new", "from_bytes", "from_path", "rgba", "size"}));
  out.push_back(core_plugin_manifest(
      "menu", {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
               "create_default", "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled",
               "set_enabled", "set_accelerator", "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp",
               "is_checked", "set_checked", "set_icon"}));
  out.push_back(core_plugin_manifest("path", {"resolve_directory", "resolve", "normalize", "join", "dirname",
                                              "extname", "basename", "is_absolute"}));
  out.push_back(core_plugin_manifest("resources", {"close"}));
  out.push_back(core_plugin_manifest(
      "tray", {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
               "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template",
               "set_show_menu_on_left_click"}));
  out.push_back(core_plugin_manifest("webview", webview_defaults, webview_others));
  // Window queries are granted by the default set; every operation, even "create", needs its own
  // allow permission.
  out.push_back(core_plugin_manifest("window", window_queries, window_operations));
  return out;
}

PermissionManifest updater_permission_manifest() {
  // The key has no "core:" prefix, so capabilities write "updater:default" or
  // "updater:allow-check"; the default set allows all four commands.
  return plugin_manifest("updater", "updater", {"check", "download", "install", "download_and_install"});
}

namespace {

// Borrows the catalogue, so the catalogue must outlive the resolver; the maps collect results
// across every add call.
struct Resolver {
  const std::vector<PermissionManifest>& catalogue;
  // Keyed by the manifest's plugin name (e.g. "window"), not by its key.
  std::map<std::string, std::set<std::string>> allowed;  // plugin -> commands
  std::map<std::string, std::set<std::string>> denied;

  // `within` is the manifest that a reference without a colon is looked up in; it is null for
  // top-level references. `depth` counts default-set expansions.
  base::Result<void> add(std::string_view reference, const PermissionManifest* within, int depth) {
    // Caps the recursion, so a default set that names itself (directly or through others) ends in
    // an error instead of recursing without end.
    if (depth > 8) return base::err("permission sets nest too deep at `" + std::string(reference) + "`");
    const PermissionManifest* manifest = within;
    std::string_view id = reference;
    // Splits at the last colon: "core:default" gives key "core" and id "default". An entry without
    // a colon, such as "allow-version" inside a default set, stays in `within`.
    if (const std::size_t colon = reference.rfind(':'); colon != std::string_view::npos) {
      const std::string_view key = reference.substr(0, colon);
      id = reference.substr(colon + 1);
      manifest = nullptr;
      for (const PermissionManifest& m : catalogue) {
        if (m.key == key) manifest = &m;
      }
    }
    if (manifest == nullptr) return base::err("unknown permission `" + std::string(reference) + "`");
    // A reference to the default set expands each of its entries with this manifest as `within`,
    // and the first failing entry ends the whole resolution.
    if (manifest->default_set && manifest->default_set->identifier == id) {
      for (const std::string& entry : manifest->default_set->permissions) {
        if (auto r = add(entry, manifest, depth + 1); !r) return r;
      }
      return {};
    }
    // The first permission whose identifier matches adds its allow and deny lists to the
    // per-plugin sets.
    for (const Permission& p : manifest->permissions) {
      if (p.identifier != id) continue;
      allowed[manifest->plugin].insert(p.allow.begin(), p.allow.end());
      denied[manifest->plugin].insert(p.deny.begin(), p.deny.end());
      return {};
    }
    return base::err("unknown permission `" + std::string(reference) + "`");
  }
};

}  // namespace

// Each top-level reference must name a manifest key; the grant lists the commands left after
// denials, each with the capability's windows and local_only flag.
base::Result<std::vector<GrantEntry>> resolve_capability(const std::vector<PermissionManifest>& catalogue,
                                                         const Capability& capability) {
  Resolver resolver{catalogue, {}, {}};
  for (const std::string& reference : capability.permissions) {
    // A reference without a colon would otherwise fail later with a less specific message, since
    // there is no `within` manifest at the top level.
    if (reference.find(':') == std::string::npos) {
      return base::err("permission `" + reference + "` names no plugin");
    }
    if (auto r = resolver.add(reference, nullptr, 0); !r) return base::err(r.error());
  }
  std::vector<GrantEntry> grant;
  // The maps are ordered, so the grant comes out sorted by plugin, then by command.
  for (const auto& [plugin, commands] : resolver.allowed) {
    // Uses operator[], so a plugin with no denials gets an empty set.
    const std::set<std::string>& denied = resolver.denied[plugin];
    for (const std::string& command : commands) {
      // A denial wins whatever the order of references: "core:window:default" together with
      // "core:window:deny-title" leaves "title" out.
      if (denied.contains(command)) continue;
      grant.push_back(GrantEntry{plugin, command, capability.windows, capability.local_only});
    }
  }
  return grant;
}

std::string custom_scheme_origin(std::string_view scheme, bool https) {
  return std::string(https ? "https://" : "http://") + std::string(scheme) + ".localhost";
}

// The lock covers only the exchange of `answered` and the move of the callback, so `deliver` runs
// without holding `mu`. Any later resolve, resolve_written or reject on the same slot returns at
// once.
void InvokeResponder::resolve(json::Value value) const {
  std::function<void(base::Result<json::Value>)> deliver;
  {
    std::lock_guard<std::mutex> lk(slot->mu);
    if (std::exchange(slot->answered, true)) return;
    deliver = std::move(slot->deliver);
  }
  if (deliver) deliver(std::move(value));
}

// Passes the text on unchanged when the backend supplied deliver_written; otherwise it parses the
// text for `deliver`.
void InvokeResponder::resolve_written(std::shared_ptr<const std::string> compact_json) const {
  std::function<void(base::Result<json::Value>)> deliver;
  std::function<void(std::shared_ptr<const std::string>)> deliver_written;
  {
    std::lock_guard<std::mutex> lk(slot->mu);
    if (std::exchange(slot->answered, true)) return;
    deliver = std::move(slot->deliver);
    deliver_written = std::move(slot->deliver_written);
  }
  if (deliver_written) {
    deliver_written(std::move(compact_json));
  } else if (deliver) {
    auto value = json::parse(*compact_json);
    // Text that does not parse becomes an error for `deliver`, not a null value.
    deliver(value ? base::Result<json::Value>(std::move(*value)) : base::err("the answer is not JSON"));
  }
}

// Follows the same first-answer-wins rule as resolve; a reject that comes after an answer is
// dropped.
void InvokeResponder::reject(std::string error) const {
  std::function<void(base::Result<json::Value>)> deliver;
  {
    std::lock_guard<std::mutex> lk(slot->mu);
    if (std::exchange(slot->answered, true)) return;
    deliver = std::move(slot->deliver);
  }
  if (deliver) deliver(base::err(std::move(error)));
}

// Same single-answer slot as the invoke responder: only the first response is handed to `deliver`.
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
    // Only checks that "://" appears somewhere in the url; the scheme is not inspected.
    if (def.url.find("://") == std::string::npos) return base::err("invalid window url `" + def.url + "`");
    // Compares each window with the earlier ones only, so the error names the second window that
    // uses the label.
    for (std::size_t j = 0; j < i; ++j) {
      if (context.windows[j].label == def.label) return base::err("duplicate window label `" + def.label + "`");
    }
  }
  const std::string& v = context.identity.version;
  // A loose semantic-version test: not empty, at least two dots, only digits, letters, '.', '-'
  // and '+', and a digit first. "1.2.3-beta" passes; "1.2" and "v1.2.3" fail.
  const bool semver = !v.empty() && std::count(v.begin(), v.end(), '.') >= 2 &&
                      v.find_first_not_of("0123456789.-+abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ") ==
                          std::string::npos &&
                      std::isdigit(static_cast<unsigned char>(v.front()));
  if (!semver) return base::err("invalid version `" + v + "`");
  return {};
}

base::Result<void> set_menu_item_text(Menu& menu, std::string_view item_id, std::string_view text) {
  // Separators are skipped even when their id matches, so only the first non-separator with that
  // id changes.
  for (MenuItem& item : menu) {
    if (!item.separator && item.id == item_id) {
      item.text = std::string(text);
      return {};
    }
  }
  return base::err("menu item `" + std::string(item_id) + "` not found");
}

base::Result<void> check_menu(const Menu& menu) {
  for (std::size_t i = 0; i < menu.size(); ++i) {
    // Separators take part in neither check, so they may have empty or repeated ids.
    if (menu[i].separator) continue;
    if (menu[i].id.empty()) return base::err("menu item without id");
    for (std::size_t j = 0; j < i; ++j) {
      if (!menu[j].separator && menu[j].id == menu[i].id) return base::err("duplicate menu item id `" + menu[i].id + "`");
    }
  }
  return {};
}

base::Result<void> check_tray(const TrayBuilder& builder) {
  // A 16 by 16 icon needs exactly 1,024 bytes; an absent icon or an empty pixel buffer fails
  // before the size test.
  if (!builder.icon || builder.icon->rgba.empty() ||
      builder.icon->rgba.size() != static_cast<std::size_t>(builder.icon->width) * builder.icon->height * 4) {
    return base::err("tray icon is missing or malformed");
  }
  return check_menu(builder.menu);
}

// The set-up hook runs first, and its error is passed to base::fatal with a prefix; then a Ready
// event goes to the handler when one is set.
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
  // The "updater" entry must be a JSON object; any other type counts as missing.
  if (it == plugin_config.end() || !it->second.is_object()) return base::err("updater plugin configuration is missing");
  UpdaterSettings s;
  const json::Value& cfg = it->second;
  // Endpoints are optional: a missing or non-array value leaves the list empty, but one non-string
  // element fails the whole parse.
  if (const json::Value* e = cfg.find("endpoints"); e && e->is_array()) {
    for (const json::Value& v : *e->as_array()) {
      if (!v.is_string()) return base::err("updater endpoints must be strings");
      s.endpoints.push_back(*v.as_string());
    }
  }
  if (const json::Value* k = cfg.find("pubkey"); k && k->is_string()) s.pubkey = *k->as_string();
  // installMode is read only from a nested "windows" object; wrong types are ignored, not errors.
  if (const json::Value* w = cfg.find("windows"); w && w->is_object()) {
    if (const json::Value* m = w->find("installMode"); m && m->is_string()) s.windows_install_mode = *m->as_string();
  }
  // The public key is the only required field: an absent, non-string or empty "pubkey" ends here.
  if (s.pubkey.empty()) return base::err("updater pubkey is missing");
  return s;
}

}  // namespace platform::framework
