// The application framework on Windows, as far as this build can offer it without a WebView2 binding: the
// event loop on the main thread with its request queue, run events, exit, known folders, the updater
// plugin's settings, and the tray icon with its menu (Shell_NotifyIconW, TrackPopupMenu), deleted however the
// process ends (the shell would keep a dead process's icon until the pointer passed over it). Framework windows
// each host a web view, so none is created: the configuration's windows are left out and a window made at
// run time fails with the runtime-unavailable text.
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <utility>

#include "base/fatal.h"
#include "base/once.h"
#include "base/thread.h"
#include "platform/framework.h"
#include "platform/framework_common.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/win32/webview_runtime.h"
#include "platform/win32/win32_util.h"

namespace platform::framework {

// Declared early because AppImpl keeps shared pointers to trays.
struct TrayImpl;

// State shared by every App handle of one application. mu guards requests, exiting, ended,
// exit_code, trays and the trays' tooltip and menu.
struct AppImpl {
  Builder builder;
  Context context;
  // Set by build; run and exit compare the calling thread against it.
  DWORD main_thread = 0;
  // A hidden window whose thread receives the request and tray messages. Together with a uid, it
  // also names each icon to the shell.
  HWND loop_window = nullptr;
  RunEventHandler on_run_event;
  std::mutex mu;
  std::deque<std::function<void()>> requests;
  // Set once an exit is accepted or the loop has stopped; after that, request_exit does nothing.
  bool exiting = false;
  // Set at the end of run; post_request refuses work from then on.
  bool ended = false;
  std::optional<int> exit_code;
  std::vector<std::shared_ptr<TrayImpl>> trays;
  // Each tray takes the next value, and values are never given back.
  UINT next_tray_uid = 1;
};

struct WindowImpl {};

struct TrayImpl {
  // Weak, so a Tray handle that outlives the app reports "tray icon is gone".
  std::weak_ptr<AppImpl> app;
  std::string id;
  UINT uid = 0;
  HICON icon = nullptr;
  std::string tooltip;
  Menu menu;
  bool show_menu_on_left_click = true;
  std::function<void(const App&, std::string_view)> on_menu_event;
};

namespace {

using AppPtr = std::shared_ptr<AppImpl>;

constexpr wchar_t kLoopClass[] = L"QuillmereFrameworkLoop";
// Carries no data: each message runs one queued request.
constexpr UINT kMsgRequest = WM_APP + 1;
// The callback message for tray mouse events: wparam holds the uid and the low word of lparam
// holds the event.
constexpr UINT kMsgTray = WM_APP + 2;

// The app that loop_proc serves, held weakly so the loop window does not keep it alive.
struct Current {
  std::mutex mu;
  std::weak_ptr<AppImpl> app;
};
Current& current() {
  static base::NoDestructor<Current> c;
  return *c;
}
AppPtr current_app() {
  std::lock_guard lock(current().mu);
  return current().app.lock();
}

bool on_main_thread(const AppImpl& app) { return ::GetCurrentThreadId() == app.main_thread; }

// The icons the shell shows for this process, by window and id, for the exit step: whatever thread ends the
// process deletes them there, while the loop's thread may be stuck. Its lock is never held across a call.
struct ShownIcons {
  std::mutex mu;
  std::vector<std::pair<HWND, UINT>> icons;
};
ShownIcons& shown_icons() {
  static base::NoDestructor<ShownIcons> s;
  return *s;
}
void note_shown(HWND window, UINT uid) {
  std::lock_guard lock(shown_icons().mu);
  auto& icons = shown_icons().icons;
  // Duplicates are skipped, so readd_trays can note the same icon again without the list growing.
  if (std::ranges::find(icons, std::pair{window, uid}) == icons.end()) icons.emplace_back(window, uid);
}
void note_deleted(HWND window, UINT uid) {
  std::lock_guard lock(shown_icons().mu);
  std::erase(shown_icons().icons, std::pair{window, uid});
}

// The exit step: the shell needs no more than the window and the id to delete an icon, from any thread.
void delete_shown_icons() {
  std::vector<std::pair<HWND, UINT>> icons;
  {
    std::lock_guard lock(shown_icons().mu);
    // Swapped out under the lock so the shell calls run without it. A second call finds the list
    // empty.
    icons.swap(shown_icons().icons);
  }
  for (const auto& [window, uid] : icons) {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof(nid);
    nid.hWnd = window;
    nid.uID = uid;
    ::Shell_NotifyIconW(NIM_DELETE, &nid);
  }
}

// Queues the function, then posts one message for it, because run_one_request takes exactly one
// function per message. Returns false once run has ended or when posting fails.
bool post_request(const AppPtr& app, std::function<void()> fn) {
  {
    std::lock_guard lock(app->mu);
    if (app->ended) return false;
    app->requests.push_back(std::move(fn));
  }
  return ::PostMessageW(app->loop_window, kMsgRequest, 0, 0) != 0;
}

void run_one_request(const AppPtr& app) {
  std::function<void()> fn;
  {
    std::lock_guard lock(app->mu);
    if (app->requests.empty()) return;
    fn = std::move(app->requests.front());
    app->requests.pop_front();
  }
  // Called outside the lock, so the function may post further requests or take mu.
  fn();
}

// The check on exiting is made under the lock, and the lock is released before the handler runs so
// the handler can call back in. The handler may set exit_prevented on the ExitRequested event to
// cancel. PostQuitMessage acts on the calling thread's queue, so this must run on the main thread.
void request_exit(const AppPtr& app, std::optional<int> code) {
  {
    std::lock_guard lock(app->mu);
    if (app->exiting) return;
  }
  RunEvent ev{RunEventKind::ExitRequested, code};
  if (app->on_run_event) app->on_run_event(App{app}, ev);
  if (ev.exit_prevented) return;
  std::lock_guard lock(app->mu);
  app->exiting = true;
  app->exit_code = code;
  ::PostQuitMessage(code.value_or(0));
}

// ---- tray ----

HICON make_icon(const Icon& icon) {
  // Builds a 32-bit top-down DIB whose masks describe BGRA memory order.
  BITMAPV5HEADER bi{};
  bi.bV5Size = sizeof(bi);
  bi.bV5Width = static_cast<LONG>(icon.width);
  bi.bV5Height = -static_cast<LONG>(icon.height);  // top-down rows, as the RGBA bytes are
  bi.bV5Planes = 1;
  bi.bV5BitCount = 32;
  bi.bV5Compression = BI_BITFIELDS;
  bi.bV5RedMask = 0x00FF0000;
  bi.bV5GreenMask = 0x0000FF00;
  bi.bV5BlueMask = 0x000000FF;
  bi.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC dc = ::GetDC(nullptr);
  HBITMAP color = ::CreateDIBSection(dc, reinterpret_cast<BITMAPINFO*>(&bi), DIB_RGB_COLORS, &bits, nullptr, 0);
  ::ReleaseDC(nullptr, dc);
  if (color == nullptr) return nullptr;
  auto* out = static_cast<std::uint8_t*>(bits);
  // Swaps red and blue for each whole pixel. An RGBA pixel of 10,20,30,255 is stored as
  // 30,20,10,255.
  for (std::size_t i = 0; i + 3 < icon.rgba.size(); i += 4) {
    out[i] = icon.rgba[i + 2];
    out[i + 1] = icon.rgba[i + 1];
    out[i + 2] = icon.rgba[i];
    out[i + 3] = icon.rgba[i + 3];
  }
  HBITMAP mask = ::CreateBitmap(static_cast<int>(icon.width), static_cast<int>(icon.height), 1, 1, nullptr);
  ICONINFO info{TRUE, 0, 0, mask, color};
  // CreateIconIndirect copies both bitmaps, so they are deleted right after.
  HICON h = ::CreateIconIndirect(&info);
  ::DeleteObject(mask);
  ::DeleteObject(color);
  return h;
}

// Builds the shell's record of one tray icon: its window, uid, callback message, icon and tooltip.
NOTIFYICONDATAW notify_data(const AppImpl& app, const TrayImpl& tray) {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof(nid);
  nid.hWnd = app.loop_window;
  nid.uID = tray.uid;
  nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  nid.uCallbackMessage = kMsgTray;
  nid.hIcon = tray.icon;
  // Truncated to one unit less than szTip so the zeroed record keeps a terminator. With 128 units
  // of room, at most 127 are copied.
  const std::wstring tip = win32::wide(tray.tooltip).substr(0, std::size(nid.szTip) - 1);
  tip.copy(nid.szTip, tip.size());
  return nid;
}

// Returns a shared pointer, so the tray stays usable after the lock is released even if
// remove_trays runs.
std::shared_ptr<TrayImpl> tray_by_uid(const AppPtr& app, UINT uid) {
  std::lock_guard lock(app->mu);
  for (const auto& t : app->trays) {
    if (t->uid == uid) return t;
  }
  return nullptr;
}

// Main thread: shows the tray's menu at the cursor and hands the chosen item to the handler.
void show_tray_menu(const AppPtr& app, const std::shared_ptr<TrayImpl>& tray) {
  Menu menu;
  {
    std::lock_guard lock(app->mu);
    // Copied under the lock, so a set_menu from another thread while the popup is open affects
    // only the next popup.
    menu = tray->menu;
  }
  HMENU popup = ::CreatePopupMenu();
  if (popup == nullptr) return;
  // Command ids are the index plus 1, because TrackPopupMenu returns 0 when nothing is chosen. The
  // third item gets id 3 and maps back to menu[2].
  for (std::size_t i = 0; i < menu.size(); ++i) {
    if (menu[i].separator) {
      ::AppendMenuW(popup, MF_SEPARATOR, 0, nullptr);
    } else {
      const std::wstring text = win32::wide(menu[i].text);
      ::AppendMenuW(popup, MF_STRING | (menu[i].enabled ? 0 : MF_GRAYED), i + 1, text.c_str());
    }
  }
  POINT at{};
  ::GetCursorPos(&at);
  // The menu closes when the user clicks elsewhere only while our window is in the foreground.
  ::SetForegroundWindow(app->loop_window);
  // With TPM_RETURNCMD, the chosen id comes back here and no WM_COMMAND is posted.
  const UINT chosen = static_cast<UINT>(::TrackPopupMenu(popup, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, at.x,
                                                         at.y, 0, app->loop_window, nullptr));
  ::PostMessageW(app->loop_window, WM_NULL, 0, 0);
  ::DestroyMenu(popup);
  // Guards against a cancelled menu, an id outside the copied menu, or a missing handler.
  if (chosen == 0 || chosen > menu.size() || !tray->on_menu_event) return;
  tray->on_menu_event(App{app}, menu[chosen - 1].id);
}

// The message the shell broadcasts to top-level windows when it (re)starts: every icon it showed is gone.
UINT taskbar_created_message() {
  // Registered once per process. A failed registration yields 0.
  static const UINT message = ::RegisterWindowMessageW(L"TaskbarCreated");
  return message;
}

// Main thread: adds every tray icon again after the shell restarted.
void readd_trays(const AppPtr& app) {
  std::vector<NOTIFYICONDATAW> icons;
  {
    std::lock_guard lock(app->mu);
    // Records are built under the lock and handed to the shell after it is released.
    for (const auto& t : app->trays) icons.push_back(notify_data(*app, *t));
  }
  for (NOTIFYICONDATAW& nid : icons) {
    note_shown(nid.hWnd, nid.uID);
    ::Shell_NotifyIconW(NIM_ADD, &nid);
  }
}

LRESULT CALLBACK loop_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  // Checking for 0 keeps a failed registration from matching message 0.
  if (message == taskbar_created_message() && message != 0) {
    if (AppPtr app = current_app()) readd_trays(app);
    return 0;
  }
  if (message == kMsgRequest) {
    if (AppPtr app = current_app()) run_one_request(app);
    return 0;
  }
  if (message == kMsgTray) {
    const UINT event = LOWORD(lparam);
    AppPtr app = current_app();
    // The app may already be gone, and the uid may name a tray that has been removed; both are
    // ignored.
    auto tray = app ? tray_by_uid(app, static_cast<UINT>(wparam)) : nullptr;
    if (tray && (event == WM_RBUTTONUP || event == WM_CONTEXTMENU ||
                 (event == WM_LBUTTONUP && tray->show_menu_on_left_click))) {
      show_tray_menu(app, tray);
    }
    return 0;
  }
  return ::DefWindowProcW(hwnd, message, wparam, lparam);
}

// Runs after the loop has stopped. It takes every tray out of the app, deletes each icon from the
// shell, drops it from the exit step's list and destroys its HICON.
void remove_trays(const AppPtr& app) {
  std::vector<std::shared_ptr<TrayImpl>> trays;
  {
    std::lock_guard lock(app->mu);
    trays.swap(app->trays);
  }
  for (const auto& t : trays) {
    NOTIFYICONDATAW nid = notify_data(*app, *t);
    ::Shell_NotifyIconW(NIM_DELETE, &nid);
    note_deleted(nid.hWnd, nid.uID);
    if (t->icon) ::DestroyIcon(t->icon);
  }
}

base::Result<void> no_window() { return base::err("window not found"); }

}  // namespace

