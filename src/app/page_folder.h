// The page folder: the web pages ("dist") that the framework windows and the pond load. It lies outside
// the program file and qualifies only when it directly holds "index.html".
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"

namespace app {

// Searches the page folder afresh on every call (the override YIB_DIST_DIR, "dist" beside the program,
// "dist" under "resources" beside it, then "dist" beside the development folder). Answers the folder or
// the error text listing the tried folders. Logs through host_log, only when the outcome changes.
base::Result<std::filesystem::path> find_dist_dir();

// The inputs of one search, for tests.
struct DistSearchInputs {
  std::optional<std::string> override_dir;    // YIB_DIST_DIR when set and valid Unicode
  std::optional<std::filesystem::path> program_dir;  // folder of the running program file
  std::optional<std::filesystem::path> dev_dir;      // the fixed development folder
};
base::Result<std::filesystem::path> find_dist_dir_with(const DistSearchInputs& inputs);

}  // namespace app
