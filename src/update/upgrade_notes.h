// The upgrade-notes marker "upgrade-notes-2026-11.state" ("fresh", "pending" or "done", no line end)
// and the diagnostics mode (--diag).
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/fs.h"

namespace update {

inline constexpr std::string_view kUpgradeNotesMarker = "upgrade-notes-2026-11.state";
inline constexpr std::string_view kUpgradeNotesTemp = "upgrade-notes-2026-11.tmp";

// True only when the marker reads exactly the 7 bytes "pending". Missing or unreadable: false.
bool upgrade_notes_pending(const std::filesystem::path& data_dir);

// Writes "done" to the temporary, flushes it to disk and moves it over the marker. A temporary left by
// an earlier failure is replaced. The marker is never seen half written.
base::fs::IoResult<void> mark_upgrade_notes_done(const std::filesystem::path& data_dir);

// Removes the marker's temporaries "upgrade-notes-*.tmp" in the data folder (this version's and earlier
// versions'), left by a process that died between writing and moving one; answers how many. Only the
// instance that passed the single-instance gate calls it, so no writer of them runs meanwhile.
std::size_t remove_upgrade_notes_temporaries(const std::filesystem::path& data_dir);

// Creates the marker at the first start of this version, never overwriting one: "pending" when any of
// "store.json", "save.json", "settings.v2.json", "first-run-ask.json", "first-run-ask.done" exists in the
// data folder, else "fresh"; creates the data folder first. Answers what it wrote, or "" when the marker
// existed, another process created it meanwhile, or a step failed. A failed existence test, folder creation
// or write logs "upgrade_notes prepare_failed <error>" through the attach log.
std::string create_upgrade_notes_marker(const std::filesystem::path& data_dir);

// Body of the --diag thread: after 2.5 s prints its one line, then every second asks the wallpaper page
// for a diagnostics snapshot through `eval_in_wallpaper`. Never returns.
[[noreturn]] void diag_mode_thread(const std::function<void(std::string_view script)>& eval_in_wallpaper);

inline constexpr std::string_view kDiagScript = "window.__yibDiag&&window.__yibDiag();0";

}  // namespace update
