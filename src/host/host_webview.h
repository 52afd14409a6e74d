// The WebView2 page of a host thread: environment (user data in the data folder's `wv2data`, the browser
// arguments taken over from WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS), controller (an isolated private profile
// for every display pond), page set-up, the virtual host that serves the page folder, navigation, and the
// handlers that follow the page's life: navigations, web messages, new-window requests, process failures.
//
// Everything runs on the host thread that owns the window. The page keeps to its own origin: navigations
// away from the virtual host are cancelled, new windows refused, and web messages from any other origin
// dropped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "host/host_window.h"
#include "platform/types.h"
#include "platform/webview.h"

namespace host {

// The host name that serves the page folder to every host page, under the secure scheme. A reserved
// top-level name (RFC 2606), so it can never reach a real site.
inline constexpr std::string_view kVirtualHostName = "quillmere-pond.example";
inline constexpr std::string_view kPageUrl = "https://quillmere-pond.example/index.html";
inline constexpr std::string_view kUserDataFolderName = "wv2data";
inline constexpr std::string_view kBrowserArgsVariable = "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS";
// Why the variable leaves the environment: the framework's web views keep their own debugging port (9223)
// and must not take the host's arguments.
inline constexpr std::string_view kBrowserArgsUnsetReason = "framework_webviews_keep_cdp_9223";
inline constexpr platform::webview::Color kPageBackground{255, 10, 31, 32};

// How long the start waits for each WebView2 creation completion: as long as its starter waits for the
// whole start (15 s, 60 s after "--autostart"), so a runtime that never answers ends the attempt instead
// of leaving a thread with a half-built window behind.
std::uint32_t webview_completion_timeout_ms();

// ---- neighbours (installed once at start-up) ----

struct BackoffFlags {
  bool fullscreen = false;
  bool maximized = false;
};

struct HostWebServices {
  // The data folder of the web views' user data. Unset: the data folder of the shell's host context
  // (its error "自托管宿主还没启动(拿不到数据目录)" before the shell set it).
  std::function<base::Result<std::filesystem::path>()> data_folder;
  // The shell's self-restart; returns only when no successor took over: true when the successor could not
  // be started (the process stays as it is, the window with it), false when the restart was refused (storm
  // guard, shutting down). Unset: counts as refused.
  std::function<bool()> self_restart;
  // The shell's teardown of the wallpaper, which ends the process. Unset: nothing.
  std::function<void(platform::Hwnd window)> teardown;
  // Whether the process is shutting down (set by teardown). Unset: false.
  std::function<bool()> shutting_down;
  // The full-screen back-off flags pushed to every newly loaded page. Unset: both false.
  std::function<BackoffFlags()> backoff_flags;
};
void set_host_web_services(HostWebServices services);
// A copy of the installed services.
HostWebServices host_web_services();

// The page bridge's part of every host page.
struct HostBridgeHooks {
  // Scripts added at document creation (AddScriptToExecuteOnDocumentCreated), in order: they run in every
  // document before the page's own scripts.
  std::function<std::vector<std::string>()> document_scripts;
  // A web message from the page's own top-level document, on the host thread. Messages from any other
  // origin never get here.
  std::function<void(const platform::webview::WebView& sender, const platform::webview::WebMessageReceivedArgs& args)>
      on_web_message;
};
void set_host_bridge_hooks(HostBridgeHooks hooks);
// A copy of the installed hooks.
HostBridgeHooks host_bridge_hooks();

// The page hooks of a host thread as this layer fills them: web-view creation, page state, controller
// bounds and the ready gate. The shell installs them with set_host_page_hooks before the first host start.
HostPageHooks standard_host_page_hooks();

// ---- set-up ----

// Environment, controller, page set-up, virtual host and navigation in the calling host thread's window;
// stores the controller and web view with store_host_web_view. On an error (the text stops the start) a
// controller made on the way is already closed, so the caller may destroy the window.
base::Result<void> create_host_web_view(const std::filesystem::path& page_folder, std::string_view shell_version);

// Applies the window's display scale and the bounds (0, 0, width, height) to the thread's controller;
// nothing without one. `why` only shows in the log.
void apply_controller_bounds(platform::Hwnd window, std::int32_t width, std::int32_t height, std::string_view why);
// One diagnostic line about the window the controller is hosted in.
void host_controller_ctx_log(platform::Hwnd window, std::string_view stage);

// ---- browser arguments ----

// The first non-blank value of WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS a host thread took over, untrimmed.
std::optional<std::string> saved_browser_args();
// Puts the saved value back into the environment before a self-restart, so the new process sees the
// variable as the user set it. Installed by the shell as its pre-restart hook. When the environment cannot
// be set the restart goes on without the arguments ("warn self_restart env_restore_failed ...").
void restore_browser_args_env();
// The arguments as the log shows them: every "name=value" argument's value masked as "***" (it may carry a
// proxy's credentials); names, switches without a value and the blanks between them unchanged.
std::string browser_args_for_log(std::string_view args);
// The port of the last "--remote-debugging-port=N" in the browser arguments (up to five digits, quoted or
// not), "invalid" when its value is no such number, nullopt without the switch. Such a port reaches every
// pond, so the host warns about it ("warn host webview2 remote_debugging_port=<port> scope=every_pond").
std::optional<std::string> remote_debugging_port(std::string_view args);

// ---- handlers (host thread) ----

// Runs the back-off state (the host pair of the full-screen back-off) in `sender`'s page through
// `__yibDisplay`: at every completed navigation and again when the page becomes ready.
void push_host_display_state(const platform::webview::WebView& sender);

// Whether `uri` lies on the virtual host under the secure scheme (scheme and host compared without case;
// no user info, no port).
bool is_own_origin(std::string_view uri);
void on_navigation_starting(const platform::webview::WebView& sender, platform::webview::NavigationStartingArgs& args);
void on_navigation_completed(const platform::webview::WebView& sender,
                             const platform::webview::NavigationCompletedArgs* args);
void on_web_message(const platform::webview::WebView& sender, const platform::webview::WebMessageReceivedArgs& args);
void on_new_window_requested(const platform::webview::WebView& sender, platform::webview::NewWindowRequestedArgs& args);
// `window` is the host window the handler was registered for.
void on_process_failed(platform::Hwnd window, const platform::webview::WebView* sender,
                       const platform::webview::ProcessFailedArgs* args);

// Clears the services, the bridge hooks and the saved browser arguments.
void reset_host_webview_for_testing();

}  // namespace host
