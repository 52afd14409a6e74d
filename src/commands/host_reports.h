// The small reports both dispatchers answer about the machine, the displays, a window and the page's game
// state, and the pages' diagnostics probe. The display topology is also what the display layout view
// shows, and the geometry report what the shell pushes to the wallpaper page.
//
// Any thread may call these (framework command threads, host threads, bridge workers). The game-state
// receipt is two independent atomics; the topology cache is compared and replaced under its own lock, so
// one change of the displays raises the revision once whoever sees it first.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "platform/types.h"

namespace commands {

inline constexpr std::string_view kDiagLogFileName = "diag.log";
// diag.log is deleted before a write once it has grown past this many bytes.
inline constexpr std::uintmax_t kDiagLogMaxBytes = 2 * 1024 * 1024;
// One probe line keeps at most this many characters (after escaping); a longer one is cut and ends in "…".
inline constexpr std::size_t kDiagLineMaxChars = 8192;

// "yib-" and the SHA-256 of MachineGuid (HKLM\SOFTWARE\Microsoft\Cryptography), "|" and USERNAME (empty
// when unset), as 64 lower-case hex digits: one id per Windows user and installation that reveals neither
// value. Error "读不到 MachineGuid" when the value cannot be read.
base::Result<std::string> machine_id_compute();

// "reconciled" when desktop_reconcile repaired the window, "ok" when it found nothing to do; the
// reconcile's error when the repair failed; "找不到主窗口" without a window.
base::Result<std::string> reconcile_attach_answer(std::optional<platform::Hwnd> window);

// ---- the page's game state ----

// Records a report of the page: state 2 for true, 1 for false, and the time of receipt (Unix seconds).
// A change of state writes "game state_receipt prev=<a> next=<b>" to the attach log.
void game_state_receipt(bool enabled);
// {"state":<0|1|2>,"at":<seconds>}: 0 and 0 before the first report.
std::string game_state_report();
void reset_game_state_for_testing();

// ---- capabilities, topology, instance context ----

// {instanceContext, multiDisplayV2, protocolVersion, scopedSettings, topology, writerLease}, with
// scopedSettings following multi-display mode at the moment of the call.
json::Object capabilities_report();

// {displays, protocolVersion, topologyRevision, virtualBoundsPx}: the display list now, the revision
// raised by one whenever the list differs from the one the previous call saw (the first call of a process
// answers 1), and the bounding box of the displays' integer `boundsPx` (null when none has one).
json::Value topology_snapshot();
// The same over a given list (the topology cache is shared with topology_snapshot).
json::Value topology_snapshot_of(json::Value displays);
void reset_topology_for_testing();

// The context a page asks for: the fresh topology, the window's client area on the screen (null without a
// window or for an empty client area) and its geometry report; role "legacy-pond" for the label
// "wallpaper", else "panel".
json::Object instance_context_report(std::optional<platform::Hwnd> window, std::string_view label);

// ---- geometry ----

// The compact text {"vx","vy","vw","vh","wx","wy","ww","wh","hx","hy","hw","hh","ax","ay","aw","ah"}: the
// virtual screen, the window (the virtual screen without a readable window), the main display (the window,
// or the primary display when every display is covered and there are two or more) and the work area of the
// monitor nearest to the main display's centre (the main display when unreadable). Never fails.
std::string geometry_report(std::optional<platform::Hwnd> window);

// ---- diagnostics probe ----

// The pointer capture's diagnostics for a screen point, as the probe "input-control" records them.
using PointerCaptureDiag = std::function<json::Value(std::int32_t screen_x, std::int32_t screen_y)>;

// Appends one line to diag.log in the data folder: the text as received, except that a JSON object whose
// `probe` is "input-control" gains `nativeCapture` (null while `capture_diag` is empty) and is written
// compactly. The page's text never forges lines: control characters other than the tab are escaped ("\n",
// "\r", "\u00xx"; backslashes stay as sent) and the line is cut to kDiagLineMaxChars.
// Errors: ensure_dir's, "开 diag.log 失败: <error>", "写 diag.log 失败: <error>".
base::Result<void> diag_probe_write(const std::filesystem::path& data_folder, std::string_view text,
                                    const PointerCaptureDiag& capture_diag);

}  // namespace commands
