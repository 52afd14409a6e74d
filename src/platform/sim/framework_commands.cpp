// The simulated framework's command channel, custom URI scheme, tray, and its control API.

#include "base/once.h"
#include "base/thread.h"
#include "platform/framework_common.h"
#include "platform/message.h"
#include "platform/sim/framework_control.h"
#include "platform/sim/framework_internal.h"
#include "platform/window.h"

namespace platform::framework {

// ---- tray ----

namespace {

using AppPtr = std::shared_ptr<AppImpl>;
namespace detail = sim::framework_detail;

}  // namespace

// The builder is validated first, then the id is checked for duplicates under the lock. The tray
// is bound to the dispatch window, and the icon is added to the notification area outside the
// lock.
base::Result<Tray> build_tray(const App& app, TrayBuilder builder) {
  if (auto e = detail::take_failure("build_tray")) return base::err(*e);
  if (auto r = check_tray(builder); !r) return base::err(r.error());
  auto tray = std::make_shared<TrayImpl>();
  tray->app = app.impl;
  tray->id = builder.id;
  tray->tooltip = builder.tooltip;
  tray->menu = std::move(builder.menu);
  tray->show_menu_on_left_click = builder.show_menu_on_left_click;
  tray->has_icon = true;
  tray->on_menu_event = std::move(builder.on_menu_event);
  {
    std::lock_guard<std::mutex> lk(app.impl->mu);
    for (const auto& t : app.impl->trays) {
      if (t->id == tray->id) return base::err("a tray icon with id `" + tray->id + "` already exists");
    }
    tray->window = app.impl->dispatch;
    app.impl->trays.push_back(tray);
  }
  detail::area_add(tray->window, tray->id, tray->tooltip);
  return Tray{tray};
}

std::optional<Tray> tray_by_id(const App& app, std::string_view id) {
  std::lock_guard<std::mutex> lk(app.impl->mu);
  for (const auto& t : app.impl->trays) {
    if (t->id == id) return Tray{t};
  }
  return std::nullopt;
}

// The stored tooltip changes under the lock, and the notification area is updated after it.
base::Result<void> set_tooltip(const Tray& tray, std::string_view tooltip) {
  AppPtr app = tray.impl->app.lock();
  if (!app) return base::err("tray icon is gone");
  if (auto e = detail::take_failure("set_tooltip")) return base::err(*e);
  {
    std::lock_guard<std::mutex> lk(app->mu);
    tray.impl->tooltip = std::string(tooltip);
  }
  detail::area_set_tooltip(tray.impl->window, tray.impl->id, tooltip);
  return {};
}

// The menu is validated before it replaces the old one; an invalid menu leaves the old one in
// place.
base::Result<void> set_menu(const Tray& tray, Menu menu) {
  AppPtr app = tray.impl->app.lock();
  if (!app) return base::err("tray icon is gone");
  if (auto e = detail::take_failure("set_menu")) return base::err(*e);
  if (auto r = check_menu(menu); !r) return base::err(r.error());
  std::lock_guard<std::mutex> lk(app->mu);
  tray.impl->menu = std::move(menu);
  return {};
}

base::Result<void> set_item_text(const Tray& tray, std::string_view item_id, std::string_view text) {
  AppPtr app = tray.impl->app.lock();
  if (!app) return base::err("tray icon is gone");
  if (auto e = detail::take_failure("set_item_text")) return base::err(*e);
  std::lock_guard<std::mutex> lk(app->mu);
  return set_menu_item_text(tray.impl->menu, item_id, text);
}

}  // namespace platform::framework

