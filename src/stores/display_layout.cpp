/*
 * Implements the display-layout store: cached reads of the layout file, two strengths of
 * validation, and the locked, revisioned edit. Reads go through read_display_file, which keeps up
 * to four per-path change caches, and then through a one-entry cache of the last parsed document
 * keyed by path and exact bytes. An edit runs under layout_lock: apply_display_layout_edit reads
 * the stored document, checks the revision and base display, and normalizes turtle values into a
 * separate check copy. It then validates that copy with check_edit_copy, raises the revision,
 * serializes and writes, and write_display_layout_file wakes the change subscribers.
 */
#include "stores/display_layout.h"

#include <algorithm>
#include <memory>
#include <array>
#include <atomic>
#include <string>
#include <utility>

#include "base/changed_file.h"
#include "base/fs.h"
#include "base/mutex.h"
#include "base/once.h"
#include "platform/env.h"
#include "stores/settings_rules.h"
#include "stores/settings_store.h"

namespace stores {
namespace {

using json::Value;

// The guarded state is empty: the mutex only serializes edits and records poisoning when a holder
// fails.
base::Mutex<DisplayLayoutLockState>& layout_lock() {
  static base::NoDestructor<base::Mutex<DisplayLayoutLockState>> lock;
  return *lock;
}

bool schema_is_two(const Value& document) {
  const std::optional<std::uint64_t> schema = settings_unsigned(document.find("schema"));
  return schema && *schema == 2;
}

// Both bounds are inclusive: for fishCount, 10 and 200 pass, while 9 and 201 fail.
bool unsigned_in(const Value& value, std::uint64_t low, std::uint64_t high) {
  const std::optional<std::uint64_t> u = settings_unsigned(&value);
  return u && *u >= low && *u <= high;
}

// The first key that matches decides the rule. A key in none of the tables returns false, so
// validate_pond_settings refuses unknown keys as well as bad values.
bool pond_setting_valid(std::string_view key, const Value& value) {
  if (key == "season") return unsigned_in(value, 0, 4);
  if (key == "weather") return unsigned_in(value, 0, 1);
  if (key == "seasonFx") return unsigned_in(value, 0, 3);
  if (key == "fishCount") return unsigned_in(value, 10, 200);
  if (key == "turtleCount" || key == "turtleSpecies") return turtle_setting_valid(key, value).valid;
  if (key == "fishSize" || key == "fishSpeed") return number_in(value, 0.5, 3);
  if (key == "turtleBaskingX" || key == "turtleBaskingY" || key == "weatherIntensity")
    return number_in(value, 0, 100);
  // These keys accept only JSON booleans; 0 or 1 is refused.
  static constexpr std::array<std::string_view, 9> kBooleans = {
      "shyFish", "dayCycle", "sunlight", "idleEvents", "turtleBasking", "useGpuRipples", "enableFeeding",
      "useGpuCaustics", "enableCaustics"};
  for (std::string_view b : kBooleans)
    if (key == b) return value.is_bool();
  static constexpr std::array<std::string_view, 9> kWideNumbers = {
      "fpsCap", "nightDim", "saturation", "feedingRange", "renderVersion", "rippleStrength", "fishShadowGain",
      "fishShadowHeight", "sunlightPeriod"};
  for (std::string_view w : kWideNumbers)
    if (key == w) return number_in(value, 0, 10000);
  if (is_lighting_key(key)) return number_in(value, 0, 10000);
  return false;
}

// The section `name` of `perDisplay.<id>` in `document`, or nullptr.
const Value* per_display_section(const Value& document, const std::string& id, std::string_view name) {
  const Value* per_display = document.find("perDisplay");
  if (!per_display) return nullptr;
  const Value* entry = per_display->find(id);
  return entry ? entry->find(name) : nullptr;
}

// A mutable lookup that never inserts, unlike operator[]. This keeps the normalize step from
// adding members to the proposal or the check copy.
Value* member(Value& object, const std::string& name) {
  json::Object* o = object.as_object();
  if (!o) return nullptr;
  auto it = o->find(name);
  return it == o->end() ? nullptr : &it->second;
}

// The full check of an edit's copy, after the turtle values were made safe.
base::Result<void> check_edit_copy(const Value& copy, std::string_view expected_owner) {
  // The order of these checks fixes which error an edit answers first. "span" is refused here
  // although validate_display_layout accepts it.
  if (!copy.is_object() || !schema_is_two(copy)) return base::err("LAYOUT_SCHEMA_UNSUPPORTED");

  const std::string* layout = copy.find("layout") ? copy.find("layout")->as_string() : nullptr;
  if (!layout || (*layout != "single" && *layout != "independent")) return base::err("SPAN_NOT_READY");

  const Value* owner = copy.find("ownerDisplayId");
  const std::string* owner_text = owner ? owner->as_string() : nullptr;
  // An unsafe expected_owner also answers OWNER_TRANSFER_NOT_READY, even when the document carries
  // the same text.
  if (!is_safe_layout_key(expected_owner) || !owner_text || *owner_text != expected_owner)
    return base::err("OWNER_TRANSFER_NOT_READY");

  const Value* enabled_value = copy.find("enabledDisplayIds");
  const json::Array* enabled = enabled_value ? enabled_value->as_array() : nullptr;
  if (!enabled || enabled->empty() || enabled->size() > kMaxEnabledDisplays)
    return base::err("DISPLAY_SELECTION_INVALID");
  // Each id is compared with every earlier one. With at most 64 ids this is at most 2,016
  // comparisons.
  for (std::size_t i = 0; i < enabled->size(); ++i) {
    const std::string* id = (*enabled)[i].as_string();
    if (!id || !is_safe_layout_key(*id)) return base::err("DISPLAY_ID_INVALID");
    for (std::size_t j = 0; j < i; ++j)
      if ((*enabled)[j] == (*enabled)[i]) return base::err("DISPLAY_ID_DUPLICATE");
  }
  // For example, enabled ["A","B"] with owner "C" fails here.
  if (!json_array_contains_str(enabled_value, expected_owner)) return base::err("OWNER_MUST_REMAIN_ENABLED");
  // For example, "single" with ["A","B"] fails, while "independent" with ["A","B"] passes.
  if (*layout == "single" && enabled->size() != 1) return base::err("SINGLE_SELECTION_INVALID");

  if (const Value* defaults = copy.find("globalPondDefaults")) {
    if (auto r = validate_pond_settings(*defaults); !r) return r;
  }
  if (const Value* per_display = copy.find("perDisplay")) {
    const json::Object* entries = per_display->as_object();
    if (!entries) return base::err("PER_DISPLAY_INVALID");
    for (const auto& [id, entry] : *entries) {  // ascending key order
      if (!is_safe_layout_key(id) || !entry.is_object()) return base::err("PER_DISPLAY_INVALID");
      if (const Value* overrides = entry.find("pondOverrides")) {
        if (auto r = validate_pond_settings(*overrides); !r) return r;
      }
      if (const Value* clock = entry.find("clock")) {
        const Value* enabled_flag = clock->find("enabled");
        if (!clock->is_object() || (enabled_flag && !enabled_flag->is_bool())) return base::err("CLOCK_INVALID");
      }
    }
  }
  return {};
}

}  // namespace

// The cache word holds generation*2+answer, and all ones means nothing has been read yet. For
// example, generation 5 with the mode on stores 11; a later call sees 11>>1 == 5 and answers 11&1,
// which is on.
bool multidisplay_enabled() {
  // The answer with the environment generation it was read at (generation * 2 + answer): the selection asks
  // several times a second, and the variable is read again only after the environment changed.
  static std::atomic<std::uint64_t> known{~std::uint64_t{0}};
  const std::uint64_t generation = platform::env::generation();
  const std::uint64_t seen = known.load(std::memory_order_acquire);
  if (seen != ~std::uint64_t{0} && (seen >> 1) == generation) return (seen & 1) != 0;
  const platform::env::GetResult r = platform::env::get("YIB_MULTIDISPLAY_EXPERIMENTAL");
  // Only a readable value of exactly "0" turns the mode off. An unset variable or any other read
  // status leaves it on.
  const bool on = !(r.status == platform::env::GetStatus::Value && r.value == "0");
  known.store((generation << 1) | (on ? 1 : 0), std::memory_order_release);
  return on;
}

// The size limit counts bytes, so a non-ASCII id reaches the 1,024 limit with fewer characters.
bool is_safe_layout_key(std::string_view id) {
  return !id.empty() && id.size() <= kMaxDisplayIdBytes && id != "__proto__" && id != "prototype" &&
         id != "constructor";
}

bool json_array_contains_str(const json::Value* array, std::string_view text) {
  if (!array) return false;
  const json::Array* elements = array->as_array();
  if (!elements) return false;
  for (const Value& e : *elements) {
    const std::string* s = e.as_string();
    if (s && *s == text) return true;
  }
  return false;
}

std::optional<std::string> layout_base_display_id(const DisplayLayout& document) {
  if (!document.is_object()) return std::nullopt;
  const Value* id = document.find("baseDisplayId");
  if (!id) id = document.find("ownerDisplayId");
  if (!id || !id->is_string()) return std::nullopt;
  return *id->as_string();
}

base::Result<void> require_layout_panel(std::string_view window_label) {
  if (window_label == "editor" || window_label == "settings") return {};
  return base::err("LAYOUT_PANEL_REQUIRED");
}

namespace {

// Entries stay in insertion order: a cache hit does not move its entry, so eviction drops the
// oldest added path, not the least recently used.
struct DisplayFileCaches {
  std::vector<base::fs::ChangedFileCache> files;  // by path, the latest last; a few folders at most
  // Keeps the reads of evicted entries, so display_file_reads does not drop when an entry is
  // evicted.
  std::uint64_t reads_of_dropped = 0;
};
constexpr std::size_t kDisplayFileCaches = 4;

base::Mutex<DisplayFileCaches>& display_file_caches() {
  static base::NoDestructor<base::Mutex<DisplayFileCaches>> caches;
  return *caches;
}

}  // namespace

base::fs::IoResult<std::string> read_display_file(const Path& path, std::size_t cap) {
  auto caches = display_file_caches().lock();
  // With a poisoned lock every read goes to disk uncached and is not counted in
  // display_file_reads.
  if (caches.poisoned()) return base::fs::read_file_capped(path, cap);
  std::vector<base::fs::ChangedFileCache>& files = caches->files;
  auto it = std::find_if(files.begin(), files.end(), [&](const auto& f) { return f.path == path; });
  if (it == files.end()) {
    // For example, a fifth distinct path evicts the first entry and adds that entry's reads to
    // reads_of_dropped.
    if (files.size() >= kDisplayFileCaches) {
      caches->reads_of_dropped += files.front().reads;
      files.erase(files.begin());
    }
    files.push_back(base::fs::ChangedFileCache{path, std::nullopt, {}, 0});
    it = files.end() - 1;
  }
  // The lock stays held across the disk read, so all display file reads in the process are
  // serialized.
  return base::fs::read_file_capped_if_changed(*it, path, cap);
}

std::uint64_t display_file_reads() {
  auto caches = display_file_caches().lock();
  std::uint64_t reads = caches->reads_of_dropped;
  // Total reads = reads of dropped entries plus reads of each live entry.
  for (const auto& f : caches->files) reads += f.reads;
  return reads;
}

namespace {

// The last document parsed: the selection, the role choice and the commands read the layout on every call,
// and a file that did not change is not parsed again.
struct ParsedLayout {
  Path path;
  // The full bytes are kept so a cache hit requires identical content, not just an unchanged stat.
  std::string bytes;
  // Shared so that every cache hit hands out the same parsed document without copying it.
  std::shared_ptr<const Value> document;
};
base::Mutex<std::optional<ParsedLayout>>& parsed_layout() {
  static base::NoDestructor<base::Mutex<std::optional<ParsedLayout>>> parsed;
  return *parsed;
}

}  // namespace

base::Result<std::shared_ptr<const DisplayLayout>> read_display_layout_file(const Path& path) {
  auto bytes = read_display_file(path, kDisplayLayoutCap);
  if (!bytes) {
    // A missing file is a success with a null pointer, not an error.
    if (bytes.error().not_found()) return std::shared_ptr<const DisplayLayout>();
    if (bytes.error().kind == "FileTooLarge") return base::err("LAYOUT_TOO_LARGE");
    return base::err(bytes.error().text());
  }
  {
    auto parsed = parsed_layout().lock();
    // Only a document that passed every check below is ever stored, so a corrupt file is parsed
    // and refused again on each call.
    if (!parsed.poisoned() && *parsed && (*parsed)->path == path && (*parsed)->bytes == *bytes) {
      return (*parsed)->document;
    }
  }
  std::optional<Value> document = json::parse(*bytes);
  if (!document) return base::err("LAYOUT_CORRUPT");
  if (!document->is_object() || !schema_is_two(*document)) return base::err("LAYOUT_SCHEMA_UNSUPPORTED");
  // `revision` is optional, but when present it must read as an unsigned integer.
  if (const Value* revision = document->find("revision"); revision && !settings_unsigned(revision))
    return base::err("LAYOUT_REVISION_INVALID");
  auto shared = std::make_shared<const Value>(std::move(*document));
  // The lock is taken again rather than held through the parse. If it is poisoned, the document is
  // still answered but not cached.
  if (auto parsed = parsed_layout().lock(); !parsed.poisoned()) {
    *parsed = ParsedLayout{path, std::move(*bytes), shared};
  }
  return shared;
}

base::Result<std::optional<DisplayLayout>> read_display_layout(const Path& data_dir) {
  auto read = read_display_layout_file(data_dir / std::string(kDisplayLayoutFileName));
  if (!read) return base::err(std::move(read.error()));
  if (!*read) return std::optional<DisplayLayout>();
  // The shared document is copied into the returned value, so callers may change their copy.
  return std::optional<DisplayLayout>(**read);
}

// A lighter check than check_edit_copy. It accepts an empty selection, "span" and reserved names
// such as "__proto__", and compares duplicates as strings.
base::Result<std::vector<std::string>> validate_display_layout(const DisplayLayout& document) {
  if (!document.is_object() || !schema_is_two(document)) return base::err("LAYOUT_SCHEMA_UNSUPPORTED");
  const Value* layout_value = document.find("layout");
  const std::string* layout = layout_value ? layout_value->as_string() : nullptr;
  if (!layout || (*layout != "single" && *layout != "span" && *layout != "independent"))
    return base::err("LAYOUT_INVALID");
  const Value* enabled_value = document.find("enabledDisplayIds");
  const json::Array* enabled = enabled_value ? enabled_value->as_array() : nullptr;
  if (!enabled || enabled->size() > kMaxEnabledDisplays) return base::err("DISPLAY_SELECTION_INVALID");
  std::vector<std::string> ids;
  ids.reserve(enabled->size());
  for (const Value& e : *enabled) {
    const std::string* id = e.as_string();
    if (!id || id->empty() || id->size() > kMaxDisplayIdBytes) return base::err("DISPLAY_ID_INVALID");
    for (const std::string& earlier : ids)
      if (earlier == *id) return base::err("DISPLAY_ID_DUPLICATE");
    ids.push_back(*id);
  }
  // Ids are validated in every mode and then answered only for "independent".
  if (*layout != "independent") ids.clear();
  return ids;
}

base::Result<void> validate_pond_settings(const json::Value& settings) {
  const json::Object* members = settings.as_object();
  if (!members) return base::err("SETTINGS_INVALID");
  for (const auto& [key, value] : *members) {
    // Members are visited in key order, so with several bad keys the first in that order is named.
    if (!pond_setting_valid(key, value)) return base::err("SETTINGS_SCOPE_OR_VALUE_INVALID:" + key);
  }
  return {};
}

// Worked cases. Stored 3, proposed 3.0: not identical and valid, so it is rewritten to unsigned 3.
// Stored 999, proposed 999 (invalid): erased from check only, so the document keeps 999. Proposed
// 999 over a stored 5: left in check, so validation fails.
void normalize_layout_turtle_values(json::Value* proposed, const json::Value* stored, json::Value* check) {
  if (!proposed || !proposed->is_object()) return;
  for (const std::string key : {"turtleCount", "turtleSpecies"}) {
    Value* value = member(*proposed, key);
    if (!value) continue;
    const Value* old = stored ? stored->find(key) : nullptr;
    const bool unchanged = old && *old == *value;
    const TurtleCheck t = turtle_setting_valid(key, *value);
    if (t.valid) {
      if (!unchanged) *value = Value::unsigned_integer(t.value);
    } else if (unchanged && check) {
      if (json::Object* c = check->as_object()) c->erase(key);
    }
  }
}

base::Result<DisplayLayoutGuard> lock_display_layout() {
  DisplayLayoutGuard guard = layout_lock().lock();
  // The failed guard is destroyed on return, which releases the lock again.
  if (guard.poisoned()) return base::err("LAYOUT_BUSY");
  return guard;
}

// `held` is unused and serves only as proof that the caller holds the lock. The stored document is
// read under it, so the revision check cannot race another edit.
base::Result<DisplayLayout> apply_display_layout_edit(const DisplayLayoutGuard& /*held*/, const Path& data_dir,
                                                      DisplayLayout proposed, std::uint64_t base_revision,
                                                      std::string_view expected_owner) {
  auto read = read_display_layout(data_dir);
  if (!read) return base::err(read.error());
  const std::optional<DisplayLayout>& stored = *read;

  // A missing file, or a file without `revision`, counts as revision 0, so the first edit must
  // pass base_revision 0.
  std::uint64_t stored_revision = 0;
  if (stored) {
    if (auto r = settings_unsigned(stored->find("revision"))) stored_revision = *r;
  }
  // For example, stored revision 7 with base_revision 6 answers "REVISION_CONFLICT:7".
  if (base_revision != stored_revision) return base::err("REVISION_CONFLICT:" + std::to_string(stored_revision));

  // The base display comes from the stored file, or from expected_owner when no file exists or it
  // names none. It is then forced into the proposal, so no edit can move it.
  std::string base_id(expected_owner);
  if (stored) {
    if (std::optional<std::string> b = layout_base_display_id(*stored)) base_id = std::move(*b);
  }
  const Value* proposed_base = proposed.find("baseDisplayId");
  // An absent baseDisplayId in the proposal passes here and is filled in below. Only a differing
  // or non-text value is refused.
  if (!is_safe_layout_key(base_id) ||
      (proposed_base && (!proposed_base->is_string() || *proposed_base->as_string() != base_id)))
    return base::err("BASE_DISPLAY_IMMUTABLE");

  if (proposed.is_null()) proposed = Value(json::Object{});  // refused below for its missing schema
  json::Object* fields = proposed.as_object();
  // Any non-object proposal other than null is refused here, before validation.
  if (!fields) return base::err("LAYOUT_SCHEMA_UNSUPPORTED");
  (*fields)["baseDisplayId"] = Value(base_id);

  // The check copy is made after baseDisplayId is set, so the proposal and the copy both carry it.
  // Normalizing may remove unchanged invalid turtle values from the copy while the written
  // proposal keeps them.
  Value check = proposed;
  if (Value* defaults = member(proposed, "globalPondDefaults")) {
    normalize_layout_turtle_values(defaults, stored ? stored->find("globalPondDefaults") : nullptr,
                                   member(check, "globalPondDefaults"));
  }
  // A non-object perDisplay is skipped here and refused by check_edit_copy with
  // PER_DISPLAY_INVALID.
  if (Value* per_display = member(proposed, "perDisplay"); per_display && per_display->is_object()) {
    Value* check_per_display = member(check, "perDisplay");
    for (auto& [id, entry] : *per_display->as_object()) {
      Value* overrides = member(entry, "pondOverrides");
      if (!overrides) continue;
      Value* check_entry = check_per_display ? member(*check_per_display, id) : nullptr;
      normalize_layout_turtle_values(overrides, stored ? per_display_section(*stored, id, "pondOverrides") : nullptr,
                                     check_entry ? member(*check_entry, "pondOverrides") : nullptr);
    }
  }

  // Validation runs on the check copy. The base check below reads the proposal, whose
  // enabledDisplayIds normalizing never touches.
  if (auto r = check_edit_copy(check, expected_owner); !r) return base::err(r.error());
  if (!json_array_contains_str(proposed.find("enabledDisplayIds"), base_id))
    return base::err("BASE_MUST_REMAIN_ENABLED");

  // base_revision 2^53-2 gives 2^53-1 and passes; 2^53-1 is refused, keeping the revision within
  // kMaxDisplayLayoutRevision.
  if (base_revision > kMaxDisplayLayoutRevision - 1) return base::err("REVISION_OVERFLOW");
  (*fields)["revision"] = Value::unsigned_integer(base_revision + 1);

  const std::string bytes = json::write_pretty(proposed);
  // The cap applies to the exact pretty-printed bytes that will be written, matching the read cap
  // for the same file.
  if (bytes.size() > kDisplayLayoutCap) return base::err("LAYOUT_TOO_LARGE");

  // The folder is created only after every check passes, so a refused edit leaves nothing on disk.
  if (auto made = base::fs::create_dir_all(data_dir); !made) return base::err(made.error().text());
  if (auto w = write_display_layout_file(data_dir / std::string(kDisplayLayoutFileName), bytes); !w)
    return base::err(w.error());
  // Answers the proposal as written, with normalized turtle values, the base id and the new
  // revision.
  return proposed;
}

base::Result<DisplayLayout> update_display_layout(const Path& data_dir, DisplayLayout proposed,
                                                  std::uint64_t base_revision, std::string_view expected_owner) {
  // The guard lives until the edit returns, so the lock is held through the write and the
  // notification.
  auto guard = lock_display_layout();
  if (!guard) return base::err(guard.error());
  return apply_display_layout_edit(*guard, data_dir, std::move(proposed), base_revision, expected_owner);
}

base::Result<void> write_display_layout_file(const Path& path, std::string_view bytes) {
  auto written = base::fs::write_document(path, bytes);
  if (!written) return base::err(written.error().io.text());
  // Subscribers are woken only after a successful write, on this thread. When this is called from
  // an edit, the layout lock is still held.
  notify_display_change();
  return {};
}

namespace {

struct DisplayChangeSubscribers {
  std::mutex mu;
  // Subscriptions are only ever added, never removed.
  std::vector<std::function<void()>> wakes;
};

DisplayChangeSubscribers& display_change_subscribers() {
  static base::NoDestructor<DisplayChangeSubscribers> s;
  return *s;
}

}  // namespace

void subscribe_display_changes(std::function<void()> wake) {
  DisplayChangeSubscribers& s = display_change_subscribers();
  std::lock_guard<std::mutex> lk(s.mu);
  s.wakes.push_back(std::move(wake));
}

void notify_display_change() {
  DisplayChangeSubscribers& s = display_change_subscribers();
  std::lock_guard<std::mutex> lk(s.mu);
  // The subscriber mutex is held while each wake runs, so a wake must not call
  // subscribe_display_changes or notify_display_change on this thread.
  for (const auto& wake : s.wakes) wake();
}

// Only the lock's poison flag is cleared; the file and parse caches keep their contents.
void reset_display_layout_lock_for_testing() { layout_lock().clear_poison(); }

}  // namespace stores
