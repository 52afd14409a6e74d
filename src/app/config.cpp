/*
 * Builds the fixed context the web-view framework starts with: the program's identity, three
 * windows, a generated window icon, the page scripts, the updater settings and the page permission
 * grant. generated_context creates each window from the panel template and then changes only the
 * fields where that window differs. The grant pairs every command in granted_commands with the
 * whole kGrantLabels list, so each command entry carries all seven labels. Nothing is read at run
 * time, so every call returns the same value.
 */
#include "app/config.h"

#include <array>
#include <utility>

namespace app {
namespace {

namespace fw = platform::framework;

constexpr std::string_view kBrowserArgs = "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection";

// The public half of the release signing pair (a minisign public-key file, base64); the updater checks
// every downloaded installer against it.
constexpr std::string_view kUpdaterPubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRDE2NkZERkI4OTU4MDBENApSV1RVQUZpSisvMW0wVmkzMEQvSW96VzFr"
    "VTJicjFtZzB2NWNNY2ZJZlo1QTJDaktkNmhWRUdXZgo=";

// One framework plugin and the names of its commands that the grant allows; the views refer to
// string literals, which live for the whole run.
struct PluginCommands {
  std::string_view plugin;
  std::vector<std::string_view> commands;
};

// The framework's built-in commands that the grant allows: the core default set of the nine core plugins,
// and six window operations beyond the window plugin's default set. None of the updater's commands.
const std::vector<PluginCommands>& granted_commands() {
  // Built on first use and then shared by every caller; the function-local static makes that first
  // initialisation thread-safe.
  static const std::vector<PluginCommands> table = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
        "version", "tauri_version"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
        "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
        "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
        "set_text", "text"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
        "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
        "set_visible"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
        "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
        "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
        "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
        "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme", "title", "close", "hide",
        "minimize", "set_focus", "show", "start_dragging"}},
  };
  return table;
}

// Template for all three windows: created at start but hidden, undecorated, shadowless,
// transparent, fixed-size and centred, with its page loaded from the program's scheme origin.
// Callers change the fields that differ after this returns.
fw::WindowDefinition panel(std::string label, std::string_view page, std::string title, double w, double h) {
  fw::WindowDefinition d;
  d.label = std::move(label);
  d.url = scheme_page_url(page);
  d.title = std::move(title);
  d.inner_width = w;
  d.inner_height = h;
  d.create_at_start = true;
  d.visible = false;
  d.decorations = false;
  d.shadow = false;
  d.transparent = true;
  d.resizable = false;
  d.focus = true;
  d.focusable = true;
  d.center = true;
  d.skip_taskbar = false;
  d.maximizable = d.minimizable = d.closable = true;
  d.always_on_top = d.always_on_bottom = false;
  d.fullscreen = d.maximized = false;
  d.drag_drop = true;
  d.use_https_scheme = false;
  d.additional_browser_args = std::string(kBrowserArgs);
  return d;
}

// The default window icon: 16 x 16 RGBA, a pond-blue disc on transparency.
fw::Icon default_icon() {
  // Every byte starts at zero, so each pixel the loop skips stays fully transparent.
  fw::Icon icon{16, 16, std::vector<std::uint8_t>(16 * 16 * 4, 0)};
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      // Doubled coordinates put the centre at (7.5, 7.5), between pixels: x = 0 gives dx = -15 and
      // x = 15 gives dx = 15, so the disc is symmetric across all 16 columns and rows.
      const int dx = 2 * x - 15, dy = 2 * y - 15;
      // Pixels with a doubled distance above 15 are skipped: (0, 7) gives 225 + 1 = 226 and stays
      // clear, while (1, 7) gives 169 + 1 = 170 and is painted, so the disc never touches the
      // outer edge.
      if (dx * dx + dy * dy > 15 * 15) continue;
      // Row-major layout with four bytes per pixel, so pixel (x, y) starts at byte (y * 16 + x) *
      // 4.
      std::uint8_t* px = &icon.rgba[static_cast<std::size_t>((y * 16 + x) * 4)];
      // The bytes are in R, G, B, A order, and alpha 0xff makes each painted pixel opaque.
      px[0] = 0x2e;
      px[1] = 0x86;
      px[2] = 0xc1;
      px[3] = 0xff;
    }
  }
  return icon;
}

}  // namespace

std::string scheme_page_url(std::string_view page_path) {
  // The path is appended unchanged, so it has to bring its own leading slash, as in "/index.html".
  return fw::custom_scheme_origin("yib", /*https=*/false) + std::string(page_path);
}

json::Object updater_settings_json() {
  json::Array endpoints;
  // When kUpdateEndpoint is empty, as on every non-Windows build, the list stays empty rather than
  // holding an empty address.
  if (!kUpdateEndpoint.empty()) endpoints.emplace_back(std::string(kUpdateEndpoint));
  return json::Object{
      {"endpoints", std::move(endpoints)},
      {"pubkey", std::string(kUpdaterPubkey)},
      {"windows", json::Object{{"installMode", "quiet"}}},
  };
}

fw::Context generated_context() {
  fw::Context ctx;
  ctx.identity.product_name = std::string(kProductName);
  ctx.identity.version = std::string(kAppVersion);
  ctx.identity.identifier = std::string(kIdentifier);
  ctx.identity.package = {"Quillmere", std::string(kAppVersion), "yib-wallpaper",
                          "Interactive yib pond live wallpaper", {}};

  // The main window takes the template and then reverses four of its fields: opaque, not focused
  // at start, not centred, and kept off the taskbar.
  fw::WindowDefinition main_window = panel("main", "/index.html", "Yib Wallpaper", 1280, 800);
  main_window.transparent = false;
  main_window.focus = false;
  main_window.center = false;
  main_window.skip_taskbar = true;

  // The editor is the only resizable window, and it cannot shrink below 880 x 600 from its
  // starting size of 1080 x 720.
  fw::WindowDefinition editor = panel("editor", "/editor.html", "Quillmere · 控制面板", 1080, 720);
  editor.min_inner_width = 880;
  editor.min_inner_height = 600;
  editor.resizable = true;

  // The settings window keeps every field of the template unchanged.
  fw::WindowDefinition settings = panel("settings", "/settings.html", "Quillmere · 设置", 520, 630);

  ctx.windows = {std::move(main_window), std::move(editor), std::move(settings)};
  ctx.default_window_icon = default_icon();
  // The global-API switch is on: every document gets the framework's page API and the updater's functions
  // (whose calls the grant still refuses).
  ctx.init_scripts = {fw::page_api_bundle_script(), fw::updater_page_script()};
  ctx.plugin_config["updater"] = updater_settings_json();

  // Every grant entry gets this same list, so a command allowed for one label is allowed for all
  // seven, including labels that are not among the three windows defined here.
  std::vector<std::string> labels(std::begin(kGrantLabels), std::end(kGrantLabels));
  for (const auto& pc : granted_commands()) {
    for (auto cmd : pc.commands) {
      // One entry for each command in the table, every entry marked local-only; the number of
      // entries is the sum of the table's command lists.
      ctx.grant.push_back(fw::GrantEntry{std::string(pc.plugin), std::string(cmd), labels, /*local_only=*/true});
    }
  }
  return ctx;
}

}  // namespace app
