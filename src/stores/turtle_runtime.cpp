/*
 * Works out how many turtles each display's pond holds, and guards the writes that could lower
 * that below the custom turtles placed there. A capacity is layered: the default 5, the settings'
 * count, the layout's global defaults, then the display's own overrides, each read after
 * normalize_turtle_settings. The runtime list and the active display ids build on that. The layout
 * commit and the settings patch first decide whether any count can drop. Only then do they take
 * the custom-turtle lock, count placements per display, compare each with the capacity the change
 * leaves, and write while the lock is still held.
 */
#include "stores/turtle_runtime.h"

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "stores/custom_turtles.h"
#include "stores/display_layout.h"
#include "stores/displays.h"
#include "stores/settings_patch.h"
#include "stores/settings_rules.h"
#include "stores/settings_store.h"

namespace stores {
namespace {

using json::Value;

// Null when the layout has no perDisplay, no entry for the id, or no pondOverrides in it.
const Value* overrides_of(const Value& layout, const std::string& display_id) {
  const Value* per_display = layout.find("perDisplay");
  const Value* entry = per_display ? per_display->find(display_id) : nullptr;
  return entry ? entry->find("pondOverrides") : nullptr;
}

// The normalised turtleCount a source sets, if any.
std::optional<std::uint64_t> count_in(const Value* source) {
  if (!source || !source->is_object()) return std::nullopt;
  // The count is taken from the values as normalize_turtle_settings returns them, not from the raw
  // source.
  const json::Object values = normalize_turtle_settings(*source, "turtle").values;
  auto it = values.find("turtleCount");
  const json::Number* n = it == values.end() ? nullptr : it->second.as_number();
  if (!n) return std::nullopt;
  const std::optional<std::uint64_t> u = n->as_u64();
  // A count above kMaxTurtleCount is capped to it. A number that as_u64 cannot give counts as 0,
  // not as unset.
  return u ? std::min<std::uint64_t>(*u, kMaxTurtleCount) : std::optional<std::uint64_t>(0);
}

const Value* member_or_null(const Value* object, std::string_view name) { return object ? object->find(name) : nullptr; }

// One side absent and the other present differ, so adding or removing a count is a change.
bool same(const Value* a, const Value* b) { return (!a && !b) || (a && b && *a == *b); }

// Whether a proposed layout leaves every `turtleCount` as the stored layout has it (3 and 3.0 differ).
bool changes_no_turtle_count(const Value& stored, const Value& proposed) {
  if (!same(member_or_null(stored.find("globalPondDefaults"), "turtleCount"),
            member_or_null(proposed.find("globalPondDefaults"), "turtleCount"))) {
    return false;
  }
  // The ids of both layouts are joined so that an entry added or dropped by the proposal is
  // compared too.
  std::set<std::string> ids;
  for (const Value* doc : {&stored, &proposed}) {
    if (const Value* pd = doc->find("perDisplay"); pd && pd->as_object()) {
      for (const auto& [id, entry] : *pd->as_object()) ids.insert(id);
    }
  }
  for (const std::string& id : ids) {
    if (!same(member_or_null(overrides_of(stored, id), "turtleCount"),
              member_or_null(overrides_of(proposed, id), "turtleCount"))) {
      return false;
    }
  }
  return true;
}

// Placements per display id, ascending id order.
base::Result<std::map<std::string, std::uint64_t>> placement_counts(const CustomTurtleGuard& held, const Path& data_dir) {
  auto doc = load_custom_turtles(held, data_dir);
  if (!doc) return base::err(std::move(doc.error()));
  std::map<std::string, std::uint64_t> counts;
  for (const Value& p : *doc->find("placements")->as_array()) {
    // Placements whose displayId is not text are not counted. The std::map keeps ids ascending,
    // which decides which display an error names.
    if (const Value* d = p.find("displayId"); d && d->is_string()) ++counts[*d->as_string()];
  }
  return counts;
}

std::string capacity_required(const std::string& display_id) { return "CUSTOM_TURTLE_CAPACITY_REQUIRED:" + display_id; }

// The capacity that a display would have after the change: the change's own view of the settings values and
// the layout, read afresh for each display.
using CapacityAfter = std::function<base::Result<std::uint64_t>(const Value& settings_values, const std::string& display)>;

// Under the custom-turtle lock: every display with placed custom turtles, in ascending id order, must keep
// room for them; then `write` runs while the lock is still held.
base::Result<Value> write_if_turtles_fit(const Path& data_dir, const CapacityAfter& capacity_after,
                                         const std::function<base::Result<Value>()>& write) {
  auto held = lock_custom_turtles();
  if (!held) return base::err(std::move(held.error()));
  auto counts = placement_counts(*held, data_dir);
  if (!counts) return base::err(std::move(counts.error()));
  // Only displays with at least one placement are checked. Example: placements A 3 and B 6 against
  // a new capacity of 5 give A passing and B failing with "CUSTOM_TURTLE_CAPACITY_REQUIRED:B";
  // write is never called.
  for (const auto& [display, placed] : *counts) {
    auto values = read_settings_values(data_dir);
    if (!values) return base::err(std::move(values.error()));
    auto capacity = capacity_after(*values, display);
    if (!capacity) return base::err(std::move(capacity.error()));
    if (placed > *capacity) return base::err(capacity_required(display));
  }
  // `held` is still alive here, so the write runs under the same custom-turtle lock that the
  // counts were taken under.
  return write();
}

}  // namespace

std::uint64_t effective_turtle_count(const json::Value& settings_values, const json::Value& layout,
                                     std::string_view display_id) {
  std::uint64_t count = kDefaultTurtleCount;
  const std::string id(display_id);
  // Example: settings turtleCount 8, no global default and a display override of 2 give 2. A
  // source that sets no count leaves the previous value.
  for (const Value* source : {&settings_values, layout.find("globalPondDefaults"), overrides_of(layout, id)}) {
    if (auto c = count_in(source)) count = *c;
  }
  return count;
}

base::Result<json::Value> read_layout_or_empty(const Path& data_dir) {
  auto layout = read_display_layout(data_dir);
  if (!layout) return base::err(std::move(layout.error()));
  // A missing layout becomes an empty object, so every layout lookup finds nothing and the
  // settings' count stands.
  return *layout ? std::move(**layout) : Value(json::Object{});
}

base::Result<json::Value> read_settings_values(const Path& data_dir) {
  auto loaded = load_settings(data_dir);
  if (!loaded) return base::err(std::move(loaded.error()));
  const Value* values = *loaded ? (*loaded)->find("values") : nullptr;
  return values ? *values : Value(json::Object{});
}

json::Value predict_patched_values(const json::Value& values, const json::Value& request) {
  const Value* reset = request.find("reset");
  // A reset predicts empty values, which effective_turtle_count turns into the default 5.
  if (reset && reset->as_bool() && *reset->as_bool()) return Value(json::Object{});
  Value out = values.is_object() ? values : Value(json::Object{});
  if (const Value* patch = request.find("patch"); patch && patch->as_object()) {
    // The patch is laid over one level deep: each member replaces the whole stored member, and a
    // null in the patch is kept as null rather than removing the key.
    for (const auto& [key, value] : *patch->as_object()) (*out.as_object())[key] = value;
  }
  return out;
}

base::Result<json::Array> turtle_runtime_list(const Path& data_dir) {
  auto values = read_settings_values(data_dir);
  if (!values) return base::err(std::move(values.error()));
  auto layout = read_layout_or_empty(data_dir);
  if (!layout) return base::err(std::move(layout.error()));
  const Value* enabled = layout->find("enabledDisplayIds");
  const bool has_enabled = enabled && enabled->is_array();

  json::Array list;
  for (const DisplayInfo& d : enumerate_displays()) {
    const bool overridden =
        count_in(layout->find("globalPondDefaults")).has_value() || count_in(overrides_of(*layout, d.id)).has_value();
    json::Object entry;
    entry["id"] = d.id;
    entry["name"] = "屏幕 " + std::to_string(d.number);
    entry["primary"] = d.primary;
    entry["capacity"] = Value::unsigned_integer(effective_turtle_count(*values, *layout, d.id));
    entry["override"] = overridden;
    // With an enabledDisplayIds array, only the listed ids are active, even against the primary
    // display. Without the array, only the primary display is active.
    entry["active"] = has_enabled ? json_array_contains_str(enabled, d.id) : d.primary;
    list.emplace_back(std::move(entry));
  }
  return list;
}

base::Result<std::vector<std::string>> active_turtle_display_ids(const Path& data_dir) {
  auto list = turtle_runtime_list(data_dir);
  if (!list) return base::err(std::move(list.error()));
  std::vector<std::string> ids;
  for (const Value& entry : *list) {
    const Value* active = entry.find("active");
    const Value* id = entry.find("id");
    // An entry whose active is not boolean true, or whose id is not text, is left out.
    if (active && active->as_bool() && *active->as_bool() && id && id->is_string()) ids.push_back(*id->as_string());
  }
  return ids;
}

std::vector<std::string> selected_display_ids() {
  std::vector<std::string> ids;
  // A chosen display narrows the list to that one id.
  if (auto chosen = display_select().display) {
    ids.push_back(chosen->id);
    return ids;
  }
  for (const DisplayInfo& d : enumerate_displays()) ids.push_back(d.id);
  return ids;
}

base::Result<json::Value> commit_layout_with_turtle_capacity(const Path& data_dir, json::Value proposed,
                                                             std::uint64_t base_revision,
                                                             std::string_view expected_owner) {
  auto stored = read_layout_or_empty(data_dir);
  if (!stored) return base::err(std::move(stored.error()));
  // This comparison uses a layout read outside the custom-turtle lock. A proposal that changes no
  // turtleCount, for example one that only edits enabledDisplayIds, is written without the lock or
  // any placement count.
  if (changes_no_turtle_count(*stored, proposed)) {
    return update_display_layout(data_dir, std::move(proposed), base_revision, expected_owner);
  }
  return write_if_turtles_fit(
      data_dir,
      [&](const Value& values, const std::string& display) -> base::Result<std::uint64_t> {
        // Capacity is judged against the proposed layout, so each display's placements are
        // compared with what it would hold once the proposal is written.
        return effective_turtle_count(values, proposed, display);
      },
      [&] { return update_display_layout(data_dir, proposed, base_revision, expected_owner); });
}

namespace {

// With `written`, the answer goes there written and the value is null.
base::Result<Value> patch_with_turtle_capacity(const Path& data_dir, const json::Value& request,
                                               WrittenSettings* written) {
  const auto apply = [&]() -> base::Result<Value> {
    // Without a destination, the patch's own answer is returned. With one, the written form goes
    // there and a null value is answered.
    if (!written) return apply_settings_patch(data_dir, request);
    auto patched = apply_settings_patch_written(data_dir, request);
    if (!patched) return base::err(std::move(patched.error()));
    *written = std::move(*patched);
    return Value();
  };
  const Value* reset = request.find("reset");
  const bool resets = reset && reset->as_bool() && *reset->as_bool();
  const Value* patch = request.find("patch");
  // Neither a reset nor a patch naming turtleCount means the settings-level count cannot change,
  // so the patch is applied without the custom-turtle lock.
  if (!resets && !(patch && patch->as_object() && patch->find("turtleCount"))) {
    return apply();
  }
  auto current = read_settings_values(data_dir);
  // Unusable settings hold no turtle count to lower: the reset that starts them anew goes through.
  if (!current && resets && current.error() == kSettingsRecoveryRequired) current = Value(json::Object{});
  if (!current) return base::err(std::move(current.error()));
  const Value empty(json::Object{});
  const Value predicted = predict_patched_values(*current, request);
  // Only the settings-level count is compared, using an empty layout and no display. Example: a
  // current 8 patched to 3 gives 3 < 8, so placements are checked; a reset from 3 predicts 5 ≥ 3
  // and applies at once. A reset of unusable settings compares {} with {}, 5 ≥ 5, so it never
  // reaches the locked path that would read those settings again.
  if (effective_turtle_count(predicted, empty, "") >= effective_turtle_count(*current, empty, "")) {
    return apply();
  }

  return write_if_turtles_fit(
      data_dir,
      [&](const Value& values, const std::string& display) -> base::Result<std::uint64_t> {
        // Inside the lock, the settings values and the layout are both read again, so the check
        // sees writes made since the comparison above.
        auto layout = read_layout_or_empty(data_dir);
        if (!layout) return base::err(std::move(layout.error()));
        return effective_turtle_count(predict_patched_values(values, request), *layout, display);
      },
      [&] { return apply(); });
}

}  // namespace

base::Result<json::Value> patch_settings_with_turtle_capacity(const Path& data_dir, const json::Value& request) {
  return patch_with_turtle_capacity(data_dir, request, nullptr);
}

base::Result<WrittenSettings> patch_settings_with_turtle_capacity_written(const Path& data_dir,
                                                                          const json::Value& request) {
  WrittenSettings written;
  // Errors are passed on; on success the WrittenSettings filled in by the apply step is returned.
  if (auto patched = patch_with_turtle_capacity(data_dir, request, &written); !patched)
    return base::err(std::move(patched.error()));
  return written;
}

}  // namespace stores
