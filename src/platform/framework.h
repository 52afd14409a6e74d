// The desktop web-view application framework: windows made from a configuration, each with a WebView2 page;
// the command channel from pages; a custom URI scheme; tray icon and menu; window and run events; plugins.
// The event loop runs on the main thread; the application handle works from any thread and queues its
// window operations to the main thread without waiting there.
// The simulation models each window as a desktop window (position, size, title, visibility, minimized state,
// focus) hosting one WebView2 page; the other WindowDefinition flags (frame, shadow, transparency, resize
// limits, taskbar button) are kept but change nothing, and a window's page address loads directly in its
// web view without asking the scheme handler (tests request scheme pages through the control API).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "platform/framework_globals.h"
#include "platform/types.h"
#include "platform/webview.h"

namespace platform::framework {

// ---- the generated context ----

struct PackageInfo {
  std::string name;
  std::string version;
  std::string package_name;
  std::string description;
  std::vector<std::string> authors;
};

struct Identity {
  std::string product_name;  // the application name the framework reports
  std::string version;       // semantic version, the application version
  std::string identifier;    // reverse-domain identifier, also the per-app data folder's name
  PackageInfo package;
};

// One window the framework creates while it is built. Sizes are logical pixels.
struct WindowDefinition {
  std::string label;
  std::string url;  // full address (see custom_scheme_origin for the program's own pages)
  std::string title;
  double inner_width = 800;
  double inner_height = 600;
  std::optional<double> min_inner_width;
  std::optional<double> min_inner_height;
  bool create_at_start = true;
  bool visible = true;
  bool decorations = true;
  bool shadow = true;
  bool transparent = false;
  bool resizable = true;
  bool focus = true;      // takes the focus when created
  bool focusable = true;  // may take the focus later
  bool center = false;
  bool skip_taskbar = false;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool fullscreen = false;
  bool maximized = false;
  bool drag_drop = true;
  bool use_https_scheme = false;  // the custom scheme's secure origin variant
  std::string data_directory;     // web-view user data folder; empty: the framework's default
  std::string additional_browser_args;
};

// One entry of the resolved permission grant: a built-in command and the windows whose pages may call it.
struct GrantEntry {
  std::string plugin;   // "window", "app", ...
  std::string command;  // "show", "start_dragging", ...
  std::vector<std::string> windows;
  bool local_only = true;  // only pages of the program's own origins
};

// An image in RGBA, 4 bytes per pixel.
struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// ---- the permission catalogue ----

// One permission of a plugin's manifest: the commands it allows and those it denies.
struct Permission {
  std::string identifier;  // "allow-start-dragging", "deny-start-dragging"
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

// A named set of permissions. An entry without a colon names a permission or set of the same manifest
// ("allow-version"); one with a colon names another manifest's ("core:window:default").
struct PermissionSet {
  std::string identifier;  // "default"
  std::vector<std::string> permissions;
};

// The permissions one plugin brings. `key` is how grants refer to it ("core:window", "updater"); `plugin`
// is the name its commands are called under ("window" in "plugin:window|show"; empty for the core manifest,
// which has no commands of its own).
struct PermissionManifest {
  std::string key;
  std::string plugin;
  std::optional<PermissionSet> default_set;
  std::vector<Permission> permissions;
};

// What a program grants: references into the catalogue ("core:default", "core:window:allow-close"), the
// window labels they hold for, and whether only pages of the program's own origins get them.
struct Capability {
  std::vector<std::string> windows;
  bool local_only = true;
  std::vector<std::string> permissions;
};

// The manifests of the framework's nine core plugins (app, event, image, menu, path, resources, tray,
// webview, window) and the core manifest whose default set bundles their default sets.
std::vector<PermissionManifest> core_permission_manifests();
// The updater plugin's manifest.
PermissionManifest updater_permission_manifest();

// The grant as the framework checks it: one entry per command the capability allows and no permission
// denies, ordered by plugin and command. Fails on a reference the catalogue does not hold.
base::Result<std::vector<GrantEntry>> resolve_capability(const std::vector<PermissionManifest>& catalogue,
                                                         const Capability& capability);

// ---- embedded assets ----

// A page-folder file built into the program, Brotli-compressed.
struct EmbeddedAsset {
  std::string key;  // "/index.html"
  std::size_t size = 0;  // uncompressed
  std::vector<std::uint8_t> brotli;
};

struct EmbeddedAssets {
  std::string folder;  // the page folder they were made from
  std::vector<EmbeddedAsset> files;
};

struct Context {
  Identity identity;
  std::vector<WindowDefinition> windows;
  json::Object plugin_config;  // plugin name -> its settings ("updater" -> UpdaterSettings)
  std::vector<PermissionManifest> permission_catalogue;
  std::vector<GrantEntry> grant;  // resolved from the catalogue
  std::vector<std::string> bundle_icons;  // the icon files the bundle is made with
  std::optional<Icon> default_window_icon;
  EmbeddedAssets assets;
  // Page scripts added to every document of every framework window, before the page's own scripts.
  std::vector<std::string> init_scripts;
};

// The framework's page scripts that its global-API switch adds to every document of its windows: the page
// API bundle, which defines the global API object `kApiGlobal` with its `core.invoke`, and the updater
// plugin's page script, which adds the updater's functions to that object when it exists.
std::string page_api_bundle_script();
std::string updater_page_script();

// The origin under which the platform web view serves the custom scheme `scheme`:
// "http://<scheme>.localhost", or "https://<scheme>.localhost" in its secure variant.
std::string custom_scheme_origin(std::string_view scheme, bool https = false);

// ---- handles ----

struct AppImpl;
struct WindowImpl;
struct TrayImpl;

// The running application. Copyable; usable from any thread.
struct App {
  std::shared_ptr<AppImpl> impl;
};
// A framework web-view window. Copyable; usable from any thread.
struct Window {
  std::shared_ptr<WindowImpl> impl;
};
// A tray icon.
struct Tray {
  std::shared_ptr<TrayImpl> impl;
};

// ---- the command channel ----

struct InvokeRequest {
  std::string command;
  json::Object args;  // the named arguments
  std::string window_label;
  std::string origin;  // the calling page's origin ("http://yib.localhost")
};

// Answers one invoke exactly once (a later answer is ignored), from any thread.
struct InvokeResponder {
  std::shared_ptr<struct InvokeSlot> slot;
  void resolve(json::Value value) const;
  // The same answer already written as compact JSON, shared with whoever else sends that text (a page event
  // that carries the same document): the page receives what resolve(parsed text) would give it, without the
  // value being written a second time.
  void resolve_written(std::shared_ptr<const std::string> compact_json) const;
  void reject(std::string error) const;
};

// Runs on the main thread for every command the page calls that is not a built-in one. Pages of origins
// other than the program's own are refused before it runs ("command <name> not allowed on origin <origin>").
using InvokeHandler = std::function<void(const App&, const InvokeRequest&, InvokeResponder)>;

// ---- the custom URI scheme ----

struct SchemeRequest {
  std::string uri;
  std::string path;  // the URI's path with its query ("/assets/app.js?v=3")
  std::string method = "GET";
  std::string window_label;
};
struct SchemeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;
};
// Takes exactly one response per request; later ones are ignored.
struct SchemeResponder {
  std::shared_ptr<struct SchemeSlot> slot;
  void respond(SchemeResponse response) const;
};
// Runs on the framework's scheme thread, once per request.
using SchemeHandler = std::function<void(const App&, const SchemeRequest&, SchemeResponder)>;

// ---- window and run events ----

enum class WindowEventKind { CloseRequested, Destroyed, Focused, Moved, Resized, ScaleFactorChanged, ThemeChanged, DragDrop };
struct WindowEvent {
  WindowEventKind kind = WindowEventKind::CloseRequested;
  bool focused = false;  // Focused: gained (true) or lost
  // CloseRequested only: keep the window.
  void prevent_close() { close_prevented = true; }
  bool close_prevented = false;
};
// Runs on the main thread for every event of every window.
using WindowEventHandler = std::function<void(const Window&, WindowEvent&)>;

enum class RunEventKind { Ready, ExitRequested, Exit };
struct RunEvent {
  RunEventKind kind = RunEventKind::Ready;
  std::optional<int> code;  // ExitRequested: the code of exit(); none when the last window closed
  void prevent_exit() { exit_prevented = true; }
  bool exit_prevented = false;
};
using RunEventHandler = std::function<void(const App&, RunEvent&)>;

// ---- plugins ----

// The updater plugin's settings, as kept under "updater" in the context's plugin configuration.
struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;
  std::string windows_install_mode;  // "quiet", "passive" or "basicUi"
};

