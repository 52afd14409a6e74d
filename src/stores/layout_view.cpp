/*
 * Builds two read-only JSON answers from the files in the data folder. display_layout_view reads
 * the stored layout through read_display_layout, picks an owner display with choose_owner, falls
 * back to default_layout when nothing is stored, and puts a turtle-normalised copy next to the
 * untouched config. scoped_settings_snapshot_in reads the store mirror, takes the pages' settings
 * object out of it, reads the layout through scoped_layout, and passes both to
 * project_scoped_settings. That function lays the settings, the global pond defaults and the
 * display's overrides over one another, later ones winning. Nothing is cached between calls, and
 * no file is written.
 */
#include "stores/layout_view.h"

#include <utility>
#include <variant>
#include <vector>

#include "base/fs.h"
#include "core/data_dir.h"
#include "stores/settings_rules.h"
#include "stores/store_mirror.h"

namespace stores {
namespace {

using json::Value;

// Null both when the member is missing and when it is not text.
const std::string* text_member(const Value& v, std::string_view name) {
  const Value* m = v.find(name);
  return m ? m->as_string() : nullptr;
}

// Only a boolean true counts; a missing member, a non-boolean and false all answer false.
bool is_true(const Value* v) { return v && v->as_bool() && *v->as_bool(); }

// The owner display: the stored owner, the selected display, the first primary display, the first display.
base::Result<std::string> choose_owner(const std::optional<Value>& stored, const json::Array& displays,
                                       const std::optional<std::string>& selected) {
  // A stored owner wins only when it is text; any other stored value falls through to the selected
  // display.
  if (stored) {
    if (const std::string* owner = text_member(*stored, "ownerDisplayId")) return *owner;
  }
  if (selected) return *selected;
  // Only the first primary display is looked at: if it has no text id, the loop breaks and the
  // first display is tried, not a later primary.
  for (const Value& d : displays) {
    if (!is_true(d.find("primary"))) continue;
    if (const std::string* id = text_member(d, "id")) return *id;
    break;
  }
  // With displays [{id:"B"}, {id:"A", primary:true}] and no stored owner or selection, the answer
  // is "A"; with an empty list, or a first display without a text id, the answer is NO_DISPLAYS.
  if (displays.empty()) return base::err(std::string(kNoDisplays));
  if (const std::string* id = text_member(displays.front(), "id")) return *id;
  return base::err(std::string(kNoDisplays));
}

// The layout that applies while none is stored.
Value default_layout(const json::Array& displays, const std::optional<std::string>& selected,
                     const std::string& owner) {
  // This is called only when no layout is stored, so the owner here is the selected id. A
  // selection enables just that display; otherwise every display with a text id is enabled, and
  // one without a text id is skipped.
  json::Array enabled;
  if (selected) {
    enabled.emplace_back(owner);
  } else {
    for (const Value& d : displays) {
      if (const std::string* id = text_member(d, "id")) enabled.emplace_back(*id);
    }
  }
  json::Object config;
  config["schema"] = Value::unsigned_integer(2);
  config["revision"] = Value::unsigned_integer(0);
  // The size is read before the next line moves the array out: zero or one display gives "single",
  // and three give "independent".
  config["layout"] = enabled.size() < 2 ? "single" : "independent";
  config["enabledDisplayIds"] = std::move(enabled);
  config["perDisplay"] = json::Object{};
  return Value(std::move(config));
}

// A copy of `config` whose pond settings are turtle-normalised, with the repairs in order: the defaults',
// then each display's in ascending id order.
Value turtle_compatibility(Value config) {
  // `config` must be an object. It is taken by value, so the caller's config keeps its own values
  // and only the returned copy is normalised.
  std::vector<TurtleCompatibilityEntry> issues;
  json::Object& root = *config.as_object();
  if (auto it = root.find("globalPondDefaults"); it != root.end()) {
    NormalizedTurtles n = normalize_turtle_settings(it->second, "globalPondDefaults");
    it->second = std::move(n.values);
    for (auto& e : n.entries) issues.push_back(std::move(e));
  }
  // Display entries that are not objects, or that have no pondOverrides, are skipped. Each repair
  // is labelled with its path, for example "perDisplay.<id>.pondOverrides".
  if (auto pd = root.find("perDisplay"); pd != root.end() && pd->second.is_object()) {
    for (auto& [id, entry] : *pd->second.as_object()) {
      json::Object* e = entry.as_object();
      if (!e) continue;
      auto overrides = e->find("pondOverrides");
      if (overrides == e->end()) continue;
      NormalizedTurtles n = normalize_turtle_settings(overrides->second, "perDisplay." + id + ".pondOverrides");
      overrides->second = std::move(n.values);
      for (auto& entry_fix : n.entries) issues.push_back(std::move(entry_fix));
    }
  }
  json::Object out;
  out["config"] = std::move(config);
  out["issues"] = turtle_entries_to_json(issues);
  return Value(std::move(out));
}

// Gives "<reason> at byte <offset>".
std::string parse_error_text(const json::ParseError& e) { return e.reason + " at byte " + std::to_string(e.offset); }

// The pages' legacy settings object out of the store mirror text; empty when any step finds nothing.
Value settings_from_mirror(const std::optional<std::string>& mirror) {
  // The mirror is JSON whose keys.yib.settings.v1 entry is itself JSON text, so it is parsed
  // twice. A missing link, a parse failure or a non-object inner value each give {}.
  if (!mirror) return Value(json::Object{});
  const std::optional<Value> parsed = json::parse(*mirror);
  const Value* keys = parsed ? parsed->find("keys") : nullptr;
  const Value* entry = keys ? keys->find("yib.settings.v1") : nullptr;
  const std::string* text = entry ? entry->as_string() : nullptr;
  if (!text) return Value(json::Object{});
  std::optional<Value> settings = json::parse(*text);
  if (!settings || !settings->is_object()) return Value(json::Object{});
  return std::move(*settings);
}

// The layout as the scoped settings read it: an empty object without a file, else the lightly validated
// document.
base::Result<Value> scoped_layout(const Path& data_dir) {
  // A missing file gives {}, so only the user's settings apply. The size from the metadata refuses
  // a large file before it is read. The capped read's FileTooLarge also gives LAYOUT_TOO_LARGE,
  // which covers a file that grows between the two steps.
  const Path path = data_dir / kDisplayLayoutFileName;
  auto meta = base::fs::metadata(path);
  if (!meta) {
    if (meta.error().not_found()) return Value(json::Object{});
    return base::err(meta.error().text());
  }
  if (meta->length > kDisplayLayoutCap) return base::err(std::string("LAYOUT_TOO_LARGE"));
  auto bytes = base::fs::read_file_capped(path, kDisplayLayoutCap);
  if (!bytes) {
    if (bytes.error().kind == "FileTooLarge") return base::err(std::string("LAYOUT_TOO_LARGE"));
    return base::err(bytes.error().text());
  }
  auto parsed = json::parse_detailed(*bytes);
  if (const json::ParseError* e = std::get_if<json::ParseError>(&parsed)) return base::err(parse_error_text(*e));
  Value layout = std::move(std::get<json::ParseResult>(parsed).value);
  if (auto valid = validate_display_layout(layout); !valid) return base::err(std::move(valid.error()));
  return layout;
}

// The source is normalised under the "layout" label, and its repairs are dropped. Each of its keys
// replaces the one already in `into`. A missing or non-object source changes nothing.
void overlay(json::Object& into, const Value* source) {
  if (!source || !source->is_object()) return;
  for (auto& [key, value] : normalize_turtle_settings(*source, "layout").values) into[key] = std::move(value);
}

}  // namespace

// `stored` holds no value when no layout is saved. Even a saved layout is refused when the
// topology has no "displays" array.
base::Result<json::Value> display_layout_view(const Path& data_dir, const LayoutViewInputs& inputs) {
  auto stored = read_display_layout(data_dir);
  if (!stored) return base::err(std::move(stored.error()));
  const Value* displays_value = inputs.topology.find("displays");
  const json::Array* displays = displays_value ? displays_value->as_array() : nullptr;
  if (!displays) return base::err(std::string(kNoDisplays));

  auto owner = choose_owner(*stored, *displays, inputs.selected_display_id);
  if (!owner) return base::err(std::move(owner.error()));
  Value config = *stored ? **stored : default_layout(*displays, inputs.selected_display_id, *owner);
  json::Object& c = *config.as_object();  // a stored layout is an object (read_display_layout checks it)
  // An owner the stored layout already names is kept; only a missing one gets the chosen owner.
  if (!c.contains("ownerDisplayId")) c["ownerDisplayId"] = *owner;
  if (!c.contains("revision")) c["revision"] = Value::unsigned_integer(0);

  json::Object view;
  // The copy is made before the next line moves `config`; turned around, the compatibility check
  // would see a moved-from value.
  view["turtleCompatibility"] = turtle_compatibility(config);
  view["config"] = std::move(config);
  view["saved"] = stored->has_value();
  view["experimental"] = multidisplay_enabled();
  view["ownerDisplayId"] = std::move(*owner);
  view["legacyAll"] = !inputs.selected_display_id.has_value();
  view["displays"] = *displays_value;
  const Value* revision = inputs.topology.find("topologyRevision");
  view["topologyRevision"] = revision ? *revision : Value();
  return Value(std::move(view));
}

// Overlay order decides the result. With settings fishCount 40, globalPondDefaults 50 and the
// display's overrides 60, the count is 60 before the unified step.
json::Value project_scoped_settings(const json::Value& settings, const json::Value& layout, std::string_view display_id) {
  json::Object out = normalize_turtle_settings(settings, "settings.values").values;
  const std::string id(display_id);
  const Value* per_display = layout.find("perDisplay");
  const Value* entry = per_display ? per_display->find(id) : nullptr;
  const Value* overrides = entry ? entry->find("pondOverrides") : nullptr;
  overlay(out, layout.find("globalPondDefaults"));
  overlay(out, overrides);

  // With unified counts, the example above gets 40 again, or 66 when the settings carry no count.
  // The display keeps 60 only when fishCountIndependent is true and its overrides hold a
  // fishCount. The marker is always removed.
  if (is_true(settings.find("__fishCountUnified"))) {
    const bool own_count = is_true(entry ? entry->find("fishCountIndependent") : nullptr) && overrides &&
                           overrides->find("fishCount");
    if (!own_count) {
      const Value* count = settings.find("fishCount");
      out["fishCount"] = count ? *count : Value::unsigned_integer(66);
    }
  }
  out.erase("__fishCountUnified");

  // These keys ignore the layout: the settings' value is copied, and a key the settings lack is
  // removed even when an overlay set it.
  for (std::string_view key : {"lang", "clockShow", "clockSeconds", "feedingClickMode"}) {
    if (const Value* v = settings.find(key)) {
      out[std::string(key)] = *v;
    } else {
      out.erase(std::string(key));
    }
  }
  // This runs after the step above, so only a boolean clock.enabled for the display replaces
  // clockShow. Settings clockShow true with the display's enabled false gives false.
  const Value* clock = entry ? entry->find("clock") : nullptr;
  if (const Value* enabled = clock ? clock->find("enabled") : nullptr; enabled && enabled->is_bool()) {
    out["clockShow"] = *enabled;
  }
  return Value(std::move(out));
}

// A mirror read error is returned before the layout is touched; a mirror that is absent gives
// empty settings.
base::Result<json::Value> scoped_settings_snapshot_in(const Path& data_dir, std::string_view display_id) {
  auto mirror = read_store_mirror(data_dir);
  if (!mirror) return base::err(std::move(mirror.error()));
  const Value settings = settings_from_mirror(*mirror);
  auto layout = scoped_layout(data_dir);
  if (!layout) return base::err(std::move(layout.error()));
  return project_scoped_settings(settings, *layout, display_id);
}

base::Result<json::Value> scoped_settings_snapshot(std::string_view display_id) {
  auto context = app::host_context();
  if (!context) return base::err(std::move(context.error()));
  return scoped_settings_snapshot_in(context->data_dir, display_id);
}

}  // namespace stores
