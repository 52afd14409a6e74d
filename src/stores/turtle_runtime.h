// Turtle capacity per display: the settings' `turtleCount`, overridden by the layout for all displays
// (`globalPondDefaults`) or for one (`perDisplay.<id>.pondOverrides`). The runtime list the turtle pages and
// commands see, the displays a turtle command may address, and the guard on the two writes that can lower
// a capacity below the custom turtles placed there: the layout commit and the settings patch or reset.
//
// Lock order: the custom-turtle lock first; the settings and display-layout locks are taken and released
// in turn inside. A request that lowers no turtle count never waits for the custom-turtle lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "stores/settings_store.h"

namespace stores {

using Path = std::filesystem::path;

inline constexpr std::uint64_t kDefaultTurtleCount = 5;

// 5, replaced in turn by the normalised `turtleCount` of the settings values, the layout's defaults and the
// display's overrides (sources that are no object are skipped; the last that sets it wins), 0 to 15.
std::uint64_t effective_turtle_count(const json::Value& settings_values, const json::Value& layout,
                                     std::string_view display_id);

// One object per enumerated display, in their order: {id, name "屏幕 <n>", primary, capacity, override,
// active}. `active`: in the layout's `enabledDisplayIds` when it has that array, else the primary display.
// Errors: the settings load's and the layout read's.
base::Result<json::Array> turtle_runtime_list(const Path& data_dir);

// The ids of the active entries of turtle_runtime_list, in order.
base::Result<std::vector<std::string>> active_turtle_display_ids(const Path& data_dir);

// The display the main wallpaper covers, or every listed display for "union".
std::vector<std::string> selected_display_ids();

// The stored layout, an empty object when none is stored, or the read error.
base::Result<json::Value> read_layout_or_empty(const Path& data_dir);
// The settings' `values`, an empty object while the store is not initialised, or the load's error.
base::Result<json::Value> read_settings_values(const Path& data_dir);
// The values `request` ({reset?, patch?}) would leave: none after a reset, else the patch laid over.
json::Value predict_patched_values(const json::Value& values, const json::Value& request);

// The panels' layout commit: when the proposal changes some `turtleCount`, every display's placed custom
// turtles must still fit ("CUSTOM_TURTLE_CAPACITY_REQUIRED:<display id>", first in id order; the lock busy:
// "CUSTOM_TURTLE_BUSY"), and the commit runs under the custom-turtle lock. Otherwise update_display_layout
// at once. Answers the written layout or the first failure; nothing is written on failure.
base::Result<json::Value> commit_layout_with_turtle_capacity(const Path& data_dir, json::Value proposed,
                                                             std::uint64_t base_revision,
                                                             std::string_view expected_owner);

// The body of `yib_settings_patch` on both dispatchers: a request that lowers the settings-level turtle
// count is checked against the placed custom turtles first, under the custom-turtle lock; any other runs
// apply_settings_patch at once.
base::Result<json::Value> patch_settings_with_turtle_capacity(const Path& data_dir, const json::Value& request);
// The same answered written, as the pages receive it.
base::Result<WrittenSettings> patch_settings_with_turtle_capacity_written(const Path& data_dir,
                                                                          const json::Value& request);

}  // namespace stores
