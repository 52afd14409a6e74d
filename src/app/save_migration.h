// Brings the signed game save of an earlier installation, which kept it in the framework's per-app data
// folder, into the data folder: each of "save.json", "save.json.bak" and "save.key" that the data folder
// lacks is copied over. Nothing in the data folder is replaced, the old files stay, and their contents are
// not looked at.
#pragma once

#include <array>
#include <string_view>

#include "platform/framework.h"

namespace app {

// In the order they are handled; each on its own.
inline constexpr std::array<std::string_view, 3> kMigratedSaveFiles = {"save.json", "save.json.bak", "save.key"};

// Creates the data folder and copies each missing file from the old folder (the framework's app_data_dir).
// Silent when either folder is unavailable or both are the same (no USERPROFILE: the data folder falls
// back to the old one). Logs "migrate <name> -> <data folder> bytes=<n>" per copy and
// "warn migrate_failed <name> err=<text>" per failed one. Set-up runs it twice; later runs find the copies.
void migrate_save_files(const platform::framework::App& app);

}  // namespace app