base::Result<App> build(Builder builder, Context context) {
  // Checks the context, registers the icon-deleting exit step once per process, makes the calling
  // thread the main thread, creates the loop window and makes this app the one loop_proc serves.
  if (auto checked = check_context(context); !checked) return base::err(checked.error());
  static std::once_flag exit_step;
  std::call_once(exit_step, [] { process::add_exit_step(&delete_shown_icons); });
  auto app = std::make_shared<AppImpl>();
  app->builder = std::move(builder);
  app->context = std::move(context);
  app->main_thread = ::GetCurrentThreadId();
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = &loop_proc;
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.lpszClassName = kLoopClass;
  (void)taskbar_created_message();
  // The class is registered by the first build; later builds reuse it.
  if (::RegisterClassExW(&wc) == 0 && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return base::err("event loop window: " + win32::last_error("RegisterClassExW").error().full_text());
  }
  // A hidden top-level tool window rather than a message-only one: the tray menu needs a window that can
  // come to the foreground.
  app->loop_window = ::CreateWindowExW(WS_EX_TOOLWINDOW, kLoopClass, L"Quillmere", WS_POPUP, 0, 0, 0, 0, nullptr,
                                       nullptr, ::GetModuleHandleW(nullptr), nullptr);
  if (app->loop_window == nullptr) {
    return base::err("event loop window: " + win32::last_error("CreateWindowExW").error().full_text());
  }
  std::lock_guard lock(current().mu);
  // Replaces any earlier app as the one loop_proc serves.
  current().app = app;
  return App{app};
}

