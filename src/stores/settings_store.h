// The revisioned settings document `settings.v2.json` in the data folder: the process-wide settings lock with
// its memory of the highest revision seen per folder, the capped reader, the validity check, the writer with
// its backup, the load with backup recovery and rollback detection, and the answer the pages receive.
//
// Every operation reads the file again. What stays in memory between calls (the document last read or written,
// with its file text and its answer) only spares parsing, copying and writing the same bytes again. All error
// texts are answered to the pages unchanged ("SETTINGS_IO:<os text>", "SETTINGS_TOO_LARGE",
// "SETTINGS_CORRUPT", kSettingsRecoveryRequired, "SETTINGS_REVISION_INVALID",
// "SETTINGS_REVISION_EXHAUSTED", "SETTINGS_BUSY").
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/fs.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/result.h"

namespace stores {

using Path = std::filesystem::path;

inline constexpr std::uint64_t kMaxSettingsRevision = 9007199254740991;  // 2^53-1
inline constexpr std::size_t kSettingsDocumentCap = 1048576;            // 1 MiB, read and write
// The page's own local-storage key for its settings, kept in the store mirror beside the settings file.
inline constexpr std::string_view kLegacySettingsKey = "yib.settings.v1";
inline constexpr std::string_view kSettingsFileName = "settings.v2.json";
// The load's answer when neither the document nor its backup can be used (or the document vanished while
// the process ran). It names the way out: a reset keeps the unusable files aside and starts anew.
inline constexpr std::string_view kSettingsRecoveryRequired =
    "SETTINGS_RECOVERY_REQUIRED:the settings and their backup cannot be used; reset the settings to start "
    "anew (the unusable files are kept as settings.v2.json.damaged-<time> and settings.v2.json.bak.damaged-<time>)";

// Per data folder (normalised path), the highest revision this process has loaded, written or recovered.
// Only grows; lives in memory only.
struct SettingsRevisionCache {
  std::map<Path, std::uint64_t> revisions;
  // The folder last looked up, as given, with its normalised key, its settings file and its entry in
  // `revisions` (null until looked up there): every command names the same folder, so none of these is
  // built or searched again.
  mutable Path last_folder, last_key, last_file;
  mutable std::uint64_t* last_entry = nullptr;

