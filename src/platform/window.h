// Windows and window classes (user32: RegisterClassW, CreateWindowExW, DestroyWindow, the window-tree
// queries, SetWindowPos and friends; dwmapi: the cloaked attribute; the DPI-awareness calls).
// Every call stands for one Win32 call on the calling thread; the thread that creates a window owns it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sys_result.h"
#include "platform/types.h"

namespace platform {

// ---- message parameters (WPARAM, LPARAM, LRESULT) ----

using Wparam = std::uintptr_t;
using Lparam = std::intptr_t;
using Lresult = std::intptr_t;

// WNDPROC. It runs on the window's owning thread, never under a platform lock, and may re-enter any call.
using WndProc = Lresult (*)(Hwnd, std::uint32_t message, Wparam, Lparam);

// ---- special handles ----

inline constexpr Hwnd kHwndTop{0};                                        // HWND_TOP
inline constexpr Hwnd kHwndBottom{1};                                     // HWND_BOTTOM
inline constexpr Hwnd kHwndTopmost{static_cast<std::uintptr_t>(-1)};      // HWND_TOPMOST
inline constexpr Hwnd kHwndNotopmost{static_cast<std::uintptr_t>(-2)};    // HWND_NOTOPMOST
inline constexpr Hwnd kHwndMessage{static_cast<std::uintptr_t>(-3)};      // HWND_MESSAGE
inline constexpr Hwnd kHwndBroadcast{0xFFFF};                             // HWND_BROADCAST

// ---- styles (GWL_STYLE / GWL_EXSTYLE bits) ----

inline constexpr std::uint32_t kWsChild = 0x40000000;
inline constexpr std::uint32_t kWsPopup = 0x80000000;
inline constexpr std::uint32_t kWsVisible = 0x10000000;
inline constexpr std::uint32_t kWsMinimize = 0x20000000;
inline constexpr std::uint32_t kWsMaximize = 0x01000000;
inline constexpr std::uint32_t kWsDisabled = 0x08000000;
inline constexpr std::uint32_t kWsClipChildren = 0x02000000;
inline constexpr std::uint32_t kWsClipSiblings = 0x04000000;
inline constexpr std::uint32_t kWsCaption = 0x00C00000;  // WS_BORDER | WS_DLGFRAME
inline constexpr std::uint32_t kWsBorder = 0x00800000;
inline constexpr std::uint32_t kWsDlgFrame = 0x00400000;
inline constexpr std::uint32_t kWsThickFrame = 0x00040000;

inline constexpr std::uint32_t kWsExTopmost = 0x00000008;
inline constexpr std::uint32_t kWsExTransparent = 0x00000020;
inline constexpr std::uint32_t kWsExToolWindow = 0x00000080;
inline constexpr std::uint32_t kWsExAppWindow = 0x00040000;
inline constexpr std::uint32_t kWsExLayered = 0x00080000;
inline constexpr std::uint32_t kWsExNoRedirectionBitmap = 0x00200000;
inline constexpr std::uint32_t kWsExNoActivate = 0x08000000;

// GetWindowLongPtrW / SetWindowLongPtrW indices.
inline constexpr int kGwlpWndProc = -4;
inline constexpr int kGwlpUserData = -21;
inline constexpr int kGwlStyle = -16;
inline constexpr int kGwlExStyle = -20;

// ---- SetWindowPos flags ----

inline constexpr std::uint32_t kSwpNoSize = 0x0001;
inline constexpr std::uint32_t kSwpNoMove = 0x0002;
inline constexpr std::uint32_t kSwpNoZOrder = 0x0004;
inline constexpr std::uint32_t kSwpNoRedraw = 0x0008;
inline constexpr std::uint32_t kSwpNoActivate = 0x0010;
inline constexpr std::uint32_t kSwpFrameChanged = 0x0020;
inline constexpr std::uint32_t kSwpShowWindow = 0x0040;
inline constexpr std::uint32_t kSwpHideWindow = 0x0080;
inline constexpr std::uint32_t kSwpNoOwnerZOrder = 0x0200;
inline constexpr std::uint32_t kSwpNoClientSize = 0x0800;  // set by the system in WINDOWPOS: size unchanged
inline constexpr std::uint32_t kSwpNoClientMove = 0x1000;  // set by the system in WINDOWPOS: origin unchanged
inline constexpr std::uint32_t kSwpAsyncWindowPos = 0x4000;

// ---- ShowWindow commands ----

inline constexpr int kSwHide = 0;
inline constexpr int kSwShowNormal = 1;
inline constexpr int kSwShowMinimized = 2;
inline constexpr int kSwShowMaximized = 3;
inline constexpr int kSwShowNoActivate = 4;
inline constexpr int kSwShow = 5;
inline constexpr int kSwMinimize = 6;
inline constexpr int kSwShowNa = 8;
inline constexpr int kSwRestore = 9;

// ---- GetWindow / GetAncestor ----

inline constexpr unsigned kGwHwndFirst = 0;
inline constexpr unsigned kGwHwndLast = 1;
inline constexpr unsigned kGwHwndNext = 2;
inline constexpr unsigned kGwHwndPrev = 3;
inline constexpr unsigned kGwOwner = 4;
inline constexpr unsigned kGwChild = 5;

inline constexpr unsigned kGaParent = 1;
inline constexpr unsigned kGaRoot = 2;
inline constexpr unsigned kGaRootOwner = 3;

// ---- classes ----

struct WindowClass {
  std::string name;  // UTF-8; compared without regard to letter case (non-ASCII letters too), as Windows does
  WndProc proc = nullptr;
  std::uint32_t style = 0;  // CS_* bits, kept but not interpreted
};

// RegisterClassW. Classes belong to the calling process. Fails with 1410 for a name already registered,
// 87 for an empty name or a missing procedure.
SysResult<void> register_class(const WindowClass& cls);
// UnregisterClassW. Fails with 1411 when no such class is registered.
SysResult<void> unregister_class(std::string_view name);

// ---- create and destroy ----

// CREATESTRUCTW as far as we use it: WM_NCCREATE and WM_CREATE carry a pointer to it in lParam.
struct CreateStruct {
  void* create_param = nullptr;  // lpCreateParams
  Hwnd parent;
  std::uint32_t style = 0;
  std::uint32_t ex_style = 0;
  Rect rect;  // in the parent's client coordinates
};

struct CreateWindowArgs {
  std::uint32_t ex_style = 0;
  std::string class_name;
  std::string title;
  std::uint32_t style = 0;
  Rect rect;  // parent-client coordinates
  // With kWsChild: the parent; otherwise the owner (0 for none). kHwndMessage makes a message-only window.
  Hwnd parent;
  void* create_param = nullptr;
};

// CreateWindowExW. The calling thread owns the window; when the thread ends, its windows go with it
// (without messages). The window procedure sees WM_NCCREATE and WM_CREATE
// before this returns; a WM_NCCREATE answer of 0 or a WM_CREATE answer of -1 destroys the window again and
// fails with 1400 (Windows leaves the error to the procedure). A new window goes to the top of its siblings
// (within its band for top-level windows). The parent may belong to another thread or process. Fails with
// 1407 for an unknown class and 1400 for a dead parent. A window that is not a child gets WS_CLIPSIBLINGS,
// an overlapped one (neither child nor popup, message-only ones too) WS_CAPTION as well: its client area
// lies inside a caption and frame (get_client_rect).
SysResult<Hwnd> create_window(const CreateWindowArgs& args);

// DestroyWindow. Only the owning thread may destroy a window: from another thread the call fails with 5
// and the window stays (post it WM_CLOSE or a message of its own instead). WM_DESTROY goes
// to the window, then to its descendants and owned windows, then WM_NCDESTROY; the window is gone when this
// returns. Descendants owned by other threads are destroyed at once and receive WM_DESTROY and WM_NCDESTROY
// at their thread's next message retrieval. Timers and posted messages of every destroyed window are
// discarded. Fails with 1400 for a dead window.
SysResult<void> destroy_window(Hwnd hwnd);

// ---- queries ----

// GetDesktopWindow: the root of the window tree.
Hwnd get_desktop_window();
// IsWindow.
bool is_window(Hwnd hwnd);
// IsWindowVisible: WS_VISIBLE on the window and every ancestor.
bool is_window_visible(Hwnd hwnd);
// IsIconic.
bool is_iconic(Hwnd hwnd);
// IsZoomed.
bool is_zoomed(Hwnd hwnd);
// IsWindowEnabled.
bool is_window_enabled(Hwnd hwnd);
// IsChild: `child` is a descendant of `parent`.
bool is_child(Hwnd parent, Hwnd child);
// GetParent: the parent of a WS_CHILD window, the owner of an owned top-level window, else 0.
Hwnd get_parent(Hwnd hwnd);
// GetAncestor: GA_PARENT gives the desktop window for a top-level window and 0 for the desktop; GA_ROOT the
// top-level ancestor (the window itself when top-level); GA_ROOTOWNER follows owners from the root.
Hwnd get_ancestor(Hwnd hwnd, unsigned flags);
// GetWindow: siblings in z-order (hidden ones included), the first child, the owner. 0 when there is none.
Hwnd get_window(Hwnd hwnd, unsigned cmd);
// GetWindowThreadProcessId. Both 0 for a dead window.
struct ThreadProcessId {
  std::uint32_t thread_id = 0;
  std::uint32_t process_id = 0;
};
ThreadProcessId get_window_thread_process_id(Hwnd hwnd);

// GetClassNameW into a buffer of `buffer_units` UTF-16 units: the name cut to buffer_units - 1 units.
// Fails with 1400 for a dead window.
SysResult<std::string> get_class_name(Hwnd hwnd, std::size_t buffer_units = 256);
// GetWindowTextW with the same cut; a cut through a surrogate pair leaves its first half, read as U+FFFD.
// A dead window gives "" (the call answers 0). For a window of this
// process the call sends WM_GETTEXT, so it waits while that window's thread is busy; the simulation does
// not model the wait.
std::string get_window_text(Hwnd hwnd, std::size_t buffer_units = 256);
// InternalGetWindowText with the same cut: the text the window manager keeps for the window, read without
// sending any message, so it never waits on the window's thread. A dead window gives "".
std::string internal_get_window_text(Hwnd hwnd, std::size_t buffer_units = 256);
// GetWindowTextLengthW, in UTF-16 units.
std::size_t get_window_text_length(Hwnd hwnd);
// SetWindowTextW. The text is kept as UTF-16: bytes that are not UTF-8 come back as U+FFFD. Fails with
// 1400 for a dead window.
SysResult<void> set_window_text(Hwnd hwnd, std::string_view text);

// GetWindowRect: screen coordinates. Fails with 1400 for a dead window.
SysResult<Rect> get_window_rect(Hwnd hwnd);
// GetClientRect: origin 0,0 and the client area's size: the window's size less the caption and frame its
// style asks for (WS_CAPTION; WS_THICKFRAME, WS_DLGFRAME or WS_BORDER, and a thin frame for an overlapped
// window). Popup and child windows without those bits (all the program makes) have none: their client
// area is the whole window. The widths are the system's (they differ between Windows versions and Wine;
// the simulation answers Windows 10's at the window's DPI): callers rely only on their being there. Child
// windows are placed, WM_MOVE and WM_SIZE report, and map_window_points maps, in client space. The
// simulation answers WM_NCHITTEST in the frame as in the client area. Fails with 1400 for a dead window.
SysResult<Rect> get_client_rect(Hwnd hwnd);
// MapWindowPoints from one window's client space to another's; 0 or the desktop window is the screen.
// Fails with 1400 when either window is dead.
SysResult<std::vector<Point>> map_window_points(Hwnd from, Hwnd to, std::vector<Point> points);

// GetWindowLongPtrW for GWL_STYLE, GWL_EXSTYLE, GWLP_USERDATA and GWLP_WNDPROC. Fails with 1400 for a dead
// window and 1413 for another index.
SysResult<std::intptr_t> get_window_long_ptr(Hwnd hwnd, int index);
// SetWindowLongPtrW: returns the previous value. Windows of other processes may be changed too (styles).
// Style changes take effect at once (no SWP_FRAMECHANGED needed). Same errors as the getter.
SysResult<std::intptr_t> set_window_long_ptr(Hwnd hwnd, int index, std::intptr_t value);

// GetWindowPlacement's showCmd: kSwShowMinimized, kSwShowMaximized or kSwShowNormal.
SysResult<int> get_window_show_cmd(Hwnd hwnd);

// ---- position, z-order, visibility ----

// SetWindowPos. `insert_after` is kHwndTop, kHwndBottom, kHwndTopmost, kHwndNotopmost or a sibling (the window
// goes directly below it); the topmost band of top-level windows is kept (HWND_BOTTOM drops a window out of
// it, as in Windows). `rect` is the new rectangle in parent-client coordinates (x, y from left/top; the
// size from its width and height). The window procedure gets WM_WINDOWPOSCHANGING and WM_WINDOWPOSCHANGED
// (lParam a WindowPos, whose flags carry kSwpNoClientSize / kSwpNoClientMove when size / origin did not
// change); DefWindowProc turns the latter into WM_MOVE and WM_SIZE. On the caller's own window they come
// during the call; on another thread's they are sends its thread answers (the simulation does not wait for
// them; Windows does). Without kSwpAsyncWindowPos a call on a window whose thread is hung waits until it
// responds. Fails with 1400 for a dead window or sibling, 87 for a sibling of another parent.
SysResult<void> set_window_pos(Hwnd hwnd, Hwnd insert_after, Rect rect, std::uint32_t flags);
// WINDOWPOS: lParam of WM_WINDOWPOSCHANGING and WM_WINDOWPOSCHANGED (the same layout).
struct WindowPos {
  Hwnd hwnd;
  Hwnd insert_after;
  std::int32_t x = 0, y = 0, cx = 0, cy = 0;
  std::uint32_t flags = 0;
};

// MoveWindow: SetWindowPos with SWP_NOZORDER | SWP_NOACTIVATE. Fails as SetWindowPos, named "MoveWindow".
SysResult<void> move_window(Hwnd hwnd, Rect rect);
// ShowWindow: answers whether the window was visible before. Minimize and maximize set the style bits and
// the placement only; the rectangle is not changed. A change of visibility sends WM_SHOWWINDOW (wParam 1
// shown, 0 hidden) and the WM_WINDOWPOSCHANGING/-CHANGED pair as set_window_pos does; showing a top-level
// window activates it (not with SW_SHOWNA, SW_SHOWNOACTIVATE, SW_MINIMIZE or SW_SHOWMINNOACTIVE), so
// WM_ACTIVATE (WA_ACTIVE) comes between the two. The simulation sends no other activation or focus
// message and leaves the foreground window as it was. Fails with 1400 for a dead window.
SysResult<bool> show_window(Hwnd hwnd, int cmd);
// ShowWindowAsync: answers whether the window was visible before, as show_window. On a window of the
// calling thread it is applied at once; on another thread's it is queued to that thread (the simulation
// applies it at once). Fails with 1400 for a dead window.
SysResult<bool> show_window_async(Hwnd hwnd, int cmd);
// EnableWindow: answers whether the window was disabled before.
SysResult<bool> enable_window(Hwnd hwnd, bool enable);
// SetParent: returns the old parent (the desktop window for a top-level window). 0 or the desktop window
// makes the window top-level. WS_CHILD is not changed. The window goes to the top of its new siblings and
// keeps its rectangle relative to the new parent's client area. Fails with 1400 for a dead window or
// parent, 87 for a loop (the window itself or a descendant as parent), 5023 when the DPI-awareness
// contexts of the two windows differ.
SysResult<Hwnd> set_parent(Hwnd hwnd, Hwnd new_parent);

// SetLayeredWindowAttributes(hwnd, 0, alpha, LWA_ALPHA). Fails with 87 when the window lacks
// WS_EX_LAYERED, 1400 for a dead window.
SysResult<void> set_layered_window_alpha(Hwnd hwnd, std::uint8_t alpha);

inline constexpr std::uint32_t kRdwInvalidate = 0x0001;
inline constexpr std::uint32_t kRdwErase = 0x0004;
inline constexpr std::uint32_t kRdwAllChildren = 0x0080;
inline constexpr std::uint32_t kRdwUpdateNow = 0x0100;
inline constexpr std::uint32_t kRdwFrame = 0x0400;
// RedrawWindow(hwnd, NULL, NULL, flags). Nothing is painted in the simulation; the request is recorded.
// 0 stands for the desktop. Fails with 1400 for a dead window.
SysResult<void> redraw_window(Hwnd hwnd, std::uint32_t flags);

// ---- enumeration and search ----

// EnumWindows: top-level windows in z-order, top first, hidden ones included, message-only ones excluded.
// A callback answering false stops the walk. The list is taken before the first callback.
void enum_windows(const std::function<bool(Hwnd)>& callback);
// EnumChildWindows: every descendant, depth first, each parent's children in z-order.
void enum_child_windows(Hwnd parent, const std::function<bool(Hwnd)>& callback);
// FindWindowW: the first top-level window, top first, whose class (and title, when given) match; 0 when none.
// Like the real call, a miss sets no error; a failed call (the simulation can inject one) answers 0 and sets
// the thread's last error (get_last_error).
Hwnd find_window(std::optional<std::string_view> class_name, std::optional<std::string_view> title = {});
// FindWindowExW: the children of `parent` strictly below `child_after` in z-order (0: from the top); a 0
// parent searches top-level windows, kHwndMessage the message-only windows.
Hwnd find_window_ex(Hwnd parent, Hwnd child_after, std::optional<std::string_view> class_name,
                    std::optional<std::string_view> title = {});

// ---- hit testing and foreground ----

// WindowFromPoint: the topmost visible, enabled top-level window that holds the point and is not
// hit-test-transparent (WS_EX_LAYERED together with WS_EX_TRANSPARENT), then its deepest such child.
// Message-only windows are never hit. 0 when nothing is hit.
Hwnd window_from_point(Point screen_point);
// GetForegroundWindow: may be 0.
Hwnd get_foreground_window();
// SetForegroundWindow: false when the window is dead or the foreground lock refuses the change.
bool set_foreground_window(Hwnd hwnd);

// ---- cloaking (DwmGetWindowAttribute DWMWA_CLOAKED) ----

inline constexpr std::uint32_t kDwmCloakedApp = 1;
inline constexpr std::uint32_t kDwmCloakedShell = 2;
inline constexpr std::uint32_t kDwmCloakedInherited = 4;
// DwmGetWindowAttribute(DWMWA_CLOAKED): the cloak bits, 0 when not cloaked. Fails with the HRESULT
// E_INVALIDARG for a dead window; a per-window switch of the simulation can make it fail with E_FAIL.
SysResult<std::uint32_t> get_window_cloaked(Hwnd hwnd);

// ---- DPI ----

// The DPI-awareness contexts as their documented handle values (DPI_AWARENESS_CONTEXT_*).
enum class DpiAwarenessContext : std::intptr_t {
  Unaware = -1,
  SystemAware = -2,
  PerMonitorAware = -3,
  PerMonitorAwareV2 = -4,
  UnawareGdiScaled = -5,
};
// GetThreadDpiAwarenessContext. The process is per-monitor v2 aware unless a scene says otherwise.
DpiAwarenessContext get_thread_dpi_awareness_context();
// SetProcessDpiAwarenessContext. Fails with 5 once the process's awareness has been set.
SysResult<void> set_process_dpi_awareness_context(DpiAwarenessContext context);
// GetAwarenessFromDpiAwarenessContext: -1 invalid, 0 unaware, 1 system, 2 per-monitor.
int get_awareness_from_dpi_awareness_context(DpiAwarenessContext context);
// GetDpiForWindow: 0 for a dead window.
std::uint32_t get_dpi_for_window(Hwnd hwnd);
// GetDpiForSystem.
std::uint32_t get_dpi_for_system();

}  // namespace platform