namespace platform::sim::framework_detail {

using AppPtr = std::shared_ptr<fw::AppImpl>;
using WindowPtr = std::shared_ptr<fw::WindowImpl>;

// NoDestructor keeps the control state usable during process exit, where area_delete_own may still
// run.
Control& control() {
  static base::NoDestructor<Control> c;
  return *c;
}

// A positive times counts down and the entry is removed when it reaches zero. For times=2 the
// first two calls return the error and the third finds nothing. A negative times never counts
// down, so that failure stays until reset.
std::optional<std::string> take_failure(std::string_view operation) {
  Control& c = control();
  std::lock_guard<std::mutex> lk(c.mu);
  auto it = c.failures.find(operation);
  if (it == c.failures.end()) return std::nullopt;
  std::string error = it->second.error;
  if (it->second.times > 0 && --it->second.times == 0) c.failures.erase(it);
  return error;
}

// Returns false for a null app or an ended loop. The request is queued under the lock and the
// message is posted outside it.
bool post_request(const AppPtr& app, std::function<void()> fn) {
  if (!app) return false;
  Hwnd dispatch;
  {
    std::lock_guard<std::mutex> lk(app->mu);
    if (app->ended) return false;
    app->requests.push_back(std::move(fn));
    dispatch = app->dispatch;
  }
  // One message per request; a request whose message is lost still runs with the next one.
  (void)post_message(dispatch, fw::kMsgRequest);
  return true;
}

std::string origin_of(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string();
  const std::size_t host_end = url.find_first_of("/?#", scheme_end + 3);
  std::string origin(url.substr(0, host_end));
  for (char& c : origin) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return origin;
}

// Local means the origin equals one of the two forms custom_scheme_origin gives for a registered
// scheme.
bool is_local_origin(const fw::AppImpl& app, std::string_view origin) {
  for (const auto& [scheme, handler] : app.builder.schemes) {
    if (origin == fw::custom_scheme_origin(scheme, false) || origin == fw::custom_scheme_origin(scheme, true)) {
      return true;
    }
  }
  return false;
}

namespace {

// The window plugin's operations that act on the calling window; every other granted command answers null.
void run_builtin(const AppPtr& app, const WindowPtr& window, std::string_view plugin, std::string_view command,
                 const fw::InvokeResponder& responder) {
  // r starts as success, so only show, hide and set_focus can reject. minimize and close ignore
  // their outcome, and any other granted command resolves with null.
  const fw::Window w{window};
  base::Result<void> r;
  if (plugin == "window") {
    if (command == "show") r = fw::show(w);
    else if (command == "hide") r = fw::hide(w);
    else if (command == "set_focus") r = fw::set_focus(w);
    else if (command == "minimize") (void)show_window(window->hwnd, kSwMinimize);
    else if (command == "close") handle_close_request(app, window);
  }
  if (!r) return responder.reject(r.error());
  responder.resolve(json::Value());
}

}  // namespace

// Plugin commands look like "plugin:window|show", split into plugin "window" and command "show";
// without a bar the command is empty. The updater plugin counts as unknown unless enabled. A grant
// needs an exact plugin and command match and the window's label in its list, and local_only
// grants also need a local origin. Other commands need a local origin and an invoke handler.
void handle_invoke(const AppPtr& app, const WindowPtr& window, fw::InvokeRequest request,
                   fw::InvokeResponder responder) {
  const bool local = is_local_origin(*app, request.origin);
  constexpr std::string_view kPluginPrefix = "plugin:";
  if (request.command.starts_with(kPluginPrefix)) {
    const std::string_view rest = std::string_view(request.command).substr(kPluginPrefix.size());
    const std::size_t bar = rest.find('|');
    const std::string_view plugin = rest.substr(0, bar);
    const std::string_view command = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
    const bool known = plugin != "updater" || app->builder.updater_plugin;
    if (!known) return responder.reject("plugin " + std::string(plugin) + " not found");
    for (const fw::GrantEntry& e : app->context.grant) {
      if (e.plugin != plugin || e.command != command) continue;
      const bool label_ok = std::find(e.windows.begin(), e.windows.end(), request.window_label) != e.windows.end();
      if (label_ok && (local || !e.local_only)) return run_builtin(app, window, plugin, command, responder);
    }
    return responder.reject(std::string(plugin) + "." + std::string(command) + " not allowed on window \"" +
                            request.window_label + "\" from origin " + request.origin);
  }
  if (!local) {
    return responder.reject("command " + request.command + " not allowed on origin " + request.origin);
  }
  if (!app->builder.invoke) return responder.reject("command " + request.command + " not found");
  app->builder.invoke(fw::App{app}, request, responder);
}

}  // namespace platform::sim::framework_detail

// ---- control ----

