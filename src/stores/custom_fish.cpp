/*
 * Serves every request on the custom fish feature. That covers a catalog of fish designs, a pond
 * that puts fish in display slots, growth ticks sent by pond hosts, and choices for recovering
 * lost designs. custom_fish_request first finds the caller's display, then reads the legacy
 * settings and the layout to work out each display's capacity. A "capacity" request is answered
 * from that alone, and a "get" may be answered from the published copy. Any other request takes
 * the state lock, loads the documents once per data folder, runs the operation, normalizes slots
 * and writes the files. It then prunes old snapshots, publishes the new state and posts a change
 * notice to the affected ponds after unlocking. A failure after loading puts the pond, revision
 * and catalog back from copies taken beforehand.
 */
#include "stores/custom_fish.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "base/fs.h"
#include "base/mutex.h"
#include "base/once.h"
#include "base/text.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "stores/custom_fish_load.h"
#include "stores/custom_fish_recovery.h"
#include "stores/display_layout.h"
#include "stores/displays.h"
#include "stores/layout_view.h"
#include "stores/settings_store.h"
#include "stores/store_mirror.h"

namespace stores {
namespace {

namespace fs = base::fs;
using Path = std::filesystem::path;

// Codes of the neighbours, answered unchanged.
constexpr std::string_view kInstanceStale = "INSTANCE_STALE";
constexpr std::string_view kDisplayUnavailable = "DISPLAY_UNAVAILABLE";

// Instance id of the main wallpaper host. Its display comes from the display selection or the
// primary display, not from the id itself.
constexpr std::string_view kLegacyInstance = "legacy";
// Seconds a display's first tick may add (5 s), since there is no earlier tick to measure from.
constexpr std::int64_t kFirstTickAllowanceMs = 5'000;
// Upper bound on one tick's growth, applied after the elapsed-time allowance.
constexpr double kMaxTickSeconds = 10.0;
// Length of a feeding window in runtime seconds. The food bonus earned within one window is capped
// by kWindowBonusCap.
constexpr double kFeedWindowSeconds = 3'600.0;
constexpr double kWindowBonusCap = 600.0;
// Each unit of food is worth 120 progress seconds. Food is capped at kMaxFoodPerTick per tick, so
// one tick can offer at most 5 × 120 = 600, exactly the window cap.
constexpr double kSecondsPerFood = 120.0;
constexpr std::uint64_t kMaxFoodPerTick = 5;
// Most slot reports kept per display from one tick; the rest are dropped.
constexpr std::size_t kMaxSlotReports = 200;
// How long after a locate the answer still names the located fish.
constexpr std::int64_t kLocateShownMs = 7'000;
// Lifetime of a change notice, added to the wall clock to give expiresAt.
constexpr std::int64_t kLeaseLifetimeMs = 10'000;
// Capacities are clamped to [10, 200]; a display with no usable fish count gets 66.
constexpr std::uint64_t kMinCapacity = 10;
constexpr std::uint64_t kMaxCapacity = 200;
constexpr std::uint64_t kDefaultCapacity = 66;

// The last pond instance that ticked a display, and when. It is used to refuse a second ready
// writer and to bound a tick's seconds by the real time elapsed.
struct TickWriter {
  PondKey key;
  std::int64_t at_ms = 0;  // monotonic
};

// What every answer tells of a past recovery, from the conflicts file and the recovery record: read again only
// when one of them (length and time) or the catalog changed.
struct FileStamp {
  // Two missing files both give no stamp, so they compare equal; a file that appears or vanishes
  // counts as a change.
  std::int64_t modified_ms = 0;
  std::uint64_t length = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};
// choices come from recovery_candidates, rebuilt from the recovery record's growth-reset flag, and
// notice is whether the record file exists.
struct RecoveryView {
  std::optional<FileStamp> conflicts, record;
  std::uint64_t catalog_revision = 0;
  json::Array choices;
  bool rebuilt = false;
  bool notice = false;
};

// Everything here is reached only through state_lock. docs stays empty until the first load and is
// replaced as a whole when the data folder changes, which also clears the other members.
struct CustomFishState {
  std::optional<CustomFishDocuments> docs;
  std::optional<std::pair<std::string, std::int64_t>> locate;  // fish id, monotonic ms
  // Keyed by display id, one writer per display.
  std::map<std::string, TickWriter> writers;
  SlotReports slot_reports;
  std::optional<RecoveryView> recovery;
};

// A function-local static, built on first use, so the lock never depends on the order in which
// globals are initialized.
base::Mutex<CustomFishState>& state_lock() {
  static base::NoDestructor<base::Mutex<CustomFishState>> lock;
  return *lock;
}

// Runs just before the files are written. It is empty unless set through the testing setter.
std::function<void()>& write_hook() {
  static base::NoDestructor<std::function<void()>> hook;
  return *hook;
}

// What the state held after the last request that finished its writes. A writer holds the state lock
// across its flushed writes; a "get" that would change and write nothing answers from this copy instead of
// waiting for it. The catalog is shared while its revision stays.
struct PublishedFish {
  Path data_dir;
  // Shared between successive published copies while the revision and folder stay, so a publish
  // that leaves the catalog alone does not copy it.
  std::shared_ptr<const json::Array> catalog;
  std::uint64_t catalog_revision = 0;
  Pond pond;
  // The slot reports already turned into their answer form.
  json::Value runtime;
  std::optional<std::pair<std::string, std::int64_t>> locate;
  std::optional<RecoveryView> recovery;
};
// Guarded by its own mutex, not the state lock, so a reader only waits for a pointer swap; the
// shared_ptr keeps its copy alive after the swap.
struct PublishedCell {
  std::mutex mu;
  std::shared_ptr<const PublishedFish> published;
};
PublishedCell& published_cell() {
  static base::NoDestructor<PublishedCell> cell;
  return *cell;
}
std::shared_ptr<const PublishedFish> published_fish() {
  std::lock_guard lock(published_cell().mu);
  return published_cell().published;
}
void set_published_fish(std::shared_ptr<const PublishedFish> published) {
  std::lock_guard lock(published_cell().mu);
  published_cell().published = std::move(published);
}

// What the pages keep under "yib.settings.v1", cached per data folder until one of its two source files
// changes.
struct LegacySettingsCache {
  // Cache key: the folder, the stamps of store.json and settings.v2.json, and the store mirror's
  // generation. settings_object may be empty, meaning no settings were found, and that empty
  // result is cached too.
  std::optional<Path> data_dir;
  std::optional<FileStamp> store;
  std::optional<FileStamp> settings;
  std::uint64_t generation = 0;
  std::optional<json::Value> settings_object;
};

base::Mutex<LegacySettingsCache>& cache_lock() {
  static base::NoDestructor<base::Mutex<LegacySettingsCache>> lock;
  return *lock;
}

struct ServicesCell {
  std::mutex mu;
  // Starts as services with no callbacks set; registered_instances then yields an empty list and
  // broadcasts post nothing.
  std::shared_ptr<const CustomFishHostServices> services = std::make_shared<CustomFishHostServices>();
};
ServicesCell& services_cell() {
  static base::NoDestructor<ServicesCell> cell;
  return *cell;
}
// Returns the pointer, so a caller keeps using these services even if
// set_custom_fish_host_services swaps them meanwhile.
std::shared_ptr<const CustomFishHostServices> host_services() {
  std::lock_guard lock(services_cell().mu);
  return services_cell().services;
}

// Starts at 1 and only grows; joined with the process id, it makes each notice token distinct
// within a run.
std::atomic<std::uint64_t> lease_counter{1};

std::string code(std::string_view c) { return std::string(c); }

// Null when the member is absent or is not a string.
const std::string* string_member(const json::Value& request, std::string_view name) {
  const json::Value* v = request.find(name);
  return v ? v->as_string() : nullptr;
}

// No stamp when the metadata cannot be read, such as for a missing file.
std::optional<FileStamp> stamp_of(const Path& path) {
  auto meta = fs::metadata(path);
  if (!meta) return std::nullopt;
  return FileStamp{meta->modified_unix_ms, meta->length};
}

// With no instances callback this is an empty list, not an error, so no pond counts as active.
base::Result<std::vector<PondInstance>> registered_instances() {
  auto services = host_services();
  if (!services->instances) return std::vector<PondInstance>{};
  return services->instances();
}

std::optional<PondInstance> find_instance(const std::vector<PondInstance>& list, PondKey key) {
  for (const PondInstance& i : list) {
    if (i.key == key) return i;
  }
  return std::nullopt;
}

// Bit 0 of the role marks an instance that display_of refuses with kCustomSourceNotReady; only
// ready instances without it show a pond.
bool serves_content(const PondInstance& i) { return i.ready && (i.role & 1) == 0; }

// The display the main wallpaper host covers.
base::Result<std::string> legacy_display(const std::vector<DisplayInfo>& displays) {
  // The chosen display wins; otherwise the first primary display; with neither, kNoDisplays.
  if (auto chosen = display_select().display) return chosen->id;
  for (const DisplayInfo& d : displays) {
    if (d.primary) return d.id;
  }
  return base::err(code(kNoDisplays));
}

base::Result<std::string> display_of(const PondInstance& instance) {
  // Role bit 0 is refused before the id is looked at; any id other than the legacy one is itself
  // the display id.
  if (instance.role & 1) return base::err(code(kCustomSourceNotReady));
  if (instance.instance_id != kLegacyInstance) return instance.instance_id;
  return legacy_display(enumerate_displays());
}

// ---- legacy settings ----

base::Result<std::optional<json::Value>> legacy_settings(const Path& data_dir) {
  // Stamps and the generation are taken before locking, and the cache is hit only when all of them
  // and the folder match the last read.
  const std::optional<FileStamp> store = stamp_of(data_dir / "store.json");
  const std::optional<FileStamp> settings = stamp_of(data_dir / "settings.v2.json");
  const std::uint64_t generation = store_mirror_generation();
  auto guard = cache_lock().lock();
  // A poisoned cache lock is reported as busy instead of reading under it.
  if (guard.poisoned()) return base::err(code(kCustomBusy));
  LegacySettingsCache& cache = *guard;
  if (cache.data_dir == data_dir && cache.store == store && cache.settings == settings &&
      cache.generation == generation) {
    return cache.settings_object;
  }
  // A read error returns without touching the cache, so the next call tries again.
  auto text = read_store_mirror(data_dir);
  if (!text) return base::err(std::move(text.error()));
  std::optional<json::Value> object;
  if (*text) {
    std::optional<json::Value> mirror = json::parse(**text);
    const json::Value* keys = mirror ? mirror->find("keys") : nullptr;
    const json::Value* entry = keys ? keys->find("yib.settings.v1") : nullptr;
    // The entry is a string holding JSON text, so it is parsed a second time. A missing entry, a
    // non-string entry or bad text leaves object empty.
    if (entry && entry->is_string()) object = json::parse(*entry->as_string());
  }
  // Overwrites the whole cache, keyed by the stamps taken before reading, so a change during the
  // read shows up as a miss on the next call.
  cache = LegacySettingsCache{data_dir, store, settings, generation, object};
  return object;
}

// ---- capacities ----

std::uint64_t clamp_capacity(std::uint64_t n) { return std::clamp(n, kMinCapacity, kMaxCapacity); }

// Walks nested members in order. It gives null as soon as one is missing, and gives v unchanged
// for an empty list.
const json::Value* path_member(const json::Value* v, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    if (!v) return nullptr;
    v = v->find(name);
  }
  return v;
}

// Gives one entry per display, in enumeration order, with a 1-based positional name, whether a
// ready pond shows it, its capacity, and whether the display overrides the count.
json::Array display_capacities(const std::vector<DisplayInfo>& displays, const std::set<std::string>& active,
                               const json::Value* layout, const std::optional<json::Value>& settings) {
  const json::Value* s = settings ? &*settings : nullptr;
  const json::Value* unified = path_member(s, {"__fishCountUnified"});
  // Unified counting is on only when __fishCountUnified is a boolean true.
  const bool count_unified = unified && unified->as_bool() && *unified->as_bool();
  json::Array out;
  for (const DisplayInfo& d : displays) {
    const json::Value* independent = path_member(layout, {"perDisplay", d.id, "fishCountIndependent"});
    const json::Value* own = path_member(layout, {"perDisplay", d.id, "pondOverrides", "fishCount"});
    // An override needs fishCountIndependent true and a pondOverrides.fishCount member present. A
    // present but unusable count still counts as an override and falls through to the defaults
    // below.
    const bool override = independent && independent->as_bool() && *independent->as_bool() && own;
    std::optional<std::uint64_t> count;
    if (override || !count_unified) {
      for (const json::Value* candidate :
           {own, path_member(layout, {"globalPondDefaults", "fishCount"}), path_member(s, {"fishCount"})}) {
        // Takes the first candidate that settings_unsigned accepts: the display's own count, then
        // the layout's global default, then the settings' fishCount.
        if ((count = settings_unsigned(candidate))) break;
      }
    } else {
      // Unified and not overridden: only the settings' fishCount counts. For example 250 there
      // gives 200 after clamping, and none gives 66.
      count = settings_unsigned(path_member(s, {"fishCount"}));
    }
    json::Object entry;
    entry["id"] = json::Value(d.id);
    entry["name"] = json::Value("屏幕 " + std::to_string(out.size() + 1));
    entry["primary"] = json::Value(d.primary);
    entry["active"] = json::Value(active.contains(d.id));
    entry["capacity"] = json::Value::unsigned_integer(count ? clamp_capacity(*count) : kDefaultCapacity);
    entry["override"] = json::Value(override);
    out.push_back(json::Value(std::move(entry)));
  }
  return out;
}

// First entry whose "id" is a string equal to id; entries without one are skipped.
const json::Value* display_entry(const json::Array& displays, std::string_view id) {
  for (const json::Value& d : displays) {
    const json::Value* entry_id = d.find("id");
    if (entry_id && entry_id->as_string() && *entry_id->as_string() == id) return &d;
  }
  return nullptr;
}

// ---- operations ----

struct Request {
  // Holds references to the request and the capacities, so a Request must not outlive them.
  const json::Value& value;
  std::string_view op;
  std::optional<std::string> source_display;
  std::optional<PondKey> caller;
  const json::Array& displays;
  std::int64_t now_ms = 0;  // monotonic
};

Fish* find_fish(Pond& pond, std::string_view id) {
  for (Fish& f : pond.fish) {
    if (f.id == id) return &f;
  }
  return nullptr;
}

// A parked fish has no display or slot and starts adult. initialized false lets its first
// placement choose to start as fry; recovered fish pass true.
Fish new_parked_fish(std::string id, bool initialized) {
  Fish f;
  f.id = std::move(id);
  f.progress = kAdultProgress;
  f.initialized = initialized;
  return f;
}

// Anything but a finite number, including a missing member, counts as zero seconds.
double tick_seconds(const json::Value* seconds) {
  const json::Number* n = seconds ? seconds->as_number() : nullptr;
  if (!n) return 0;
  const double d = n->as_double();
  return std::isfinite(d) ? d : 0;
}

// The slot is copied as sent, or null. The name is cut to 80 characters. A color is kept only if
// it is a string under 30 bytes, else white.
json::Value slot_report(const json::Value& reported) {
  json::Object r;
  const json::Value* slot = reported.find("slot");
  r["slot"] = slot ? *slot : json::Value();
  const json::Value* name = reported.find("name");
  r["name"] = json::Value(name && name->is_string() ? base::text::cut_chars(*name->as_string(), 80) : std::string());
  const json::Value* color = reported.find("color");
  const bool color_ok = color && color->is_string() && color->as_string()->size() < 30;
  r["color"] = json::Value(color_ok ? *color->as_string() : std::string("#ffffff"));
  return json::Value(std::move(r));
}

// Steps before the growth: who writes this display's growth, and how many seconds it may add.
base::Result<double> tick_prelude(CustomFishState& state, const Request& r) {
  // Only a pond host call carries both a caller and its display; panel calls cannot tick.
  if (!r.source_display || !r.caller) return base::err(code(kCustomHostRequired));
  auto list = registered_instances();
  if (!list) return base::err(std::move(list.error()));
  const std::optional<PondInstance> self = find_instance(*list, *r.caller);
  if (!self) return base::err(code(kInstanceStale));
  if (!self->ready) return base::err(code(kCustomSourceNotReady));
  // Another instance that last ticked this display blocks the caller only while it is still
  // registered and ready. Otherwise the caller takes the display over.
  const auto previous = state.writers.find(*r.source_display);
  if (previous != state.writers.end() && !(previous->second.key == *r.caller)) {
    const std::optional<PondInstance> other = find_instance(*list, previous->second.key);
    if (other && other->ready) return base::err(code("CUSTOM_DISPLAY_WRITER_EXISTS"));
  }
  std::int64_t allowance_ms = kFirstTickAllowanceMs;
  if (previous != state.writers.end()) {
    // Elapsed time since this display's last tick, from any writer, clamped to [0, 10000] ms.
    allowance_ms = std::clamp<std::int64_t>(r.now_ms - previous->second.at_ms, 0, 10'000);
  }
  // Recorded before growth, and kept even if a later step fails, since fail restores only the
  // documents.
  state.writers[*r.source_display] = TickWriter{*r.caller, r.now_ms};
  const double allowance = static_cast<double>(allowance_ms) / 1000.0;
  // The requested seconds are clamped to [0, allowance], then to 10. For example, a previous tick
  // 2500 ms ago and seconds 4 give 2.5.
  return std::clamp(std::clamp(tick_seconds(r.value.find("seconds")), 0.0, allowance), 0.0, kMaxTickSeconds);
}

void grow(CustomFishState& state, const Request& r, double dt) {
  const json::Value* food = r.value.find("food");
  for (Fish& f : state.docs->pond.fish) {
    // Only fish on the ticking display that are not yet adult grow.
    if (f.display_id != r.source_display || f.progress >= kAdultProgress) continue;
    double offered = 0;
    // Food is looked up by fish id; a count is capped at 5 units, then turned into seconds.
    if (const std::optional<std::uint64_t> n = settings_unsigned(food ? food->find(f.id) : nullptr)) {
      offered = static_cast<double>(std::min(*n, kMaxFoodPerTick)) * kSecondsPerFood;
    }
    f.runtime += dt;
    f.window_runtime += dt;
    double window_so_far = f.window_bonus;
    // Once a window's runtime passes an hour it wraps, and the bonus used so far starts again from
    // zero.
    if (f.window_runtime >= kFeedWindowSeconds) {
      f.window_runtime = std::fmod(f.window_runtime, kFeedWindowSeconds);
      window_so_far = 0;
    }
    // The bonus is what remains of the window's 600 s. For example, 500 already used and 3 food
    // (360 offered) give 100. Progress then grows by dt plus the bonus, capped at adult.
    const double bonus = std::min(offered, std::max(kWindowBonusCap - window_so_far, 0.0));
    f.window_bonus = window_so_far + bonus;
    f.feed_bonus += bonus;
    f.progress = std::min(f.progress + dt + bonus, kAdultProgress);
  }
  // A slots array replaces this display's reports, keeping at most 200. Without one, the previous
  // reports stay.
  if (const json::Value* slots = r.value.find("slots"); slots && slots->is_array()) {
    json::Array reports;
    for (const json::Value& s : *slots->as_array()) {
      if (reports.size() == kMaxSlotReports) break;
      reports.push_back(slot_report(s));
    }
    state.slot_reports[*r.source_display] = json::Value(std::move(reports));
  }
}

base::Result<void> place(Pond& pond, const Request& r) {
  const std::string* id = string_member(r.value, "id");
  if (!id) return base::err(code("CUSTOM_ID_REQUIRED"));
  const std::string* display = string_member(r.value, "displayId");
  if (!display) return base::err(code("CUSTOM_DISPLAY_REQUIRED"));
  const json::Value* entry = display_entry(r.displays, *display);
  const json::Value* active = entry ? entry->find("active") : nullptr;
  // The display must be in the capacities and marked active, meaning a ready pond shows it.
  if (!active || !active->as_bool() || !*active->as_bool()) return base::err(code(kDisplayUnavailable));
  const std::optional<std::uint64_t> slot = settings_unsigned(r.value.find("slot"));
  // The slot must be below the display's recorded capacity; a missing capacity counts as 0, which
  // refuses every slot.
  if (!slot || *slot >= record_capacity(entry).value_or(0)) return base::err(code("CUSTOM_SLOT_INVALID"));
  Fish* placed = find_fish(pond, *id);
  if (!placed) return base::err(code("CUSTOM_NOT_FOUND"));
  Fish* occupant = nullptr;
  for (Fish& f : pond.fish) {
    if (f.display_id == *display && f.slot == *slot) {
      occupant = &f;
      break;
    }
  }
  const std::string* expected = string_member(r.value, "expectedId");
  // With expectedId, the slot must hold exactly that fish. Without it, the slot must be empty.
  // Either way a slot changed by someone else is refused.
  if (expected ? !occupant || occupant->id != *expected : occupant != nullptr) {
    return base::err(code("CUSTOM_TARGET_CHANGED"));
  }
  // A different occupant is parked; if the fish is already in that slot, it stays.
  if (occupant && occupant != placed) {
    occupant->display_id.reset();
    occupant->slot.reset();
  }
  // Only the first placement of an uninitialized fish reads "fry": true starts it at 0, anything
  // else at adult. Later placements keep its progress.
  if (!placed->initialized) {
    const json::Value* fry = r.value.find("fry");
    placed->progress = fry && fry->as_bool() && *fry->as_bool() ? 0.0 : kAdultProgress;
    placed->initialized = true;
  }
  // Moving the fish frees its old slot implicitly, since a fish holds one slot at most.
  placed->display_id = *display;
  placed->slot = *slot;
  return {};
}

// Non-string entries and unknown ids are skipped, so once "ids" is an array, parking never fails.
base::Result<void> park(Pond& pond, const Request& r) {
  const json::Value* ids = r.value.find("ids");
  if (!ids || !ids->is_array()) return base::err(code("CUSTOM_IDS_REQUIRED"));
  for (const json::Value& id : *ids->as_array()) {
    if (!id.is_string()) continue;
    if (Fish* f = find_fish(pond, *id.as_string())) {
      f->display_id.reset();
      f->slot.reset();
    }
  }
  return {};
}

// Only a fish now on a display can be located. The id and time are kept for the answer's locateId.
base::Result<void> locate(CustomFishState& state, const Request& r) {
  const std::string* id = string_member(r.value, "id");
  Fish* f = id ? find_fish(state.docs->pond, *id) : nullptr;
  if (!f || !f->display_id) return base::err(code("CUSTOM_NOT_IN_POND"));
  state.locate = std::pair(*id, r.now_ms);
  return {};
}

// A missing or unusable catalogRevision never matches.
bool revision_matches(const json::Value& request, std::uint64_t revision) {
  const std::optional<std::uint64_t> given = settings_unsigned(request.find("catalogRevision"));
  return given && *given == revision;
}

base::Result<void> bump_revision(CustomFishDocuments& docs) {
  // Refuses at the maximum instead of wrapping, since revisions must only grow.
  if (docs.catalog_revision == UINT64_MAX) return base::err(code(kCustomRevisionOverflow));
  ++docs.catalog_revision;
  return {};
}

base::Result<void> replace_catalog(CustomFishDocuments& docs, const Request& r) {
  // The caller must name the current revision, so an edit based on an older catalog is refused.
  if (!revision_matches(r.value, docs.catalog_revision)) return base::err(code("CUSTOM_TARGET_CHANGED"));
  const json::Value* list = r.value.find("list");
  if (!list || !list->is_array() || !catalog_list_valid(*list->as_array())) {
    return base::err(code(kCustomCatalogInvalid));
  }
  const json::Array& entries = *list->as_array();
  // An identical list changes nothing and does not bump the revision.
  if (entries == docs.catalog) return {};
  std::set<std::string> listed;
  for (const json::Value& entry : entries) {
    // Read without checks because catalog_list_valid accepted the list above. New ids join the
    // pond as parked, uninitialized fish.
    const std::string& id = *entry.find("id")->as_string();
    listed.insert(id);
    if (!find_fish(docs.pond, id)) docs.pond.fish.push_back(new_parked_fish(id, false));
  }
  // Fish whose ids left the catalog are removed from the pond.
  std::erase_if(docs.pond.fish, [&](const Fish& f) { return !listed.contains(f.id); });
  docs.catalog = entries;
  return bump_revision(docs);
}

base::Result<void> recover_select(CustomFishDocuments& docs, const Request& r) {
  if (!revision_matches(r.value, docs.catalog_revision)) return base::err(code("CUSTOM_TARGET_CHANGED"));
  auto choices = recovery_candidates(docs.data_dir, docs.catalog);
  if (!choices) return base::err(std::move(choices.error()));
  const json::Value* indices = r.value.find("indices");
  if (!indices || !indices->is_array()) return base::err(code("CUSTOM_IDS_REQUIRED"));
  std::vector<std::uint64_t> wanted;
  // Each index must be an unsigned number and appear once; otherwise the whole request is refused
  // before anything is added.
  for (const json::Value& i : *indices->as_array()) {
    const std::optional<std::uint64_t> index = settings_unsigned(&i);
    if (!index || std::find(wanted.begin(), wanted.end(), *index) != wanted.end()) {
      return base::err(code("CUSTOM_IDS_REQUIRED"));
    }
    wanted.push_back(*index);
  }
  for (const std::uint64_t index : wanted) {
    const json::Value* choice = nullptr;
    for (const json::Value& c : *choices) {
      // Matches a candidate by its "index" member; if several match, the last one wins.
      if (settings_unsigned(c.find("index")) == index) choice = &c;
    }
    if (!choice) return base::err(code("CUSTOM_TARGET_CHANGED"));
    json::Value entry = *choice->find("definition");
    const std::string id = recovered_fish_id(index, entry);
    // The definition's id is replaced by the one recovered_fish_id gives, and the entry is
    // validated alone before it joins the catalog.
    if (json::Object* o = entry.as_object()) (*o)["id"] = json::Value(id);
    if (!catalog_list_valid(json::Array{entry})) return base::err(code(kCustomCatalogInvalid));
    docs.catalog.push_back(std::move(entry));
    docs.pond.fish.push_back(new_parked_fish(id, true));
  }
  // One bump covers all added entries, even an empty selection. Entries added before a failure are
  // undone by the caller's restore.
  return bump_revision(docs);
}

// Slots stay unique and below each display's capacity; a display that holds more fish than its capacity
// keeps its slots as they are.
void normalize_slots(Pond& pond, const json::Array& displays) {
  // Works per listed display with a text id; fish on displays not listed keep their slots.
  for (const json::Value& d : displays) {
    const std::optional<std::string> id = record_id_text(&d);
    if (!id) continue;
    const std::uint64_t capacity = record_capacity(&d).value_or(0);
    std::vector<Fish*> here;
    for (Fish& f : pond.fish) {
      if (f.display_id == *id) here.push_back(&f);
    }
    // With capacity 0, any fish present means this skip.
    if (here.size() > capacity) continue;
    std::set<std::uint64_t> taken;
    for (Fish* f : here) {
      // The first fish, in pond order, to hold a valid slot keeps it. Duplicates and slots at or
      // above capacity are cleared.
      if (f->slot && *f->slot < capacity && taken.insert(*f->slot).second) continue;
      f->slot.reset();
    }
    std::uint64_t next = 0;
    // Cleared fish get the lowest free slots in pond order. For example, capacity 3 and slots {1,
    // 1, 5} become {1, 0, 2}.
    for (Fish* f : here) {
      if (f->slot) continue;
      while (taken.contains(next)) ++next;
      f->slot = next;
      taken.insert(next);
    }
  }
}

// Removes the snapshots of revisions below the current one other than the previous one, each with its
// backup. A snapshot above the current revision stays: revisions only grow, so it comes from before a
// restart at revision 1 (a pond lost with its backup) and may hold the only copy of the user's designs.
void prune_snapshots(const Path& data_dir, std::uint64_t current, std::uint64_t previous) {
  // A failed listing removes nothing. A ".bak" name is judged by its snapshot's revision, and
  // failed removals are ignored. For example, current 7 and previous 6 remove revisions 1 to 5
  // only.
  auto listing = fs::list_dir(data_dir);
  if (!listing) return;
  for (const fs::DirEntry& e : *listing) {
    std::string_view name = e.name;
    if (name.ends_with(".bak")) name.remove_suffix(4);
    const std::optional<std::uint64_t> revision = snapshot_name_revision(name);
    if (revision && *revision < current && *revision != previous) (void)fs::remove_file(e.path);
  }
}

// The view is rebuilt only when either file's stamp or the catalog revision changed; otherwise the
// cached one is returned.
const RecoveryView& recovery_view(CustomFishState& state) {
  const CustomFishDocuments& docs = *state.docs;
  const Path conflicts_path = docs.data_dir / std::string(kFishConflictsFile);
  const Path record_path = docs.data_dir / std::string(kFishRecoveryFile);
  RecoveryView now;
  now.conflicts = stamp_of(conflicts_path);
  now.record = stamp_of(record_path);
  now.catalog_revision = docs.catalog_revision;
  if (state.recovery && state.recovery->conflicts == now.conflicts && state.recovery->record == now.record &&
      state.recovery->catalog_revision == now.catalog_revision) {
    return *state.recovery;
  }
  auto choices = recovery_candidates(docs.data_dir, docs.catalog);
  // If the candidates cannot be read, choices stays empty instead of failing the answer.
  if (choices) now.choices = std::move(*choices);
  auto record = read_custom_json(record_path);
  now.rebuilt = record && *record && recovery_growth_reset(&**record);
  now.notice = fs::exists(record_path);
  // Returns a reference into state.recovery, valid until the next rebuild replaces it.
  return state.recovery.emplace(std::move(now));
}

// The answer from its parts: the documents, the slots' runtime reports, the fish last located and the
// recovery view.
json::Value answer_of(const json::Array& catalog, std::uint64_t catalog_revision, const Pond& pond,
                      json::Value runtime, const std::optional<std::pair<std::string, std::int64_t>>& locate,
                      const RecoveryView& recovery, const Request& r) {
  json::Object a;
  a["schema"] = json::Value::integer(1);
  a["catalogRevision"] = json::Value::unsigned_integer(catalog_revision);
  // When the request already names the current revision, the catalog is sent as null to spare a
  // caller that has it.
  a["catalog"] = revision_matches(r.value, catalog_revision) ? json::Value() : json::Value(catalog);
  a["fish"] = fish_list_to_value(pond.fish);
  a["displays"] = json::Value(r.displays);
  a["runtime"] = std::move(runtime);
  // locateId is shown only within 7 s of the locate, measured on the monotonic clock.
  const bool located = locate && r.now_ms - locate->second < kLocateShownMs;
  a["locateId"] = located ? json::Value(locate->first) : json::Value();
  a["sourceDisplayId"] = r.source_display ? json::Value(*r.source_display) : json::Value();
  a["recoveryChoices"] = json::Value(recovery.choices);
  a["recoveryMode"] = json::Value(recovery.rebuilt ? "rebuilt_adult" : "restored");
  a["recoveryNotice"] = json::Value(recovery.notice);
  return json::Value(std::move(a));
}

// Builds the answer from the locked state; it also refreshes the cached recovery view that publish
// then copies.
json::Value build_answer(CustomFishState& state, const Request& r) {
  const CustomFishDocuments& docs = *state.docs;
  const RecoveryView& recovery = recovery_view(state);
  return answer_of(docs.catalog, docs.catalog_revision, docs.pond, runtime_map_to_value(state.slot_reports),
                   state.locate, recovery, r);
}

// Publishes the state as a request that finished its writes left it. `catalog_changed`: the catalog may
// differ from the published one at the same revision (a load or a catalog operation).
void publish(const CustomFishState& state, bool catalog_changed) {
  const CustomFishDocuments& docs = *state.docs;
  const std::shared_ptr<const PublishedFish> before = published_fish();
  auto next = std::make_shared<PublishedFish>();
  next->data_dir = docs.data_dir;
  // The previous catalog pointer is reused only when the caller flags no catalog change and the
  // folder and revision are the same.
  if (!catalog_changed && before && before->catalog && before->data_dir == docs.data_dir &&
      before->catalog_revision == docs.catalog_revision) {
    next->catalog = before->catalog;
  } else {
    next->catalog = std::make_shared<const json::Array>(docs.catalog);
  }
  next->catalog_revision = docs.catalog_revision;
  // The pond, runtime and recovery are copied, so later changes under the state lock never reach
  // readers of this copy.
  next->pond = docs.pond;
  next->runtime = runtime_map_to_value(state.slot_reports);
  next->locate = state.locate;
  next->recovery = state.recovery;
  set_published_fish(std::move(next));
}

// A "get" answered from the published state, when it would change and write nothing: its slots stand as
// published, both documents are on disk, and the recovery files are as the published view saw them.
std::optional<json::Value> published_get(const Path& data_dir, const Request& r) {
  const std::shared_ptr<const PublishedFish> p = published_fish();
  // A copy from before any locked request, without a recovery view, or from another folder cannot
  // answer.
  if (!p || !p->catalog || !p->recovery || p->data_dir != data_dir) return std::nullopt;
  Pond pond = p->pond;
  // Normalizing a copy against the current capacities shows whether a locked "get" would move
  // slots. If it would, the locked path must do that and write.
  normalize_slots(pond, r.displays);
  // The published pond carries the revision set before its write, so the copy needs it too to
  // compare equal.
  pond.catalog_revision = p->catalog_revision;
  if (!same_pond(pond, p->pond)) return std::nullopt;
  // Both the current snapshot and the pond file must still exist, or the locked path must write
  // them again.
  if (!fs::is_file(data_dir / catalog_snapshot_name(p->catalog_revision)) ||
      !fs::is_file(data_dir / std::string(kFishPondFile))) {
    return std::nullopt;
  }
  // The recovery files must still have the stamps the published view saw, or its choices and
  // notice could be out of date.
  if (stamp_of(data_dir / std::string(kFishConflictsFile)) != p->recovery->conflicts ||
      stamp_of(data_dir / std::string(kFishRecoveryFile)) != p->recovery->record ||
      p->recovery->catalog_revision != p->catalog_revision) {
    return std::nullopt;
  }
  return answer_of(*p->catalog, p->catalog_revision, p->pond, p->runtime, p->locate, *p->recovery, r);
}

std::string lease_script(const json::Value& notice) {
  // The notice becomes the event's detail; the trailing void 0 makes the script's own value
  // undefined.
  return "window.dispatchEvent(new CustomEvent('yib-custom-fish-change',{detail:" + json::write_compact(notice) +
         "}));void 0";
}

void broadcast_custom_fish_change(const CustomFishLease& lease) {
  auto services = host_services();
  // Needs both callbacks; without them, or if listing the instances fails, no notice is sent.
  if (!services->instances || !services->post_page_script) return;
  auto list = services->instances();
  if (!list) return;
  const std::string script = lease_script(lease.notice);
  std::optional<base::Result<std::string>> legacy;
  for (const PondInstance& i : *list) {
    if (!serves_content(i)) continue;
    std::optional<std::string> display = i.instance_id;
    if (i.instance_id == kLegacyInstance) {
      // The legacy host's display is resolved at most once per broadcast. If that fails, the
      // legacy host gets no notice.
      if (!legacy) legacy = legacy_display(enumerate_displays());
      display = *legacy ? std::optional<std::string>(**legacy) : std::nullopt;
    }
    // Only content-serving ponds on a display the lease names are posted to, and post failures are
    // ignored.
    if (display && lease.displays.contains(*display)) (void)services->post_page_script(i.key, script);
  }
}

}  // namespace

void set_custom_fish_host_services(CustomFishHostServices services) {
  // Built before locking, so the lock covers only the pointer swap.
  auto shared = std::make_shared<const CustomFishHostServices>(std::move(services));
  std::lock_guard lock(services_cell().mu);
  services_cell().services = std::move(shared);
}

base::Result<std::string> instance_display_id(PondKey key) {
  auto list = registered_instances();
  if (!list) return base::err(std::move(list.error()));
  const std::optional<PondInstance> instance = find_instance(*list, key);
  if (!instance) return base::err(code(kInstanceStale));
  return display_of(*instance);
}

std::optional<CustomFishLease> make_custom_fish_lease(const json::Value& request, const std::vector<Fish>& before,
                                                      const std::vector<Fish>& after) {
  const std::string* op = string_member(request, "op");
  // Only these four operations produce a notice; tick, get and recover_select do not.
  if (!op || (*op != "place" && *op != "park" && *op != "locate" && *op != "catalog")) return std::nullopt;
  const std::int64_t unix_ms = platform::clock::unix_ms();
  // A negative wall clock gives no notice, since expiresAt would be meaningless.
  if (unix_ms < 0) return std::nullopt;
  const std::string* id = string_member(request, "id");
  std::set<std::string> parked;
  if (const json::Value* ids = request.find("ids"); ids && ids->is_array()) {
    for (const json::Value& i : *ids->as_array()) {
      if (i.is_string()) parked.insert(*i.as_string());
    }
  }
  // catalog touches every fish, park the listed ids, and place and locate the one id.
  const auto matches = [&](const Fish& f) {
    if (*op == "catalog") return true;
    if (*op == "park") return parked.contains(f.id);
    return id && f.id == *id;
  };
  CustomFishLease lease;
  // Displays of matching fish both before and after the change are included, so a move notifies
  // the old display and the new one.
  for (const std::vector<Fish>* list : {&before, &after}) {
    for (const Fish& f : *list) {
      if (f.display_id && matches(f)) lease.displays.insert(*f.display_id);
    }
  }
  json::Value display;
  // For locate, the display is where the fish is now; for other operations it is the request's
  // displayId, or null.
  if (*op == "locate") {
    for (const Fish& f : after) {
      if (id && f.id == *id && f.display_id) display = json::Value(*f.display_id);
    }
  } else if (const std::string* d = string_member(request, "displayId")) {
    display = json::Value(*d);
  }
  json::Object notice;
  notice["action"] = json::Value(*op);
  notice["id"] = id ? json::Value(*id) : json::Value();
  notice["displayId"] = std::move(display);
  const json::Value* slot = request.find("slot");
  notice["slot"] = slot ? *slot : json::Value();
  // The token is the process id and the next counter value.
  notice["token"] = json::Value(fmt::format("{}-{}", platform::process::current_pid(), lease_counter.fetch_add(1)));
  notice["expiresAt"] = json::Value::integer(unix_ms + kLeaseLifetimeMs);
  lease.notice = json::Value(std::move(notice));
  return lease;
}

base::Result<json::Value> custom_fish_request(const Path& data_dir, const json::Value& request,
                                              std::optional<PondKey> caller) {
  // 1. The calling pond's display.
  std::optional<std::string> source_display;
  // For a pond host, an unknown instance fails as stale, and a role-bit instance as not ready,
  // before any file is read.
  if (caller) {
    auto display = instance_display_id(*caller);
    if (!display) return base::err(std::move(display.error()));
    source_display = std::move(*display);
  }
  // 2. The pages' legacy settings.
  auto settings = legacy_settings(data_dir);
  if (!settings) return base::err(std::move(settings.error()));
  // 3. The displays that a ready pond shows.
  const std::vector<DisplayInfo> displays = enumerate_displays();
  std::set<std::string> active;
  {
    auto list = registered_instances();
    if (!list) return base::err(std::move(list.error()));
    std::optional<base::Result<std::string>> legacy;
    for (const PondInstance& i : *list) {
      if (!serves_content(i)) continue;
      if (i.instance_id != kLegacyInstance) {
        active.insert(i.instance_id);
        continue;
      }
      if (!legacy) legacy = legacy_display(displays);
      if (*legacy) active.insert(**legacy);
    }
  }
  // 4, 5. The layout and the capacities.
  auto layout = read_display_layout(data_dir);
  if (!layout) return base::err(std::move(layout.error()));
  const json::Array capacities = display_capacities(displays, active, *layout ? &**layout : nullptr, *settings);

  const std::string* op_text = string_member(request, "op");
  const std::string_view op = op_text ? std::string_view(*op_text) : std::string_view("get");
  // "capacity" needs neither the state lock nor the documents.
  if (op == "capacity") {
    json::Object answer;
    answer["schema"] = json::Value::integer(1);
    answer["displays"] = json::Value(capacities);
    return json::Value(std::move(answer));
  }

  // A "get" first tries the published copy without the state lock. If that is unusable, it falls
  // through to the locked path below.
  if (op == "get") {
    const Request r{request, op, source_display, caller, capacities, platform::clock::steady_ms()};
    if (std::optional<json::Value> answer = published_get(data_dir, r)) return std::move(*answer);
  }

  // 7. The documents, loaded once per data folder.
  auto guard = state_lock().lock();
  if (guard.poisoned()) return base::err(code(kCustomBusy));
  CustomFishState& state = *guard;
  bool loaded_now = false;
  // Loads when nothing is loaded or the folder changed. Replacing the state also drops tick
  // writers, slot reports, the locate and the recovery view.
  if (!state.docs || state.docs->data_dir != data_dir) {
    auto loaded = load_custom_fish(data_dir, capacities);
    if (!loaded) return base::err(std::move(loaded.error()));
    state = CustomFishState{std::move(*loaded), std::nullopt, {}, {}};
    loaded_now = true;
  }
  CustomFishDocuments& docs = *state.docs;

  // 8. What a failure puts back.
  const Pond pond_before = docs.pond;
  const std::uint64_t revision_before = docs.catalog_revision;
  std::optional<json::Array> catalog_before;
  // The catalog is copied only for the two operations that change it.
  if (op == "catalog" || op == "recover_select") catalog_before = docs.catalog;
  // Restores the documents only. Tick writers, slot reports and the locate stay as the operation
  // left them.
  const auto fail = [&](std::string error) -> base::Result<json::Value> {
    docs.pond = pond_before;
    docs.catalog_revision = revision_before;
    if (catalog_before) docs.catalog = std::move(*catalog_before);
    return base::err(std::move(error));
  };

  const Request r{request, op, source_display, caller, capacities, platform::clock::steady_ms()};
  // 9, 10. The operation.
  base::Result<void> done;
  // A "get" that reached here still normalizes slots and writes below, which repairs what made the
  // published copy unusable.
  if (op == "get") {
  } else if (op == "tick") {
    auto dt = tick_prelude(state, r);
    if (!dt) return fail(std::move(dt.error()));
    grow(state, r, *dt);
  } else if (op == "park" || op == "place" || op == "locate" || op == "catalog" || op == "recover_select") {
    // Panel operations are refused from any pond host.
    if (caller) return fail(code(kCustomPanelRequired));
    if (op == "park") done = park(docs.pond, r);
    if (op == "place") done = place(docs.pond, r);
    if (op == "locate") done = locate(state, r);
    if (op == "catalog") done = replace_catalog(docs, r);
    if (op == "recover_select") done = recover_select(docs, r);
  } else {
    return fail(code(kCustomOperationUnknown));
  }
  if (!done) return fail(std::move(done.error()));

  // 11, 12. Slots, then the files.
  normalize_slots(docs.pond, capacities);
  docs.pond.catalog_revision = docs.catalog_revision;
  if (write_hook()) write_hook()();
  // Gets the state from before the operation too, so the write can compare against it.
  if (auto persisted = persist_custom_fish(data_dir, docs.catalog, docs.catalog_revision, docs.pond, request,
                                           pond_before, revision_before);
      !persisted) {
    return fail(std::move(persisted.error()));
  }
  // 13. Snapshots of older revisions go.
  if (docs.catalog_revision != revision_before) prune_snapshots(data_dir, docs.catalog_revision, revision_before);

  // 14. The answer, then the notice to the ponds (after the lock is released).
  json::Value answer = build_answer(state, r);
  // A fresh load and the catalog operations may change the catalog at the same revision, so
  // publish must not reuse the old catalog.
  publish(state, loaded_now || op == "catalog" || op == "recover_select");
  // The lease is computed under the lock from the before and after fish. Posting scripts happens
  // after unlocking, so ponds never wait on it.
  std::optional<CustomFishLease> lease = make_custom_fish_lease(request, pond_before.fish, docs.pond.fish);
  guard.unlock();
  if (lease) broadcast_custom_fish_change(*lease);
  return answer;
}

void set_custom_fish_write_hook_for_testing(std::function<void()> hook) { write_hook() = std::move(hook); }

// Clears poison, then resets the state, the published copy, the write hook and the settings cache.
// The host services are left as set.
void reset_custom_fish_for_testing() {
  state_lock().clear_poison();
  *state_lock().lock() = CustomFishState{};
  set_published_fish(nullptr);
  write_hook() = {};
  cache_lock().clear_poison();
  *cache_lock().lock() = LegacySettingsCache{};
}

}  // namespace stores
