// The display layout `display-layout.v2.json` in the data folder: which displays run a pond, which display
// owns the game state, the base display, and the pond settings for all displays or one. Its reader, the
// light validation of readers that only need the enabled displays, and the one write path: a revisioned edit
// under the process-wide display-layout lock that checks every rule, raises the revision and replaces the
// file through a flushed temporary and a rename (no backup). Also the multi-display switch and the panel
// check that the layout, weather and turtle commands share.
//
// Readers take no lock: the rename lets them see the old or the new document whole. Every error text here is
// answered to the pages unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/result.h"

namespace stores {

using Path = std::filesystem::path;

// The layout document as stored: a JSON object whose members other than the ones checked here are kept
// unchanged through every edit.
using DisplayLayout = json::Value;

inline constexpr std::string_view kDisplayLayoutFileName = "display-layout.v2.json";
inline constexpr std::size_t kDisplayLayoutCap = 1048576;                  // 1 MiB, read and write
inline constexpr std::uint64_t kMaxDisplayLayoutRevision = 9007199254740991;  // 2^53-1
inline constexpr std::size_t kMaxEnabledDisplays = 64;
inline constexpr std::size_t kMaxDisplayIdBytes = 1024;

// ---- switches and small rules ----

// False only when YIB_MULTIDISPLAY_EXPERIMENTAL is exactly "0" (not trimmed: "00" and " 0" leave the mode
// on); unset or not valid text counts as on. Reads the environment again after every change to it.
bool multidisplay_enabled();

// 1 to 1,024 bytes and none of "__proto__", "prototype", "constructor".
bool is_safe_layout_key(std::string_view id);

// Some element of `array` is a text equal to `text`. False for nullptr or a value that is no array.
bool json_array_contains_str(const json::Value* array, std::string_view text);

// The base display: `baseDisplayId` when the document holds it (none when it is no text), else the text of
// `ownerDisplayId`; none for a document that is not an object.
std::optional<std::string> layout_base_display_id(const DisplayLayout& document);

// Success for the framework windows "editor" and "settings" (byte for byte), else "LAYOUT_PANEL_REQUIRED".
base::Result<void> require_layout_panel(std::string_view window_label);

// ---- reading ----

// nullopt when the file does not exist. Errors: the OS error text of any other read failure,
// "LAYOUT_TOO_LARGE" (more than 1 MiB), "LAYOUT_CORRUPT" (not JSON), "LAYOUT_SCHEMA_UNSUPPORTED" (not an
// object with `schema` the unsigned integer 2), "LAYOUT_REVISION_INVALID" (a `revision` that is no unsigned
// integer). Nothing else is looked at. No backup exists to fall back to: a damaged file stays until it is
// repaired or removed. Bytes equal to the last document's are not parsed again.
base::Result<std::optional<DisplayLayout>> read_display_layout(const Path& data_dir);
// The same for the layout file at `path`, the document shared rather than copied (nullptr when the file does
// not exist): for the readers that look at it several times a second.
base::Result<std::shared_ptr<const DisplayLayout>> read_display_layout_file(const Path& path);

// The light check of readers that only want the enabled displays (pond fleet, scoped settings): `schema` 2
// ("LAYOUT_SCHEMA_UNSUPPORTED"), `layout` "single", "span" or "independent" ("LAYOUT_INVALID"),
// `enabledDisplayIds` an array of at most 64 ("DISPLAY_SELECTION_INVALID"; empty passes) texts of 1 to 1,024
// bytes ("DISPLAY_ID_INVALID") without repeats ("DISPLAY_ID_DUPLICATE"). Answers the ids in document order
// for "independent", and no ids for "single" and "span".
base::Result<std::vector<std::string>> validate_display_layout(const DisplayLayout& document);

// ---- pond settings ----

// The pond-setting key table of `globalPondDefaults` and every `pondOverrides`: "SETTINGS_INVALID" for a
// value that is no object, else the first member in key order whose key is unknown or whose value breaks its
// rule: "SETTINGS_SCOPE_OR_VALUE_INVALID:<key>".
base::Result<void> validate_pond_settings(const json::Value& settings);

// For `turtleCount`, then `turtleSpecies`, when `proposed` is an object holding the key: a valid value
// (finite, whole, within range) is written as an unsigned integer unless `stored` holds the identical JSON
// value (3 and 3.0 differ); an invalid value that `stored` holds identically is removed from `check` only,
// so an unchanged old value passes the check and stays in the document. Null pointers count as absent.
void normalize_layout_turtle_values(json::Value* proposed, const json::Value* stored, json::Value* check);

// ---- the lock and the edit ----

struct DisplayLayoutLockState {};
using DisplayLayoutGuard = base::Mutex<DisplayLayoutLockState>::Guard;

// Takes the process-wide display-layout lock, waiting for it. "LAYOUT_BUSY" (the lock released again) only
// when an earlier holder failed while holding it. Lock order: the custom-turtle and turtle-position locks come
// before this one; an edit takes no other lock.
base::Result<DisplayLayoutGuard> lock_display_layout();

// The edit under the lock the caller holds (`held`). `base_revision` is the revision the caller read;
// `expected_owner` the `ownerDisplayId` the new document must carry (the current owner for panel and turtle
// edits, the target display for a display transfer). Answers the written document, or the first failure in
// this order, with nothing written: the read errors, "REVISION_CONFLICT:<stored revision>",
// "BASE_DISPLAY_IMMUTABLE", "LAYOUT_SCHEMA_UNSUPPORTED", "SPAN_NOT_READY", "OWNER_TRANSFER_NOT_READY",
// "DISPLAY_SELECTION_INVALID", "DISPLAY_ID_INVALID", "DISPLAY_ID_DUPLICATE", "OWNER_MUST_REMAIN_ENABLED",
// "SINGLE_SELECTION_INVALID", "SETTINGS_INVALID", "SETTINGS_SCOPE_OR_VALUE_INVALID:<key>",
// "PER_DISPLAY_INVALID", "CLOCK_INVALID", "BASE_MUST_REMAIN_ENABLED", "REVISION_OVERFLOW",
// "LAYOUT_TOO_LARGE", then the OS error text of the folder or the file write. Slow: one fsync.
base::Result<DisplayLayout> apply_display_layout_edit(const DisplayLayoutGuard& held, const Path& data_dir,
                                                      DisplayLayout proposed, std::uint64_t base_revision,
                                                      std::string_view expected_owner);

// lock_display_layout, then apply_display_layout_edit. A busy lock drops the proposal with "LAYOUT_BUSY".
base::Result<DisplayLayout> update_display_layout(const Path& data_dir, DisplayLayout proposed,
                                                  std::uint64_t base_revision, std::string_view expected_owner);

// Writes `bytes` to `path` through a flushed temporary beside it and a rename that replaces the old file.
// Answers the OS error text of the failing step; the temporary is removed and the old file stays.
base::Result<void> write_display_layout_file(const Path& path, std::string_view bytes);

// ---- display changes ----

// Something that the display-following threads read has changed: the monitors, the work area or DPI (the
// environment events), or a display document this process wrote (the layout, the selection). Those threads
// sleep between changes instead of polling, and subscribe a wake-up here once; `wake` must only wake (it
// runs on the notifying thread, which may hold locks).
void subscribe_display_changes(std::function<void()> wake);
void notify_display_change();

// ---- the display files ----

// Reads a small display file (the layout, the display selection) within `cap`. Polls read these several
// times a second: the file is read from disk only when it changed since its last read, else the bytes of
// that read are answered after one stat.
base::fs::IoResult<std::string> read_display_file(const Path& path, std::size_t cap);
// How many times a display file was read from disk in this process.
std::uint64_t display_file_reads();

// ---- test seam ----

// Clears a poisoned display-layout lock.
void reset_display_layout_lock_for_testing();

}  // namespace stores
