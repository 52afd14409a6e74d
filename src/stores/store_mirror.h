// The mirror of the pages' local storage, "store.json" in the data folder, and the text reader with
// backup fallback that the mirror and the signed saves share.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/cond.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/result.h"

namespace stores {

// Answered by the store-mirror and signed-save operations when an earlier holder of their lock failed
// while holding it.
inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";

struct TextWithBackup {
  std::optional<std::string> text;  // none: neither the file nor a usable backup exists
  bool from_backup = false;
};

// The largest "store.json" that is written or read (64 MiB, as the settings migration reads it).
inline constexpr std::size_t kStoreMirrorCap = 67108864;

// Reads a JSON text file of at most `cap` bytes. When it is missing, blank or not JSON, the file of the
// same name with ".bak" appended is used instead if it holds non-blank JSON within the cap (logged
// "warn store_fallback ..."); otherwise the main file's text (blank or not JSON) or none comes back. An
// I/O error of the main file other than a missing file is returned, not masked; a main file over the cap
// is the error kind "FileTooLarge". A main file that is not UTF-8 and has no usable backup is the error
// kind "InvalidData": its bytes cannot be answered as text. Takes no lock; any thread.
base::fs::IoResult<TextWithBackup> read_text_with_backup(const std::filesystem::path& path, std::size_t cap);
// Whether read_text_with_backup would answer the file at `path` itself rather than turn to its backup: the
// writers of the mirror and the signed saves keep only such a file as the backup.
bool text_file_usable(const std::filesystem::path& path, std::size_t cap);

// Held-lock token of the process-wide lock around every write of the mirror (the page command and the
// organizer preferences). Reads take no lock: a write replaces the file by a rename.
class StoreMirrorHeld {
  StoreMirrorHeld() = default;
  friend class base::Mutex<StoreMirrorHeld>;
};
using StoreMirrorLock = base::Mutex<StoreMirrorHeld>;
StoreMirrorLock& store_mirror_lock();
// Waits for the lock; the poisoned-lock text (and the lock released) when an earlier holder failed inside.
base::Result<StoreMirrorLock::Guard> lock_store_mirror();

// "store.json" in the data folder, after creating the folder ("建数据目录失败(<folder>): <os text>").
base::Result<std::filesystem::path> store_mirror_path(const std::filesystem::path& data_dir);

// The stored text (or its backup's, see read_text_with_backup), none when there is neither.
// Error: "读持久镜像失败: <os text>".
base::Result<std::optional<std::string>> read_store_text(const std::filesystem::path& data_dir);

// The body of `store_read` and what native readers parse: the mirror with "yib.settings.v1" replaced by
// the projection of the settings document, written compact. A stored text that is not a mirror (not JSON,
// or no object `keys`) comes back unchanged; none when there is no file and nothing to project. A settings
// load that fails is logged ("warn settings mirror_projection <why>", once until a load works again) and
// the mirror is answered unprojected. Takes the settings lock inside, never the mirror lock.
base::Result<std::optional<std::string>> read_store_mirror(const std::filesystem::path& data_dir);

// The named members of the legacy settings that read_store_mirror answers under "yib.settings.v1" (the
// settings document's values, turtle-normalised, when the document loads; the mirror's own copy when there is
// no document or its load fails): none when the stored text is not a mirror. The settings document is looked
// into where it lies: the projection is neither copied, nor written out, nor read back. Logs a failed load as
// read_store_mirror does.
base::Result<json::Object> read_store_mirror_settings(const std::filesystem::path& data_dir,
                                                      std::initializer_list<std::string_view> names);

// Raised after every write of "store.json" or of the settings document in this process: a cache of what
// read_store_mirror answers compares it, since a file's modification time can stay the same across writes.
std::uint64_t store_mirror_generation();
void note_store_mirror_source_written();
// Woken at the same moments: a thread that follows a setting sleeps on it instead of reading the settings
// again and again (a wake for a write of "store.json" costs it one needless read).
base::WakeSignal& store_mirror_source_signal();

// The stored mirror as an object; {"keys":{},"v":1} when there is none. "STORE_INVALID" when the stored
// text is not JSON or its `keys` is not an object. Callers hold the mirror lock (they write next).
base::Result<json::Value> read_store_keys(StoreMirrorHeld& held, const std::filesystem::path& data_dir);

// The body of `store_write`: under the mirror lock, "LEGACY_WRITE_REJECTED" when the stored mirror carries
// `protocolVersion`, else write_store_mirror. Errors also: the poisoned-lock text, those of read_store_keys.
// `writer` names the page's local storage ("panel" for the framework's windows, "wallpaper" for the pond
// pages): a write removes only keys that this storage alone stored (write_store_mirror).
base::Result<void> store_write_guarded(const std::filesystem::path& data_dir, std::string_view text,
                                       std::string_view writer);

// Writes the page's mirror `text` (an object with an object `keys`, else "STORE_INVALID"), merged into the
// stored one: the page's keys replace the stored values, and a stored key the page left out is removed only
// when `writer` stored it at its last write and no other writer did (the file keeps each writer's key list
// in "pageKeys", which store_read does not answer). Once a settings
// document exists (or whether one does cannot be told), the page cannot replace "yib.settings.v1": the
// stored entry is kept (or stays absent). Temporary, the previous file renamed to "store.json.bak" (a
// failed backup is logged as a warning and the write goes on), rename; on failure "store.json" is as it was.
// Errors: "STORE_TOO_LARGE" (the mirror would pass kStoreMirrorCap), "写持久镜像临时文件失败: <os text>",
// "替换持久镜像失败: <os text>", the folder error.
base::Result<void> write_store_mirror(StoreMirrorHeld& held, const std::filesystem::path& data_dir,
                                      std::string_view text, const json::Value& stored, std::string_view writer);

// Forgets that a projection warning was logged.
void reset_store_mirror_for_testing();

}  // namespace stores
