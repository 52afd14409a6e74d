/*
 * Locates the desktop window behind the icons into which wallpaper windows are placed, and reads
 * display geometry and DPI. wait_for_progman polls for the Progman window.
 * find_wallpaper_container then repeatedly sends Progman the spawn message and searches several
 * window arrangements: it finds the icon view (SHELLDLL_DefView) and its parent, then picks a
 * WorkerW according to that parent's class. Each outcome is logged through host_line.
 */
#include "host/wallpaper_container.h"

#include <fmt/format.h>

#include "base/clock.h"
#include "host/host_log.h"
#include "platform/message.h"
#include "platform/monitor.h"
#include "platform/window.h"

namespace host {

using platform::Hwnd;

std::string window_class_name(Hwnd hwnd) {
  // A class that cannot be read yields an empty name, which matches none of the classes it is
  // compared against.
  auto name = platform::get_class_name(hwnd, 160);
  return name ? *name : std::string();
}

Hwnd find_defview() {
  if (Hwnd progman = platform::find_window("Progman")) {
    if (Hwnd dv = platform::find_window_ex(progman, {}, "SHELLDLL_DefView")) return dv;
  }
  // Fallback when the icon view is not Progman's child. The callback answers true to keep
  // enumerating and stops at the first Progman or WorkerW that holds a SHELLDLL_DefView.
  Hwnd found;
  platform::enum_windows([&](Hwnd top) {
    const std::string cls = window_class_name(top);
    if (cls != "Progman" && cls != "WorkerW") return true;
    found = platform::find_window_ex(top, {}, "SHELLDLL_DefView");
    return !found;
  });
  return found;
}

Hwnd classic_top_level_workerw() {
  Hwnd found;
  platform::enum_windows([&](Hwnd top) {
    if (!platform::find_window_ex(top, {}, "SHELLDLL_DefView")) return true;
    // The next top-level WorkerW after the window that holds the icon view, searched from that
    // window onward.
    found = platform::find_window_ex({}, top, "WorkerW");
    return !found;
  });
  return found;
}

void pin_child_to_bottom(Hwnd parent, Hwnd child) {
  // Nothing is done when the child is already under this parent and last in its z-order, which
  // saves a repositioning call each time.
  if (platform::get_ancestor(child, platform::kGaParent) == parent &&
      platform::get_window(child, platform::kGwHwndLast) == child) {
    return;
  }
  (void)platform::set_window_pos(child, platform::kHwndBottom, {},
                                 platform::kSwpNoMove | platform::kSwpNoSize | platform::kSwpNoActivate);
}

base::Result<Hwnd> wait_for_progman(int max_tries) {
  platform::set_last_error(0);  // a miss sets none: what is left at the end is the search's own
  // Tries every 300 ms; for example, max_tries 10 waits about 3 s before failing. The wait is
  // logged only on the first miss.
  for (int attempt = 0; attempt < max_tries; ++attempt) {
    if (Hwnd progman = platform::find_window("Progman")) {
      host_line(fmt::format("host progman hwnd=0x{:x}", progman.raw));
      return progman;
    }
    if (attempt == 0) host_line(fmt::format("host shell_wait what=progman max_tries={} interval_ms=300", max_tries));
    base::clock::sleep_ms(300);
  }
  return base::err(fmt::format("progman_not_found tries={} win32=WIN32_ERROR({})", max_tries, platform::get_last_error()));
}

namespace {

// One look for the container, in the order the shells' models make likely.
std::optional<std::pair<Hwnd, std::string>> try_container_once(Hwnd progman) {
  const Hwnd defview = find_defview();
  const std::string defview_parent_class =
      defview ? window_class_name(platform::get_ancestor(defview, platform::kGaParent)) : std::string();
  // With the icon view under Progman, the WorkerW wanted is the one after it among Progman's
  // children.
  if (defview && defview_parent_class == "Progman") {
    if (Hwnd w = platform::find_window_ex(progman, defview, "WorkerW")) {
      return std::pair{w, std::string("progman_child_defview_workerw")};
    }
  }
  // With the icon view under Progman, only a WorkerW after it lies below the icons: the first WorkerW
  // child could be one in front of them.
  if (!(defview && defview_parent_class == "Progman")) {
    if (Hwnd w = platform::find_window_ex(progman, {}, "WorkerW")) {
      return std::pair{w, std::string("progman_child_workerw_fallback")};
    }
  }
  // Neither Progman case matched, so this looks for the classic arrangement: a separate top-level
  // WorkerW behind the one holding the icons.
  if (Hwnd w = classic_top_level_workerw()) return std::pair{w, std::string("classic_top_level_workerw")};
  // Last resort: the WorkerW that itself holds the icon view.
  if (defview && defview_parent_class == "WorkerW") {
    return std::pair{platform::get_ancestor(defview, platform::kGaParent), std::string("DefView 所在 WorkerW")};
  }
  return std::nullopt;
}

}  // namespace

base::Result<ContainerHit> find_wallpaper_container(Hwnd progman, int passes) {
  for (int pass = 0; pass < passes; ++pass) {
    // lparam alternates between 1 and 0 across passes, starting with 1. Each pass allows up to 10
    // looks 250 ms apart, after a send that may block for up to 1000 ms.
    const platform::Lparam lp = pass % 2 == 0 ? 1 : 0;
    (void)platform::send_message_timeout(progman, kProgmanSpawnWorkerW, 0xD, lp, platform::kSmtoNormal, 1000);
    host_line(fmt::format("host progman_post msg=0x052C wp=0x{:X} lp=0x{:X}", 0xD, lp));
    for (int attempt = 1; attempt <= 10; ++attempt) {
      if (auto hit = try_container_once(progman)) {
        host_line(fmt::format("host sink_found round={} try={} hwnd=0x{:x} via={}", pass, attempt, hit->first.raw,
                              hit->second));
        return ContainerHit{hit->first, pass, attempt, std::move(hit->second)};
      }
      base::clock::sleep_ms(250);
    }
    host_line(fmt::format("warn host sink_retry round={} wp=0x{:X} lp=0x{:X}", pass + 1, 0xD, lp));
  }
  return base::err(fmt::format("wallpaper_container_not_found rounds={}", passes));
}

platform::Rect display_union() {
  const auto monitors = platform::enum_display_monitors();
  std::optional<platform::Rect> u;
  // The union of all monitor rectangles: for example, {0,0,1920,1080} with {-1280,0,0,1024} gives
  // {-1280,0,1920,1080}. Monitors whose info cannot be read are skipped.
  for (platform::Hmonitor m : monitors) {
    auto info = platform::get_monitor_info(m);
    if (!info) continue;
    if (!u) {
      u = info->rect;
    } else {
      u->left = std::min(u->left, info->rect.left);
      u->top = std::min(u->top, info->rect.top);
      u->right = std::max(u->right, info->rect.right);
      u->bottom = std::max(u->bottom, info->rect.bottom);
    }
  }
  if (u) return *u;
  // With no monitor info at all, the virtual screen's origin and size stand in for the union.
  const int x = platform::get_system_metrics(platform::kSmXVirtualScreen);
  const int y = platform::get_system_metrics(platform::kSmYVirtualScreen);
  return {x, y, x + platform::get_system_metrics(platform::kSmCxVirtualScreen),
          y + platform::get_system_metrics(platform::kSmCyVirtualScreen)};
}

std::uint32_t dpi_for_window(Hwnd hwnd) {
  // Per-monitor DPI comes first, then the window's, then the system's, with 96 as the last
  // default; a zero answer falls through to the next source.
  if (platform::Hmonitor m = platform::monitor_from_window(hwnd, platform::kMonitorDefaultToNearest)) {
    if (auto dpi = platform::get_dpi_for_monitor(m); dpi && *dpi != 0) return *dpi;
  }
  if (std::uint32_t dpi = platform::get_dpi_for_window(hwnd)) return dpi;
  if (std::uint32_t dpi = platform::get_dpi_for_system()) return dpi;
  return 96;
}

}  // namespace host
