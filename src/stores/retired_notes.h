// The note of the retired desktop-notes feature: kept in the store mirror under "yib.notes.v1" and
// exported, unchanged, to a text file under "retired-notes" in the data folder. Never changes the mirror.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace stores {

// The note in a parsed store mirror: nullopt when there is none (or it is empty), else its text.
base::Result<std::optional<std::string>> read_legacy_note(const json::Value& mirror);

// Writes the note to "retired-notes/notes-<16 hex>.txt" (or "-<n>" when that name holds other bytes) and
// answers the file's path; nullopt when there is no note. Nothing is logged; every failure is the text.
base::Result<std::optional<std::filesystem::path>> export_retired_note(const std::filesystem::path& data_dir);
// The same for the data folder that data_dir() answers.
base::Result<std::optional<std::filesystem::path>> export_retired_note();

}  // namespace stores
