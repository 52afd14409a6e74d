// The mirror of the pages' local storage, "store.json" in the data folder, and the text reader with
// backup fallback that the mirror and the signed saves share.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/fs.h"

namespace stores {

// Answered by the store-mirror and signed-save operations when an earlier holder of their lock failed
// while holding it.
inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";

struct TextWithBackup {
  std::optional<std::string> text;  // none: neither the file nor a usable backup exists
  bool from_backup = false;
};

// Reads a JSON text file. When it is missing, blank or not JSON, the file of the same name with ".bak"
// appended is used instead if it holds non-blank JSON (logged "warn store_fallback ..."); otherwise the
// main file's text (blank or not JSON) or none comes back. An I/O error of the main file other than a
// missing file is returned, not masked. A main file that is not UTF-8 and has no usable backup is the
// error kind "InvalidData": its bytes cannot be answered as text. Takes no lock; any thread.
base::fs::IoResult<TextWithBackup> read_text_with_backup(const std::filesystem::path& path);

}  // namespace stores