  SettingsRevisionCache() = default;
  SettingsRevisionCache(const SettingsRevisionCache&) = delete;  // `last_entry` points into this map
  SettingsRevisionCache& operator=(const SettingsRevisionCache&) = delete;
  void clear() {
    revisions.clear();
    last_folder.clear();
    last_key.clear();
    last_file.clear();
    last_entry = nullptr;
  }
};
using SettingsStoreGuard = base::Mutex<SettingsRevisionCache>::Guard;

// A loaded settings document (a JSON object that passed `settings_document_valid`), or nullopt when the
// store is not initialised yet (no document, no backup, nothing seen in this run).
using LoadedSettings = std::optional<json::Value>;

// ---- the settings lock ----

// Takes the process-wide settings lock, waiting for it. "SETTINGS_BUSY" (and the lock is released again)
// only when an earlier holder failed while holding it. Every operation on the settings document - load,
// patch, reset, first-run migration - runs wholly under one guard, file access included.
base::Result<SettingsStoreGuard> lock_settings_store();

// ---- reading ----

// The document for the native readers (UI language, store-mirror projection, turtles). Takes the lock for
// its run. May write: a recovery rewrites the document.
base::Result<LoadedSettings> load_settings(const Path& data_dir);
// The same load, with the document handed to `use` where it lies instead of copied out: true when there was
// one, false when the store is not initialised yet. `use` runs under the store's locks: it must not call
// into the settings store.
base::Result<bool> visit_settings(const Path& data_dir, const std::function<void(const json::Value&)>& use);

// The load itself; the caller holds the lock and passes the cache it guards. A document that is valid and
// not older than the highest revision seen is answered as it is; otherwise the newer valid document of the
// main file and its backup is recovered (rewritten above every revision seen). An I/O error of the main file
// is answered, never masked by the backup.
base::Result<LoadedSettings> load_settings_document(const Path& data_dir, SettingsRevisionCache& cache);
// The same for a caller that goes on to change the document and write it: the document parsed from the
// unchanged file is handed over rather than copied. A caller that then writes nothing hands it back with
// return_settings_document.
// With `earlier`, also the file's text with the places of its values when that text is this process's own
// writing of the document handed over (its `starts` are empty otherwise): a change can then be written from it.
base::Result<LoadedSettings> load_settings_document_to_change(const Path& data_dir, SettingsRevisionCache& cache,
                                                              json::IndexedText* earlier = nullptr);
void return_settings_document(const Path& data_dir, const json::Value& document);
// Moved back when the settings cache waits for it; false (and `document` left as it is) otherwise.
bool return_settings_document(const Path& data_dir, json::Value&& document);

// The way out of kSettingsRecoveryRequired, the user's explicit reset: the main file and its backup, where
// present, are kept as "<name>.damaged-<unix ms>" ("-<n>" added while that name is taken; a kept copy of the
// same bytes is taken instead), a new empty document is written above every revision seen, as a reset
// (resetRevision its revision, fishCountUnified true), and the backup goes. A reset whose write fails leaves
// both files as they were and takes back the names it added, so the store still asks for the reset. The
// caller holds the lock.
base::Result<json::Value> start_settings_anew(const Path& data_dir, SettingsRevisionCache& cache);

// Rewrites `source` as the document with revision and resetRevision above both its own revision and the
// highest seen, migrationSource "recovered". The backup then holds `source`, unless the backup on disk holds
// a higher revision than `source`, which is kept. A file replaced that does not hold `source` is kept aside
// first as "<name>.damaged-<unix ms>" (a suffix "-<n>" when that name is taken, none when a kept copy of the
// same bytes is there), named in the log line "warn settings backup_recovered revision=<n> kept=<name or
// none>"; when it cannot be kept the error ("SETTINGS_IO:<text>") comes back and nothing is written. A write
// that fails takes back the name it added.
base::Result<json::Value> recover_settings_document(const Path& data_dir, const json::Value& source,
                                                    SettingsRevisionCache& cache);

void note_settings_revision(SettingsRevisionCache& cache, const Path& data_dir, const json::Value& document);
void note_settings_revision(SettingsRevisionCache& cache, const Path& data_dir, std::uint64_t revision);
// The cache entry of a folder, if any.
std::optional<std::uint64_t> seen_settings_revision(const SettingsRevisionCache& cache, const Path& data_dir);

// nullopt when the file does not exist. Errors: "SETTINGS_IO:<text>" (metadata or read),
// "SETTINGS_TOO_LARGE" (longer than `cap`; exactly `cap` is read), "SETTINGS_CORRUPT" (not JSON).
base::Result<std::optional<json::Value>> read_json_capped(const Path& path, std::size_t cap);

// schema the integer 2, revision an unsigned integer up to 2^53-1, values an object, fields an object of
// unsigned integers none above revision. Other members are not checked.
bool settings_document_valid(const json::Value& document);

// An unsigned integer as the settings documents write them: integer form, no minus sign, fits 64 bits.
std::optional<std::uint64_t> settings_unsigned(const json::Value* value);

// ---- writing ----

// Writes `document` compact to <data_dir>/<file_name>: the folder is created, a document over 1 MiB is
// refused ("SETTINGS_TOO_LARGE"), the backup "<file_name>.bak" is made to hold `previous` when one is given,
// then the document replaces the file through a flushed temporary and a rename, and the folder is flushed, so
// a killed process or power cut leaves either the old or the new file. When the file holds `previous` (read
// and compared) the old file is renamed into the backup's place just before the new one is renamed in;
// otherwise the backup is written from `previous` as parsed, flushed, through its own temporary. Any failure
// is "SETTINGS_IO:<text>" and leaves the file as it was.
base::Result<void> write_settings_document(const Path& data_dir, std::string_view file_name,
                                           const json::Value& document, const json::Value* previous);
// The same for a caller that loaded the previous document from the file (or wrote it there) under the
// settings lock it still holds: the file becomes the backup as it is, without being read again.
base::Result<void> write_settings_document_over_loaded(const Path& data_dir, std::string_view file_name,
                                                       const json::Value& document);
// The same with the document's compact text already made (`text`, with the places of its values), and the
// document itself moved into the memory of the last document read or written rather than copied there.
base::Result<void> write_settings_text_over_loaded(const Path& data_dir, json::IndexedText text,
                                                   json::Value document);

// ---- answers ----

// The document as the pages receive it (`yib_settings_get`, `yib_settings_patch`, "yib-settings-changed"):
// `values` turtle-normalised with the label "settings.values" and the repairs listed in
// `turtleCompatibility`. The document itself is not changed.
json::Value settings_answer(json::Value document);

// A settings answer as the pages receive it: its compact text, one text shared by every page's event and the
// call's answer, and the document's `lang` (absent when the values hold none).
struct WrittenSettings {
  std::shared_ptr<const std::string> text;
  std::optional<json::Value> lang;
};
// The written form of an answer made as a value.
WrittenSettings written_settings(const json::Value& answer);

// The written answer of the document this process just wrote or handed back in <data_dir>, under the lock the
// caller has held since; nullopt when none is kept.
std::optional<WrittenSettings> answer_of_kept_settings(const Path& data_dir);
// The written answer of the document in <data_dir>, when the file (read again) holds the bytes of the document
// this process last read or wrote there, and that document is valid and needs no recovery: made once per
// document, from the file's text where that is this process's own writing, and shared after that. `as_is`
// sees the document first and may refuse it. nullopt when the caller must load the document itself. The caller
// holds the lock.
std::optional<WrittenSettings> kept_settings_answer(const Path& data_dir, SettingsRevisionCache& cache,
                                                    const std::function<bool(const json::Value&)>& as_is);

// The legacy settings object the store mirror answers under "yib.settings.v1": the turtle-normalised values
// (repairs dropped), plus "__fishCountUnified": true when the document carries fishCountUnified true.
json::Object settings_mirror_projection(const json::Value& document);

std::string settings_io_error(const base::fs::IoError& error);

// ---- test seams ----

// Receives every log line of the settings code in place of the attach log while set; empty restores it.
void set_settings_log_for_testing(std::function<void(std::string_view)> sink);
// Clears the lock's poison and forgets every revision seen.
void reset_settings_store_for_testing();

}  // namespace stores
