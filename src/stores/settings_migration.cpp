/*
 * Creates the settings document on the first read and records how its values were chosen. Both
 * entry points hold the settings lock for the whole call, load the document, then either meet an
 * existing one or migrate into a new one. Migration takes disk settings from the store mirror,
 * else a page copy that keeps an accepted key, else empty defaults. It copies the store files
 * aside, records evidence and writes revision 1. A defaults document still at revision 1 adopts a
 * page copy once. Evidence failures are only logged.
 */
#include "stores/settings_migration.h"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "base/fs.h"
#include "stores/settings_log.h"
#include "stores/settings_rules.h"

namespace stores {
namespace {

constexpr std::string_view kStoreFile = "store.json";
constexpr std::string_view kStoreBackupFile = "store.json.bak";

bool is_store_document(const json::Value& v) {
  const json::Value* keys = v.find("keys");
  return keys && keys->is_object();
}

// Where the migration's values come from.
struct Selected {
  json::Object values;
  std::string source;
};

// The store mirror document used for the migration, or nullopt when there are no disk settings to look at.
base::Result<std::optional<json::Value>> read_store_for_migration(const Path& data_dir) {
  const Path main = data_dir / std::string(kStoreFile);
  const Path backup = data_dir / std::string(kStoreBackupFile);
  auto read = read_json_capped(main, kStoreMirrorMigrationCap);
  // Only I/O failures of the main file end the read here; any other error from it falls through to
  // the backup.
  if (!read && read.error().starts_with("SETTINGS_IO:")) return base::err(read.error());
  // When the main file is absent and there is no backup, there are no disk settings, which is not
  // an error.
  if (read && !*read && !base::fs::exists(backup)) return std::optional<json::Value>();
  if (read && *read && is_store_document(**read)) return std::move(*read);

  // Reached when the main file is absent but a backup exists, failed other than by I/O, or is not
  // a store document. The backup must then be a store document, so a damaged mirror fails rather
  // than passing for no settings.
  auto kept = read_json_capped(backup, kStoreMirrorMigrationCap);
  if (!kept) return base::err(kept.error());
  if (!*kept || !is_store_document(**kept)) return base::err("SETTINGS_LEGACY_INVALID");
  return std::move(*kept);
}

// The disk settings, nullopt when the store mirror holds none.
base::Result<std::optional<json::Object>> disk_settings(const Path& data_dir) {
  auto store = read_store_for_migration(data_dir);
  if (!store) return base::err(store.error());
  if (!*store) return std::optional<json::Object>();
  const json::Value* entry = (*store)->find("keys")->find(kLegacySettingsKey);
  if (!entry) return std::optional<json::Object>();
  const std::string* text = entry->as_string();
  // The legacy entry must be a string that parses to an object; a non-string, unparsable or
  // non-object entry is SETTINGS_LEGACY_INVALID.
  std::optional<json::Value> parsed = text ? json::parse(*text) : std::nullopt;
  if (!parsed || !parsed->is_object()) return base::err("SETTINGS_LEGACY_INVALID");
  // The filtered object is answered even when every key was dropped, so migrate still selects
  // "disk" with empty values and never looks at the page copy.
  return std::optional<json::Object>(settings_values_passing_rules(*parsed->as_object(), "disk"));
}

// Copies a store file aside once, before the first document replaces what the pages kept there.
base::Result<void> copy_aside_once(const Path& data_dir, std::string_view from_name, std::string_view to_name) {
  const Path from = data_dir / std::string(from_name);
  const Path to = data_dir / std::string(to_name);
  // Nothing is copied when the source is absent, and an existing target is never overwritten, so
  // the first copy made is the one kept.
  if (!base::fs::exists(from) || base::fs::exists(to)) return {};
  if (auto made = base::fs::create_dir_all(data_dir); !made) return base::err(settings_io_error(made.error()));
  auto bytes = base::fs::read_file(from);
  if (!bytes) return base::err(settings_io_error(bytes.error()));
  if (auto made = base::fs::create_new_file(to, *bytes, /*flush=*/true); !made)
    return base::err(settings_io_error(made.error()));
  return {};
}

base::Result<void> write_evidence(const Path& data_dir, std::optional<std::string_view> legacy,
                                  std::string_view caller, std::string_view selected) {
  const Path file = data_dir / std::string(kMigrationEvidenceFileName);
  auto read = read_json_capped(file, kSettingsDocumentCap);
  // A write killed between its backup's rename and its own leaves the evidence in the backup alone: it goes
  // on from there rather than beginning anew.
  if (read && !*read) {
    if (auto kept = read_json_capped(base::fs::backup_path_for(file), kSettingsDocumentCap); kept && *kept)
      read = std::move(kept);
  }
  if (!read) return base::err(read.error());
  const std::optional<json::Value>& previous = *read;

  // Without earlier evidence, a new record starts with initialSource and selectedSource both set
  // to this call's selection, and with no candidates.
  json::Value evidence = previous ? *previous
                                  : json::Value(json::Object{{"schema", json::Value::integer(1)},
                                                             {"rule", json::Value(kMigrationRule)},
                                                             {"initialSource", json::Value(selected)},
                                                             {"selectedSource", json::Value(selected)},
                                                             {"candidates", json::Value(json::Array{})}});
  json::Object* o = evidence.as_object();
  // Earlier evidence is whatever the file held, so it must still be an object with a candidates
  // array before it is extended.
  if (!o || !evidence.find("candidates") || !evidence.find("candidates")->is_array())
    return base::err("SETTINGS_MIGRATION_INVALID");
  if (selected != "existing") (*o)["selectedSource"] = json::Value(selected);

  // An absent or empty page copy adds no candidate. An oversized one fails the whole evidence
  // write, which the caller only logs.
  if (legacy && !legacy->empty()) {
    if (legacy->size() > kSettingsDocumentCap) return base::err("SETTINGS_TOO_LARGE");
    json::Array& candidates = *(*o)["candidates"].as_array();
    bool known = false;
    // A candidate counts as known only when both its source label and its raw text match, so the
    // same text from two callers is recorded twice.
    for (const json::Value& c : candidates) {
      const json::Value* source = c.find("source");
      const json::Value* raw = c.find("raw");
      if (source && raw && source->as_string() && raw->as_string() && *source->as_string() == caller &&
          *raw->as_string() == *legacy) {
        known = true;
        break;
      }
    }
    // Bounded: a page that sends a new copy at every start must not grow the evidence without end.
    if (!known && candidates.size() < kMaxMigrationCandidates)
      candidates.push_back(json::Object{{"source", json::Value(caller)}, {"raw", json::Value(*legacy)}});
  }

  // Nothing is written when the evidence came out unchanged, for example a known copy sent again,
  // or a 17th distinct copy once 16 are kept.
  if (previous && evidence == *previous) return {};
  return write_settings_document(data_dir, kMigrationEvidenceFileName, evidence, previous ? &*previous : nullptr);
}

base::Result<json::Value> migrate(const Path& data_dir, std::optional<std::string_view> legacy,
                                  std::string_view caller, SettingsRevisionCache& cache) {
  std::optional<Selected> selected;
  auto disk = disk_settings(data_dir);
  if (!disk) return base::err(disk.error());
  // Disk settings win whenever the mirror holds the legacy key, even if no value passed the rules.
  if (*disk) selected = Selected{std::move(**disk), "disk"};

  if (!selected && legacy && !legacy->empty()) {
    std::optional<json::Value> parsed = json::parse(*legacy);
    if (!parsed || !parsed->is_object()) return base::err("SETTINGS_CACHE_INVALID");
    // A page copy with no key the settings accept counts as no copy, like an empty one: taking it would
    // spend the one adoption on nothing.
    json::Object values = settings_values_passing_rules(*parsed->as_object(), caller);
    if (!values.empty()) selected = Selected{std::move(values), std::string(caller)};
  }
  if (!selected) selected = Selected{json::Object{}, "defaults"};

  // Both store files are copied aside before the new document is written; a failed copy stops the
  // migration before any document exists.
  if (auto copied = copy_aside_once(data_dir, kStoreFile, "store.settings-migration.bak"); !copied)
    return base::err(copied.error());
  if (auto copied = copy_aside_once(data_dir, kStoreBackupFile, "store.settings-migration.previous.bak"); !copied)
    return base::err(copied.error());

  // Evidence is best-effort: its failure is logged, and the document is written regardless.
  write_migration_evidence(data_dir, legacy, caller, selected->source);

  // A new document starts at revision 1, with no field revisions and resetRevision 0.
  // migrationSource keeps the selection that untouched_defaults later checks.
  json::Value document(json::Object{{"schema", json::Value::integer(2)},
                                    {"revision", json::Value::integer(1)},
                                    {"values", json::Value(std::move(selected->values))},
                                    {"fields", json::Value(json::Object{})},
                                    {"resetRevision", json::Value::integer(0)},
                                    {"migrationSource", json::Value(selected->source)}});
  if (auto w = write_settings_document(data_dir, kSettingsFileName, document, nullptr); !w) return base::err(w.error());
  note_settings_revision(cache, data_dir, document);
  return settings_answer(std::move(document));
}

// The document first written from the defaults and never changed since: a page copy may still be adopted.
bool untouched_defaults(const json::Value& document) {
  // Only revision 1 qualifies. Adoption writes revision 2, so a defaults document adopts a page
  // copy at most once.
  const json::Value* source = document.find("migrationSource");
  const json::Value* revision = document.find("revision");
  return source && source->as_string() && *source->as_string() == "defaults" &&
         settings_unsigned(revision) == std::optional<std::uint64_t>(1);
}

// A page copy that is not the document's values is recorded as evidence.
bool copy_differs(const std::optional<json::Value>& parsed, const json::Value& document) {
  // The raw parsed copy is compared with the stored values before any filtering; an unparsable
  // copy, or a document without values, always counts as different.
  const json::Value* values = document.find("values");
  return !parsed || !values || !(*parsed == *values);
}

base::Result<json::Value> meet_existing(const Path& data_dir, json::Value document,
                                        std::optional<std::string_view> legacy, std::string_view caller,
                                        SettingsRevisionCache& cache) {
  if (!legacy) return settings_answer(std::move(document));
  std::optional<json::Value> parsed = json::parse(*legacy);

  // When every key of the copy is dropped, nothing is adopted, and the copy can only be recorded
  // below as differing evidence.
  if (untouched_defaults(document) && parsed && parsed->is_object()) {
    json::Object values = settings_values_passing_rules(*parsed->as_object(), caller);
    if (!values.empty()) {
      // The evidence names the caller as the selected source before the document is written, so it
      // is recorded even if that write then fails.
      write_migration_evidence(data_dir, legacy, caller, caller);
      json::Value adopted = document;
      json::Object& o = *adopted.as_object();
      o["revision"] = json::Value::integer(2);
      o["migrationSource"] = json::Value(caller);
      json::Object& fields = *o["fields"].as_object();
      // Each adopted key marks its conflict group at revision 2, the revision the adopted document
      // carries; two keys of one group leave a single fields entry.
      for (const auto& [key, value] : values) fields[settings_conflict_group(key)] = json::Value::integer(2);
      o["values"] = json::Value(std::move(values));
      if (auto w = write_settings_document(data_dir, kSettingsFileName, adopted, &document); !w)
        return base::err(w.error());
      note_settings_revision(cache, data_dir, adopted);
      return settings_answer(std::move(adopted));
    }
  }
  // Otherwise a copy unlike the stored values is recorded under "existing", which leaves
  // selectedSource unchanged.
  if (copy_differs(parsed, document)) write_migration_evidence(data_dir, legacy, caller, "existing");
  return settings_answer(std::move(document));
}

}  // namespace

json::Object settings_values_passing_rules(const json::Object& values, std::string_view source) {
  json::Object kept;
  for (const auto& [key, value] : values) {
    // Stored values are the form that settings_value_as_stored answers, which may differ from what
    // the page sent; a key it refuses is left out.
    if (std::optional<json::Value> stored = settings_value_as_stored(key, value)) {
      kept.emplace(key, std::move(*stored));
    } else {
      // The key is the page's text: bounded and with control characters escaped for the log line.
      settings_log(fmt::format("warn settings migration_value_dropped source={} key={}", source,
                               json::write_compact(json::Value(key.substr(0, 128)))));
    }
  }
  return kept;
}

void write_migration_evidence(const Path& data_dir, std::optional<std::string_view> legacy, std::string_view caller,
                              std::string_view selected) {
  if (auto r = write_evidence(data_dir, legacy, caller, selected); !r)
    settings_log(fmt::format("warn settings migration_evidence {}", r.error()));
}

base::Result<json::Value> init_settings(const Path& data_dir, std::optional<std::string_view> legacy,
                                        std::string_view caller) {
  auto guard = lock_settings_store();
  if (!guard) return base::err(guard.error());
  SettingsRevisionCache& cache = **guard;
  auto loaded = load_settings_document(data_dir, cache);
  if (!loaded) return base::err(loaded.error());
  if (*loaded) return meet_existing(data_dir, std::move(**loaded), legacy, caller, cache);
  return migrate(data_dir, legacy, caller, cache);
}

base::Result<WrittenSettings> init_settings_written(const Path& data_dir, std::optional<std::string_view> legacy,
                                                    std::string_view caller) {
  auto guard = lock_settings_store();
  if (!guard) return base::err(guard.error());
  SettingsRevisionCache& cache = **guard;
  // The usual read: the file still holds the document this process last read or wrote, answered as it is. A
  // page copy that may still be adopted takes the whole way below.
  std::optional<json::Value> parsed;
  bool differs = false;
  // The callback refuses the kept answer only when the document is untouched defaults and the page
  // sent an object that might be adopted. Otherwise it accepts and notes whether the copy differs.
  auto kept = kept_settings_answer(data_dir, cache, [&](const json::Value& document) {
    if (!legacy) return true;
    parsed = json::parse(*legacy);
    if (untouched_defaults(document) && parsed && parsed->is_object()) return false;
    differs = copy_differs(parsed, document);
    return true;
  });
  if (kept) {
    if (differs) write_migration_evidence(data_dir, legacy, caller, "existing");
    return std::move(*kept);
  }
  // When the kept answer is refused or unavailable, this takes the full load and the same
  // meet-or-migrate path as init_settings.
  auto loaded = load_settings_document(data_dir, cache);
  if (!loaded) return base::err(loaded.error());
  auto answer = *loaded ? meet_existing(data_dir, std::move(**loaded), legacy, caller, cache)
                        : migrate(data_dir, legacy, caller, cache);
  if (!answer) return base::err(std::move(answer.error()));
  return written_settings(*answer);
}

}  // namespace stores