// ---- builder ----

struct Builder {
  std::vector<std::pair<std::string, SchemeHandler>> schemes;
  bool updater_plugin = false;
  InvokeHandler invoke;
  WindowEventHandler on_window_event;
  // Runs once on the main thread when the loop is ready, after the context's windows exist and before the
  // run-event handler sees Ready. An error is fatal (the main thread panics with a message naming it).
  std::function<base::Result<void>(const App&)> setup;
};

// Builds the application: checks the context (window labels unique, addresses parse, version is a
// semantic version) and creates the windows marked create_at_start, each with its web view. Must run on
// the main thread, which then runs the loop. Fails with the framework's error text.
base::Result<App> build(Builder builder, Context context);

// Runs the event loop on the calling (main) thread until an exit request is not prevented; answers the exit
// code (0 when none was given). The real framework ends the process itself; callers return the code.
int run(App app, RunEventHandler on_run_event);

// ---- application handle (any thread) ----

const Identity& identity(const App& app);
std::optional<Icon> default_window_icon(const App& app);
// The updater plugin's settings, when the plugin is registered and its configuration parses.
base::Result<UpdaterSettings> updater_settings(const App& app);

// The window with this label, if it exists.
std::optional<Window> get_window(const App& app, std::string_view label);
// Every web-view window, in creation order.
std::vector<Window> windows(const App& app);

