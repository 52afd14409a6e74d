// Monitors and DPI over user32 (EnumDisplayMonitors, GetMonitorInfoW, MonitorFrom*, GetSystemMetrics,
// EnumDisplayDevicesW) and shcore (GetDpiForMonitor).
#include <windows.h>
#include <shellscalingapi.h>

#include "platform/monitor.h"
#include "platform/win32/win32_util.h"

namespace platform {
namespace {

// The handle travels as its raw integer, unchecked in both directions.
Hmonitor from_hmonitor(HMONITOR h) { return Hmonitor{reinterpret_cast<std::uintptr_t>(h)}; }
HMONITOR to_hmonitor(Hmonitor h) { return reinterpret_cast<HMONITOR>(h.raw); }

}  // namespace

std::vector<Hmonitor> enum_display_monitors() {
  std::vector<Hmonitor> out;
  ::EnumDisplayMonitors(
      nullptr, nullptr,
      [](HMONITOR h, HDC, LPRECT, LPARAM lp) -> BOOL {
        // lp is the address of out; the callback runs inside EnumDisplayMonitors, so the vector is
        // still alive, and TRUE continues the enumeration.
        reinterpret_cast<std::vector<Hmonitor>*>(lp)->push_back(from_hmonitor(h));
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&out));
  // The primary monitor first, as our interface promises.
  for (std::size_t i = 1; i < out.size(); ++i) {
    MONITORINFO mi{};
    mi.cbSize = sizeof(mi);
    if (::GetMonitorInfoW(to_hmonitor(out[i]), &mi) && (mi.dwFlags & MONITORINFOF_PRIMARY)) {
      std::swap(out[0], out[i]);
      break;
    }
  }
  return out;
}

SysResult<MonitorInfo> get_monitor_info(Hmonitor monitor) {
  MONITORINFOEXW mi{};
  mi.cbSize = sizeof(mi);
  // Any failure is reported as invalid parameter rather than the system's code.
  if (!::GetMonitorInfoW(to_hmonitor(monitor), &mi)) return sys_error("GetMonitorInfoW", kErrorInvalidParameter);
  // rcMonitor is the full bounds and rcWork excludes taskbars and docked bars; szDevice is the
  // name enum_display_device_interface takes.
  return MonitorInfo{monitor, win32::from_rect(mi.rcMonitor), win32::from_rect(mi.rcWork),
                     (mi.dwFlags & MONITORINFOF_PRIMARY) != 0, win32::narrow(mi.szDevice)};
}

Hmonitor monitor_from_point(Point p, std::uint32_t flags) {
  // Flags such as MONITOR_DEFAULTTONULL can yield a null monitor, returned as raw 0.
  return from_hmonitor(::MonitorFromPoint(POINT{p.x, p.y}, flags));
}

Hmonitor monitor_from_rect(Rect r, std::uint32_t flags) {
  const RECT rect = win32::to_rect(r);
  return from_hmonitor(::MonitorFromRect(&rect, flags));
}

Hmonitor monitor_from_window(Hwnd hwnd, std::uint32_t flags) {
  return from_hmonitor(::MonitorFromWindow(win32::to_hwnd(hwnd), flags));
}

SysResult<DisplayDevice> enum_display_device_interface(const std::string& device) {
  const std::wstring name = win32::wide(device);
  DISPLAY_DEVICEW dd{};
  dd.cb = sizeof(dd);
  // Index 0 is the first display device under the given name; the flag makes DeviceID an interface
  // path.
  if (!::EnumDisplayDevicesW(name.c_str(), 0, &dd, EDD_GET_DEVICE_INTERFACE_NAME)) {
    return sys_error("EnumDisplayDevicesW", kErrorInvalidParameter);
  }
  return DisplayDevice{win32::narrow(dd.DeviceID), win32::narrow(dd.DeviceString)};
}

SysResult<std::uint32_t> get_dpi_for_monitor(Hmonitor monitor) {
  UINT x = 0, y = 0;
  const HRESULT hr = ::GetDpiForMonitor(to_hmonitor(monitor), MDT_EFFECTIVE_DPI, &x, &y);
  if (FAILED(hr)) return win32::hr_error("GetDpiForMonitor", hr);
  // For effective DPI x and y are equal, so only x is returned; 96 stands for 100 % scaling.
  return x;
}

int get_system_metrics(int index) {
  // Only screen and virtual-screen sizes and the monitor count are forwarded; any other index
  // answers 0, and the index goes straight to GetSystemMetrics.
  switch (index) {
    case kSmCxScreen:
    case kSmCyScreen:
    case kSmXVirtualScreen:
    case kSmYVirtualScreen:
    case kSmCxVirtualScreen:
    case kSmCyVirtualScreen:
    case kSmCMonitors: return ::GetSystemMetrics(index);
    default: return 0;
  }
}

}  // namespace platform
