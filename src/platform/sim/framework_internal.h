// Inside the simulated web-view framework: the application, its windows and trays, and the queue of work
// for the main thread.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/framework.h"
#include "platform/message.h"
#include "platform/sim/webview_control.h"

namespace platform::framework {

// Posted to the loop's dispatch window once per request queued for the main thread.
inline constexpr std::uint32_t kMsgRequest = kWmApp + 0x3F01;

struct WindowImpl {
  std::weak_ptr<AppImpl> app;
  std::string label;
  Hwnd hwnd;
  std::atomic<bool> alive{true};
  // Main thread only.
  webview::Environment environment;
  webview::Controller controller;
  webview::WebView webview;
  bool webview_failed = false;
  std::vector<std::shared_ptr<const std::string>> pending_scripts;  // eval before the web view was ready
  std::vector<std::function<void(webview::Controller, webview::Environment)>> pending_requests;
  // Under the app's lock.
  std::string url;
  bool focused = false;
};

struct TrayImpl {
  std::weak_ptr<AppImpl> app;
  Hwnd window;  // the loop's window, which the notification area knows the icon by
  // Under the app's lock.
  std::string id;
  std::string tooltip;
  Menu menu;
  bool show_menu_on_left_click = true;
  bool has_icon = false;
  std::function<void(const App&, std::string_view)> on_menu_event;
};

struct AppImpl {
  std::mutex mu;
  Builder builder;
  Context context;
  std::thread::id main_thread;
  Hwnd dispatch;  // message-only window of the main thread; its messages run `requests`
  std::deque<std::function<void()>> requests;
  std::vector<std::shared_ptr<WindowImpl>> windows;
  std::vector<std::shared_ptr<TrayImpl>> trays;
  RunEventHandler on_run_event;
  bool ended = false;
  bool exiting = false;
  std::optional<int> exit_code;
};

// Main thread: closes the window's web view and destroys it; with `check_last`, the last window's end asks
// to exit without a code.
void destroy_window_now(const std::shared_ptr<AppImpl>& app, const std::shared_ptr<WindowImpl>& window,
                        bool check_last);

}  // namespace platform::framework

namespace platform::sim::framework_detail {

namespace fw = platform::framework;

struct Failure {
  std::string error;
  int times = 0;
};

struct Control {
  std::mutex mu;
  std::weak_ptr<fw::AppImpl> current;
  std::map<std::string, Failure, std::less<>> failures;
  std::optional<std::string> desktop_dir;
  std::optional<std::string> roaming_dir;
};

Control& control();

// The injected failure of `operation`, consuming one use.
std::optional<std::string> take_failure(std::string_view operation);

// Queues `fn` for the main thread. False when the loop has ended.
bool post_request(const std::shared_ptr<fw::AppImpl>& app, std::function<void()> fn);

// Main thread: the invoke of a page of `window`.
void handle_invoke(const std::shared_ptr<fw::AppImpl>& app, const std::shared_ptr<fw::WindowImpl>& window,
                   fw::InvokeRequest request, fw::InvokeResponder responder);
// Main thread: a close request of the window (user or close()).
void handle_close_request(const std::shared_ptr<fw::AppImpl>& app, const std::shared_ptr<fw::WindowImpl>& window);
// Main thread: emits a window event.
void emit_window_event(const std::shared_ptr<fw::AppImpl>& app, const std::shared_ptr<fw::WindowImpl>& window,
                       fw::WindowEvent& event);
// The origin (scheme://host[:port]) of an address; empty when it has none.
std::string origin_of(std::string_view url);
// The page model of a framework window's web view (its scripts' answers), installed with the web view.
sim::webview::ScriptResponder framework_page_responder(std::string label);
// Whether `origin` is one of the program's own (a registered custom scheme's, either variant).
bool is_local_origin(const fw::AppImpl& app, std::string_view origin);

// The shell's notification area (framework_tray.cpp). Each call takes the area's own lock only, so any
// thread may use it while the loop's thread is stuck.
void area_add(Hwnd window, std::string_view id, std::string_view tooltip);
void area_set_tooltip(Hwnd window, std::string_view id, std::string_view tooltip);
void area_delete(Hwnd window, std::string_view id);
// The exit step: deletes every icon this process added.
void area_delete_own();
void area_clear();

}  // namespace platform::sim::framework_detail
