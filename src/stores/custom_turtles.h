// Custom turtles: the designs the user paints in the control panel and their placements in the ponds of the
// displays, kept in `custom-turtles.v2.json` in the data folder (imported once from the one-turtle file
// `custom-turtle.v1.json` while the new document does not exist), and the request `yib_custom_turtle`
// ("get", "save", "place", "park").
//
// Nothing stays in memory: every request loads the document and every accepted change writes it whole,
// with the document it started from as `custom-turtles.v2.json.bak`. A damaged main file falls back to that
// backup (a copy of the damaged file is kept beside it), so one bad write never blocks the turtles, the
// layout commits and the settings patches that lower a turtle count.
//
// The custom-turtle lock serialises every read-modify-write; the capacity checks of the turtle runtime take
// it too. Lock order: the custom-turtle lock before the settings and display-layout locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/mutex.h"
#include "base/result.h"

namespace stores {

using Path = std::filesystem::path;

inline constexpr std::string_view kCustomTurtlesFileName = "custom-turtles.v2.json";
inline constexpr std::string_view kLegacyCustomTurtleFileName = "custom-turtle.v1.json";
inline constexpr std::size_t kCustomTurtlesCap = 33554432;      // 32 MiB, read and write
inline constexpr std::size_t kLegacyCustomTurtleCap = 1048576;  // 1 MiB
inline constexpr std::size_t kTurtlePaintMaxChars = 750000;
inline constexpr std::uint64_t kMaxCustomTurtleRevision = 9007199254740991;  // 2^53-1
inline constexpr std::uint32_t kTurtlePaintWidth = 360;
inline constexpr std::uint32_t kTurtlePaintHeight = 280;

// ---- the lock ----

struct CustomTurtleLockState {};
using CustomTurtleGuard = base::Mutex<CustomTurtleLockState>::Guard;

// Waits for the process-wide custom-turtle lock; "CUSTOM_TURTLE_BUSY" (released again) when an earlier
// holder failed while holding it.
base::Result<CustomTurtleGuard> lock_custom_turtles();

// ---- designs ----

// name (1 to 12 characters, trimmed, no control character), baseSkinId (one of five), paint (a base64 PNG
// data URL of at most 750,000 characters, 360 x 280 pixels). Nothing when valid, else the first of
// "CUSTOM_TURTLE_NAME_INVALID", "CUSTOM_TURTLE_SKIN_INVALID", "CUSTOM_TURTLE_PAINT_INVALID",
// "CUSTOM_TURTLE_TOO_LARGE", "CUSTOM_TURTLE_PAINT_SIZE_INVALID". The id is not looked at.
base::Result<void> validate_turtle_design(const json::Value& design);

// "turtle-" and 32 hexadecimal digits (either case).
bool turtle_design_id_valid(const json::Value& id);

// ---- the document ----

// The document, checked whole, or: "CUSTOM_TURTLE_IO:<os text>", "CUSTOM_TURTLE_TOO_LARGE",
// "CUSTOM_TURTLE_CORRUPT", "CUSTOM_TURTLE_ID_INVALID" and the design codes. Without the file the legacy
// file is imported (an absent one is the empty document; any other failure to examine it is an I/O error).
// A main file whose content fails is replaced by its backup when that one passes: logged, and the damaged
// file copied once to "custom-turtles.v2.json.damaged-<digest>". The caller holds the lock.
base::Result<json::Value> load_custom_turtles(const CustomTurtleGuard& held, const Path& data_dir);

// Writes `next` compact over the document, with `previous` (the document the request started from) as its
// backup when the document exists. Each file goes through a flushed temporary and a rename.
// "CUSTOM_TURTLE_TOO_LARGE" over 32 MiB; "CUSTOM_TURTLE_IO:<text>" for any file failure.
base::Result<void> write_custom_turtles(const CustomTurtleGuard& held, const Path& data_dir,
                                        const json::Value& previous, const json::Value& next);

// ---- requests ----

// One request under the lock the caller holds, with the runtime list (turtle_runtime_list of the same data
// folder) the caller built under it. `may_change` is false for pond pages without permission: every
// operation but "get" then answers "ROLE_FORBIDDEN". Answers the document after the operation with
// `displays` (the runtime list) added.
base::Result<json::Value> custom_turtle_request(const CustomTurtleGuard& held, const Path& data_dir,
                                                const json::Value& request, bool may_change,
                                                const json::Array& runtime_list);

// ---- test seam ----

void reset_custom_turtle_lock_for_testing();

}  // namespace stores
