// The display and layout commands of the framework windows: the display list, the single-pond display
// choice (`display.json`), the display layout view and its commit, and the full-screen flags. Each runs on
// the thread that delivers the call; the invoke dispatcher has unpacked the arguments and tested the
// caller's label before.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "commands/command_set.h"
#include "platform/types.h"

namespace commands {

inline constexpr std::string_view kMultidisplayDisabled = "MULTIDISPLAY_EXPERIMENTAL_DISABLED";
inline constexpr std::string_view kOwnerInvalid = "OWNER_INVALID";
// A display id that is not text a monitor can have: empty, over 1,024 bytes, or holding control characters.
inline constexpr std::string_view kDisplayIdInvalid = "DISPLAY_ID_INVALID";

// What the display commands need of the layers above and beside them. An empty function is a service this
// build does not have; the step that needs it is skipped as documented at each.
struct DisplayCommandOps {
  // The wallpaper window (the main host's window while the self-hosted host runs, else the framework window
  // "main").
  std::function<std::optional<platform::Hwnd>()> wallpaper_window;
  // The self-hosted host is the wallpaper.
  std::function<bool()> host_active;
  // The display topology ({displays, topologyRevision, ...}).
  std::function<base::Result<json::Value>()> topology_snapshot;
  // Hands the wallpaper page its geometry when it changed.
  std::function<void()> push_geometry;
  // Re-applies the desktop layout to the wallpaper window.
  std::function<void(platform::Hwnd window)> refit_wallpaper_window;
};

// `yib_displays`: the display list in the pages' form.
CommandAnswer displays_command();

// `yib_display_get`: {allValue: "all", choice: the selected display's id or "all", displays, why: the reason}.
CommandAnswer display_get_command();

// `yib_display_set`: `id` must be "all" or the id of a listed display ("DISPLAY_ID_INVALID" for text no
// monitor id can be, "DISPLAY_UNAVAILABLE" for one no display has; nothing is written). While a display
// layout decides the main pond's display (multi-display mode), any other choice is refused with
// "DISPLAY_LAYOUT_DECIDES:display-layout.v2.json:<the display it keeps>" and nothing is written. Writes the id and a
// line feed to `display.json` in the attach log's folder through a flushed temporary and a rename
// ("拿不到数据目录" without such a folder, "写 <path>: <os text>" when the write fails), chooses again, logs
// "display_set id=<id quoted> result=<reason>", lays the wallpaper window out and reconciles it, pushes the
// geometry and answers the new reason.
inline constexpr std::string_view kDisplayLayoutDecides = "DISPLAY_LAYOUT_DECIDES";
CommandAnswer display_set_command(std::string_view id, const DisplayCommandOps& ops);

// `yib_display_layout_get`: the layout view with `experimental` the multi-display gate (multi-display mode
// and the self-hosted host running) and, in multi-display mode, `transfer` {available, phase (the transfer
// journal's), readyDisplayIds, recoveryRequired (the journal refused against a stored layout),
// writerReady}. Errors: the data folder's, the view's, the layout read's, the journal's,
// "REGISTRY_UNAVAILABLE".
CommandAnswer display_layout_get_command(const DisplayCommandOps& ops);

// `yib_display_layout_commit`: behind the multi-display gate ("MULTIDISPLAY_EXPERIMENTAL_DISABLED"), commits
// `config` on `base_revision` with the owner of the layout view as the expected owner ("OWNER_INVALID" when
// it has none), so a panel can never move the owner. After success the wallpaper window is refitted and the
// geometry pushed. Answers the written layout.
CommandAnswer display_layout_commit_command(const json::Value& config, std::uint64_t base_revision,
                                            const DisplayCommandOps& ops);

// `display_state` of the framework windows: {fullscreen, maximized} of the full-screen back-off.
CommandAnswer display_state_command();

}  // namespace commands
