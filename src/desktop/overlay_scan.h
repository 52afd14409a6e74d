// The overlay scan: which visible top-level windows lie over the desktop, in z-order, as records and as a
// readable (Chinese) report for support; the answer of the page command yib_overlays; and the base name of
// a process's image. Any thread, concurrently: everything stays in local lists.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "platform/types.h"

namespace desktop {

struct OverlayWindow {
  std::string window_class;  // at most 159 UTF-16 units
  std::string title;         // at most 199 UTF-16 units, read without sending a message
  std::string process;       // process_base_name of the owner
  platform::Hwnd window;
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
  std::uint32_t pid = 0;  // 0 when unreadable
  bool cloaked = false;   // the compositor keeps it invisible
  bool ours = false;      // it belongs to this process
};

// Every visible top-level window with a readable, non-empty rectangle, topmost first.
std::vector<OverlayWindow> scan_overlay_windows();

// The image's file name without its folder and without every trailing ".exe" (case-sensitive); "?" when
// the process cannot be opened or its image name cannot be read.
std::string process_base_name(std::uint32_t pid);

// Which titles the report shows: all (the page answer), or only this program's own, other programs'
// titles being replaced by their length (the troubleshooting export, which leaves the machine).
enum class OverlayTitles { Shown, OwnOnly };

// The report: a heading, one numbered line per window over the desktop rectangle that is not one of the
// desktop's own layers, the layers apart, and the window under the cursor.
std::string overlay_report_text(OverlayTitles titles = OverlayTitles::Shown);

// The answer of yib_overlays: {"report": overlay_report_text(), "windows": [{class, cloaked, ours, pid,
// process, rect: [l, t, r, b], title}, ...]} in scan order. Never fails.
json::Value overlay_report_json();

}  // namespace desktop
