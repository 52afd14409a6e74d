#include "stores/custom_fish_recovery.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "base/crypto.h"
#include "core/attach_log.h"

namespace stores {
namespace {

namespace fs = base::fs;
using Path = std::filesystem::path;

bool contains(const json::Array& list, const json::Value& entry) {
  return std::find(list.begin(), list.end(), entry) != list.end();
}

// Appends to the conflicts file every entry of `others` that neither `kept` nor the file holds yet. The file
// only grows. A conflicts file that is not JSON would otherwise stop every later recovery: it is preserved
// and started afresh.
base::Result<void> add_conflict_candidates(const Path& data_dir, const json::Array& kept,
                                           const std::vector<const json::Array*>& others) {
  const Path path = data_dir / std::string(kFishConflictsFile);
  json::Array candidates;
  auto read = read_custom_json(path);
  if (!read && read.error() == kCustomDataCorrupt) {
    if (auto kept_copy = preserve_original(path); !kept_copy) return base::err(std::move(kept_copy.error()));
  } else if (!read) {
    return base::err(std::move(read.error()));
  } else if (*read) {
    if (const json::Value* c = (*read)->find("candidates"); c && c->is_array()) candidates = *c->as_array();
  }
  const std::size_t before = candidates.size();
  for (const json::Array* source : others) {
    for (const json::Value& entry : *source) {
      if (!contains(kept, entry) && !contains(candidates, entry)) candidates.push_back(entry);
    }
  }
  if (candidates.size() == before) return {};
  json::Object doc;
  doc["candidates"] = json::Value(std::move(candidates));
  doc["schema"] = json::Value::integer(1);
  return write_custom_json_atomic(path, json::Value(std::move(doc)));
}

// Whether a kept original of `path` already holds its bytes. A recovery that does not land (a held file, a
// full disk) or is killed is tried again at the next load, with the same damaged files: the copy the first
// attempt kept is their trace, and one more copy per attempt would only grow the folder.
bool already_kept(const Path& path) {
  Path unstamped = path;
  unstamped.replace_extension("json.recovery-original-");
  return fs::find_same_bytes(path, fs::path_utf8(unstamped.filename()), kCustomFileCap).has_value();
}

}  // namespace

std::vector<std::pair<std::uint64_t, Path>> catalog_snapshots(const std::vector<fs::DirEntry>& listing,
                                                              std::uint64_t max) {
  std::vector<std::pair<std::uint64_t, Path>> out;
  for (const fs::DirEntry& e : listing) {
    const std::optional<std::uint64_t> revision = snapshot_name_revision(e.name);
    if (revision && *revision <= max) out.emplace_back(*revision, e.path);
  }
  return out;
}

base::Result<FishCatalog> recover_catalog(const Path& data_dir, const Path& catalog_path, const Pond* pond,
                                          std::uint64_t limit) {
  // The catalog's own backup, when it is of the revision the pond names.
  if (auto bak = read_custom_json(fs::backup_path_for(catalog_path)); bak && *bak) {
    if (auto catalog = parse_fish_catalog(**bak, pond); catalog && (limit == 0 || catalog->revision == limit)) {
      return std::move(*catalog);
    }
  }

  auto listing = fs::list_dir(data_dir);
  if (!listing) return base::err(listing.error().text());
  auto snapshots = catalog_snapshots(*listing, limit);
  std::stable_sort(snapshots.begin(), snapshots.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<Path> sources;
  for (auto& [revision, path] : snapshots) sources.push_back(std::move(path));
  sources.push_back(data_dir / std::string(kFishCatalogFile));

  std::vector<FishCatalog> candidates;
  for (const Path& source : sources) {
    auto read = read_custom_json(source);
    if (!read) {
      if (read.error() == kCustomDataCorrupt || read.error() == kCustomTooLarge) continue;
      return base::err(std::move(read.error()));
    }
    if (!*read) continue;
    if (auto catalog = parse_fish_catalog(**read, pond)) candidates.push_back(std::move(*catalog));
  }

  auto legacy = legacy_fish_list_or_empty(data_dir);
  if (!legacy) return base::err(std::move(legacy.error()));
  if (!legacy->empty()) {
    if (limit == UINT64_MAX) return base::err(std::string(kCustomRevisionOverflow));
    json::Object doc;
    doc["schema"] = json::Value::integer(1);
    doc["revision"] = json::Value::unsigned_integer(limit + 1);
    doc["list"] = json::Value(std::move(*legacy));
    if (auto catalog = parse_fish_catalog(json::Value(std::move(doc)), pond)) candidates.push_back(std::move(*catalog));
  }
  if (candidates.empty()) return base::err(std::string(kCustomDataCorrupt));

  // The newest source wins. Sources that disagree with it give up nothing: the designs only they hold are
  // kept as conflict candidates for the panel, instead of refusing the load on every request.
  std::vector<const json::Array*> others;
  for (std::size_t i = 1; i < candidates.size(); ++i) others.push_back(&candidates[i].list);
  if (auto added = add_conflict_candidates(data_dir, candidates.front().list, others); !added) {
    return base::err(std::move(added.error()));
  }
  return std::move(candidates.front());
}

base::Result<FishCatalog> rebuild_catalog_from_sources(const Path& data_dir) {
  auto listing = fs::list_dir(data_dir);
  if (!listing) return base::err(listing.error().text());

  struct Source {
    json::Array list;
    int rank = 0;  // 2 snapshot, 1 revision-less file, 0 legacy list
    std::uint64_t revision = 0;
  };
  std::vector<Source> sources;
  std::uint64_t newest = 0;
  for (const fs::DirEntry& e : *listing) {
    const std::optional<std::uint64_t> named = snapshot_name_revision(e.name);
    if (!named) continue;
    auto read = read_custom_json(e.path);
    if (!read) {
      if (read.error() == kCustomDataCorrupt || read.error() == kCustomTooLarge) continue;
      return base::err(std::move(read.error()));
    }
    if (!*read) continue;
    const json::Value* schema = (*read)->find("schema");
    const json::Number* schema_n = schema ? schema->as_number() : nullptr;
    if (!schema_n || !schema_n->is_integer_form() || schema_n->as_i64() != 1) {
      return base::err(std::string(kCustomSchemaUnsupported));
    }
    auto catalog = parse_fish_catalog(**read, nullptr);
    if (!catalog || catalog->revision != *named) continue;
    newest = std::max(newest, catalog->revision);
    sources.push_back({std::move(catalog->list), 2, catalog->revision});
  }
  auto legacy = read_legacy_fish_list(data_dir);
  if (!legacy) return base::err(std::move(legacy.error()));
  if (*legacy) sources.push_back({std::move(**legacy), 0, 0});
  if (auto read = read_custom_json(data_dir / std::string(kFishCatalogFile)); read && *read) {
    if (auto catalog = parse_fish_catalog(**read, nullptr)) {
      newest = std::max(newest, catalog->revision);
      sources.push_back({std::move(catalog->list), 1, catalog->revision});
    }
  }
  if (sources.empty()) return base::err(std::string(kCustomDataCorrupt));

  // The catalog is the newest source's list. An empty source says nothing about which designs exist (an
  // emptied legacy entry, a catalog written before the first design), so it is neither chosen nor compared.
  const Source* chosen = nullptr;
  for (const Source& s : sources) {
    if (s.list.empty()) continue;
    if (!chosen || std::pair(s.rank, s.revision) > std::pair(chosen->rank, chosen->revision)) chosen = &s;
  }
  const json::Array none;
  const json::Array& kept = chosen ? chosen->list : none;
  std::vector<const json::Array*> others;
  for (const Source& s : sources) {
    if (&s != chosen && !s.list.empty()) others.push_back(&s.list);
  }
  if (auto added = add_conflict_candidates(data_dir, kept, others); !added) return base::err(std::move(added.error()));
  if (newest == UINT64_MAX) return base::err(std::string(kCustomRevisionOverflow));
  return FishCatalog{kept, newest + 1};
}

Path recovery_original_path(const Path& path) {
  Path copy = path;
  copy.replace_extension("json.recovery-original-" + write_stamp());
  return copy;
}

base::Result<void> preserve_original(const Path& path) {
  if (!fs::is_file(path) || already_kept(path)) return {};
  const Path copy = recovery_original_path(path);
  if (auto copied = fs::copy_file(path, copy); !copied) return base::err(copied.error().text());
  if (auto flushed = fs::fsync_file(copy); !flushed) return base::err(flushed.error().text());
  return {};
}

base::Result<void> write_recovery(const Path& data_dir, const Path& pond_path, const Path& catalog_path, Pond& pond,
                                  const json::Array& entries, std::uint64_t revision, bool growth_reset) {
  if (auto kept = preserve_original(pond_path); !kept) return kept;
  if (auto kept = preserve_original(catalog_path); !kept) return kept;
  json::Object snapshot;
  snapshot["list"] = json::Value(entries);
  snapshot["revision"] = json::Value::unsigned_integer(revision);
  snapshot["schema"] = json::Value::integer(1);
  const Path snapshot_path = data_dir / catalog_snapshot_name(revision);
  const bool snapshot_new = !fs::exists(snapshot_path);
  if (auto w = write_custom_json_atomic(snapshot_path, json::Value(std::move(snapshot))); !w) return w;
  pond.catalog_revision = revision;
  if (auto w = write_custom_json_atomic(data_dir / std::string(kFishPondFile), pond); !w) {
    // No pond names the snapshot written just now. It goes, so the recovery tried again at the next load
    // finds the folder as this one did: a rebuild would otherwise take it for a source and climb one
    // revision, and leave one more catalog, per refused attempt.
    if (snapshot_new) (void)fs::remove_file(snapshot_path);
    return w;
  }
  json::Object record;
  record["catalogRevision"] = json::Value::unsigned_integer(revision);
  record["fishCount"] = json::Value::unsigned_integer(pond.fish.size());
  record["growthResetToAdult"] = json::Value(growth_reset);
  record["schema"] = json::Value::integer(1);
  record["status"] = json::Value("recovered");
  if (auto w = write_custom_json_atomic(data_dir / std::string(kFishRecoveryFile), json::Value(std::move(record)));
      !w) {
    return w;
  }
  app::attach_log(fmt::format("custom_fish recovery_complete revision={} fish={} originals_preserved=true", revision,
                              pond.fish.size()));
  return {};
}

base::Result<json::Array> recovery_candidates(const Path& data_dir, const json::Array& entries) {
  auto read = read_custom_json(data_dir / std::string(kFishConflictsFile));
  if (!read) return base::err(std::move(read.error()));
  if (!*read) return json::Array{};
  const json::Value* candidates = (*read)->find("candidates");
  if (!candidates || !candidates->is_array()) return base::err(std::string(kCustomCatalogInvalid));
  json::Array out;
  const json::Array& list = *candidates->as_array();
  // The catalog's ids, looked up once per candidate rather than walked for each.
  std::unordered_set<std::string_view> taken_ids;
  for (const json::Value& e : entries) {
    const json::Value* entry_id = e.find("id");
    if (entry_id && entry_id->as_string()) taken_ids.insert(*entry_id->as_string());
  }
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (taken_ids.contains(recovered_fish_id(i, list[i]))) continue;
    json::Object choice;
    choice["index"] = json::Value::unsigned_integer(i);
    choice["definition"] = list[i];
    out.push_back(json::Value(std::move(choice)));
  }
  return out;
}

std::string recovered_fish_id(std::uint64_t index, const json::Value& entry) {
  return "recovered-" + std::to_string(index) + "-" + base::crypto::sha256_hex(json::write_compact(entry));
}

}  // namespace stores
