// Monitors, work areas, DPI and the virtual screen (user32: EnumDisplayMonitors, GetMonitorInfoW,
// MonitorFromPoint/Rect/Window, GetSystemMetrics; shcore: GetDpiForMonitor).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/sys_result.h"
#include "platform/types.h"

namespace platform {

// MONITORINFOEXW.
struct MonitorInfo {
  Hmonitor handle;
  Rect rect;  // screen coordinates
  Rect work;  // the work area (the monitor without the task bar)
  bool primary = false;
  std::string device;  // "\\.\DISPLAY1"
};

// EnumDisplayMonitors(NULL, NULL): every monitor, the primary one first, then in the order they were set up.
std::vector<Hmonitor> enum_display_monitors();
// GetMonitorInfoW. Fails with 87 for a monitor that no longer exists.
SysResult<MonitorInfo> get_monitor_info(Hmonitor monitor);

inline constexpr std::uint32_t kMonitorDefaultToNull = 0;
inline constexpr std::uint32_t kMonitorDefaultToPrimary = 1;
inline constexpr std::uint32_t kMonitorDefaultToNearest = 2;
// MonitorFromPoint: the monitor holding the point, else per `flags` (0 for kMonitorDefaultToNull).
Hmonitor monitor_from_point(Point p, std::uint32_t flags);
// MonitorFromRect: the monitor with the largest intersection, else per `flags` (nearest: by distance).
Hmonitor monitor_from_rect(Rect r, std::uint32_t flags);
// MonitorFromWindow: MonitorFromRect of the window's screen rectangle; a dead window gives 0 with
// kMonitorDefaultToNull and the primary monitor otherwise.
Hmonitor monitor_from_window(Hwnd hwnd, std::uint32_t flags);

// DISPLAY_DEVICEW as EnumDisplayDevicesW fills it for a monitor device.
struct DisplayDevice {
  std::string device_id;      // DeviceID: with EDD_GET_DEVICE_INTERFACE_NAME, the monitor's device interface name
  std::string device_string;  // DeviceString: the monitor's description ("Generic PnP Monitor")
};
// EnumDisplayDevicesW(device, 0, &dd, EDD_GET_DEVICE_INTERFACE_NAME): the first monitor attached to the GDI
// device `device` ("\\.\DISPLAY1", from MonitorInfo::device). The call itself sets no error code when it
// answers FALSE; we report 87 (ERROR_INVALID_PARAMETER) for a device that names no monitor.
SysResult<DisplayDevice> enum_display_device_interface(const std::string& device);

// GetDpiForMonitor(MDT_EFFECTIVE_DPI): x and y are equal. Fails with E_INVALIDARG for an unknown monitor.
SysResult<std::uint32_t> get_dpi_for_monitor(Hmonitor monitor);

inline constexpr int kSmCxScreen = 0;
inline constexpr int kSmCyScreen = 1;
inline constexpr int kSmXVirtualScreen = 76;
inline constexpr int kSmYVirtualScreen = 77;
inline constexpr int kSmCxVirtualScreen = 78;
inline constexpr int kSmCyVirtualScreen = 79;
inline constexpr int kSmCMonitors = 80;
// GetSystemMetrics for the indices above: the primary monitor's size, the virtual screen (the union of the
// monitors; all 0 without monitors) and the monitor count. Other indices answer 0.
int get_system_metrics(int index);

}  // namespace platform