namespace platform::sim::framework {

using framework_detail::AppPtr;
using framework_detail::control;
using framework_detail::WindowPtr;

namespace {

// Unlike the framework-side lookup, this one also yields nullptr once the loop has ended. It locks
// control().mu before app->mu.
AppPtr current() {
  std::lock_guard<std::mutex> lk(control().mu);
  AppPtr app = control().current.lock();
  if (app) {
    std::lock_guard<std::mutex> alk(app->mu);
    if (app->ended) return nullptr;
  }
  return app;
}

WindowPtr find_window(const AppPtr& app, std::string_view label) {
  std::lock_guard<std::mutex> lk(app->mu);
  for (const auto& w : app->windows) {
    if (w->label == label) return w;
  }
  return nullptr;
}

}  // namespace

// The app is only forgotten (held weakly), not destroyed. Injected failures, path overrides and
// the notification area are cleared too.
void reset() {
  framework_detail::Control& c = control();
  std::lock_guard<std::mutex> lk(c.mu);
  c.current.reset();
  c.failures.clear();
  c.desktop_dir.reset();
  c.roaming_dir.reset();
  framework_detail::area_clear();
}

std::optional<fw::App> current_app() {
  AppPtr app = current();
  if (!app) return std::nullopt;
  return fw::App{app};
}

// times 0 registers nothing. Any earlier failure for the same operation is replaced, and a
// negative count never runs out.
void fail_call(std::string_view operation, std::string error, int times) {
  if (times == 0) return;
  std::lock_guard<std::mutex> lk(control().mu);
  control().failures[std::string(operation)] = framework_detail::Failure{std::move(error), times};
}

void set_desktop_dir(std::string path) {
  std::lock_guard<std::mutex> lk(control().mu);
  control().desktop_dir = std::move(path);
}

void set_roaming_app_data_dir(std::string path) {
  std::lock_guard<std::mutex> lk(control().mu);
  control().roaming_dir = std::move(path);
}

namespace {

// Posts the call to the loop as the page of window `label`; false when there is no such window.
bool post_invoke(std::string_view label, std::string command, json::Object args, std::optional<std::string> origin,
                 const std::shared_ptr<fw::InvokeSlot>& slot) {
  // A given origin overrides the page's. Otherwise the origin is read from the web view's source
  // when the request runs; with no web view it stays empty and counts as not local. The call
  // returns true even if posting failed, since the responder is then rejected.
  AppPtr app = current();
  WindowPtr w = app ? find_window(app, label) : nullptr;
  if (!w) return false;
  fw::InvokeResponder responder{slot};
  fw::InvokeRequest request{std::move(command), std::move(args), w->label, std::string()};
  const bool posted = framework_detail::post_request(app, [app, w, request, responder, origin]() mutable {
    if (origin) {
      request.origin = *origin;
    } else if (w->webview) {
      auto src = platform::webview::source(w->webview);
      request.origin = framework_detail::origin_of(src ? *src : std::string());
    }
    framework_detail::handle_invoke(app, w, std::move(request), responder);
  });
  if (!posted) responder.reject("event loop has ended");
  return true;
}

}  // namespace

base::Receiver<InvokeAnswer> invoke(std::string_view label, std::string command, json::Object args,
                                    std::optional<std::string> origin) {
  // Capacity 1 with try_send keeps only the first answer.
  auto [tx, rx] = base::channel<InvokeAnswer>(1);
  auto slot = std::make_shared<fw::InvokeSlot>();
  slot->deliver = [tx](InvokeAnswer answer) mutable { (void)tx.try_send(std::move(answer)); };
  if (!post_invoke(label, std::move(command), std::move(args), std::move(origin), slot)) {
    (void)tx.try_send(base::err("window not found"));
  }
  return std::move(rx);
}

base::Receiver<WrittenAnswer> invoke_written(std::string_view label, std::string command, json::Object args,
                                             std::optional<std::string> origin) {
  auto [tx, rx] = base::channel<WrittenAnswer>(1);
  auto slot = std::make_shared<fw::InvokeSlot>();
  // An answer given as a value is written here, once, as the page's side of the channel would.
  slot->deliver = [tx](InvokeAnswer answer) mutable {
    if (!answer) {
      (void)tx.try_send(base::err(std::move(answer.error())));
      return;
    }
    (void)tx.try_send(std::make_shared<const std::string>(json::write_compact(*answer)));
  };
  slot->deliver_written = [tx](std::shared_ptr<const std::string> text) mutable { (void)tx.try_send(std::move(text)); };
  if (!post_invoke(label, std::move(command), std::move(args), std::move(origin), slot)) {
    (void)tx.try_send(base::err("window not found"));
  }
  return std::move(rx);
}

base::Receiver<fw::SchemeResponse> request_scheme(std::string_view label, std::string uri) {
  auto [tx, rx] = base::channel<fw::SchemeResponse>(1);
  AppPtr app = current();
  fw::SchemeHandler handler;
  const std::string origin = framework_detail::origin_of(uri);
  if (app) {
    for (const auto& [scheme, h] : app->builder.schemes) {
      if (origin == fw::custom_scheme_origin(scheme, false) || origin == fw::custom_scheme_origin(scheme, true) ||
          uri.starts_with(scheme + "://")) {
        handler = h;
      }
    }
  }
  if (!handler) {
    (void)tx.try_send(fw::SchemeResponse{404, {}, {}});
    return std::move(rx);
  }
  fw::SchemeRequest request;
  request.uri = uri;
  const std::size_t path_start = uri.find('/', uri.find("://") + 3);
  request.path = path_start == std::string::npos ? std::string("/") : uri.substr(path_start);
  request.window_label = std::string(label);
  auto slot = std::make_shared<fw::SchemeSlot>();
  slot->deliver = [tx](fw::SchemeResponse r) mutable { (void)tx.try_send(std::move(r)); };
  base::spawn_detached("framework-scheme", [app, handler, request, slot] {
    handler(fw::App{app}, request, fw::SchemeResponder{slot});
  });
  return std::move(rx);
}

std::optional<sim::webview::WebViewId> webview_of(std::string_view label) {
  AppPtr app = current();
  WindowPtr w = app ? find_window(app, label) : nullptr;
  if (!w) return std::nullopt;
  return sim::webview::webview_in(w->hwnd);
}

// Only an enabled, non-separator item with the given id matches. Its menu event is delivered from
// the loop.
bool click_tray_item(std::string_view tray_id, std::string_view item_id) {
  AppPtr app = current();
  if (!app) return false;
  std::shared_ptr<fw::TrayImpl> tray;
  {
    std::lock_guard<std::mutex> lk(app->mu);
    for (const auto& t : app->trays) {
      if (t->id != tray_id) continue;
      for (const auto& item : t->menu) {
        if (!item.separator && item.id == item_id && item.enabled) tray = t;
      }
    }
  }
  if (!tray) return false;
  return framework_detail::post_request(app, [app, tray, id = std::string(item_id)] {
    if (tray->on_menu_event) tray->on_menu_event(fw::App{app}, id);
  });
}

// Posts a real close message, so the close goes through window_proc and the close handler.
bool request_close(std::string_view label) {
  AppPtr app = current();
  WindowPtr w = app ? find_window(app, label) : nullptr;
  return w && post_message(w->hwnd, kWmClose).has_value();
}

// Raises Focused only when the state changes.
bool set_focused(std::string_view label, bool focused) {
  AppPtr app = current();
  WindowPtr w = app ? find_window(app, label) : nullptr;
  if (!w) return false;
  return framework_detail::post_request(app, [app, w, focused] {
    {
      std::lock_guard<std::mutex> lk(app->mu);
      if (w->focused == focused) return;
      w->focused = focused;
    }
    fw::WindowEvent ev{fw::WindowEventKind::Focused, focused};
    framework_detail::emit_window_event(app, w, ev);
  });
}

// Native state is read without the lock; the framework's own fields are read under it.
std::optional<WindowRecord> window(std::string_view label) {
  AppPtr app = current();
  WindowPtr w = app ? find_window(app, label) : nullptr;
  if (!w) return std::nullopt;
  WindowRecord r;
  r.label = w->label;
  r.hwnd = w->hwnd;
  r.title = get_window_text(w->hwnd);
  r.visible = is_window_visible(w->hwnd);
  r.minimized = is_iconic(w->hwnd);
  std::lock_guard<std::mutex> lk(app->mu);
  r.url = w->url;
  r.focused = w->focused;
  return r;
}

// Returns a copy of the tray's state taken under the lock.
std::optional<TrayRecord> tray(std::string_view id) {
  AppPtr app = current();
  if (!app) return std::nullopt;
  std::lock_guard<std::mutex> lk(app->mu);
  for (const auto& t : app->trays) {
    if (t->id == id) return TrayRecord{t->id, t->tooltip, t->menu, t->show_menu_on_left_click, t->has_icon};
  }
  return std::nullopt;
}

}  // namespace platform::sim::framework
