// The rules for the keys inside the settings `values`: the key table a patch must pass, the turtle rule with
// the normalisation every reader of turtle settings applies, and the conflict groups under which the
// settings document keeps one revision per group of keys. Pure functions of their arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace stores {

// Longest key the settings accept, in bytes.
inline constexpr std::size_t kMaxSettingsKeyBytes = 128;

// ---- key names ----

// False for "__proto__", "prototype", "constructor" and keys longer than 128 bytes. Every path that puts a
// key into the stored `values` (patch, migration, adoption) refuses these.
bool settings_key_name_allowed(std::string_view key);
// The key is in the key table (and its name is allowed).
bool settings_key_known(std::string_view key);

// ---- the key table ----

// True when `key` is listed in the key table and `value` satisfies its rule. 1 and 1.0 differ where the
// rule asks for an integer; number ranges are inclusive and compare the value as a double.
bool settings_value_valid(std::string_view key, const json::Value& value);
// The value as the settings store it when it passes settings_value_valid (the turtle values as unsigned
// integers, so 3.0 is stored as 3), else nullopt.
std::optional<json::Value> settings_value_as_stored(std::string_view key, const json::Value& value);

// One of sunMorning/sunNoon/sunEvening followed by exactly one of Glow, Range, Strength, Softness,
// EveningRed, MorningWarmth (18 keys). Case matters.
bool is_lighting_key(std::string_view key);

// `fishingPosition` / `workbenchPosition` objects: members x, y (0..1), facing (integer 1 or -1), anchor
// (one of the four corner names); each optional, no other member. The caller lets null pass first.
bool placement_valid(const json::Object* placement);

// `fishingShortcut`: at most 40 bytes, parts joined by "+", each "Alt", "Ctrl", "Shift" or one of A-Z, 0-9.
bool shortcut_valid(const std::string* shortcut);

// A JSON number within [low, high]; any other value is not.
bool number_in(const json::Value& v, double low, double high);

// `penglaiView` pieces.
bool number_field_in_range(const json::Object& view, std::string_view member, double low, double high);
bool camera_target_valid(const json::Object& view);
double camera_distance_sq(const json::Object& view);
bool camera_view_valid(const json::Object& view);

// ---- turtles ----

inline constexpr std::uint64_t kMaxTurtleCount = 15;
inline constexpr std::uint64_t kMaxTurtleSpecies = 5;

struct TurtleCheck {
  bool valid = false;
  // The value cut toward zero: 0 for a negative value, UINT64_MAX above that range. Meaningful only when valid.
  std::uint64_t value = 0;
};
// `turtleCount` (max 15) or `turtleSpecies` (max 5): a non-negative whole number (3.0 passes) not above the
// maximum. Any other key fails.
TurtleCheck turtle_setting_valid(std::string_view key, const json::Value& value);

// One repaired turtle value, as answered to the pages.
struct TurtleCompatibilityEntry {
  std::string key;
  std::string source;
  json::Value raw;
  std::optional<std::uint64_t> effective;  // null when the key was left out

  json::Value to_json() const;
};

struct NormalizedTurtles {
  json::Object values;
  std::vector<TurtleCompatibilityEntry> entries;  // turtleCount first, then turtleSpecies
};
// Copies `settings` (a non-object gives an empty object) with `turtleCount` and `turtleSpecies` made
// integers within range (rounded half away from zero) or removed when not numbers; every stored value that
// fails the turtle rule yields an entry labelled with `source`.
NormalizedTurtles normalize_turtle_settings(json::Value settings, std::string_view source);
// The same repairs as changes to make to `values` (which stays as it is), with their entries.
struct TurtleRepairs {
  json::MemberChanges changes;
  std::vector<TurtleCompatibilityEntry> entries;  // turtleCount first, then turtleSpecies
};
TurtleRepairs turtle_settings_repairs(const json::Object& values, std::string_view source);
json::Value turtle_entries_to_json(const std::vector<TurtleCompatibilityEntry>& entries);

// ---- conflict groups ----

// The `fields` member that records the last change of `key`: a named group, or the key itself.
std::string settings_conflict_group(std::string_view key);

}  // namespace stores