// Runs on the build thread, because the loop window's messages arrive only on the thread that
// created it. After setup, it pumps messages until GetMessageW returns 0 for WM_QUIT or -1 for an
// error, then tears down in order: exiting, Exit event, trays, ended, window.
int run(App app, RunEventHandler on_run_event) {
  const AppPtr impl = app.impl;
  if (!impl || !on_main_thread(*impl)) base::fatal("the framework's event loop must run on the thread that built it");
  impl->on_run_event = std::move(on_run_event);
  setup_then_ready(app, impl->builder.setup, impl->on_run_event);
  MSG m{};
  while (::GetMessageW(&m, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&m);
    ::DispatchMessageW(&m);
  }
  {
    std::lock_guard lock(impl->mu);
    // Set before the Exit event, so exits requested from its handler are ignored.
    impl->exiting = true;
  }
  RunEvent exit_event{RunEventKind::Exit, impl->exit_code};
  if (impl->on_run_event) impl->on_run_event(app, exit_event);
  remove_trays(impl);
  {
    std::lock_guard lock(impl->mu);
    impl->ended = true;
    // Requests still queued are dropped without running; later posts fail on ended.
    impl->requests.clear();
  }
  ::DestroyWindow(impl->loop_window);
  // Without an accepted exit request, for example when GetMessageW failed, the code is 0.
  return impl->exit_code.value_or(0);
}

