// The turtle's basking spot per display (`turtleBaskingX`, `turtleBaskingY`, 0 to 100): the settings hold a
// global pair, each display's own pair lives in the display layout under `perDisplay.<id>.pondOverrides`.
// `yib_turtle_position` reads the effective spot of one display, or saves a new one into the layout with
// revision checks against both the settings and the layout.
//
// The turtle-position lock serialises requests; inside it the settings lock and the display-layout lock
// are taken and released in turn.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace stores {

using Path = std::filesystem::path;

// The requested id when it is a candidate; no id and exactly one candidate: that one; else
// "DISPLAY_UNAVAILABLE".
base::Result<std::string> resolve_request_display(const std::vector<std::string>& candidates,
                                                  const std::optional<std::string>& requested);

// {schema 1, displayId, x, y, settingsRevision, layoutRevision}: the spot from 100/50, replaced in turn by the
// settings values, the layout's defaults and the display's overrides (numbers 0 to 100 only).
json::Value turtle_position_answer(const json::Value& settings, std::string_view display_id, const json::Value& layout);

// "get" (also for a missing `op`) or "save" {x, y, settingsRevision, layoutRevision} for `display_id`,
// which must be one of `candidates` (and equal the request's text `displayId`). A save writes the display's
// overrides in the stored layout; with no layout stored it patches the settings' own pair instead
// (answering the new settings revision), since a layout written for it would narrow the displays the main
// wallpaper covers. Errors: "TURTLE_POSITION_BUSY", "DISPLAY_UNAVAILABLE", the settings and layout read
// errors, "TURTLE_POSITION_OPERATION_INVALID", "TURTLE_POSITION_CONFLICT", "TURTLE_POSITION_INVALID",
// "OWNER_INVALID", "SETTINGS_NOT_INITIALIZED" and the settings patch's errors (no layout), and the layout
// edit's errors. Nothing is written on failure.
base::Result<json::Value> turtle_position_request(const Path& data_dir, const json::Value& request,
                                                  std::string_view display_id,
                                                  const std::vector<std::string>& candidates);

void reset_turtle_position_lock_for_testing();

}  // namespace stores
