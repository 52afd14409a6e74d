// Windows and classes over user32 and dwmapi. Our window procedures have the WNDPROC shape with plain
// values for the handle; one trampoline procedure, registered for every class, hands each message to the
// class's procedure (or the one SetWindowLongPtrW(GWLP_WNDPROC) installed for the window).
#include <windows.h>
#include <dwmapi.h>

#include <map>
#include <mutex>
#include <unordered_map>

#include "base/once.h"
#include "base/text.h"
#include "platform/window.h"
#include "platform/win32/win32_util.h"

namespace platform {
namespace {

using win32::from_hwnd;
using win32::to_hwnd;

// Maps each class and each window to our procedure, guarded by mu. by_class is filled by
// register_class. by_window caches lookups made by proc_of, is overwritten by
// set_window_long_ptr(kGwlpWndProc), and loses its entry at WM_NCDESTROY.
struct Procs {
  std::mutex mu;
  std::map<std::wstring, WndProc> by_class;  // upper-cased class name
  std::unordered_map<HWND, WndProc> by_window;
};

Procs& procs() {
  // One registry per process, built on first use, which shares the same class and window maps
  // across every thread.
  static base::NoDestructor<Procs> p;
  return *p;
}

// CharUpperBuffW upper-cases in place, so "myWnd" and "MYWND" give one key, and so do non-ASCII
// letters that differ only by case.
std::wstring class_key(std::wstring name) {
  ::CharUpperBuffW(name.data(), static_cast<DWORD>(name.size()));
  return name;
}

// The per-window entry wins. On a miss, the class name is looked up and its procedure is cached
// for the window, so later messages skip GetClassNameW. nullptr means neither is known, and the
// trampoline then falls back to DefWindowProcW.
WndProc proc_of(HWND hwnd) {
  Procs& p = procs();
  std::lock_guard lock(p.mu);
  if (auto it = p.by_window.find(hwnd); it != p.by_window.end()) return it->second;
  wchar_t name[257] = {};
  // 257 units hold the longest class name plus its terminator. A failed call answers 0, the guard
  // turns that into an empty key, and an empty key finds nothing.
  const int n = ::GetClassNameW(hwnd, name, 257);
  if (auto it = p.by_class.find(class_key(std::wstring(name, n > 0 ? n : 0))); it != p.by_class.end()) {
    p.by_window.emplace(hwnd, it->second);
    return it->second;
  }
  return nullptr;
}

}  // namespace

namespace win32 {
// The system's CREATESTRUCTW behind the one our procedure sees during WM_NCCREATE / WM_CREATE, so that
// DefWindowProcW gets the system's own (message.cpp).
thread_local const CREATESTRUCTW* t_system_create = nullptr;
// Points at the CreateStruct handed to our procedure while the trampoline delivers WM_NCCREATE or
// WM_CREATE on this thread.
thread_local const void* t_our_create = nullptr;
}  // namespace win32

namespace {

// The CREATESTRUCT our procedures see, filled from the system's for WM_NCCREATE and WM_CREATE.
LRESULT CALLBACK trampoline(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  WndProc proc = proc_of(hwnd);
  LRESULT result = 0;
  if (proc == nullptr) {
    result = ::DefWindowProcW(hwnd, message, wparam, lparam);
  } else if (message == WM_NCCREATE || message == WM_CREATE) {
    const auto* cs = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    CreateStruct ours;
    ours.create_param = cs->lpCreateParams;
    ours.parent = from_hwnd(cs->hwndParent);
    ours.style = static_cast<std::uint32_t>(cs->style);
    ours.ex_style = cs->dwExStyle;
    ours.rect = Rect{cs->x, cs->y, cs->x + cs->cx, cs->y + cs->cy};
    // The old values are saved and restored because a procedure may create another window during
    // its own WM_CREATE, which nests the trampoline on this thread. Restoring brings back the
    // outer creation's pointers once the inner one returns.
    const CREATESTRUCTW* saved_system = win32::t_system_create;
    const void* saved_ours = win32::t_our_create;
    win32::t_system_create = cs;
    win32::t_our_create = &ours;
    // ours lives in this stack frame, so the lParam pointer is valid only until the procedure
    // returns.
    result = proc(from_hwnd(hwnd), message, wparam, reinterpret_cast<Lparam>(&ours));
    win32::t_system_create = saved_system;
    win32::t_our_create = saved_ours;
  } else {
    result = proc(from_hwnd(hwnd), message, wparam, lparam);
  }
  // The entry is erased only after the procedure has handled its last message. This keeps the
  // cache from growing with dead handles, and a later window given the same handle value looks its
  // procedure up afresh.
  if (message == WM_NCDESTROY) {
    Procs& p = procs();
    std::lock_guard lock(p.mu);
    p.by_window.erase(hwnd);
  }
  return result;
}

// Acts like a fixed buffer of buffer_units UTF-16 units that includes the terminator. Buffer 4 and
// "Window" give "Win", and buffer 0 gives "". The cut is made in UTF-16 before converting to
// UTF-8.
std::string text_cut(std::wstring text, std::size_t buffer_units) {
  if (buffer_units == 0) return {};
  if (text.size() > buffer_units - 1) text.resize(buffer_units - 1);
  return win32::narrow(text);
}

// Reads the last error only when the BOOL reports failure.
SysResult<void> bool_call(BOOL ok, std::string_view call) {
  if (!ok) return win32::last_error(call);
  return {};
}

// The special handles keep their bit patterns, so kHwndTopmost (-1) arrives as HWND_TOPMOST.
HWND special(Hwnd h) { return to_hwnd(h); }

}  // namespace

// ---- classes ----

SysResult<void> register_class(const WindowClass& cls) {
  // Checked before Windows is called, so a bad argument reports 87 rather than whatever
  // RegisterClassExW would set.
  if (cls.name.empty() || cls.proc == nullptr) return sys_error("RegisterClassW", kErrorInvalidParameter);
  const std::wstring name = win32::wide(cls.name);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.style = cls.style;
  // Every class gets the trampoline; the real procedure lives only in by_class.
  wc.lpfnWndProc = &trampoline;
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  wc.lpszClassName = name.c_str();
  // A failed registration, such as a duplicate name, returns before the map is touched, so the
  // first class's procedure stays.
  if (::RegisterClassExW(&wc) == 0) return win32::last_error("RegisterClassW");
  Procs& p = procs();
  std::lock_guard lock(p.mu);
  p.by_class[class_key(name)] = cls.proc;
  return {};
}

SysResult<void> unregister_class(std::string_view name) {
  const std::wstring wname = win32::wide(name);
  // The map entry is removed only after Windows has removed the class.
  if (!::UnregisterClassW(wname.c_str(), ::GetModuleHandleW(nullptr))) return win32::last_error("UnregisterClassW");
  Procs& p = procs();
  std::lock_guard lock(p.mu);
  p.by_class.erase(class_key(wname));
  return {};
}

// ---- create and destroy ----

SysResult<Hwnd> create_window(const CreateWindowArgs& args) {
  // The last error is cleared before the call, so that a 0 read after a failure means nobody set
  // one.
  const std::wstring cls = win32::wide(args.class_name), title = win32::wide(args.title);
  ::SetLastError(0);
  // Windows takes width and height, so the edges in args.rect are converted here.
  HWND hwnd = ::CreateWindowExW(args.ex_style, cls.c_str(), title.c_str(), args.style, args.rect.left, args.rect.top,
                                args.rect.width(), args.rect.height(), special(args.parent), nullptr,
                                ::GetModuleHandleW(nullptr), args.create_param);
  if (hwnd == nullptr) {
    // A procedure that refused WM_NCCREATE or WM_CREATE leaves no error; our interface names it 1400.
    if (::GetLastError() == 0) return sys_error("CreateWindowExW", kErrorInvalidWindowHandle);
    return win32::last_error("CreateWindowExW");
  }
  return from_hwnd(hwnd);
}

SysResult<void> destroy_window(Hwnd hwnd) { return bool_call(::DestroyWindow(to_hwnd(hwnd)), "DestroyWindow"); }

// ---- queries ----

Hwnd get_desktop_window() { return from_hwnd(::GetDesktopWindow()); }
// A zero handle answers false without asking Windows.
bool is_window(Hwnd hwnd) { return hwnd && ::IsWindow(to_hwnd(hwnd)); }
bool is_window_visible(Hwnd hwnd) { return ::IsWindowVisible(to_hwnd(hwnd)); }
bool is_iconic(Hwnd hwnd) { return ::IsIconic(to_hwnd(hwnd)); }
bool is_zoomed(Hwnd hwnd) { return ::IsZoomed(to_hwnd(hwnd)); }
bool is_window_enabled(Hwnd hwnd) { return ::IsWindowEnabled(to_hwnd(hwnd)); }
bool is_child(Hwnd parent, Hwnd child) { return ::IsChild(to_hwnd(parent), to_hwnd(child)); }
Hwnd get_parent(Hwnd hwnd) { return from_hwnd(::GetParent(to_hwnd(hwnd))); }
Hwnd get_ancestor(Hwnd hwnd, unsigned flags) { return from_hwnd(::GetAncestor(to_hwnd(hwnd), flags)); }
Hwnd get_window(Hwnd hwnd, unsigned cmd) { return from_hwnd(::GetWindow(to_hwnd(hwnd), cmd)); }

ThreadProcessId get_window_thread_process_id(Hwnd hwnd) {
  DWORD pid = 0;
  const DWORD tid = ::GetWindowThreadProcessId(to_hwnd(hwnd), &pid);
  // A thread id of 0 means a dead window, so both ids come back as 0 instead of whatever pid
  // holds.
  if (tid == 0) return {};
  return {tid, pid};
}

SysResult<std::string> get_class_name(Hwnd hwnd, std::size_t buffer_units) {
  // The system buffer is always 257 units, whatever buffer_units is; the caller's limit is applied
  // afterwards by text_cut.
  std::wstring buffer(257, L'\0');
  const int n = ::GetClassNameW(to_hwnd(hwnd), buffer.data(), static_cast<int>(buffer.size()));
  if (n == 0) return win32::last_error("GetClassNameW");
  buffer.resize(static_cast<std::size_t>(n));
  return text_cut(std::move(buffer), buffer_units);
}

std::string get_window_text(Hwnd hwnd, std::size_t buffer_units) {
  if (buffer_units == 0) return {};
  // GetWindowTextW writes at most buffer_units - 1 units plus a terminator and answers the count
  // without it. The resize drops the terminator and the unused tail.
  std::wstring buffer(buffer_units, L'\0');
  const int n = ::GetWindowTextW(to_hwnd(hwnd), buffer.data(), static_cast<int>(buffer.size()));
  buffer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return win32::narrow(buffer);
}

std::string internal_get_window_text(Hwnd hwnd, std::size_t buffer_units) {
  if (buffer_units == 0) return {};
  std::wstring buffer(buffer_units, L'\0');
  // Same buffer and trim as get_window_text.
  const int n = ::InternalGetWindowText(to_hwnd(hwnd), buffer.data(), static_cast<int>(buffer.size()));
  buffer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return win32::narrow(buffer);
}

std::size_t get_window_text_length(Hwnd hwnd) {
  const int n = ::GetWindowTextLengthW(to_hwnd(hwnd));
  // A negative or zero length both become 0.
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

SysResult<void> set_window_text(Hwnd hwnd, std::string_view text) {
  const std::wstring w = win32::wide(text);
  return bool_call(::SetWindowTextW(to_hwnd(hwnd), w.c_str()), "SetWindowTextW");
}

SysResult<Rect> get_window_rect(Hwnd hwnd) {
  RECT r{};
  if (!::GetWindowRect(to_hwnd(hwnd), &r)) return win32::last_error("GetWindowRect");
  return win32::from_rect(r);
}

SysResult<Rect> get_client_rect(Hwnd hwnd) {
  RECT r{};
  if (!::GetClientRect(to_hwnd(hwnd), &r)) return win32::last_error("GetClientRect");
  return win32::from_rect(r);
}

SysResult<std::vector<Point>> map_window_points(Hwnd from, Hwnd to, std::vector<Point> points) {
  // A zero handle is allowed here and stands for the screen; only a nonzero dead handle fails.
  if ((from && !::IsWindow(to_hwnd(from))) || (to && !::IsWindow(to_hwnd(to)))) {
    return sys_error("MapWindowPoints", kErrorInvalidWindowHandle);
  }
  std::vector<POINT> raw;
  for (Point p : points) raw.push_back(POINT{p.x, p.y});
  ::SetLastError(0);
  // MapWindowPoints may rightly answer 0 when the two origins coincide. So failure is 0 together
  // with a last error, which was cleared just before the call. An empty list skips the call and
  // comes back unchanged.
  if (!raw.empty() && ::MapWindowPoints(to_hwnd(from), to_hwnd(to), raw.data(), static_cast<UINT>(raw.size())) == 0 &&
      ::GetLastError() != 0) {
    return win32::last_error("MapWindowPoints");
  }
  // The mapped points are written back in the same order they came in.
  for (std::size_t i = 0; i < raw.size(); ++i) points[i] = Point{raw[i].x, raw[i].y};
  return points;
}

SysResult<std::intptr_t> get_window_long_ptr(Hwnd hwnd, int index) {
  // GWLP_WNDPROC never reaches Windows, whose value would be the trampoline. The answer is our
  // procedure from the registry instead, and 0 for a window whose class was not registered here.
  if (index == kGwlpWndProc) {
    if (!::IsWindow(to_hwnd(hwnd))) return sys_error("GetWindowLongPtrW", kErrorInvalidWindowHandle);
    return reinterpret_cast<std::intptr_t>(proc_of(to_hwnd(hwnd)));
  }
  ::SetLastError(0);
  const LONG_PTR v = ::GetWindowLongPtrW(to_hwnd(hwnd), index);
  // 0 can be a stored value, so it counts as failure only when a last error was set.
  if (v == 0 && ::GetLastError() != 0) return win32::last_error("GetWindowLongPtrW");
  return v;
}

SysResult<std::intptr_t> set_window_long_ptr(Hwnd hwnd, int index, std::intptr_t value) {
  if (index == kGwlpWndProc) {
    if (!::IsWindow(to_hwnd(hwnd))) return sys_error("SetWindowLongPtrW", kErrorInvalidWindowHandle);
    // proc_of takes the registry mutex itself, so it runs before this function locks the same
    // non-recursive mutex.
    WndProc previous = proc_of(to_hwnd(hwnd));
    Procs& p = procs();
    std::lock_guard lock(p.mu);
    // Only the registry changes, and the trampoline picks the new procedure up on the next
    // message. A value of 0 stores nullptr, which sends that window's messages to DefWindowProcW.
    p.by_window[to_hwnd(hwnd)] = reinterpret_cast<WndProc>(value);
    return reinterpret_cast<std::intptr_t>(previous);
  }
  ::SetLastError(0);
  const LONG_PTR v = ::SetWindowLongPtrW(to_hwnd(hwnd), index, value);
  if (v == 0 && ::GetLastError() != 0) return win32::last_error("SetWindowLongPtrW");
  // SetWindowPos with every NO flag and SWP_FRAMECHANGED only recomputes the frame for the new
  // style. Position, size, z-order and activation stay as they were.
  if (index == kGwlStyle || index == kGwlExStyle) {
    // Our interface applies style changes at once.
    ::SetWindowPos(to_hwnd(hwnd), nullptr, 0, 0, 0, 0,
                   SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
  }
  return v;
}

SysResult<int> get_window_show_cmd(Hwnd hwnd) {
  WINDOWPLACEMENT wp{};
  wp.length = sizeof(wp);
  if (!::GetWindowPlacement(to_hwnd(hwnd), &wp)) return win32::last_error("GetWindowPlacement");
  // Every other showCmd, SW_HIDE included, reports kSwShowNormal.
  if (wp.showCmd == SW_SHOWMINIMIZED || wp.showCmd == SW_MINIMIZE) return kSwShowMinimized;
  if (wp.showCmd == SW_SHOWMAXIMIZED) return kSwShowMaximized;
  return kSwShowNormal;
}

// ---- position, z-order, visibility ----

SysResult<void> set_window_pos(Hwnd hwnd, Hwnd insert_after, Rect rect, std::uint32_t flags) {
  // rect's edges become SetWindowPos's position and size.
  return bool_call(::SetWindowPos(to_hwnd(hwnd), special(insert_after), rect.left, rect.top, rect.width(),
                                  rect.height(), flags),
                   "SetWindowPos");
}

SysResult<void> move_window(Hwnd hwnd, Rect rect) {
  // TRUE asks MoveWindow to repaint.
  return bool_call(::MoveWindow(to_hwnd(hwnd), rect.left, rect.top, rect.width(), rect.height(), TRUE), "MoveWindow");
}

SysResult<bool> show_window(Hwnd hwnd, int cmd) {
  // ShowWindow answers the old visibility, not success, so a dead window has to be caught before
  // the call.
  if (!::IsWindow(to_hwnd(hwnd))) return sys_error("ShowWindow", kErrorInvalidWindowHandle);
  return ::ShowWindow(to_hwnd(hwnd), cmd) != 0;
}

SysResult<bool> show_window_async(Hwnd hwnd, int cmd) {
  if (!::IsWindow(to_hwnd(hwnd))) return sys_error("ShowWindowAsync", kErrorInvalidWindowHandle);
  const HWND w = to_hwnd(hwnd);
  // Read before the change, since both paths below answer the visibility from before the call.
  const bool was_visible = ::IsWindowVisible(w);
  // On the calling thread's own window the call is ShowWindow, whose answer is the old visibility, not
  // success: a hidden window answers 0 without an error.
  if (::GetWindowThreadProcessId(w, nullptr) == ::GetCurrentThreadId()) {
    ::ShowWindow(w, cmd);
    return was_visible;
  }
  // On another thread's window the BOOL only says whether the request was queued, so the answer is
  // the visibility read beforehand.
  if (!::ShowWindowAsync(w, cmd)) return win32::last_error("ShowWindowAsync");
  return was_visible;
}

SysResult<bool> enable_window(Hwnd hwnd, bool enable) {
  if (!::IsWindow(to_hwnd(hwnd))) return sys_error("EnableWindow", kErrorInvalidWindowHandle);
  // A nonzero EnableWindow answer means the window was disabled before.
  return ::EnableWindow(to_hwnd(hwnd), enable ? TRUE : FALSE) != 0;
}

SysResult<Hwnd> set_parent(Hwnd hwnd, Hwnd new_parent) {
  HWND old = ::SetParent(to_hwnd(hwnd), to_hwnd(new_parent));
  // A top-level window's old parent is the desktop window, so null can only mean failure.
  if (old == nullptr) return win32::last_error("SetParent");
  return from_hwnd(old);
}

SysResult<void> set_layered_window_alpha(Hwnd hwnd, std::uint8_t alpha) {
  if (!::IsWindow(to_hwnd(hwnd))) return sys_error("SetLayeredWindowAttributes", kErrorInvalidWindowHandle);
  // The style is checked first, so a missing WS_EX_LAYERED reports 87 whatever the system would
  // set.
  if ((::GetWindowLongPtrW(to_hwnd(hwnd), GWL_EXSTYLE) & WS_EX_LAYERED) == 0) {
    return sys_error("SetLayeredWindowAttributes", kErrorInvalidParameter);
  }
  return bool_call(::SetLayeredWindowAttributes(to_hwnd(hwnd), 0, alpha, LWA_ALPHA), "SetLayeredWindowAttributes");
}

SysResult<void> redraw_window(Hwnd hwnd, std::uint32_t flags) {
  // A zero handle stands for the desktop and skips the check.
  if (hwnd && !::IsWindow(to_hwnd(hwnd))) return sys_error("RedrawWindow", kErrorInvalidWindowHandle);
  return bool_call(::RedrawWindow(to_hwnd(hwnd), nullptr, nullptr, flags), "RedrawWindow");
}

// ---- enumeration and search ----

namespace {

// Takes a snapshot first, and callbacks run only after enumeration has finished. Windows a
// callback creates or destroys therefore don't change the walk, but the list may hold handles that
// earlier callbacks destroyed.
std::vector<HWND> collect(HWND parent, bool top_level) {
  std::vector<HWND> out;
  auto add = [](HWND h, LPARAM lp) -> BOOL {
    // lp carries the vector's address. Answering TRUE keeps the system walk going to the end.
    reinterpret_cast<std::vector<HWND>*>(lp)->push_back(h);
    return TRUE;
  };
  if (top_level) {
    ::EnumWindows(add, reinterpret_cast<LPARAM>(&out));
  } else {
    ::EnumChildWindows(parent, add, reinterpret_cast<LPARAM>(&out));
  }
  return out;
}

}  // namespace

void enum_windows(const std::function<bool(Hwnd)>& callback) {
  for (HWND h : collect(nullptr, true)) {
    // A false answer ends the walk over the snapshot.
    if (!callback(from_hwnd(h))) return;
  }
}

void enum_child_windows(Hwnd parent, const std::function<bool(Hwnd)>& callback) {
  for (HWND h : collect(to_hwnd(parent), false)) {
    if (!callback(from_hwnd(h))) return;
  }
}

// A zero parent and zero child_after search the top-level windows from the top.
Hwnd find_window(std::optional<std::string_view> class_name, std::optional<std::string_view> title) {
  return find_window_ex(Hwnd{}, Hwnd{}, class_name, title);
}

Hwnd find_window_ex(Hwnd parent, Hwnd child_after, std::optional<std::string_view> class_name,
                    std::optional<std::string_view> title) {
  const std::wstring cls = class_name ? win32::wide(*class_name) : std::wstring();
  const std::wstring text = title ? win32::wide(*title) : std::wstring();
  ::SetLastError(0);
  // An absent class or title passes nullptr, which matches anything. A present but empty string
  // passes a pointer to "", which matches only an empty class or title.
  HWND h = ::FindWindowExW(to_hwnd(parent), to_hwnd(child_after), class_name ? cls.c_str() : nullptr,
                           title ? text.c_str() : nullptr);
  // The system's error is copied into the platform's last error only when the call failed with
  // one; a plain miss leaves it untouched.
  if (h == nullptr && ::GetLastError() != 0) set_last_error(::GetLastError());
  return from_hwnd(h);
}

// ---- hit testing and foreground ----

Hwnd window_from_point(Point screen_point) { return from_hwnd(::WindowFromPoint(POINT{screen_point.x, screen_point.y})); }
Hwnd get_foreground_window() { return from_hwnd(::GetForegroundWindow()); }
bool set_foreground_window(Hwnd hwnd) { return ::SetForegroundWindow(to_hwnd(hwnd)) != 0; }

// ---- cloaking ----

SysResult<std::uint32_t> get_window_cloaked(Hwnd hwnd) {
  // A dead window is reported with E_INVALIDARG's HRESULT code, not a Win32 error.
  if (!::IsWindow(to_hwnd(hwnd))) return sys_error("DwmGetWindowAttribute", kHrEInvalidArg);
  DWORD cloaked = 0;
  const HRESULT hr = ::DwmGetWindowAttribute(to_hwnd(hwnd), DWMWA_CLOAKED, &cloaked, sizeof(cloaked));
  if (FAILED(hr)) return win32::hr_error("DwmGetWindowAttribute", hr);
  return cloaked;
}

// ---- DPI ----

DpiAwarenessContext get_thread_dpi_awareness_context() {
  DPI_AWARENESS_CONTEXT ctx = ::GetThreadDpiAwarenessContext();
  // The call answers an internal handle; map it to the documented value by its awareness.
  switch (::GetAwarenessFromDpiAwarenessContext(ctx)) {
    case DPI_AWARENESS_UNAWARE: return DpiAwarenessContext::Unaware;
    case DPI_AWARENESS_SYSTEM_AWARE: return DpiAwarenessContext::SystemAware;
    case DPI_AWARENESS_PER_MONITOR_AWARE:
      // Per-monitor awareness covers both v1 and v2, so the equality test against the V2 context
      // tells them apart.
      return ::AreDpiAwarenessContextsEqual(ctx, DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2)
                 ? DpiAwarenessContext::PerMonitorAwareV2
                 : DpiAwarenessContext::PerMonitorAware;
    // Any other answer, including DPI_AWARENESS_INVALID, is reported as Unaware.
    default: return DpiAwarenessContext::Unaware;
  }
}

SysResult<void> set_process_dpi_awareness_context(DpiAwarenessContext context) {
  // The enum values are the documented handle values, so the cast rebuilds the real context. For
  // example, PerMonitorAwareV2 (-4) becomes DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2.
  return bool_call(
      ::SetProcessDpiAwarenessContext(reinterpret_cast<DPI_AWARENESS_CONTEXT>(static_cast<std::intptr_t>(context))),
      "SetProcessDpiAwarenessContext");
}

int get_awareness_from_dpi_awareness_context(DpiAwarenessContext context) {
  // The same cast turns the enum back into a handle before it is passed to Windows.
  return ::GetAwarenessFromDpiAwarenessContext(
      reinterpret_cast<DPI_AWARENESS_CONTEXT>(static_cast<std::intptr_t>(context)));
}

std::uint32_t get_dpi_for_window(Hwnd hwnd) { return ::GetDpiForWindow(to_hwnd(hwnd)); }
std::uint32_t get_dpi_for_system() { return ::GetDpiForSystem(); }

}  // namespace platform
