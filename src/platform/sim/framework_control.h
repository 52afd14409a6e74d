// Control of the simulated web-view framework, for tests and tools: act as a window's page (commands, URI
// scheme requests), as the user (tray menu clicks, window close buttons, focus), observe windows and the
// tray, and make framework calls fail.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/json.h"
#include "base/result.h"
#include "platform/framework.h"
#include "platform/sim/webview_control.h"

namespace platform::sim::framework {

namespace fw = platform::framework;

// Forgets the application that build() made last, every injected failure and the notification area's
// icons. Call it while no framework loop runs.
void reset();

// The application build() made last, while its loop has not ended.
std::optional<fw::App> current_app();

// ---- failure injection ----

// The next `times` calls of the named framework operation fail with `error` (times < 0: until cleared).
// Names: "build", "build_tray", "set_menu", "set_tooltip", "set_item_text", "native_handle", "desktop_dir",
// "app_data_dir", "eval", "with_webview", "show", "hide", "unminimize", "set_focus", "create_window".
void fail_call(std::string_view operation, std::string error, int times = 1);

// Folders the path resolver answers (defaults: "<HOME>/Desktop" and "<HOME>/.config").
void set_desktop_dir(std::string path);
void set_roaming_app_data_dir(std::string path);

// ---- the page side ----

using InvokeAnswer = base::Result<json::Value>;
// Calls `command` as the page of the window `label`. The page's origin is that of its current document
// unless `origin` is given. The answer (or the framework's refusal) arrives on the receiver; a label
// without a window answers the error "window not found".
base::Receiver<InvokeAnswer> invoke(std::string_view label, std::string command, json::Object args,
                                    std::optional<std::string> origin = std::nullopt);
// The same, with the answer as the page receives it: compact JSON text (shared with the program when it
// answered with text it had already written).
using WrittenAnswer = base::Result<std::shared_ptr<const std::string>>;
base::Receiver<WrittenAnswer> invoke_written(std::string_view label, std::string command, json::Object args,
                                             std::optional<std::string> origin = std::nullopt);

// Loads `uri` through the custom scheme as the page of window `label` would; the response arrives on the
// receiver (status 404 with an empty body when no handler serves the scheme).
base::Receiver<fw::SchemeResponse> request_scheme(std::string_view label, std::string uri);

// The web view of a window, to act as its page through webview_control.h.
std::optional<sim::webview::WebViewId> webview_of(std::string_view label);

// ---- the user ----

// The user chose an item of the tray's menu. False when there is no such tray or item, or it is disabled.
bool click_tray_item(std::string_view tray_id, std::string_view item_id);
// The user pressed the window's close button (WM_CLOSE). False when there is no such window.
bool request_close(std::string_view label);
// The window gained or lost the focus.
bool set_focused(std::string_view label, bool focused);

// ---- observation ----

struct WindowRecord {
  std::string label;
  Hwnd hwnd;
  std::string title;
  std::string url;
  bool visible = false;
  bool minimized = false;
  bool focused = false;
};
std::optional<WindowRecord> window(std::string_view label);

struct TrayRecord {
  std::string id;
  std::string tooltip;
  fw::Menu menu;
  bool show_menu_on_left_click = true;
  bool has_icon = false;
};
std::optional<TrayRecord> tray(std::string_view id);

// One icon of the notification area. The area is the shell's: every process of the simulation (those that
// share its folder) sees the same icons, another process's and a dead process's too. An icon whose process
// ended without deleting it stays there, as the shell keeps it until the pointer passes over it.
struct AreaIcon {
  std::uint32_t owner = 0;  // the process that added it
  Hwnd window;              // its window and id name it, as they do for the shell
  std::string id;
  std::string tooltip;
  friend bool operator==(const AreaIcon&, const AreaIcon&) = default;
};
// The icons in the order they were added.
std::vector<AreaIcon> notification_area();

}  // namespace platform::sim::framework
