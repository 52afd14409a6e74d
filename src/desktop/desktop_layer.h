// The wallpaper window's place in the desktop shell's window tree: below the icon layer
// (SHELLDLL_DefView) and above the background, inside Progman or a WorkerW depending on how the shell lays
// the desktop out. desktop_attach mounts a window there and verifies the mount by walking the z-order;
// desktop_layout fits it to the display it must cover. Around them sit the small desktop-geometry services
// the other desktop modules share: the display union, the desktop snapshot, the desktop repaint, the probe
// whether desktop clicks land on the wallpaper, the hide-and-count guard and the attach-failure dialog.
//
// Every step writes one attach-log line; single Win32 failures are absorbed and the step goes on.
//
// Threads: the calls that change the window (attach, layout, the guard's hide) run on the thread that owns
// it. A caller on another thread hands the work to that thread through the poster of DesktopServices and
// waits at most kWindowThreadLimitMs, so it never waits without end on a thread that may be waiting on it.
// The attach-failure dialog runs on a thread of its own, never on the caller's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/types.h"

namespace desktop {

// ---- neighbours (installed once at start-up) ----

struct DesktopServices {
  // Restarts the process with the same arguments (the shell's self_restart). Answers only when the restart
  // was refused (shutting down, restart storm), with the reason. Unset: refused.
  std::function<base::Result<void>()> self_restart;
  // A support copy of the attach log (the shell's log_export): its path, or none when no copy could be
  // made. Unset: none.
  std::function<std::optional<std::filesystem::path>()> log_export;
  // Queues `work` to run on the thread that owns `window` (for a host window: its host task queue; for a
  // framework window: the framework's thread). False when that thread cannot be reached this way; the
  // caller then does the work itself. Unset: never reachable.
  std::function<bool(platform::Hwnd window, std::function<void()> work)> post_to_window_thread;
  // The user hid the wallpaper from the tray: layouts (and so attaches and reconciles) move it but never
  // show it. Unset: never hidden.
  std::function<bool()> wallpaper_hidden;
};
void set_desktop_services(DesktopServices services);
// A copy of the installed services.
DesktopServices desktop_services();

// How long a caller waits for work handed to the window's owning thread: longer than the slowest attach
// (four 1 s requests to the shell, three 250 ms pauses, the 120 ms settle) plus one reconcile ahead of it.
inline constexpr std::int64_t kWindowThreadLimitMs = 15'000;

// Runs `work` on the thread that owns `window` and answers when it ran: at once on the caller's thread when
// the caller owns the window, the window is dead, or the poster cannot reach its thread; otherwise through
// the poster, waiting at most `limit_ms`. On time-out the work is cancelled if it has not started yet (it
// then never runs) and the answer is "WINDOW_THREAD_TIMEOUT: <what> hwnd=0x.. limit_ms=<n>".
base::Result<void> run_on_window_thread(platform::Hwnd window, std::string_view what, std::function<void()> work,
                                        std::int64_t limit_ms = kWindowThreadLimitMs);

// run_on_window_thread for work with an answer. `fn` must own what it uses: after a time-out it may still
// be running while the caller has gone.
template <class T>
base::Result<T> on_window_thread(platform::Hwnd window, std::string_view what, std::function<base::Result<T>()> fn,
                                 std::int64_t limit_ms = kWindowThreadLimitMs) {
  auto out = std::make_shared<std::optional<base::Result<T>>>();
  auto ran = run_on_window_thread(window, what, [out, fn = std::move(fn)] { *out = fn(); }, limit_ms);
  if (!ran) return std::unexpected(ran.error());
  return std::move(**out);
}

// ---- records ----

// How the shell lays the desktop out; read anew at every attach from Progman's extended style.
enum class AttachModel {
  Classic,  // DefView in a top-level WorkerW; the wallpaper goes into a WorkerW behind it
  Raised,   // Progman has WS_EX_NOREDIRECTIONBITMAP; DefView is Progman's child, the wallpaper directly below it
};
// "CLASSIC(defview under top-level workerw)" or "RAISED(progman WS_EX_NOREDIRECTIONBITMAP; win11 model)".
std::string_view attach_model_text(AttachModel model);
AttachModel attach_model_of(platform::Hwnd progman);

// The shell's desktop windows at one moment; each may be absent (0).
struct DesktopSnapshot {
  platform::Hwnd progman;
  platform::Hwnd defview;
  platform::Hwnd workerw;  // Progman's first WorkerW child (the first top-level WorkerW without Progman)
  friend bool operator==(const DesktopSnapshot&, const DesktopSnapshot&) = default;
};
// Progman (FindWindowW), find_defview, FindWindowExW(Progman, none, "WorkerW").
DesktopSnapshot desktop_windows_snapshot();

// The snapshot taken right after the last successful attach (all absent before the first one). Its own
// lock, held only to copy.
DesktopSnapshot mounted_snapshot();
void set_mounted_snapshot(const DesktopSnapshot& snapshot);
void clear_mounted_snapshot();

struct BehindCheck {
  bool behind = false;
  std::string detail;
};

enum class HiddenKind { Attach, Watchdog };
// The kind's failure counter (atomic).
std::uint32_t hidden_failures(HiddenKind kind);
void reset_hidden_failures(HiddenKind kind);
// Whether the kind already showed its dialog in this process.
bool hidden_dialog_shown(HiddenKind kind);

// ---- small services ----

// Handles in log lines: "0x" and lower-case hex digits, "0x0" for none.
std::string hex_hwnd(platform::Hwnd hwnd);

// While set, display_union answers this rectangle instead of the displays (the coordinate self-check).
void set_union_override(std::optional<platform::Rect> rect);
// The override when set, else the bounding rectangle of every monitor (the virtual-screen metrics when
// none is listed).
platform::Rect display_union();

// The rectangle the wallpaper window must cover, in screen coordinates: the selected display's monitor
// rectangle, else display_union.
platform::Rect wallpaper_target_rect(platform::Hwnd window);

// Maps a screen point into the client coordinates of the window's parent (MapWindowPoints); unchanged for a
// top-level window. Logs the mapping when it changed the point.
platform::Point screen_to_parent_client(platform::Hwnd window, platform::Point screen);

// The parent (GetAncestor GA_PARENT) exists, differs from the window and is a Progman or a WorkerW.
bool parent_is_desktop_host(platform::Hwnd window);
// The window itself when it is a SHELLDLL_DefView whose parent is a desktop host, else its first such
// descendant (EnumChildWindows order); 0 when none.
platform::Hwnd find_defview_in(platform::Hwnd window);

// Adds WS_EX_NOACTIVATE | WS_EX_TOOLWINDOW to the window and every descendant; prints the count of
// descendants to standard output only.
void apply_noactivate_style(platform::Hwnd window);
// 1.5 s later, on the shared thread of base::run_later, apply_noactivate_style once more (through the
// window's thread when the poster reaches it).
void apply_noactivate_later(platform::Hwnd window);
// WM_DPICHANGED with the window's DPI and its current rectangle (SendMessageTimeoutW, SMTO_NORMAL |
// SMTO_ABORTIFHUNG, 1000 ms); then logs the display and window DPI.
void notify_dpi_changed(platform::Hwnd window);
// RedrawWindow on Progman, its first WorkerW child and the parent of a top-level DefView, then on the
// desktop window. Used by the teardown.
void repaint_desktop();

// The listener that desktop_layout calls after every successful move (screen x, y, width, height). A
// later call replaces the earlier one; an empty function removes it.
using GeometryListener = std::function<void(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height)>;
void set_geometry_listener(GeometryListener listener);

// ---- mount, verify, fit ----

// Mounts the window below the desktop icons (see desktop_layer.cpp for the steps). Blocks for the shell's
// answers (up to 1 s per request, 250 ms between passes) and 120 ms after handing the foreground back to
// the shell (only when it was one of our windows). Error texts are the
// attach's own ("找不到 Progman: ...", "...(未挂载,避免盖住桌面图标)", a layout error), or
// WINDOW_THREAD_TIMEOUT when the window's thread did not take the work in time.
base::Result<void> desktop_attach(platform::Hwnd window);

// Whether the window lies below DefView in the z-order, with the detail for logs and errors.
BehindCheck check_behind_defview(platform::Hwnd window);

// Moves and sizes the window over wallpaper_target_rect and calls the geometry listener. Shows the window
// only when check_behind_defview finds it mounted; an unmounted window keeps its visibility (a hidden one
// stays hidden). Error: "SetWindowPos: <system text>" (the listener is not called).
base::Result<void> desktop_layout(platform::Hwnd window);

// An explanation when a click on the bare desktop would land on the window (probed at three points of the
// display union while the foreground is the desktop); none otherwise.
std::optional<std::string> desktop_click_hits_us(platform::Hwnd window);

// Hides the window, counts a failure of the kind, and from the third failure on shows the attach-failure
// dialog once per kind and process, on a thread of its own.
void desktop_hidden_guard(platform::Hwnd window, HiddenKind kind, std::string_view reason);

// The attach-failure dialog's caption and body in the current UI language.
struct DialogText {
  std::string caption;
  std::string body;
};
DialogText attach_failed_dialog_text(std::string_view reason, bool zh, std::optional<std::string> log_path,
                                     std::optional<std::string> support_copy);
// Shows the attach-failure dialog (MessageBoxW, no owner, MB_ICONWARNING | MB_TOPMOST | MB_SETFOREGROUND) on
// the calling thread and returns when the user closed it. Also the shell's --attach-warn preview.
void attach_failed_dialog(std::string_view reason);

// Clears the services, the snapshot, the counters and flags, the override and the listener. Tests only.
void reset_desktop_layer_for_testing();

}  // namespace desktop
