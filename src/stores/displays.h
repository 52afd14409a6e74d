// The display list and the display selection. Monitors are enumerated afresh on every call into plain
// records in one fixed order (primary first, then by left, then by top) with a text id and a 1-based number;
// the selection decides which display the main wallpaper host covers: the layout's base display in
// multi-display mode, else the user's choice in `display.json`, else all displays at once ("union").
//
// Any thread may call at any time; the only state is the base display of the last usable layout, kept
// behind its own lock for a layout file that becomes unusable. Nothing here fails toward its caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "platform/types.h"

namespace stores {

using Path = std::filesystem::path;

inline constexpr std::string_view kDisplaySelectionFileName = "display.json";

struct DisplayInfo {
  // The monitor's device interface name; the GDI device name when none can be had; empty when the monitor
  // reports no device name.
  std::string id;
  std::string device;  // GDI device name ("\\.\DISPLAY1")
  // The monitor's description from the query that gave the interface name; empty when `id` is `device`.
  std::string name;
  std::string identity_quality;  // "interface" when id differs from device, else "session"
  std::uint64_t number = 0;      // 1-based position in the sorted list
  platform::Rect rect;           // physical pixels of the virtual screen
  platform::Rect work_area;
  platform::Hmonitor monitor;
  std::uint32_t dpi = 96;  // effective horizontal DPI; 96 when the system gives none
  bool primary = false;
};

// The display the main wallpaper host covers; no display means all displays ("union"). `reason` is one line
// for the logs and the summary.
struct DisplaySelection {
  std::optional<DisplayInfo> display;
  std::string reason;
};

// ---- the list ----

// EnumDisplayMonitors over the virtual screen, each monitor through display_info_from_monitor, then
// order_displays. Empty when the system reports no monitor.
std::vector<DisplayInfo> enumerate_displays();

// The list as enumerate_displays makes it, and how many of the monitors the system reported could not be
// read and were left out.
struct DisplayList {
  std::vector<DisplayInfo> displays;
  std::size_t unreadable = 0;
};
// A display change renews every monitor handle, so one that was taken just before it is stale by the time
// it is read: when a read fails and the system then reports other handles, the monitors changed under the
// enumeration and it starts over (at most kDisplayEnumerationAttempts in all). A read that fails on handles
// the system still reports leaves that monitor out.
DisplayList read_displays();
inline constexpr int kDisplayEnumerationAttempts = 3;

// The per-monitor step: appends the monitor's record (number 0) unless its information cannot be read.
// Answers true: the enumeration always goes on.
bool display_info_from_monitor(platform::Hmonitor monitor, std::vector<DisplayInfo>& list);

// Stable sort, primary first, then ascending left, then ascending top; then numbers from 1.
void order_displays(std::vector<DisplayInfo>& displays);

// "<number>: <w>x<h> @(<left>,<top>) · dpi=<dpi>(<scale>%)[ · primary] · id=<id> · dev=<device>", the scale
// as the shortest decimal of dpi/96*100 (120 -> 125, 132 -> 137.5).
std::string describe_display(const DisplayInfo& display);

// The pages' form of the list (`yib_displays`, the display topology): one object per display with index,
// id, device, name, rect [l,t,r,b], width, height, dpi, boundsPx, workAreaPx, identityQuality, primary.
json::Value displays_json();
json::Value displays_to_json(const std::vector<DisplayInfo>& displays);

// ---- the selection ----

// The selection as the host, the fleet, the back-off and the commands ask for it: select_display over the
// attach log's folder (`app::log_dir`, the data folder or the fallback log's folder) and the monitors now.
DisplaySelection display_select();
// The same over a list the caller already has (one enumeration for all its steps).
DisplaySelection display_select(const std::vector<DisplayInfo>& displays);
// The choice of the display layout (multi-display mode, a layout that names a usable base), which the
// selection file cannot override; none when the selection file decides.
std::optional<DisplaySelection> layout_display_select(const std::vector<DisplayInfo>& displays);
// display_selection_path over the attach log's folder; none while no log file is set.
std::optional<Path> display_selection_path();
// display_select_summary_of the selection and the monitors now; written to the attach log at set-up and by
// the desktop reconcile.
std::string display_select_summary();

// The largest `display.json` that is read: "all" or one display id (at most 1,024 bytes) with white space.
// A larger file counts as no selection.
inline constexpr std::size_t kDisplaySelectionCap = 4096;

// `display.json` in the log folder, or none without one. The page command `yib_display_set` writes it.
std::optional<Path> display_selection_path(const std::optional<Path>& log_folder);

// The selection from the layout and the selection file of `log_folder` (the folder of the attach log), over
// `displays` as enumerate_displays answers them.
DisplaySelection select_display(const std::optional<Path>& log_folder, const std::vector<DisplayInfo>& displays);

// "display_select <reason>\n  current = <all|id>\n  options: <...>\n<display list>", for the attach log.
std::string display_select_summary_of(const DisplaySelection& selection, const std::vector<DisplayInfo>& displays);

}  // namespace stores