// Asks the loop to exit with `code`: the run-event handler sees ExitRequested{code}; unless prevented the
// windows close and run() answers the code.
void exit(const App& app, int code);
// Runs `fn` on the main thread, queued after what is already there. Fails when the loop has ended.
base::Result<void> run_on_main_thread(const App& app, std::function<void()> fn);

// The async runtime: runs `task` on one of its worker threads (never the main thread), for commands that
// answer later and for work that must not block the loop.
void spawn_async(const App& app, std::function<void()> task);

// Known folders: the user's desktop, and roaming app data + the identifier. Either may fail.
base::Result<std::string> desktop_dir(const App& app);
base::Result<std::string> app_data_dir(const App& app);

// ---- windows (any thread; from other threads the operation is queued to the main thread and its outcome
// is not reported) ----

std::string label(const Window& window);
base::Result<void> show(const Window& window);
base::Result<void> hide(const Window& window);
base::Result<void> unminimize(const Window& window);
base::Result<void> set_focus(const Window& window);
base::Result<void> set_title(const Window& window, std::string_view title);
base::Result<void> close(const Window& window);
// Runs the script in the window's page without waiting for it. Fails when the window is gone.
base::Result<void> eval(const Window& window, std::string_view script);
// The same with a script that other pages receive too: the text is shared, not copied, until it runs.
base::Result<void> eval(const Window& window, std::shared_ptr<const std::string> script);
// The native window handle. Fails when the window is gone.
base::Result<Hwnd> native_handle(const Window& window);
// Runs `fn` on the main thread with the window's platform web view (its controller and environment).
// Fails when the request cannot be delivered (window gone, loop ended).
base::Result<void> with_webview(const Window& window,
                                std::function<void(webview::Controller, webview::Environment)> fn);

// A window made at run time. An existing label is an error.
struct WindowBuilder {
  std::string label;
  std::string url;
  std::string title;
  double inner_width = 800;
  double inner_height = 600;
  std::optional<double> min_inner_width;
  std::optional<double> min_inner_height;
  bool visible = true;
  bool center = false;
};
base::Result<Window> create_window(const App& app, const WindowBuilder& builder);

// ---- tray and menus ----

struct MenuItem {
  std::string id;  // empty for a separator
  std::string text;
  bool enabled = true;
  bool separator = false;
  static MenuItem item(std::string id, std::string text) { return {std::move(id), std::move(text)}; }
  static MenuItem make_separator() { return {"", "", true, true}; }
};
using Menu = std::vector<MenuItem>;

struct TrayBuilder {
  std::string id;
  std::optional<Icon> icon;
  std::string tooltip;
  Menu menu;
  bool show_menu_on_left_click = true;
  // Runs on the main thread with the chosen item's id.
  std::function<void(const App&, std::string_view item_id)> on_menu_event;
};
// Builds the tray icon. Fails when the id is taken, the icon is missing or empty, or the menu has two items
// with one id. The icon leaves the shell when the loop ends, and otherwise when the process ends through
// process::exit_process, from whichever thread calls it.
base::Result<Tray> build_tray(const App& app, TrayBuilder builder);
std::optional<Tray> tray_by_id(const App& app, std::string_view id);
base::Result<void> set_tooltip(const Tray& tray, std::string_view tooltip);
// Replaces the whole menu.
base::Result<void> set_menu(const Tray& tray, Menu menu);
// Changes the text of an item of the menu the tray currently shows. Fails for an unknown id.
base::Result<void> set_item_text(const Tray& tray, std::string_view item_id, std::string_view text);

}  // namespace platform::framework
