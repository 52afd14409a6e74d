// The simulated web-view framework: build, the main-thread loop, windows and their web views, run events.

#include "platform/framework.h"

#include <cmath>

#include "base/channel.h"
#include "base/fatal.h"
#include "platform/framework_common.h"
#include "base/once.h"
#include "base/thread.h"
#include "platform/env.h"
#include "platform/message.h"
#include "platform/process.h"
#include "platform/sim/framework_internal.h"
#include "platform/window.h"

namespace platform::framework {

namespace detail = sim::framework_detail;
using AppPtr = std::shared_ptr<AppImpl>;
using WindowPtr = std::shared_ptr<WindowImpl>;

namespace {

// Class registered for every framework window; window_proc handles its close messages.
constexpr std::string_view kWindowClass = "QuillmereFrameworkWindow";
// Class of the message-only window that receives kMsgRequest and drains the request queue.
constexpr std::string_view kDispatchClass = "QuillmereFrameworkDispatch";
// The browser arguments the framework gives a web view whose window sets none.
constexpr std::string_view kDefaultBrowserArgs = "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection";

// Returns the app that build last registered, or nullptr once that app has been released. Unlike
// the control-side current(), it does not check whether the loop has ended.
AppPtr current() {
  std::lock_guard<std::mutex> lk(detail::control().mu);
  return detail::control().current.lock();
}

// True only on the thread that called build. run refuses any other thread, and on_main and the
// public calls compare against it.
bool on_main_thread(const AppImpl& app) { return std::this_thread::get_id() == app.main_thread; }

// Linear search under app->mu. It yields nullptr once destroy_window_now has erased the window, so
// a late close message falls through to default processing.
WindowPtr window_by_hwnd(const AppPtr& app, Hwnd hwnd) {
  std::lock_guard<std::mutex> lk(app->mu);
  for (const auto& w : app->windows) {
    if (w->hwnd == hwnd) return w;
  }
  return nullptr;
}

// Runs one queued request.
void run_one_request(const AppPtr& app) {
  // Takes the front request under the lock and runs it after releasing it, so the request may lock
  // app->mu or post further requests itself. An empty queue, for example after run has cleared it,
  // makes this a no-op.
  std::function<void()> fn;
  {
    std::lock_guard<std::mutex> lk(app->mu);
    if (app->requests.empty()) return;
    fn = std::move(app->requests.front());
    app->requests.pop_front();
  }
  fn();
}

// Each kMsgRequest runs at most one queued request. Every other message goes to default
// processing.
Lresult dispatch_proc(Hwnd hwnd, std::uint32_t message, Wparam wparam, Lparam lparam) {
  if (message == kMsgRequest) {
    if (AppPtr app = current()) run_one_request(app);
    return 0;
  }
  return def_window_proc(hwnd, message, wparam, lparam);
}

Lresult window_proc(Hwnd hwnd, std::uint32_t message, Wparam wparam, Lparam lparam) {
  // A close on a known window goes through handle_close_request, where the window-event handler
  // may prevent it. Returning 0 keeps the close away from default processing.
  if (message == kWmClose) {
    AppPtr app = current();
    WindowPtr w = app ? window_by_hwnd(app, hwnd) : nullptr;
    if (w) {
      detail::handle_close_request(app, w);
      return 0;
    }
  }
  return def_window_proc(hwnd, message, wparam, lparam);
}

// Called before every window creation and at each build. The result is discarded, so registering
// the same class again only yields the error noted below.
void ensure_class(std::string_view name, WndProc proc) {
  (void)register_class(WindowClass{std::string(name), proc, 0});  // 1410: already registered
}

// Main thread: flushes what waited for the web view.
void webview_ready(const WindowPtr& w) {
  // The moved-from vectors are cleared because a moved-from vector's contents are unspecified. All
  // pending scripts run before all pending requests, whatever order they arrived in. w->webview is
  // already set here, so nothing run below can be queued again.
  std::vector<std::shared_ptr<const std::string>> scripts = std::move(w->pending_scripts);
  w->pending_scripts.clear();
  auto requests = std::move(w->pending_requests);
  w->pending_requests.clear();
  for (const auto& s : scripts) (void)webview::execute_script(w->webview, s, [](std::uint32_t, std::string) {});
  for (auto& fn : requests) fn(w->controller, w->environment);
}

// Later eval calls fail and with_webview requests are dropped instead of waiting forever. Work
// already queued is discarded without running.
void webview_failed(const WindowPtr& w) {
  w->webview_failed = true;
  w->pending_scripts.clear();
  w->pending_requests.clear();
}

// Main thread: environment, controller and page for a new window (completions arrive through the loop).
void start_webview(const AppPtr& app, const WindowPtr& w, std::string data_directory, std::string browser_args) {
  // The init scripts are copied under the lock because the callbacks run later from the loop. With
  // no data directory the folder is derived from the identifier, e.g. identifier "com.example.app"
  // gives "EBWebView/com.example.app".
  std::vector<std::string> init_scripts;
  {
    std::lock_guard<std::mutex> lk(app->mu);
    init_scripts = app->context.init_scripts;
    if (data_directory.empty()) {
      data_directory = "EBWebView/" + app->context.identity.identifier;
    }
  }
  // A failed result, a null controller or a window closed meanwhile (alive false) marks the web
  // view failed. The init scripts are added before navigating so they apply to the first document.
  // The pending work is flushed last.
  auto on_controller = [w, init_scripts](std::uint32_t hr, webview::Controller c) {
    if (hr != webview::kSOk || !c || !w->alive) return webview_failed(w);
    auto core = webview::core_webview(c);
    if (!core) return webview_failed(w);
    w->controller = c;
    w->webview = *core;
    // Hooks the simulated web view inside this window to the responder built for this window's
    // label.
    if (auto id = sim::webview::webview_in(w->hwnd)) {
      sim::webview::set_responder(*id, detail::framework_page_responder(w->label));
    }
    if (auto rect = get_client_rect(w->hwnd)) (void)webview::set_bounds(c, *rect);
    for (const auto& s : init_scripts) {
      (void)webview::add_script_on_document_created(w->webview, s, [](std::uint32_t, std::string) {});
    }
    // w->url is read under the app lock, as window() does. If the app is already gone the URL
    // stays empty and no navigation happens.
    std::string url;
    if (AppPtr a = w->app.lock()) {
      std::lock_guard<std::mutex> lk(a->mu);
      url = w->url;
    }
    if (!url.empty()) (void)webview::navigate(w->webview, url);
    webview_ready(w);
  };
  // Environment completion chains into controller creation. A false return from create_controller
  // means no completion will arrive, so the failure is marked here.
  auto on_environment = [w, on_controller](std::uint32_t hr, webview::Environment env) {
    if (hr != webview::kSOk || !env || !w->alive) return webview_failed(w);
    w->environment = env;
    if (!webview::create_controller(env, w->hwnd, on_controller)) webview_failed(w);
  };
  webview::EnvironmentOptions options;
  options.additional_browser_arguments = std::move(browser_args);
  if (!webview::create_environment_with_options("", data_directory, options, on_environment)) webview_failed(w);
}

// Main thread: a new window from its definition.
base::Result<WindowPtr> make_window(const AppPtr& app, const WindowDefinition& def) {
  {
    std::lock_guard<std::mutex> lk(app->mu);
    for (const auto& w : app->windows) {
      if (w->label == def.label) return base::err("a window with label `" + def.label + "` already exists");
    }
  }
  ensure_class(kWindowClass, window_proc);
  // Sizes are rounded to whole pixels, e.g. 800.6 becomes 801.
  const auto width = static_cast<std::int32_t>(std::lround(def.inner_width));
  const auto height = static_cast<std::int32_t>(std::lround(def.inner_height));
  Rect rect{0, 0, width, height};
  // Centering uses a fixed 1920x1080 area: an 800x600 window gets x=560, y=240 and rect
  // {560,240,1360,840}. Uncentered windows start at 0,0.
  if (def.center) {
    const std::int32_t x = (1920 - width) / 2;
    const std::int32_t y = (1080 - height) / 2;
    rect = Rect{x, y, x + width, y + height};
  }
  CreateWindowArgs args;
  // skip_taskbar picks the tool-window style instead of the app-window style; always_on_top adds
  // topmost to either.
  args.ex_style = def.skip_taskbar ? kWsExToolWindow : kWsExAppWindow;
  if (def.always_on_top) args.ex_style |= kWsExTopmost;
  args.class_name = std::string(kWindowClass);
  args.title = def.title;
  args.style = kWsPopup | kWsClipChildren | (def.visible ? kWsVisible : 0);
  args.rect = rect;
  auto hwnd = create_window(args);
  if (!hwnd) return base::err("failed to create window `" + def.label + "`: " + hwnd.error().full_text());
  auto w = std::make_shared<WindowImpl>();
  w->app = app;
  w->label = def.label;
  w->hwnd = *hwnd;
  w->url = def.url;
  {
    // The window is listed before its web view starts, so window_by_hwnd and the completions can
    // find it.
    std::lock_guard<std::mutex> lk(app->mu);
    app->windows.push_back(w);
  }
  start_webview(app, w, def.data_directory, def.additional_browser_args);
  return w;
}

}  // namespace

// Main thread: the window is gone (closed or at exit).
void destroy_window_now(const AppPtr& app, const WindowPtr& w, bool check_last) {
  // The alive flag is swapped once, so the teardown runs a single time per window whether a close
  // or run's shutdown arrives first.
  if (!w->alive.exchange(false)) return;
  // The web view controller is closed before its native window is destroyed.
  if (w->controller) (void)webview::close(w->controller);
  (void)destroy_window(w->hwnd);
  bool last = false;
  {
    std::lock_guard<std::mutex> lk(app->mu);
    std::erase(app->windows, w);
    // last is true only when this removal emptied the list and no exit is under way. During run's
    // teardown, exiting is already set, so no ExitRequested is raised there.
    last = app->windows.empty() && !app->exiting;
  }
  WindowEvent destroyed{WindowEventKind::Destroyed};
  detail::emit_window_event(app, w, destroyed);
  if (check_last && last) {
    // The framework asks to exit on its own once its last window has closed.
    RunEvent ev{RunEventKind::ExitRequested};
    if (app->on_run_event) app->on_run_event(App{app}, ev);
    // If the handler prevents the exit, the app keeps running with no windows. Otherwise it quits
    // with code 0 and leaves exit_code as it was.
    if (!ev.exit_prevented) {
      std::lock_guard<std::mutex> lk(app->mu);
      app->exiting = true;
      post_quit_message(0);
    }
  }
}

namespace {

// Repeats are ignored once exiting is set. The handler runs outside the lock and may prevent the
// exit. The code is kept in exit_code so run returns it, and the quit message carries the code or
// 0.
void request_exit(const AppPtr& app, std::optional<int> code) {
  {
    std::lock_guard<std::mutex> lk(app->mu);
    if (app->exiting) return;
  }
  RunEvent ev{RunEventKind::ExitRequested, code};
  if (app->on_run_event) app->on_run_event(App{app}, ev);
  if (ev.exit_prevented) return;
  std::lock_guard<std::mutex> lk(app->mu);
  app->exiting = true;
  app->exit_code = code;
  post_quit_message(code.value_or(0));
}

// Runs `op` now on the main thread, or queues it from another thread (its outcome is then not reported).
base::Result<void> on_main(const Window& window, std::string_view operation,
                           std::function<base::Result<void>(const AppPtr&, const WindowPtr&)> op) {
  // Checks run in a fixed order: first the window and app still exist, then an injected failure
  // for `operation`. The queued form rechecks alive because the window may close before the
  // request runs. It reports success as soon as the request is queued.
  WindowPtr w = window.impl;
  AppPtr app = w ? w->app.lock() : nullptr;
  if (!w || !app || !w->alive) return base::err("window not found");
  if (auto e = detail::take_failure(operation)) return base::err(*e);
  if (on_main_thread(*app)) return op(app, w);
  if (!detail::post_request(app, [app, w, op] {
        if (w->alive) (void)op(app, w);
      })) {
    return base::err("event loop has ended");
  }
  return {};
}

}  // namespace

base::Result<App> build(Builder builder, Context context) {
  // The injected failure is taken before any state is created.
  if (auto e = detail::take_failure("build")) return base::err(*e);
  if (auto checked = check_context(context); !checked) return base::err(checked.error());

  // However the process ends, its tray icons leave the shell's notification area first.
  static std::once_flag exit_step;
  // call_once registers the exit step once per process, even across several builds.
  std::call_once(exit_step, [] { process::add_exit_step(&detail::area_delete_own); });
  auto app = std::make_shared<AppImpl>();
  app->builder = std::move(builder);
  app->context = std::move(context);
  app->main_thread = std::this_thread::get_id();
  ensure_class(kDispatchClass, dispatch_proc);
  CreateWindowArgs args;
  args.class_name = std::string(kDispatchClass);
  // A kHwndMessage parent makes the dispatch window message-only; it only receives posted
  // kMsgRequest messages.
  args.parent = kHwndMessage;
  auto dispatch = create_window(args);
  if (!dispatch) return base::err("event loop window: " + dispatch.error().full_text());
  app->dispatch = *dispatch;
  {
    std::lock_guard<std::mutex> lk(detail::control().mu);
    // The app becomes current before any window exists, because window_proc and dispatch_proc find
    // the app through current().
    detail::control().current = app;
  }
  // Only definitions marked create_at_start are built here; the first failing window ends build
  // with its error.
  for (const WindowDefinition& def : app->context.windows) {
    if (!def.create_at_start) continue;
    auto w = make_window(app, def);
    if (!w) return base::err(w.error());
  }
  return App{app};
}

int run(App app, RunEventHandler on_run_event) {
  const AppPtr impl = app.impl;
  if (!impl || !on_main_thread(*impl)) base::fatal("the framework's event loop must run on the thread that built it");
  impl->on_run_event = std::move(on_run_event);
  setup_then_ready(app, impl->builder.setup, impl->on_run_event);
  for (;;) {
    const GetMessageResult m = get_message();
    // Any status of zero or below, quit or error, ends the loop.
    if (m.status <= 0) break;
    translate_message(m.msg);
    dispatch_message(m.msg);
  }
  {
    // Setting exiting first makes later request_exit calls return at once.
    std::lock_guard<std::mutex> lk(impl->mu);
    impl->exiting = true;
  }
  // A copy is iterated because destroy_window_now erases each window from impl->windows.
  std::vector<WindowPtr> remaining;
  {
    std::lock_guard<std::mutex> lk(impl->mu);
    remaining = impl->windows;
  }
  for (const WindowPtr& w : remaining) destroy_window_now(impl, w, false);
  // The Exit event carries the code stored by request_exit. It has none when the quit came from
  // closing the last window.
  RunEvent exit_event{RunEventKind::Exit, impl->exit_code};
  if (impl->on_run_event) impl->on_run_event(app, exit_event);
  std::vector<std::shared_ptr<TrayImpl>> trays;
  {
    std::lock_guard<std::mutex> lk(impl->mu);
    // After ended is set, post_request refuses new work, and requests still queued are discarded
    // without running.
    impl->ended = true;
    impl->requests.clear();
    trays = impl->trays;
  }
  // Every tray is bound to the dispatch window, so their icons leave the notification area before
  // that window is destroyed.
  for (const auto& t : trays) detail::area_delete(t->window, t->id);
  (void)destroy_window(impl->dispatch);
  return impl->exit_code.value_or(0);
}

const Identity& identity(const App& app) { return app.impl->context.identity; }

std::optional<Icon> default_window_icon(const App& app) {
  std::lock_guard<std::mutex> lk(app.impl->mu);
  return app.impl->context.default_window_icon;
}

// The updater settings are parsed anew on each call.
base::Result<UpdaterSettings> updater_settings(const App& app) {
  std::lock_guard<std::mutex> lk(app.impl->mu);
  return parse_updater_settings(app.impl->builder.updater_plugin, app.impl->context.plugin_config);
}

std::optional<Window> get_window(const App& app, std::string_view label) {
  std::lock_guard<std::mutex> lk(app.impl->mu);
  for (const auto& w : app.impl->windows) {
    if (w->label == label) return Window{w};
  }
  return std::nullopt;
}

std::vector<Window> windows(const App& app) {
  std::lock_guard<std::mutex> lk(app.impl->mu);
  std::vector<Window> out;
  for (const auto& w : app.impl->windows) out.push_back(Window{w});
  return out;
}

// From another thread the request is queued. If the loop has already ended, posting fails and the
// call does nothing.
void exit(const App& app, int code) {
  AppPtr impl = app.impl;
  if (on_main_thread(*impl)) {
    request_exit(impl, code);
    return;
  }
  (void)detail::post_request(impl, [impl, code] { request_exit(impl, code); });
}

// Always queued, also from the main thread.
base::Result<void> run_on_main_thread(const App& app, std::function<void()> fn) {
  if (!detail::post_request(app.impl, std::move(fn))) return base::err("event loop has ended");
  return {};
}

// Each task gets its own detached thread; the app argument is unused.
void spawn_async(const App&, std::function<void()> task) {
  base::spawn_detached("framework-async", [task = std::move(task)] { task(); });
}

// An override set through the control API wins. Otherwise the path is USERPROFILE plus "/Desktop";
// an unset or empty variable is an error.
base::Result<std::string> desktop_dir(const App&) {
  if (auto e = detail::take_failure("desktop_dir")) return base::err(*e);
  {
    std::lock_guard<std::mutex> lk(detail::control().mu);
    if (detail::control().desktop_dir) return *detail::control().desktop_dir;
  }
  auto home = env::get_value("USERPROFILE");
  if (!home || home->empty()) return base::err("unknown path");
  return *home + "/Desktop";
}

// The root is the override or USERPROFILE plus "/AppData/Roaming". The identifier is appended,
// e.g. root R and identifier "a.b" give "R/a.b".
base::Result<std::string> app_data_dir(const App& app) {
  if (auto e = detail::take_failure("app_data_dir")) return base::err(*e);
  std::string root;
  {
    std::lock_guard<std::mutex> lk(detail::control().mu);
    if (detail::control().roaming_dir) root = *detail::control().roaming_dir;
  }
  if (root.empty()) {
    auto home = env::get_value("USERPROFILE");
    if (!home || home->empty()) return base::err("unknown path");
    root = *home + "/AppData/Roaming";
  }
  return root + "/" + identity(app).identifier;
}

// A Window without an impl has an empty label.
std::string label(const Window& window) { return window.impl ? window.impl->label : std::string(); }

base::Result<void> show(const Window& window) {
  return on_main(window, "show", [](const AppPtr&, const WindowPtr& w) -> base::Result<void> {
    if (auto r = show_window(w->hwnd, kSwShow); !r) return base::err(r.error().full_text());
    return {};
  });
}

base::Result<void> hide(const Window& window) {
  return on_main(window, "hide", [](const AppPtr&, const WindowPtr& w) -> base::Result<void> {
    if (auto r = show_window(w->hwnd, kSwHide); !r) return base::err(r.error().full_text());
    return {};
  });
}

// A window that is not minimized is left as it is, and the call succeeds.
base::Result<void> unminimize(const Window& window) {
  return on_main(window, "unminimize", [](const AppPtr&, const WindowPtr& w) -> base::Result<void> {
    if (!is_iconic(w->hwnd)) return {};
    if (auto r = show_window(w->hwnd, kSwRestore); !r) return base::err(r.error().full_text());
    return {};
  });
}

// The Focused event is raised only on a change from unfocused to focused. The focused flag is
// guarded by app->mu because the control API reads and writes it.
base::Result<void> set_focus(const Window& window) {
  return on_main(window, "set_focus", [](const AppPtr& app, const WindowPtr& w) -> base::Result<void> {
    if (!set_foreground_window(w->hwnd)) return base::err("SetForegroundWindow refused the window");
    bool was_focused = false;
    {
      std::lock_guard<std::mutex> lk(app->mu);
      was_focused = std::exchange(w->focused, true);
    }
    if (!was_focused) {
      WindowEvent ev{WindowEventKind::Focused, true};
      detail::emit_window_event(app, w, ev);
    }
    return {};
  });
}

base::Result<void> set_title(const Window& window, std::string_view title) {
  return on_main(window, "set_title", [title = std::string(title)](const AppPtr&, const WindowPtr& w) -> base::Result<void> {
    if (auto r = set_window_text(w->hwnd, title); !r) return base::err(r.error().full_text());
    return {};
  });
}

base::Result<void> close(const Window& window) {
  return on_main(window, "close", [](const AppPtr& app, const WindowPtr& w) -> base::Result<void> {
    detail::handle_close_request(app, w);
    return {};
  });
}

// The view is copied into a shared string so the possibly queued operation owns the text.
base::Result<void> eval(const Window& window, std::string_view script) {
  return eval(window, std::make_shared<const std::string>(script));
}

base::Result<void> eval(const Window& window, std::shared_ptr<const std::string> script) {
  return on_main(window, "eval", [script = std::move(script)](const AppPtr&, const WindowPtr& w) -> base::Result<void> {
    // A failed web view is an error. A web view still starting keeps the script for webview_ready
    // and reports success.
    if (w->webview_failed) return base::err("the window's web view is not available");
    if (!w->webview) {
      w->pending_scripts.push_back(script);
      return {};
    }
    if (auto r = webview::execute_script(w->webview, script, [](std::uint32_t, std::string) {}); !r) {
      return base::err(r.error().full_text());
    }
    return {};
  });
}

// Answers from any thread without going through the loop.
base::Result<Hwnd> native_handle(const Window& window) {
  if (!window.impl || !window.impl->alive) return base::err("window not found");
  if (auto e = detail::take_failure("native_handle")) return base::err(*e);
  return window.impl->hwnd;
}

// The operation is queued even from the main thread, so fn never runs inside the caller. It is
// dropped if the window closed or its web view failed, and kept for webview_ready while the web
// view starts.
base::Result<void> with_webview(const Window& window, std::function<void(webview::Controller, webview::Environment)> fn) {
  WindowPtr w = window.impl;
  AppPtr app = w ? w->app.lock() : nullptr;
  if (!w || !app || !w->alive) return base::err("window not found");
  if (auto e = detail::take_failure("with_webview")) return base::err(*e);
  // Always queued, also from the main thread: the operation runs from the loop.
  if (!detail::post_request(app, [w, fn = std::move(fn)]() mutable {
        if (!w->alive || w->webview_failed) return;
        if (!w->webview) {
          w->pending_requests.push_back(std::move(fn));
          return;
        }
        fn(w->controller, w->environment);
      })) {
    return base::err("event loop has ended");
  }
  return {};
}

// Only the fields copied below come from the builder; its other settings are not carried over.
base::Result<Window> create_window(const App& app, const WindowBuilder& builder) {
  if (auto e = detail::take_failure("create_window")) return base::err(*e);
  WindowDefinition def;
  // A window built at run time gets its web view as a configured window without settings of its own does:
  // the default user data folder and the framework's default browser arguments. Other arguments there
  // would not match the browser the configured windows already run in that folder, and its environment
  // could not be created.
  def.additional_browser_args = std::string(kDefaultBrowserArgs);
  def.label = builder.label;
  def.url = builder.url;
  def.title = builder.title;
  def.inner_width = builder.inner_width;
  def.inner_height = builder.inner_height;
  def.min_inner_width = builder.min_inner_width;
  def.min_inner_height = builder.min_inner_height;
  def.visible = builder.visible;
  def.center = builder.center;
  AppPtr impl = app.impl;
  if (on_main_thread(*impl)) {
    auto w = make_window(impl, def);
    if (!w) return base::err(w.error());
    return Window{*w};
  }
  // Off the main thread, the call blocks until the loop has run make_window. A failed recv means
  // the request never sent an answer, and is reported as the loop having ended.
  auto [tx, rx] = base::oneshot<base::Result<Window>>();
  if (!detail::post_request(impl, [impl, def, tx = std::move(tx)]() mutable {
        auto w = make_window(impl, def);
        tx.send(w ? base::Result<Window>(Window{*w}) : base::Result<Window>(base::err(w.error())));
      })) {
    return base::err("event loop has ended");
  }
  auto answer = rx.recv();
  if (!answer) return base::err("event loop has ended");
  return *answer;
}

}  // namespace platform::framework

namespace platform::sim::framework_detail {

// The handler runs synchronously and gets the event by reference, so it can set flags such as
// close_prevented that the caller reads afterwards.
void emit_window_event(const std::shared_ptr<fw::AppImpl>& app, const std::shared_ptr<fw::WindowImpl>& window,
                       fw::WindowEvent& event) {
  const fw::WindowEventHandler& handler = app->builder.on_window_event;
  if (handler) handler(fw::Window{window}, event);
}

// Dead windows are ignored. A close the handler does not prevent destroys the window with
// check_last set, so closing the last window may end the app.
void handle_close_request(const std::shared_ptr<fw::AppImpl>& app, const std::shared_ptr<fw::WindowImpl>& window) {
  if (!window->alive) return;
  fw::WindowEvent ev{fw::WindowEventKind::CloseRequested};
  emit_window_event(app, window, ev);
  if (ev.close_prevented) return;
  fw::destroy_window_now(app, window, true);
}

}  // namespace platform::sim::framework_detail
