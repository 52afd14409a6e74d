// Host threads and host windows. Each pond lives in a thread of its own that creates one child window of
// class `YibSelfHostedWallpaper` inside the shell's wallpaper container, puts its web view into it,
// registers the instance in the host registry, reports to its starter and runs the window's message loop
// until the window is destroyed. The window procedure drains the thread's host task queue.
//
// The thread owns its window, web view and `HostWindowContext` for its whole life; other threads reach it
// only through post_host_task (task_queue.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/json.h"
#include "base/result.h"
#include "host/coordinator.h"
#include "host/task_queue.h"
#include "platform/sys_result.h"
#include "platform/types.h"
#include "platform/webview.h"
#include "platform/window.h"

namespace host {

inline constexpr std::string_view kHostWindowClass = "YibSelfHostedWallpaper";
inline constexpr std::string_view kHostWindowTitle = "Yib Wallpaper";
inline constexpr std::string_view kMainHostThreadName = "yib-wallpaper-host";
inline constexpr std::string_view kDisplayPondThreadName = "yib-display-pond";
// Window timers, set by the navigation handlers of the web view.
inline constexpr std::uintptr_t kDebugProbeTimer = 1;  // 2000 ms geometry probe
inline constexpr std::uintptr_t kReadyGateTimer = 2;   // 400 ms page-ready gate

// The one message a host thread sends its starter: the host window once the page's navigation has
// started, or the error text that stopped the start.
using HostStartReport = base::Result<platform::Hwnd>;

// ---- neighbours (installed once at start-up) ----

// One display as the host places windows on it.
struct HostDisplay {
  std::string id;
  platform::Rect rect;
  std::uint32_t dpi = 96;
};

struct HostServices {
  // The display list (enumerate_displays). Unset: no displays.
  std::function<std::vector<HostDisplay>()> enumerate_displays;
  // The display the main host covers (display_select), or nullopt for the union of all displays. Unset:
  // the union.
  std::function<std::optional<HostDisplay>()> select_display;
  // Mounts the main host's window below the desktop icons (desktop_attach). Unset: an error.
  std::function<base::Result<void>(platform::Hwnd)> desktop_attach;
  // Whether a pond's window lies behind the shell's icon view (check_behind_defview): nothing, or why not.
  // A display pond that is not behind the icons after its start fails its start. Unset: not checked.
  std::function<base::Result<void>(platform::Hwnd)> check_behind_icons;
  // Registers the listener the desktop layout calls after it moved the wallpaper window.
  std::function<void(std::function<void(std::int32_t width, std::int32_t height)>)> set_geometry_listener;
  // The main host's message loop ended outside a teardown and its window is gone (it died with the shell):
  // the repair runs at once (desktop_reconcile, which restarts the program for a window that is gone) on
  // the ending host thread. Unset: the watchdog's next pass finds it.
  std::function<void(platform::Hwnd window)> window_lost;
};
void set_host_services(HostServices services);
// A copy of the installed services.
HostServices host_services();

// The page side of a host thread: its web view and page state. Every entry runs on the host thread;
// unset entries give the behaviour noted.
struct HostPageHooks {
  // Creates the web view in the context's window and starts its navigation (storing it with
  // store_host_web_view); its error stops the start. Unset: the host runs without a web view.
  std::function<base::Result<void>(const std::filesystem::path& page_folder, std::string_view shell_version)>
      create_web_view;
  // Runs a script in the page (the text as given, shared with every other page that receives it). Unset:
  // run_page_script on the thread's web view, dropped without one.
  std::function<void(SharedScript script, std::string_view tag)> run_script;
  // Whether the current document answered the ready gate. Unset: never.
  std::function<bool()> page_is_ready;
  // Keeps an environment script until the page is ready. Unset: dropped.
  std::function<void(SharedScript script)> hold_env_sync;
  // Adds or removes a pause reason of the pond.
  std::function<void(std::string_view reason, bool on)> set_pause_reason;
  // Whether the transfer call table still holds the request for this instance and the current document.
  // Unset: never (the request is dropped).
  std::function<bool(std::string_view request_id, InstanceKey key)> transfer_request_current;
  // Fails the instance's pending transfer calls ("TRANSFER_INSTANCE_DESTROYED") and forgets its document
  // epoch, when the window is destroyed.
  std::function<void(InstanceKey key)> forget_transfer_calls;
  // Sizes the web view's controller to the window.
  std::function<void(platform::Hwnd window, std::int32_t width, std::int32_t height, std::string_view why)>
      apply_controller_bounds;
  // One step of the page-ready gate (timer 2).
  std::function<void(platform::Hwnd window)> ready_gate_tick;
  // Reloads the page after a transfer recovery (ReloadAfterRecovery). Unset: nothing.
  std::function<void()> reload_after_recovery;
  // The answer of the bridge command yib_instance_context for this thread (display ponds), or nullopt.
  std::function<std::optional<json::Value>()> instance_context;
};
void set_host_page_hooks(HostPageHooks hooks);
// A copy of the installed hooks.
HostPageHooks host_page_hooks();

// ---- the thread ----

// Thread-local state of one host thread; other threads never see it.
struct HostWindowContext {
  std::optional<std::string> display_id;
  std::optional<InstanceKey> key;
  platform::Hwnd hwnd;
  platform::Hwnd sink;  // the wallpaper container, the window's parent
  platform::webview::Controller controller;
  platform::webview::WebView web_view;
  bool unavailable = false;
  bool visible = true;
  bool destroying_half_built = false;
  bool torn_down = false;  // a Teardown task destroyed the window
};
// The calling thread's context.
HostWindowContext& host_window_context();

struct HostThreadArgs {
  std::filesystem::path page_folder;
  std::string shell_version;  // only logged with the navigation
  base::OneShotSender<HostStartReport> report;
  std::optional<std::string> display_id;  // none for the main host
};

// Start-up up to the message loop, then the loop; ends when the window is gone. Sends exactly one report.
void host_thread_main(HostThreadArgs args);
// The two thread bodies; their starters name the threads "yib-wallpaper-host" and "yib-display-pond".
void wallpaper_host_thread(std::filesystem::path page_folder, std::string shell_version,
                           base::OneShotSender<HostStartReport> report);
void display_pond_thread(std::filesystem::path page_folder, std::string shell_version,
                         base::OneShotSender<HostStartReport> report, std::string display_id);

// True when a process argument is exactly "--autostart".
bool launched_with_autostart();

// Accessors of the calling thread's context; none on threads that are no host (or hold nothing yet).
std::optional<std::string> host_display_id();
std::optional<InstanceKey> host_instance_key();
std::optional<platform::Hwnd> host_window_handle();
std::optional<platform::Hwnd> host_sink_window();
std::optional<platform::webview::Controller> host_controller();
std::optional<platform::webview::WebView> host_web_view();
// Closes the context's controller (result ignored) and releases it and the web view. Every path that
// destroys the window calls it first.
void close_host_controller();
// Keeps both in the context, releasing earlier ones; without a window it only releases them.
void store_host_web_view(platform::webview::Controller controller, platform::webview::WebView web_view);

// ---- geometry ----

// A display pond: its display's rectangle, "DISPLAY_UNAVAILABLE" when it is not listed. The main host: the
// selected display's rectangle, or the union of all displays.
base::Result<platform::Rect> host_target_rect();
// A display pond: its display's DPI as listed; otherwise dpi_for_window.
std::uint32_t host_display_dpi(platform::Hwnd window);
// Logs the (display DPI, window DPI) pair when it differs from the previous call's in the process.
void host_dpi_report(platform::Hwnd window, std::uint32_t display_dpi);
// Places the window over its target rectangle in the sink's client coordinates; hides it when there is no
// target. `why` only shows in the log.
void host_layout(platform::Hwnd window, platform::Hwnd sink, std::string_view why);

// SetWindowPos(HWND_BOTTOM, no move, no size, no activation).
platform::SysResult<void> host_zorder_bottom(platform::Hwnd window);
// DestroyWindow (on the owning thread).
platform::SysResult<void> destroy_host_window(platform::Hwnd window);

// Destroys a half-built window (its WM_DESTROY runs at once), forgets the main host window, logs the error
// and sends it to the starter (a starter that stopped waiting is ignored).
void report_host_start_failure(base::OneShotSender<HostStartReport>& report, bool window_exists,
                               platform::Hwnd window, std::string error);

// ---- page scripts and the window procedure ----

// ExecuteScript with a completion that logs a failure, or a result other than null, under `tag`.
void run_page_script(const platform::webview::WebView& web_view, std::string_view script, std::string_view tag);
// The same with a shared text: the page receives that very text, not a copy.
void run_page_script(const platform::webview::WebView& web_view, SharedScript script, std::string_view tag);

platform::Lresult host_wndproc(platform::Hwnd window, std::uint32_t message, platform::Wparam wparam,
                               platform::Lparam lparam);

// Clears the installed services and hooks and the DPI report memory. Only while no host thread runs.
void reset_host_window_for_testing();

}  // namespace host
