// Brings the signed game save of an earlier installation, which kept it in the framework's per-app data
// folder, into the data folder: "save.json", "save.json.bak" and "save.key" come over together, each copy
// flushed before it is renamed in, and only when the data folder holds none of them (a save is readable
// only with the key that signed it). Nothing in the data folder is replaced, the old files stay, and their
// contents are not looked at.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <string_view>

#include "platform/framework.h"

namespace app {

// In the order they are handled; each on its own.
inline constexpr std::array<std::string_view, 3> kMigratedSaveFiles = {"save.json", "save.json.bak", "save.key"};

// Creates the data folder and copies the old folder's files (the framework's app_data_dir) when the data
// folder has none of the three. Silent when either folder is unavailable, both are the same (no
// USERPROFILE: the data folder falls back to the old one) or the data folder has a save file already. Logs
// "migrate <name> -> <data folder> bytes=<n>" per copy and "warn migrate_failed <name> err=<text>" per
// failed one; a failed copy of the save or the key brings nothing over, a failed backup copy only itself.
// Set-up runs it twice; later runs find the copies.
void migrate_save_files(const platform::framework::App& app);

// Removes the migration's temporaries of earlier versions, "<save file>.<pid>.migrate.tmp", from the data
// folder; answers how many. (Today's copies use the names the start-up sweep of stale temporaries knows.)
// Only the instance that passed the single-instance gate calls it.
std::size_t remove_migration_temporaries(const std::filesystem::path& data_dir);

}  // namespace app
