// The simulated monitors: a list of plain records that scenes replace.
#include "platform/monitor.h"

#include <algorithm>
#include <climits>
#include <utility>

#include "platform/sim/wm_state.h"

namespace platform {

using namespace sim::wm;

namespace {

// Overlap area of two rectangles, computed as the width of the shared span times its height, or 0
// when either span is empty. For example, {0,0,10,10} and {5,5,20,20} share 5 by 5, giving 25.
// Rectangles that only share an edge (a.right == b.left) give 0.
std::int64_t area(Rect a, Rect b) {
  const std::int64_t w = std::min(a.right, b.right) - std::max(a.left, b.left);
  const std::int64_t h = std::min(a.bottom, b.bottom) - std::max(a.top, b.top);
  return w > 0 && h > 0 ? w * h : 0;
}

// Squared distance between two rectangles (0 when they touch or overlap).
std::int64_t distance2(Rect a, Rect b) {
  // For each axis, at most one of the two one-sided gaps can be positive; the max with 0 picks it.
  // For example, a = {0,0,10,10} and b = {15,0,20,10} give dx = 15 - 10 + 1 = 6 and dy = 0, so the
  // result is 36.
  const std::int64_t dx = std::max<std::int64_t>({0, std::int64_t{b.left} - a.right + 1, std::int64_t{a.left} - b.right + 1});
  const std::int64_t dy = std::max<std::int64_t>({0, std::int64_t{b.top} - a.bottom + 1, std::int64_t{a.top} - b.bottom + 1});
  return dx * dx + dy * dy;
}

// A linear scan by handle that gives null for an unknown handle. The pointer aims into s.monitors,
// so it is only usable while the caller holds the lock and the list is unchanged.
const MonitorRec* find_monitor(const State& s, Hmonitor m) {
  for (const auto& rec : s.monitors) {
    if (rec.handle == m) return &rec;
  }
  return nullptr;
}

// Flags are compared for equality, not as bits. An empty list or the null flag gives an empty
// handle, the primary flag gives the first record, and any other value picks the nearest monitor.
// Because the comparison is strict, the earliest record wins a tie. best cannot stay null here,
// since the list is not empty and every distance is below INT64_MAX.
Hmonitor fallback(const State& s, Rect r, std::uint32_t flags) {
  if (s.monitors.empty() || flags == kMonitorDefaultToNull) return {};
  if (flags == kMonitorDefaultToPrimary) return s.monitors.front().handle;
  const MonitorRec* best = nullptr;
  std::int64_t best_d = INT64_MAX;
  for (const auto& rec : s.monitors) {
    const std::int64_t d = distance2(r, rec.rect);
    if (d < best_d) {
      best_d = d;
      best = &rec;
    }
  }
  return best->handle;
}

}  // namespace

namespace sim::wm {

// The caller must already hold s.mu. This picks the monitor with the largest overlap, and ties
// keep the earlier record. Rectangles that overlap nothing go on to the containment test and then
// to fallback.
Hmonitor monitor_from_rect_locked(const State& s, Rect r, std::uint32_t flags) {
  const MonitorRec* best = nullptr;
  std::int64_t best_area = 0;
  for (const auto& rec : s.monitors) {
    const std::int64_t a = area(r, rec.rect);
    if (a > best_area) {
      best_area = a;
      best = &rec;
    }
  }
  if (best) return best->handle;
  // An empty rectangle inside a monitor still belongs to it.
  for (const auto& rec : s.monitors) {
    if (rec.rect.contains({r.left, r.top})) return rec.handle;
  }
  return fallback(s, r, flags);
}

// Bounding box of all monitor rectangles. It starts from the first record rather than a zero Rect,
// so the origin is not pulled in. For example, {0,0,1920,1080} and {-1280,0,0,1024} give
// {-1280,0,1920,1080}. An empty list gives a default Rect.
Rect virtual_screen_locked(const State& s) {
  if (s.monitors.empty()) return {};
  Rect u = s.monitors.front().rect;
  for (const auto& rec : s.monitors) {
    u.left = std::min(u.left, rec.rect.left);
    u.top = std::min(u.top, rec.rect.top);
    u.right = std::max(u.right, rec.rect.right);
    u.bottom = std::max(u.bottom, rec.rect.bottom);
  }
  return u;
}

}  // namespace sim::wm

std::vector<Hmonitor> enum_display_monitors() {
  State& s = state();
  Lock lk(s.mu);
  // An injected failure shows up as an empty list, with no error code.
  if (take_injection(s, "EnumDisplayMonitors")) return {};
  std::vector<Hmonitor> out;
  for (const auto& rec : s.monitors) out.push_back(rec.handle);
  // std::exchange clears the hook before running it, so a scene change fires once, on this
  // enumeration only. It runs after the handles were copied, so this call still returns the
  // monitors as they were before the change.
  if (auto change = std::exchange(s.after_enumeration, nullptr)) change(s);
  return out;
}

SysResult<MonitorInfo> get_monitor_info(Hmonitor monitor) {
  constexpr std::string_view kCall = "GetMonitorInfoW";
  State& s = state();
  Lock lk(s.mu);
  // The injection is consumed before the handle is checked, so it fires even for an unknown
  // handle.
  if (auto code = take_injection(s, kCall)) return sys_error(kCall, code);
  const MonitorRec* rec = find_monitor(s, monitor);
  if (!rec) return sys_error(kCall, kErrorInvalidParameter);
  return MonitorInfo{rec->handle, rec->rect, rec->work, rec->primary, rec->device};
}

// The first monitor containing the point wins. Otherwise the point becomes a 1x1 rectangle, so
// fallback's distance rule applies to it.
Hmonitor monitor_from_point(Point p, std::uint32_t flags) {
  State& s = state();
  Lock lk(s.mu);
  for (const auto& rec : s.monitors) {
    if (rec.rect.contains(p)) return rec.handle;
  }
  return fallback(s, Rect{p.x, p.y, p.x + 1, p.y + 1}, flags);
}

Hmonitor monitor_from_rect(Rect r, std::uint32_t flags) {
  State& s = state();
  Lock lk(s.mu);
  return monitor_from_rect_locked(s, r, flags);
}

Hmonitor monitor_from_window(Hwnd hwnd, std::uint32_t flags) {
  State& s = state();
  Lock lk(s.mu);
  const Window* w = find(s, hwnd);
  // An unknown window gets the first monitor for every flag except the null flag; nearest-monitor
  // selection is not attempted.
  if (!w) {
    if (flags == kMonitorDefaultToNull || s.monitors.empty()) return {};
    return s.monitors.front().handle;
  }
  return monitor_from_rect_locked(s, screen_rect(s, *w), flags);
}

// Device names are matched with ==, so the comparison is case-sensitive.
SysResult<DisplayDevice> enum_display_device_interface(const std::string& device) {
  constexpr std::string_view kCall = "EnumDisplayDevicesW";
  State& s = state();
  Lock lk(s.mu);
  if (auto code = take_injection(s, kCall)) return sys_error(kCall, code);
  for (const auto& rec : s.monitors) {
    if (rec.device == device) return DisplayDevice{rec.interface_name, rec.description};
  }
  return sys_error(kCall, kErrorInvalidParameter);
}

SysResult<std::uint32_t> get_dpi_for_monitor(Hmonitor monitor) {
  constexpr std::string_view kCall = "GetDpiForMonitor";
  State& s = state();
  Lock lk(s.mu);
  if (auto code = take_injection(s, kCall)) return sys_error(kCall, code);
  const MonitorRec* rec = find_monitor(s, monitor);
  // An unknown handle reports kHrEInvalidArg here, where get_monitor_info reports
  // kErrorInvalidParameter.
  if (!rec) return sys_error(kCall, kHrEInvalidArg);
  return rec->dpi;
}

// The first record is taken as the primary screen. With no monitors, every geometry metric reads
// 0, and an unknown index also gives 0.
int get_system_metrics(int index) {
  State& s = state();
  Lock lk(s.mu);
  const Rect v = virtual_screen_locked(s);
  const Rect primary = s.monitors.empty() ? Rect{} : s.monitors.front().rect;
  switch (index) {
    case kSmCxScreen: return primary.width();
    case kSmCyScreen: return primary.height();
    case kSmXVirtualScreen: return v.left;
    case kSmYVirtualScreen: return v.top;
    case kSmCxVirtualScreen: return v.width();
    case kSmCyVirtualScreen: return v.height();
    case kSmCMonitors: return static_cast<int>(s.monitors.size());
    default: return 0;
  }
}

}  // namespace platform
