// Two read-only projections of the display layout. The layout view is what the control panel and the
// settings window see and edit: the stored layout, or the one that would apply when none is stored, with the
// turtle values made safe beside it, the display topology and the owner display (which a panel commit must
// keep). The scoped pond settings are what one pond page sees: the pages' legacy settings object overlaid
// with the layout's pond defaults and the page's own display overrides, with a few keys that always follow
// the user's settings.
//
// Neither takes the display-layout lock (a write replaces the file by a rename); any thread may call them.
// Nothing is written.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "stores/display_layout.h"

namespace stores {

inline constexpr std::string_view kNoDisplays = "NO_DISPLAYS";

// The display selection as the view needs it: the id of the display the main wallpaper covers, none for
// all displays ("union").
struct LayoutViewInputs {
  json::Value topology;  // the display topology: {displays, topologyRevision, ...}
  std::optional<std::string> selected_display_id;
};

// {config, turtleCompatibility, saved, experimental, ownerDisplayId, legacyAll, displays, topologyRevision}.
// `config` is the stored layout, else the default layout (the selected display alone, or every topology
// display; "single" for fewer than two), with `ownerDisplayId` and `revision` (0) filled when missing. The
// owner is the stored owner, else the selected display, else the first primary topology display, else the
// first one. Errors: the layout read errors, "NO_DISPLAYS" (no topology display list, or no owner found).
base::Result<json::Value> display_layout_view(const Path& data_dir, const LayoutViewInputs& inputs);

// The settings the pond of `display_id` sees, from the store mirror and the layout in `data_dir`. Errors:
// the store mirror's read error, the layout file's OS error text, "LAYOUT_TOO_LARGE", the JSON reader's
// message, and the light layout validation's codes. A missing or damaged "yib.settings.v1" entry counts as
// empty settings.
base::Result<json::Value> scoped_settings_snapshot_in(const Path& data_dir, std::string_view display_id);

// scoped_settings_snapshot_in over the self-hosted host's data folder; before the host context is set, its
// error text.
base::Result<json::Value> scoped_settings_snapshot(std::string_view display_id);

// The merge: the turtle-normalised settings, overlaid with the layout's `globalPondDefaults` and the
// display's `pondOverrides`; the unified fish count; `lang`, `clockShow`, `clockSeconds` and
// `feedingClickMode` from the settings only; the display's clock switch over `clockShow`.
json::Value project_scoped_settings(const json::Value& settings, const json::Value& layout, std::string_view display_id);

}  // namespace stores