const Identity& identity(const App& app) { return app.impl->context.identity; }

std::optional<Icon> default_window_icon(const App& app) {
  std::lock_guard lock(app.impl->mu);
  // Read under mu, as other shared fields are.
  return app.impl->context.default_window_icon;
}

base::Result<UpdaterSettings> updater_settings(const App& app) {
  std::lock_guard lock(app.impl->mu);
  return parse_updater_settings(app.impl->builder.updater_plugin, app.impl->context.plugin_config);
}

// No window ever exists, so lookups always come back empty.
std::optional<Window> get_window(const App&, std::string_view) { return std::nullopt; }
std::vector<Window> windows(const App&) { return {}; }

// Off the main thread, the request is queued to the loop, because PostQuitMessage acts only on its
// caller's thread. Once the loop has ended, the request is dropped.
void exit(const App& app, int code) {
  AppPtr impl = app.impl;
  if (on_main_thread(*impl)) {
    request_exit(impl, code);
    return;
  }
  (void)post_request(impl, [impl, code] { request_exit(impl, code); });
}

base::Result<void> run_on_main_thread(const App& app, std::function<void()> fn) {
  // Fails after run has ended. The function is never run in that case.
  if (!post_request(app.impl, std::move(fn))) return base::err("event loop has ended");
  return {};
}

void spawn_async(const App&, std::function<void()> task) {
  // The task runs on a detached thread, independent of the loop.
  base::spawn_detached("framework-async", [task = std::move(task)] { task(); });
}

base::Result<std::string> desktop_dir(const App&) {
  auto folder = system::known_folder(system::KnownFolder::Desktop);
  if (!folder) return base::err(folder.error().full_text());
  return win32::narrow(folder->wstring());
}

base::Result<std::string> app_data_dir(const App& app) {
  auto folder = system::known_folder(system::KnownFolder::RoamingAppData);
  if (!folder) return base::err(folder.error().full_text());
  // For an identifier "abc", this returns the roaming folder followed by "\abc".
  return win32::narrow(folder->wstring()) + "\\" + identity(app).identifier;
}

// ---- windows: none exists in this build ----

