// The shell's wallpaper container: the window the desktop shell keeps between the desktop background and
// the icon layer, and into which host windows are created. Found through the window-tree calls only
// (FindWindowW/FindWindowExW, EnumWindows, GetAncestor, GetClassNameW), after asking Progman with its
// private message 0x052C to provide it. The desktop layer uses the same helpers for its attachment.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "platform/types.h"

namespace host {

// Progman's private request: "create the WorkerW behind the icons" (wParam 0xD; lParam 1 or 0 picks the
// variant, and shells differ in which one they honour).
inline constexpr std::uint32_t kProgmanSpawnWorkerW = 0x052C;

// GetClassNameW into 160 UTF-16 units; "" when the query fails.
std::string window_class_name(platform::Hwnd hwnd);
// The desktop's icon view (SHELLDLL_DefView): under Progman first, else under any top-level Progman or
// WorkerW window; 0 when there is none.
platform::Hwnd find_defview();
// The first top-level WorkerW that follows (in z-order) a top-level window holding the icon view; 0 when
// none does. The search behind EnumWindows in the shell's classic model.
platform::Hwnd classic_top_level_workerw();
// Moves `child` to the bottom of its siblings (no move, no size, no activation) unless it is already the
// last one; failures are ignored.
void pin_child_to_bottom(platform::Hwnd parent, platform::Hwnd child);

// Waits for Progman: `max_tries` lookups, sleeping 300 ms after each miss (the last included).
// Error: "progman_not_found tries=<max_tries> win32=WIN32_ERROR(0)" (a missed lookup sets no error).
base::Result<platform::Hwnd> wait_for_progman(int max_tries);

struct ContainerHit {
  platform::Hwnd container;
  int pass = 0;     // from 0
  int attempt = 0;  // from 1
  std::string via;  // which rule found it
};
// `passes` rounds of: send 0x052C (lParam 1 on even passes, 0 on odd ones; 1 s limit, result ignored),
// then up to 10 tries 250 ms apart. Logs each request, each fruitless pass and the hit.
// Error: "wallpaper_container_not_found rounds=<passes>".
base::Result<ContainerHit> find_wallpaper_container(platform::Hwnd progman, int passes);

// The union of all monitors' rectangles (the virtual-screen metrics when no monitor is listed).
platform::Rect display_union();
// The effective DPI of the window's monitor, else the window's DPI, else the system DPI, else 96.
std::uint32_t dpi_for_window(platform::Hwnd hwnd);

}  // namespace host
