#include "stores/settings_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "base/once.h"
#include "platform/clock.h"
#include "stores/settings_log.h"
#include "stores/settings_rules.h"
#include "stores/store_mirror.h"

namespace stores {
namespace {

base::Mutex<SettingsRevisionCache>& settings_lock() {
  static base::NoDestructor<base::Mutex<SettingsRevisionCache>> lock;
  return *lock;
}

// Makes `data_dir` the cache's last folder. "/a/b/" and "/a/./b" name the same folder as "/a/b".
const Path& cache_key(const SettingsRevisionCache& cache, const Path& data_dir) {
  if (cache.last_key.empty() || data_dir.native() != cache.last_folder.native()) {
    Path key = data_dir.lexically_normal();
    if (!key.has_filename() && key.has_relative_path()) key = key.parent_path();
    cache.last_folder = data_dir;
    cache.last_key = std::move(key);
    cache.last_file = data_dir / std::string(kSettingsFileName);
    cache.last_entry = nullptr;
  }
  return cache.last_key;
}

// The folder's settings file. The reference stays valid while the cache is used for this folder only.
const Path& settings_file(const SettingsRevisionCache& cache, const Path& data_dir) {
  cache_key(cache, data_dir);
  return cache.last_file;
}

// The folder's revision entry, made with `initial` when it has none (`made` tells whether it was).
std::uint64_t& revision_entry(SettingsRevisionCache& cache, const Path& data_dir, std::uint64_t initial,
                              bool* made = nullptr) {
  const Path& key = cache_key(cache, data_dir);
  bool first = false;
  if (!cache.last_entry) {
    auto [entry, inserted] = cache.revisions.try_emplace(key, initial);
    cache.last_entry = &entry->second;  // map entries never move
    first = inserted;
  }
  if (made) *made = first;
  return *cache.last_entry;
}

std::optional<std::uint64_t> document_revision(const json::Value& document) {
  return settings_unsigned(document.find("revision"));
}

bool starts_with_io(const std::string& error) { return error.starts_with("SETTINGS_IO:"); }

// The settings documents as this process last read or wrote them, with their bytes: every operation reads
// the file again, and one that finds the same bytes takes a copy of the document instead of parsing them
// again. Only settings documents are kept (each at most the 1 MiB cap), of the few folders used last.
struct KeptSettings {
  Path file;
  // The file's bytes; `starts` (the places of the document's values) only when they are this process's own
  // writing of `document`, so that a change can be written from them.
  json::IndexedText text;
  std::optional<json::Value> document;  // absent while a writer holds it
  std::shared_ptr<const std::string> answer;  // the pages' answer for the document, once made
};
constexpr std::size_t kKeptSettingsFolders = 2;
struct KeptSettingsCell {
  std::mutex mu;
  std::vector<KeptSettings> kept;  // the one used last first
};
KeptSettingsCell& kept_settings() {
  static base::NoDestructor<KeptSettingsCell> cell;
  return *cell;
}

bool keeps_document(const Path& path) { return path.filename() == kSettingsFileName; }

void keep_settings(const Path& path, json::IndexedText text, std::optional<json::Value> document,
                   std::shared_ptr<const std::string> answer = nullptr) {
  KeptSettings made{path, std::move(text), std::move(document), std::move(answer)};
  KeptSettingsCell& cell = kept_settings();
  std::lock_guard lock(cell.mu);
  std::erase_if(cell.kept, [&](const KeptSettings& k) { return k.file == path; });
  if (cell.kept.size() >= kKeptSettingsFolders) cell.kept.pop_back();
  cell.kept.insert(cell.kept.begin(), std::move(made));
}

// The kept entry of `path` holding these bytes and its document; null otherwise. The caller holds the cell's lock.
KeptSettings* kept_for(KeptSettingsCell& cell, const Path& path, std::string_view bytes) {
  for (KeptSettings& k : cell.kept) {
    if (k.file == path && k.document && k.text.text == bytes) return &k;
  }
  return nullptr;
}

// The pages' answer for a document whose file holds `text`: the document's compact text with the turtle
// repairs and their list put in. That text is the file's own when the file is this process's writing of the
// document (a parsed file that turns out to be is marked so in `text`, and its next change is written from it).
std::shared_ptr<const std::string> make_answer(const json::Value& document, json::IndexedText& text) {
  const json::Value* values = document.find("values");
  if (!values || !values->is_object())
    return std::make_shared<const std::string>(json::write_compact(settings_answer(document)));
  json::IndexedText written;
  if (text.starts.empty()) {
    written = json::write_compact_indexed(document, "values");
    if (written.text == text.text) text.starts = std::move(written.starts);
  }
  const json::IndexedText& from = text.starts.empty() ? written : text;
  TurtleRepairs repairs = turtle_settings_repairs(*values->as_object(), "settings.values");
  json::MemberChanges top;
  top.set["turtleCompatibility"] = turtle_entries_to_json(repairs.entries);
  return std::make_shared<const std::string>(
      json::write_compact_changed(document, from, "values", top, repairs.changes).text);
}

// The answer of a kept document, made once.
const std::shared_ptr<const std::string>& answer_of(KeptSettings& k) {
  if (!k.answer) k.answer = make_answer(*k.document, k.text);
  return k.answer;
}

std::optional<json::Value> lang_of(const json::Value& document) {
  const json::Value* values = document.find("values");
  const json::Value* lang = values ? values->find("lang") : nullptr;
  return lang ? std::optional<json::Value>(*lang) : std::nullopt;
}

}  // namespace

base::Result<SettingsStoreGuard> lock_settings_store() {
  SettingsStoreGuard guard = settings_lock().lock();
  if (guard.poisoned()) return base::err("SETTINGS_BUSY");
  return guard;
}

std::optional<std::uint64_t> settings_unsigned(const json::Value* value) {
  const json::Number* n = value ? value->as_number() : nullptr;
  if (!n || !n->is_integer_form() || n->text.starts_with('-')) return std::nullopt;
  return n->as_u64();
}

bool settings_document_valid(const json::Value& document) {
  if (!document.is_object()) return false;
  const json::Value* schema = document.find("schema");
  const json::Number* schema_n = schema ? schema->as_number() : nullptr;
  if (!schema_n || !schema_n->is_integer_form() || schema_n->as_i64() != 2) return false;
  const std::optional<std::uint64_t> revision = document_revision(document);
  if (!revision || *revision > kMaxSettingsRevision) return false;
  const json::Value* values = document.find("values");
  if (!values || !values->is_object()) return false;
  const json::Value* fields = document.find("fields");
  if (!fields || !fields->is_object()) return false;
  for (const auto& [name, field] : *fields->as_object()) {
    const std::optional<std::uint64_t> at = settings_unsigned(&field);
    if (!at || *at > *revision) return false;
  }
  return true;
}

std::string settings_io_error(const base::fs::IoError& error) { return "SETTINGS_IO:" + error.text(); }

namespace {

// read_json_capped; with `take`, a document kept for the unchanged file is handed over instead of copied, and
// with `earlier` the file's text goes along with the places of its values when the handed-over document has them.
base::Result<std::optional<json::Value>> read_capped(const Path& path, std::size_t cap, bool take,
                                                     json::IndexedText* earlier = nullptr) {
  // One open: the capped read reports a missing file, and a file over the cap (also one that grows past it
  // while it is read) without reading it whole.
  auto bytes = base::fs::read_file_capped(path, cap);
  if (!bytes) {
    if (bytes.error().not_found()) return std::optional<json::Value>();
    if (bytes.error().kind == "FileTooLarge") return base::err("SETTINGS_TOO_LARGE");
    return base::err(settings_io_error(bytes.error()));
  }
  const bool keep = cap <= kSettingsDocumentCap && keeps_document(path);
  if (keep) {
    KeptSettingsCell& cell = kept_settings();
    std::lock_guard lock(cell.mu);
    if (KeptSettings* k = kept_for(cell, path, *bytes)) {
      if (!take) return std::optional<json::Value>(*k->document);
      std::optional<json::Value> taken = std::move(k->document);
      k->document.reset();
      if (earlier && !k->text.starts.empty()) *earlier = json::IndexedText{std::move(*bytes), k->text.starts};
      return taken;
    }
  }
  std::optional<json::Value> value = json::parse(*bytes);
  if (!value) return base::err("SETTINGS_CORRUPT");
  if (keep && !take) keep_settings(path, json::IndexedText{std::move(*bytes), {}}, *value);
  if (keep && take) keep_settings(path, json::IndexedText{std::move(*bytes), {}}, std::nullopt);
  return value;
}

}  // namespace

base::Result<std::optional<json::Value>> read_json_capped(const Path& path, std::size_t cap) {
  return read_capped(path, cap, false);
}

void return_settings_document(const Path& data_dir, const json::Value& document) {
  return_settings_document(data_dir, json::Value(document));
}

bool return_settings_document(const Path& data_dir, json::Value&& document) {
  const Path path = data_dir / std::string(kSettingsFileName);
  KeptSettingsCell& cell = kept_settings();
  std::lock_guard lock(cell.mu);
  for (KeptSettings& k : cell.kept) {
    // The document taken from this entry comes back unchanged: its answer, if made, still holds.
    if (k.file == path && !k.document) {
      k.document = std::move(document);
      return true;
    }
  }
  return false;
}

std::optional<WrittenSettings> answer_of_kept_settings(const Path& data_dir) {
  const Path path = data_dir / std::string(kSettingsFileName);
  KeptSettingsCell& cell = kept_settings();
  std::lock_guard lock(cell.mu);
  for (KeptSettings& k : cell.kept) {
    if (k.file == path && k.document) return WrittenSettings{answer_of(k), lang_of(*k.document)};
  }
  return std::nullopt;
}

void note_settings_revision(SettingsRevisionCache& cache, const Path& data_dir, const json::Value& document) {
  if (const std::optional<std::uint64_t> revision = document_revision(document))
    note_settings_revision(cache, data_dir, *revision);
}

void note_settings_revision(SettingsRevisionCache& cache, const Path& data_dir, std::uint64_t revision) {
  std::uint64_t& entry = revision_entry(cache, data_dir, 0);
  entry = std::max(entry, revision);
}

std::optional<std::uint64_t> seen_settings_revision(const SettingsRevisionCache& cache, const Path& data_dir) {
  const Path& key = cache_key(cache, data_dir);
  if (cache.last_entry) return *cache.last_entry;
  auto it = cache.revisions.find(key);
  if (it == cache.revisions.end()) return std::nullopt;
  return it->second;
}

namespace {

// Where the backup of a write comes from: none, the file as it is, or (unless the file holds it) `previous`.
enum class BackupSource { None, File, Previous };

// Writes `text`, a document's compact text, with its backup; `while_flushing` runs while the text goes to the
// disk. The caller keeps the document when it is the settings document, then tells the store mirror.
base::Result<void> write_text_with_backup(const Path& path, const std::string& text, BackupSource source,
                                          const json::Value* previous,
                                          std::function<void()> while_flushing = nullptr) {
  if (auto made = base::fs::create_dir_all(path.parent_path()); !made)
    return base::err(settings_io_error(made.error()));
  if (text.size() > kSettingsDocumentCap) return base::err("SETTINGS_TOO_LARGE");
  base::fs::WriteOptions options;
  if (source == BackupSource::Previous) {
    // Usually the file on disk holds the previous document: it is renamed into the backup's place, and its
    // bytes are neither written nor flushed again. After a recovery from the backup the old main file is
    // the broken one, and keeping it would destroy the good copy: the backup is then written from the
    // previous document as it was parsed.
    auto on_disk = read_json_capped(path, kSettingsDocumentCap);
    if (on_disk && *on_disk && **on_disk == *previous) {
      source = BackupSource::File;
    } else {
      const std::string previous_bytes = json::write_compact(*previous);
      auto backed = base::fs::write_document(base::fs::backup_path_for(path), previous_bytes);
      if (!backed) return base::err(settings_io_error(backed.error().io));
    }
  }
  if (source == BackupSource::File) options.backup = base::fs::BackupMode::RenameViaTemp;
  options.while_flushing = std::move(while_flushing);
  auto written = base::fs::write_document(path, text, options);
  if (!written) return base::err(settings_io_error(written.error().io));
  return {};
}

// The settings document's write: its text, then the text and the document kept for the next read, with the
// pages' answer, which is made while the text goes to the disk (a change is answered right after it).
base::Result<void> write_kept_settings(const Path& path, json::IndexedText text, json::Value document,
                                       BackupSource source, const json::Value* previous) {
  std::shared_ptr<const std::string> answer;
  const auto make = [&] { answer = make_answer(document, text); };
  if (auto w = write_text_with_backup(path, text.text, source, previous, make); !w) return w;
  keep_settings(path, std::move(text), std::move(document), std::move(answer));
  note_store_mirror_source_written();
  return {};
}

base::Result<void> write_document_with_backup(const Path& data_dir, std::string_view file_name,
                                              const json::Value& document, BackupSource source,
                                              const json::Value* previous) {
  const Path path = data_dir / std::string(file_name);
  // A settings document is written with the places of its values, so that its next change can be written
  // from this text.
  if (keeps_document(path))
    return write_kept_settings(path, json::write_compact_indexed(document, "values"), document, source, previous);
  if (auto w = write_text_with_backup(path, json::write_compact(document), source, previous); !w) return w;
  note_store_mirror_source_written();
  return {};
}

}  // namespace

base::Result<void> write_settings_document(const Path& data_dir, std::string_view file_name,
                                           const json::Value& document, const json::Value* previous) {
  return write_document_with_backup(data_dir, file_name, document,
                                    previous ? BackupSource::Previous : BackupSource::None, previous);
}

base::Result<void> write_settings_document_over_loaded(const Path& data_dir, std::string_view file_name,
                                                       const json::Value& document) {
  return write_document_with_backup(data_dir, file_name, document, BackupSource::File, nullptr);
}

base::Result<void> write_settings_text_over_loaded(const Path& data_dir, json::IndexedText text,
                                                   json::Value document) {
  return write_kept_settings(data_dir / std::string(kSettingsFileName), std::move(text), std::move(document),
                             BackupSource::File, nullptr);
}

namespace {

// Files up to this size are compared byte for byte when a kept copy is looked for; a larger one always gets
// a name of its own.
constexpr std::uint64_t kKeptCopyCompareCap = std::uint64_t{64} << 20;

// A damaged file kept aside: the name, and whether this attempt added it.
struct KeptAside {
  Path path;
  bool added = false;
};

// Keeps `file` aside as "<name>.damaged-<stamp>", a second name for it (a copy where the file system has
// none), so it stays in place until a new document replaces it. A copy of the same bytes kept earlier (by an
// attempt that was refused or killed) stands for it and nothing is added: a retried attempt keeps the file
// once. Otherwise "-<n>" is added while the name is taken: a copy kept earlier within the same millisecond, or
// under a clock set back, stays as it is and takes no later copy's place.
base::fs::IoResult<KeptAside> keep_damaged(const Path& file, const std::string& stamp) {
  const std::string prefix = base::fs::path_utf8(file.filename()) + ".damaged-";
  if (auto earlier = base::fs::find_same_bytes(file, prefix, kKeptCopyCompareCap)) {
    return KeptAside{std::move(*earlier), false};
  }
  for (int attempt = 0;; ++attempt) {
    Path aside = file;
    aside += ".damaged-" + stamp + (attempt == 0 ? "" : "-" + std::to_string(attempt));
    auto kept = base::fs::keep_under_new_name(file, aside);
    if (kept) return KeptAside{std::move(aside), true};
    if (!kept.error().already_exists() || attempt >= 99) return std::unexpected(kept.error());
  }
}

// An attempt that did not land takes back the name it added, while `file` still holds those bytes itself
// (after a refused write it does; another program may have replaced it meanwhile).
void drop_kept(const Path& file, const KeptAside& kept) {
  if (kept.added && base::fs::same_bytes(file, kept.path, kKeptCopyCompareCap)) {
    (void)base::fs::remove_file(kept.path);
  }
}

// Before a recovery replaces the settings file, the file is kept aside unless it is absent or holds the
// recovery's source (whose values the recovered document carries): it may hold the user's newest settings,
// a hand edit with one comma too many, a document grown past the cap. Answers where it was kept, nothing
// when there was nothing to keep. When it cannot be kept nothing may replace it: the error stops the
// recovery.
base::Result<std::optional<KeptAside>> keep_replaced_settings(const Path& data_dir, const json::Value& source) {
  const Path main_path = data_dir / std::string(kSettingsFileName);
  if (auto current = read_json_capped(main_path, kSettingsDocumentCap); current && (!*current || **current == source))
    return std::optional<KeptAside>();
  auto kept = keep_damaged(main_path, std::to_string(platform::clock::unix_ms()));
  if (kept) return std::optional<KeptAside>(std::move(*kept));
  if (kept.error().not_found()) return std::optional<KeptAside>();  // gone meanwhile: nothing left to replace
  return base::err(settings_io_error(kept.error()));
}

}  // namespace

base::Result<json::Value> recover_settings_document(const Path& data_dir, const json::Value& source,
                                                    SettingsRevisionCache& cache) {
  const std::optional<std::uint64_t> revision = document_revision(source);
  if (!revision) return base::err("SETTINGS_REVISION_INVALID");
  const std::uint64_t n = std::max(*revision, seen_settings_revision(cache, data_dir).value_or(0));
  if (n >= kMaxSettingsRevision) return base::err("SETTINGS_REVISION_EXHAUSTED");

  json::Value recovered = source;
  json::Object& o = *recovered.as_object();
  o["revision"] = json::Value::unsigned_integer(n + 1);
  o["resetRevision"] = json::Value::unsigned_integer(n + 1);
  o["migrationSource"] = json::Value("recovered");

  // A backup that holds a newer revision than the source (one that failed validation, or one this load
  // could not read) may be the only copy of the user's latest settings: keep it.
  const Path main_path = data_dir / std::string(kSettingsFileName);
  const Path backup = base::fs::backup_path_for(main_path);
  const json::Value* previous = &source;
  if (auto kept = read_json_capped(backup, kSettingsDocumentCap); kept && *kept) {
    const std::optional<std::uint64_t> kept_revision = document_revision(**kept);
    if (kept_revision && *kept_revision > *revision) previous = nullptr;
  }
  auto kept = keep_replaced_settings(data_dir, source);
  if (!kept) return base::err(kept.error());
  if (auto w = write_settings_document(data_dir, kSettingsFileName, recovered, previous); !w) {
    // Every read retries a refused recovery: the file stays where it is, and no name is left per attempt.
    if (*kept) drop_kept(main_path, **kept);
    return base::err(w.error());
  }
  note_settings_revision(cache, data_dir, recovered);
  settings_log(fmt::format("warn settings backup_recovered revision={} kept={}", n + 1,
                           *kept ? base::fs::path_utf8((*kept)->path.filename()) : "none"));
  return recovered;
}

base::Result<json::Value> start_settings_anew(const Path& data_dir, SettingsRevisionCache& cache) {
  const std::uint64_t n = seen_settings_revision(cache, data_dir).value_or(0);
  if (n >= kMaxSettingsRevision) return base::err("SETTINGS_REVISION_EXHAUSTED");
  const Path main_path = data_dir / std::string(kSettingsFileName);
  const Path backup_path = base::fs::backup_path_for(main_path);
  const std::string stamp = std::to_string(platform::clock::unix_ms());
  // The damaged files stay under their own names until the new document is in place: a reset that is refused
  // or cut short leaves the store as it was (the user's reset is still the way out, never a first run), and
  // takes back the names it added.
  std::vector<std::pair<Path, KeptAside>> kept;
  const auto drop_all = [&] {
    for (const auto& [file, aside] : kept) drop_kept(file, aside);
  };
  std::string names;
  for (const Path& file : {main_path, backup_path}) {
    if (!base::fs::exists(file)) continue;
    auto aside = keep_damaged(file, stamp);
    if (!aside && aside.error().not_found()) continue;
    if (!aside) {
      drop_all();
      return base::err(settings_io_error(aside.error()));
    }
    names += (names.empty() ? "" : ",") + base::fs::path_utf8(aside->path.filename());
    kept.emplace_back(file, std::move(*aside));
  }
  json::Value document(json::Object{{"schema", json::Value::integer(2)},
                                    {"revision", json::Value::unsigned_integer(n + 1)},
                                    {"values", json::Value(json::Object{})},
                                    {"fields", json::Value(json::Object{})},
                                    {"resetRevision", json::Value::unsigned_integer(n + 1)},
                                    {"migrationSource", json::Value("native")},
                                    {"fishCountUnified", json::Value(true)}});
  if (auto w = write_settings_document(data_dir, kSettingsFileName, document, nullptr); !w) {
    drop_all();
    return base::err(w.error());
  }
  // The new document has no previous one: the damaged backup, kept aside above, goes. One left by a failed
  // removal is never read while the new document is whole, and the next change replaces it.
  (void)base::fs::remove_file(backup_path);
  note_settings_revision(cache, data_dir, document);
  settings_log(fmt::format("warn settings reset_after_damage revision={} kept={}", n + 1, names.empty() ? "none" : names));
  return document;
}

namespace {

base::Result<LoadedSettings> load_document(const Path& data_dir, SettingsRevisionCache& cache, bool to_change,
                                           json::IndexedText* earlier = nullptr) {
  const Path& main_path = settings_file(cache, data_dir);

  json::IndexedText text;
  auto main = read_capped(main_path, kSettingsDocumentCap, to_change, earlier ? &text : nullptr);
  if (!main && starts_with_io(main.error())) return base::err(main.error());
  const bool main_present = !main || main->has_value();

  // The backup is looked at only when the main file cannot be used as it is.
  auto valid_backup = [&]() -> std::optional<json::Value> {
    auto backup = read_json_capped(base::fs::backup_path_for(main_path), kSettingsDocumentCap);
    if (backup && *backup && settings_document_valid(**backup)) return std::move(**backup);
    return std::nullopt;
  };

  if (main && *main && settings_document_valid(**main)) {
    const json::Value& document = **main;
    const std::uint64_t revision = *document_revision(document);
    // The usual case, with one look at the cache: the file holds the newest revision this process saw.
    bool first = false;
    std::uint64_t& seen = revision_entry(cache, data_dir, revision, &first);
    if (first || seen <= revision) {
      seen = revision;
      if (earlier) *earlier = std::move(text);
      return LoadedSettings(std::move(**main));
    }
    // The file went back to an older revision while this process ran. Recover from whichever of the main
    // file and its backup is newer, so a rolled-back main file never pushes newer settings out.
    std::optional<json::Value> backup = valid_backup();
    if (backup && *document_revision(*backup) > revision) {
      auto r = recover_settings_document(data_dir, *backup, cache);
      if (!r) return base::err(r.error());
      return LoadedSettings(std::move(*r));
    }
    auto r = recover_settings_document(data_dir, document, cache);
    if (!r) return base::err(r.error());
    return LoadedSettings(std::move(*r));
  }

  if (std::optional<json::Value> backup = valid_backup()) {
    auto r = recover_settings_document(data_dir, *backup, cache);
    if (!r) return base::err(r.error());
    return LoadedSettings(std::move(*r));
  }
  if (main_present) return base::err(std::string(kSettingsRecoveryRequired));
  // A document that vanished while the process ran must not start a second first-run migration.
  if (base::fs::exists(base::fs::backup_path_for(main_path)) || seen_settings_revision(cache, data_dir))
    return base::err(std::string(kSettingsRecoveryRequired));
  return LoadedSettings();
}

}  // namespace

base::Result<LoadedSettings> load_settings_document(const Path& data_dir, SettingsRevisionCache& cache) {
  return load_document(data_dir, cache, false);
}

base::Result<LoadedSettings> load_settings_document_to_change(const Path& data_dir, SettingsRevisionCache& cache,
                                                              json::IndexedText* earlier) {
  return load_document(data_dir, cache, true, earlier);
}

namespace {

// Runs `use` on the kept document, where it lies, when the file (read again) holds its bytes and the document
// is valid and needs no recovery; false when it did not run or refused the document.
bool with_kept_settings(const Path& data_dir, SettingsRevisionCache& cache,
                        const std::function<bool(KeptSettings&)>& use) {
  const Path& path = settings_file(cache, data_dir);
  KeptSettingsCell& cell = kept_settings();
  std::lock_guard lock(cell.mu);
  const auto kept =
      std::ranges::find_if(cell.kept, [&](const KeptSettings& k) { return k.file == path && k.document; });
  if (kept == cell.kept.end()) return false;
  // The file is read again each time, and compared as it comes in: most often it is unchanged.
  auto changed = base::fs::read_file_capped_unless_same(path, kSettingsDocumentCap, kept->text.text);
  if (!changed || *changed) return false;
  KeptSettings* k = &*kept;
  if (!settings_document_valid(*k->document)) return false;
  // As the load: a document older than the newest revision this process saw is recovered, not answered.
  const std::uint64_t revision = *document_revision(*k->document);
  bool first = false;
  std::uint64_t& seen = revision_entry(cache, data_dir, revision, &first);
  if (!first && seen > revision) return false;
  if (!use(*k)) return false;
  seen = revision;
  return true;
}

}  // namespace

std::optional<WrittenSettings> kept_settings_answer(const Path& data_dir, SettingsRevisionCache& cache,
                                                    const std::function<bool(const json::Value&)>& as_is) {
  std::optional<WrittenSettings> out;
  with_kept_settings(data_dir, cache, [&](KeptSettings& k) {
    if (!as_is(*k.document)) return false;
    out = WrittenSettings{answer_of(k), lang_of(*k.document)};
    return true;
  });
  return out;
}

base::Result<bool> visit_settings(const Path& data_dir, const std::function<void(const json::Value&)>& use) {
  auto guard = lock_settings_store();
  if (!guard) return base::err(guard.error());
  if (with_kept_settings(data_dir, **guard, [&](KeptSettings& k) {
        use(*k.document);
        return true;
      })) {
    return true;
  }
  auto loaded = load_settings_document(data_dir, **guard);
  if (!loaded) return base::err(std::move(loaded.error()));
  if (!*loaded) return false;
  use(**loaded);
  return true;
}

WrittenSettings written_settings(const json::Value& answer) {
  return WrittenSettings{std::make_shared<const std::string>(json::write_compact(answer)), lang_of(answer)};
}

base::Result<LoadedSettings> load_settings(const Path& data_dir) {
  auto guard = lock_settings_store();
  if (!guard) return base::err(guard.error());
  return load_settings_document(data_dir, **guard);
}

json::Value settings_answer(json::Value document) {
  if (!document.is_object()) document = json::Value(json::Object{});
  json::Object& o = *document.as_object();
  // The values move through the normalisation and back: the answer copies nothing.
  auto values = o.find("values");
  NormalizedTurtles normalized = normalize_turtle_settings(
      values != o.end() ? std::move(values->second) : json::Value(json::Object{}), "settings.values");
  o["values"] = json::Value(std::move(normalized.values));
  o["turtleCompatibility"] = turtle_entries_to_json(normalized.entries);
  return document;
}

json::Object settings_mirror_projection(const json::Value& document) {
  const json::Value* values = document.find("values");
  json::Object projected =
      normalize_turtle_settings(values ? *values : json::Value(json::Object{}), "settings.values").values;
  const json::Value* unified = document.find("fishCountUnified");
  if (unified && unified->as_bool() && *unified->as_bool()) projected["__fishCountUnified"] = json::Value(true);
  return projected;
}

void reset_settings_store_for_testing() {
  auto& lock = settings_lock();
  lock.clear_poison();
  lock.lock()->clear();
}

}  // namespace stores