std::string label(const Window&) { return {}; }
// Every window operation reports "window not found", since none can exist.
base::Result<void> show(const Window&) { return no_window(); }
base::Result<void> hide(const Window&) { return no_window(); }
base::Result<void> unminimize(const Window&) { return no_window(); }
base::Result<void> set_focus(const Window&) { return no_window(); }
base::Result<void> set_title(const Window&, std::string_view) { return no_window(); }
base::Result<void> close(const Window&) { return no_window(); }
base::Result<void> eval(const Window&, std::string_view) { return no_window(); }
base::Result<void> eval(const Window&, std::shared_ptr<const std::string>) { return no_window(); }
base::Result<Hwnd> native_handle(const Window&) { return base::err("window not found"); }
base::Result<void> with_webview(const Window&, std::function<void(webview::Controller, webview::Environment)>) {
  return no_window();
}

base::Result<Window> create_window(const App&, const WindowBuilder&) {
  // Always fails, because windows need a web view runtime.
  return base::err(std::string(win32::kWebViewRuntimeUnavailable));
}

// ---- tray ----

base::Result<Tray> build_tray(const App& app, TrayBuilder builder) {
  // Ids must be unique within the app. The uid is taken under the lock, so a failed build leaves a
  // gap in the numbering.
  if (auto r = check_tray(builder); !r) return base::err(r.error());
  auto tray = std::make_shared<TrayImpl>();
  tray->app = app.impl;
  tray->id = builder.id;
  tray->tooltip = builder.tooltip;
  tray->menu = std::move(builder.menu);
  tray->show_menu_on_left_click = builder.show_menu_on_left_click;
  tray->on_menu_event = std::move(builder.on_menu_event);
  {
    std::lock_guard lock(app.impl->mu);
    for (const auto& t : app.impl->trays) {
      if (t->id == tray->id) return base::err("a tray icon with id `" + tray->id + "` already exists");
    }
    tray->uid = app.impl->next_tray_uid++;
  }
  tray->icon = make_icon(*builder.icon);
  if (tray->icon == nullptr) return base::err(win32::last_error("CreateIconIndirect").error().full_text());
  NOTIFYICONDATAW nid = notify_data(*app.impl, *tray);
  // Noted before it is added: an exit on another thread in between still deletes it.
  note_shown(nid.hWnd, nid.uID);
  if (!::Shell_NotifyIconW(NIM_ADD, &nid)) {
    auto failed = win32::last_error("Shell_NotifyIconW");
    note_deleted(nid.hWnd, nid.uID);
    ::DestroyIcon(tray->icon);
    return base::err(failed.error().full_text());
  }
  std::lock_guard lock(app.impl->mu);
  // The tray joins the app only after the shell has accepted the icon.
  app.impl->trays.push_back(tray);
  return Tray{tray};
}

std::optional<Tray> tray_by_id(const App& app, std::string_view id) {
  std::lock_guard lock(app.impl->mu);
  for (const auto& t : app.impl->trays) {
    if (t->id == id) return Tray{t};
  }
  return std::nullopt;
}

base::Result<void> set_tooltip(const Tray& tray, std::string_view tooltip) {
  AppPtr app = tray.impl->app.lock();
  if (!app) return base::err("tray icon is gone");
  NOTIFYICONDATAW nid;
  {
    std::lock_guard lock(app->mu);
    tray.impl->tooltip = std::string(tooltip);
    nid = notify_data(*app, *tray.impl);
  }
  // Only the tooltip is sent, so the icon and the callback stay as they are.
  nid.uFlags = NIF_TIP;
  if (!::Shell_NotifyIconW(NIM_MODIFY, &nid)) {
    return base::err(win32::last_error("Shell_NotifyIconW").error().full_text());
  }
  return {};
}

base::Result<void> set_menu(const Tray& tray, Menu menu) {
  AppPtr app = tray.impl->app.lock();
  if (!app) return base::err("tray icon is gone");
  // The new menu takes effect at the next popup, because show_tray_menu copies it when it opens.
  if (auto r = check_menu(menu); !r) return base::err(r.error());
  std::lock_guard lock(app->mu);
  tray.impl->menu = std::move(menu);
  return {};
}

base::Result<void> set_item_text(const Tray& tray, std::string_view item_id, std::string_view text) {
  AppPtr app = tray.impl->app.lock();
  if (!app) return base::err("tray icon is gone");
  std::lock_guard lock(app->mu);
  // Edits the stored menu under the lock, so the change shows from the next popup.
  return set_menu_item_text(tray.impl->menu, item_id, text);
}

}  // namespace platform::framework
