#include "stores/custom_fish_load.h"

#include <algorithm>
#include <bit>
#include <optional>
#include <set>
#include <utility>

#include "base/fs.h"
#include "stores/custom_fish_recovery.h"
#include "stores/displays.h"

namespace stores {

namespace fs = base::fs;
using Path = std::filesystem::path;

bool same_pond(const Pond& a, const Pond& b) {
  const auto bits = [](double d) { return std::bit_cast<std::uint64_t>(d); };
  const auto same_fish = [&](const Fish& x, const Fish& y) {
    return x.id == y.id && x.display_id == y.display_id && x.slot == y.slot && bits(x.progress) == bits(y.progress) &&
           bits(x.runtime) == bits(y.runtime) && bits(x.feed_bonus) == bits(y.feed_bonus) &&
           bits(x.window_runtime) == bits(y.window_runtime) && bits(x.window_bonus) == bits(y.window_bonus) &&
           x.initialized == y.initialized;
  };
  return a.schema == b.schema && a.catalog_revision == b.catalog_revision &&
         std::equal(a.fish.begin(), a.fish.end(), b.fish.begin(), b.fish.end(), same_fish);
}

namespace {

constexpr std::uint64_t kFirstPondSlots = 6;

struct PondStage {
  std::optional<Pond> pond;
  bool restored = false;
  bool zero_filled = false;
};

base::Result<PondStage> pond_stage(const Path& pond_path) {
  PondStage stage;
  auto read = read_custom_json(pond_path);
  base::Result<Pond> pond = read ? (*read ? deserialize_pond(**read) : base::err(std::string()))
                                 : base::Result<Pond>(base::err(read.error()));
  if (pond) {
    stage.pond = std::move(*pond);
    return stage;
  }
  const Path backup = fs::backup_path_for(pond_path);
  if (read && !*read) {  // no pond file
    if (!fs::is_file(backup)) return stage;
    auto bak = read_custom_json(backup);
    if (!bak) return base::err(std::move(bak.error()));
    if (!*bak) return base::err(std::string(kCustomDataCorrupt));
    auto restored = deserialize_pond(**bak);
    if (!restored) return base::err(std::move(restored.error()));
    stage.pond = std::move(*restored);
    stage.restored = true;
    return stage;
  }
  if (pond.error() != kCustomDataCorrupt) return base::err(std::move(pond.error()));

  auto bak = read_custom_json(backup);
  if (bak && *bak) {
    if (auto restored = deserialize_pond(**bak)) {
      stage.pond = std::move(*restored);
      stage.restored = true;
      return stage;
    }
  } else if (!bak && bak.error() != kCustomDataCorrupt) {
    return base::err(std::move(bak.error()));
  }
  // No usable backup: a file of nothing but zero bytes (a write the disk never completed) is rebuilt from the
  // catalog sources; anything else stays as it is and is refused.
  auto raw = fs::read_file_capped(pond_path, kCustomFileCap);
  if (!raw) return base::err(raw.error().text());
  const bool zeros = !raw->empty() && std::all_of(raw->begin(), raw->end(), [](char c) { return c == '\0'; });
  if (!zeros) return base::err(std::string(kCustomDataCorrupt));
  stage.zero_filled = true;
  stage.restored = true;
  return stage;
}

// The first pond: every design adult, the first ones (up to six, and the display's capacity) in slots of
// the wallpaper's display, the rest parked.
Pond first_pond(const json::Array& catalog, const json::Array& display_records) {
  std::optional<std::string> target;
  if (auto chosen = display_select().display) {
    target = chosen->id;
  } else {
    for (const json::Value& r : display_records) {
      const json::Value* primary = r.find("primary");
      if (primary && primary->as_bool() && *primary->as_bool()) {
        target = record_id_text(&r);
        break;
      }
    }
  }
  std::uint64_t capacity = kFirstPondSlots;
  for (const json::Value& r : display_records) {
    const std::optional<std::string> id = record_id_text(&r);
    if (target ? id == target : !id) {
      if (auto c = record_capacity(&r)) capacity = std::min(*c, kFirstPondSlots);
      break;
    }
  }
  Pond pond;
  for (std::size_t i = 0; i < catalog.size(); ++i) {
    Fish f;
    f.id = *catalog[i].find("id")->as_string();
    f.progress = kAdultProgress;
    if (i < capacity) {
      f.slot = i;
      f.display_id = target;
    }
    pond.fish.push_back(std::move(f));
  }
  return pond;
}

// One fish per design: designs without a fish get a parked, adult, uninitialized one; fish whose design
// left the catalog are dropped; the others keep their order.
void reconcile_pond(Pond& pond, const json::Array& catalog) {
  std::set<std::string> ids;
  for (const Fish& f : pond.fish) ids.insert(f.id);
  std::set<std::string> listed;
  for (const json::Value& entry : catalog) {
    const std::string& id = *entry.find("id")->as_string();
    listed.insert(id);
    if (ids.contains(id)) continue;
    Fish f;
    f.id = id;
    f.progress = kAdultProgress;
    f.initialized = false;
    pond.fish.push_back(std::move(f));
    ids.insert(id);
  }
  std::erase_if(pond.fish, [&](const Fish& f) { return !listed.contains(f.id); });
}

}  // namespace

base::Result<CustomFishDocuments> load_custom_fish(const Path& data_dir, const json::Array& display_records) {
  const Path pond_path = data_dir / std::string(kFishPondFile);
  auto stage = pond_stage(pond_path);
  if (!stage) return base::err(std::move(stage.error()));
  std::optional<Pond>& pond = stage->pond;

  const std::uint64_t named = pond ? pond->catalog_revision : 0;
  const Path catalog_path = data_dir / (named != 0 ? catalog_snapshot_name(named) : std::string(kFishCatalogFile));
  base::Result<FishCatalog> catalog = base::err(std::string());
  if (stage->zero_filled) {
    catalog = rebuild_catalog_from_sources(data_dir);
  } else {
    auto read = read_custom_json(catalog_path);
    auto parsed = read ? (*read ? parse_fish_catalog(**read, pond ? &*pond : nullptr) : base::err(std::string()))
                       : base::Result<FishCatalog>(base::err(read.error()));
    if (parsed && (named == 0 || parsed->revision == named)) {
      catalog = std::move(parsed);
    } else if (!parsed && parsed.error() == kCustomSchemaUnsupported) {
      return base::err(std::move(parsed.error()));
    } else if (named == 0 && read && !*read) {
      auto legacy = legacy_fish_list_or_empty(data_dir);
      if (!legacy) return base::err(std::move(legacy.error()));
      catalog = FishCatalog{std::move(*legacy), 1};
    } else {
      catalog = recover_catalog(data_dir, catalog_path, pond ? &*pond : nullptr, named);
      stage->restored = true;
    }
  }
  if (!catalog) return base::err(std::move(catalog.error()));

  if (!pond) pond = first_pond(catalog->list, display_records);
  if (stage->restored) {
    if (auto w = write_recovery(data_dir, pond_path, catalog_path, *pond, catalog->list, catalog->revision,
                                stage->zero_filled);
        !w) {
      return base::err(std::move(w.error()));
    }
  }
  reconcile_pond(*pond, catalog->list);
  return CustomFishDocuments{data_dir, std::move(catalog->list), catalog->revision, std::move(*pond)};
}

base::Result<void> persist_custom_fish(const Path& data_dir, const json::Array& catalog, std::uint64_t revision,
                                       const Pond& pond, const json::Value& request, const Pond& pond_before,
                                       std::uint64_t revision_before) {
  const Path snapshot = data_dir / catalog_snapshot_name(revision);
  const bool new_revision = revision != revision_before;
  // A snapshot already named by a revision the catalog only now reaches comes from before the catalog
  // began again (its pond lost with the backup), or from an edit a kill cut short: it may hold the only
  // copy of the user's designs, so it is set aside before this revision's snapshot takes its name.
  std::optional<Path> set_aside;
  if (new_revision && fs::is_file(snapshot)) {
    set_aside = recovery_original_path(snapshot);
    if (auto moved = fs::rename_noreplace(snapshot, *set_aside); !moved) return base::err(moved.error().text());
  }
  // An edit that does not land leaves the snapshots as it found them: the one it wrote goes, and the one it
  // set aside takes its name back. A write refused at every edit (a held pond file, a full disk) would
  // otherwise leave a snapshot that the next edit of this revision keeps aside as an original, once per
  // attempt.
  const auto undo = [&] {
    if (set_aside) {
      (void)fs::rename_replace(*set_aside, snapshot);
    } else if (new_revision) {
      (void)fs::remove_file(snapshot);
    }
  };
  if (new_revision || !fs::is_file(snapshot)) {
    json::Object doc;
    doc["list"] = json::Value(catalog);
    doc["revision"] = json::Value::unsigned_integer(revision);
    doc["schema"] = json::Value::integer(1);
    if (auto w = write_custom_json_atomic(snapshot, json::Value(std::move(doc))); !w) {
      undo();
      return w;
    }
  }
  const Path pond_path = data_dir / std::string(kFishPondFile);
  const json::Value* op = request.find("op");
  const bool get = op && op->as_string() && *op->as_string() == "get";
  if (get && same_pond(pond_before, pond) && fs::is_file(pond_path)) return {};
  auto written = write_custom_json_atomic(pond_path, pond);
  if (!written) undo();
  return written;
}

}  // namespace stores
