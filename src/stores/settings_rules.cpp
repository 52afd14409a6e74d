/*
 * Decides which keys and values the settings `values` may hold, repairs turtle values, and names
 * the conflict group each key is tracked under. A key's rule comes from is_lighting_key first and
 * then from a table built once. check() maps each Rule to a range or shape test; the placement,
 * shortcut, camera and turtle tests are also public so other code can reuse them. Turtle repairs
 * are returned as member changes plus compatibility entries, which normalize_turtle_settings
 * applies to a copy.
 */
#include "stores/settings_rules.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <unordered_map>

namespace stores {
namespace {

// Each rule names the test check() applies; every numeric range is inclusive at both ends.
enum class Rule {
  Bool,
  Number0To10000,
  NullOrNumber0To10000,
  Int0To5,
  Int0To1,
  Int0To2,
  TurtleCount,
  TurtleSpecies,
  Number10To3600,
  Number06To4,
  Number0To100,
  Shortcut,
  NullOrPlacement,
  NullOrCamera,
};

// Built on the first call under the thread-safe local-static rule and never destroyed, so later
// lookups find it at any point. Its string_view keys point into string literals, which live for
// the whole program.
const std::unordered_map<std::string_view, Rule>& key_table() {
  static const auto* table = [] {
    auto* t = new std::unordered_map<std::string_view, Rule>();
    for (std::string_view k :
         {"clockShow", "clockEdit", "clockSeconds", "clockDateShow", "clockCustomColor", "clockEditConsumed",
          "penglaiTilt", "penglaiGlass", "penglaiBloom", "penglaiRotate", "turtleBasking", "dayCycle", "sunlight",
          "useGpuCaustics", "useGpuRipples", "enableCaustics", "enableFeeding", "idleEvents", "shyFish",
          "workbenchEdit", "fishingPositionEdit", "fishingBarEdit", "pauseOnFullscreen", "pauseOnMaximized",
          "desktopNotes", "desktopOrganizer"})
      t->emplace(k, Rule::Bool);
    // These keys accept fractions as well, so 2.5 passes while "2" (a string) does not.
    for (std::string_view k :
         {"fishCount", "fishSpeed", "fishSize", "clockFont", "clockTone", "clockRed", "clockGreen", "clockBlue",
          "clockWeight", "clockShadow", "clockScale", "clockOpacity", "clockLayer", "clockSpacing",
          "clockDateScale", "clockDateOpacity", "fishingBarX", "fishingBarY", "fishingBarWidth", "weather",
          "weatherIntensity", "season", "seasonFx", "feedingRange", "feedingClickMode", "rippleStrength",
          "fishShadowGain", "fishShadowHeight", "renderVersion", "sunlightPeriod", "fpsCap", "nightDim",
          "saturation", "waterHue", "lang"})
      t->emplace(k, Rule::Number0To10000);
    for (std::string_view k : {"clockX", "clockY", "clockAnchor"}) t->emplace(k, Rule::NullOrNumber0To10000);
    t->emplace("penglaiPhase", Rule::Int0To5);
    t->emplace("wallpaperScene", Rule::Int0To1);
    t->emplace("penglaiQuality", Rule::Int0To2);
    t->emplace("turtleCount", Rule::TurtleCount);
    t->emplace("turtleSpecies", Rule::TurtleSpecies);
    t->emplace("penglaiPeriod", Rule::Number10To3600);
    t->emplace("penglaiZoom", Rule::Number06To4);
    t->emplace("turtleBaskingX", Rule::Number0To100);
    t->emplace("turtleBaskingY", Rule::Number0To100);
    t->emplace("fishingShortcut", Rule::Shortcut);
    t->emplace("fishingPosition", Rule::NullOrPlacement);
    t->emplace("workbenchPosition", Rule::NullOrPlacement);
    t->emplace("penglaiView", Rule::NullOrCamera);
    return t;
  }();
  return *table;
}

// Lighting keys are tested before the table, so none of the 18 appears in it. Case matters:
// "sunNoonGlow" gets Number0To10000, while "sunNoonglow" gets nullopt.
std::optional<Rule> rule_for(std::string_view key) {
  if (is_lighting_key(key)) return Rule::Number0To10000;
  const auto& table = key_table();
  auto it = table.find(key);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

}  // namespace

// Only a JSON number can pass; a numeric string, a bool or null always fails.
bool number_in(const json::Value& v, double low, double high) {
  const json::Number* n = v.as_number();
  if (!n) return false;
  const double d = n->as_double();
  return d >= low && d <= high;  // -0 compares equal to 0
}

namespace {

// Written as an integer (no fraction, no exponent) and within the bounds.
bool integer_in(const json::Value& v, double low, double high) {
  // is_integer_form looks at how the number is written, so 2.0 fails an integer rule even though
  // its value is in range.
  const json::Number* n = v.as_number();
  return n && n->is_integer_form() && number_in(v, low, high);
}

// Every Rule enumerator has a case; the final return false is reached only by a value outside the
// enumerators.
bool check(Rule rule, const json::Value& v) {
  switch (rule) {
    case Rule::Bool: return v.is_bool();
    case Rule::Number0To10000: return number_in(v, 0, 10000);
    case Rule::NullOrNumber0To10000: return v.is_null() || number_in(v, 0, 10000);
    case Rule::Int0To5: return integer_in(v, 0, 5);
    case Rule::Int0To1: return integer_in(v, 0, 1);
    case Rule::Int0To2: return integer_in(v, 0, 2);
    // The turtle rules go through turtle_setting_valid, so patch checks and read-time
    // normalisation share one rule.
    case Rule::TurtleCount: return turtle_setting_valid("turtleCount", v).valid;
    case Rule::TurtleSpecies: return turtle_setting_valid("turtleSpecies", v).valid;
    case Rule::Number10To3600: return number_in(v, 10, 3600);
    case Rule::Number06To4: return number_in(v, 0.6, 4.0);
    case Rule::Number0To100: return number_in(v, 0, 100);
    // as_string gives null for a non-string, and shortcut_valid refuses null.
    case Rule::Shortcut: return shortcut_valid(v.as_string());
    case Rule::NullOrPlacement: return v.is_null() || (v.is_object() && placement_valid(v.as_object()));
    case Rule::NullOrCamera: return v.is_null() || (v.is_object() && camera_view_valid(*v.as_object()));
  }
  return false;
}

// A null pointer stands for a missing member and fails. Otherwise the value needs exactly three
// numbers, each within -1000..1000.
bool point3_valid(const json::Value* v) {
  const json::Array* a = v ? v->as_array() : nullptr;
  if (!a || a->size() != 3) return false;
  for (const json::Value& c : *a)
    if (!number_in(c, -1000, 1000)) return false;
  return true;
}

}  // namespace

bool settings_key_name_allowed(std::string_view key) {
  return key != "__proto__" && key != "prototype" && key != "constructor" && key.size() <= kMaxSettingsKeyBytes;
}

bool settings_key_known(std::string_view key) {
  return settings_key_name_allowed(key) && rule_for(key).has_value();
}

std::optional<json::Value> settings_value_as_stored(std::string_view key, const json::Value& value) {
  if (!settings_value_valid(key, value)) return std::nullopt;
  if (key == "turtleCount" || key == "turtleSpecies")
    return json::Value::unsigned_integer(turtle_setting_valid(key, value).value);
  return value;
}

bool settings_value_valid(std::string_view key, const json::Value& value) {
  if (!settings_key_name_allowed(key)) return false;
  const std::optional<Rule> rule = rule_for(key);
  return rule && check(*rule, value);
}

// The rest of the key after the prefix must equal a suffix exactly, so "sunNoonGlowX" fails. No
// prefix is a prefix of another, so at most one can match.
bool is_lighting_key(std::string_view key) {
  static constexpr std::array<std::string_view, 3> prefixes = {"sunMorning", "sunNoon", "sunEvening"};
  static constexpr std::array<std::string_view, 6> suffixes = {"Glow",     "Range",      "Strength",
                                                               "Softness", "EveningRed", "MorningWarmth"};
  for (std::string_view p : prefixes) {
    if (!key.starts_with(p)) continue;
    const std::string_view rest = key.substr(p.size());
    for (std::string_view s : suffixes)
      if (rest == s) return true;
  }
  return false;
}

// The size check rejects more than four members before any loop runs. An empty object passes,
// because each member is optional.
bool placement_valid(const json::Object* placement) {
  if (!placement || placement->size() > 4) return false;
  for (const auto& [name, v] : *placement) {
    if (name == "x" || name == "y") {
      if (!number_in(v, 0, 1)) return false;
    } else if (name == "facing") {
      const json::Number* n = v.as_number();
      const std::optional<std::int64_t> i = n ? n->as_i64() : std::nullopt;
      // The integer form is required, so 1.0 is refused; as_i64 failing, as with a huge value,
      // also refuses.
      if (!n || !n->is_integer_form() || !i || (*i != 1 && *i != -1)) return false;
    } else if (name == "anchor") {
      const std::string* s = v.as_string();
      if (!s || (*s != "top-left" && *s != "top-right" && *s != "bottom-left" && *s != "bottom-right"))
        return false;
    } else {
      return false;
    }
  }
  return true;
}

// Splits on '+' and tests each part. "Ctrl+Shift+A" passes. An empty part, as in "Ctrl++A" or a
// trailing "+", fails. Lower case fails, and repeated parts such as "A+A" pass.
bool shortcut_valid(const std::string* shortcut) {
  if (!shortcut || shortcut->empty() || shortcut->size() > 40) return false;
  std::string_view rest = *shortcut;
  while (true) {
    // When no '+' is left, plus is npos and substr takes the rest, which is the last part.
    const std::size_t plus = rest.find('+');
    const std::string_view part = rest.substr(0, plus);
    const bool single = part.size() == 1 && ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= '0' && part[0] <= '9'));
    if (!single && part != "Alt" && part != "Ctrl" && part != "Shift") return false;
    if (plus == std::string_view::npos) return true;
    rest.remove_prefix(plus + 1);
  }
}

// A missing member fails like a number outside the range.
bool number_field_in_range(const json::Object& view, std::string_view member, double low, double high) {
  auto it = view.find(std::string(member));
  return it != view.end() && number_in(it->second, low, high);
}

bool camera_target_valid(const json::Object& view) {
  auto it = view.find("target");
  return point3_valid(it == view.end() ? nullptr : &it->second);
}

// Gives 0 when either point is missing or malformed, so the caller's > 1e-12 test fails too. For
// position [0,0,1] and target [0,0,0] it gives 1.
double camera_distance_sq(const json::Object& view) {
  auto pos = view.find("position");
  auto tgt = view.find("target");
  if (pos == view.end() || tgt == view.end() || !point3_valid(&pos->second) || !point3_valid(&tgt->second))
    return 0.0;
  const json::Array& a = *pos->second.as_array();
  const json::Array& b = *tgt->second.as_array();
  double sum = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    const double d = a[i].as_number()->as_double() - b[i].as_number()->as_double();
    sum += d * d;
  }
  return sum;
}

bool camera_view_valid(const json::Object& view) {
  static constexpr std::array<std::string_view, 8> members = {"version", "position", "target", "zoom",
                                                              "povIndex", "yaw",     "pitch",  "fov"};
  // Equal size plus the presence of all eight names means no other member can be there.
  if (view.size() != members.size()) return false;
  for (std::string_view m : members)
    if (!view.contains(std::string(m))) return false;
  constexpr double kPi = 3.141592653589793;
  // yaw lies within [-pi, pi]. The final term refuses a position that coincides with the target.
  return integer_in(view.at("version"), 1, 1) && point3_valid(&view.at("position")) && camera_target_valid(view) &&
         number_field_in_range(view, "zoom", 0.6, 4.0) && number_field_in_range(view, "yaw", -kPi, kPi) &&
         number_field_in_range(view, "pitch", -1.2, 0.9) && number_field_in_range(view, "fov", 28, 95) &&
         integer_in(view.at("povIndex"), -1, 63) && camera_distance_sq(view) > 1e-12;
}

// An unknown key or a non-number gives {false, 0}.
TurtleCheck turtle_setting_valid(std::string_view key, const json::Value& value) {
  std::uint64_t max = 0;
  if (key == "turtleCount")
    max = kMaxTurtleCount;
  else if (key == "turtleSpecies")
    max = kMaxTurtleSpecies;
  else
    return {};
  const json::Number* n = value.as_number();
  if (!n) return {};
  const double d = n->as_double();
  std::uint64_t cut = 0;
  // 2^64 and above would overflow the cast, so the value saturates. Zero and negatives keep cut at
  // 0, and a positive value truncates: 3.7 gives cut 3 but valid stays false.
  if (d >= 18446744073709551616.0)
    cut = std::numeric_limits<std::uint64_t>::max();
  else if (d > 0)
    cut = static_cast<std::uint64_t>(d);
  const bool valid = d >= 0 && std::floor(d) == d && d <= static_cast<double>(max);
  return {valid, cut};
}

json::Value TurtleCompatibilityEntry::to_json() const {
  json::Object o;
  o["key"] = json::Value(key);
  o["source"] = json::Value(source);
  o["raw"] = raw;
  // Null marks a turtle key that was erased because it was not a number.
  o["effective"] = effective ? json::Value::unsigned_integer(*effective) : json::Value(json::Null{});
  return json::Value(std::move(o));
}

// Numbers are clamped, then rounded: 2.5 becomes 3, -4 becomes 0, 20 becomes 15 for turtleCount. A
// change is set for every numeric value, valid ones included. An entry is added only when the raw
// value fails the rule.
TurtleRepairs turtle_settings_repairs(const json::Object& values, std::string_view source) {
  TurtleRepairs out;
  for (auto [key, max] : {std::pair<std::string_view, std::uint64_t>{"turtleCount", kMaxTurtleCount},
                          std::pair<std::string_view, std::uint64_t>{"turtleSpecies", kMaxTurtleSpecies}}) {
    auto it = values.find(key);
    if (it == values.end()) continue;
    const json::Value& raw = it->second;
    std::optional<std::uint64_t> effective;
    if (const json::Number* n = raw.as_number()) {
      const double clamped = std::clamp(n->as_double(), 0.0, static_cast<double>(max));
      effective = static_cast<std::uint64_t>(std::round(clamped));  // halves away from zero
      out.changes.set[key] = json::Value::unsigned_integer(*effective);
    } else {
      // A non-numeric turtle value cannot be repaired, so the key is removed.
      out.changes.erase.emplace_back(key);
    }
    // Tests the raw value, not the repaired one, so the entry records what was actually stored.
    if (!turtle_setting_valid(key, raw).valid)
      out.entries.push_back({std::string(key), std::string(source), raw, effective});
  }
  return out;
}

// Takes `settings` by value and moves its object, so the caller's value is not copied twice.
NormalizedTurtles normalize_turtle_settings(json::Value settings, std::string_view source) {
  NormalizedTurtles out;
  json::Object* in = settings.as_object();
  if (!in) return out;
  TurtleRepairs repairs = turtle_settings_repairs(*in, source);
  out.values = std::move(*in);
  // Erasures go first and sets second; a key is never in both lists, so the order has no effect on
  // the result.
  for (const std::string& key : repairs.changes.erase) out.values.erase(key);
  for (auto& [key, value] : repairs.changes.set) out.values[key] = std::move(value);
  out.entries = std::move(repairs.entries);
  return out;
}

json::Value turtle_entries_to_json(const std::vector<TurtleCompatibilityEntry>& entries) {
  json::Array a;
  a.reserve(entries.size());
  for (const auto& e : entries) a.push_back(e.to_json());
  return json::Value(std::move(a));
}

// A key not listed forms its own group: "clockY" gives "clockPosition", while "fishCount" gives
// "fishCount". The map is allocated once and never freed.
std::string settings_conflict_group(std::string_view key) {
  static const auto* groups = new std::unordered_map<std::string_view, std::string_view>{
      {"clockX", "clockPosition"},
      {"clockY", "clockPosition"},
      {"clockAnchor", "clockPosition"},
      {"clockEdit", "clockPosition"},
      {"clockEditConsumed", "clockPosition"},
      {"dayCycle", "lighting"},
      {"sunlightPeriod", "lighting"},
      {"penglaiView", "penglaiCamera"},
      {"penglaiZoom", "penglaiCamera"},
      {"workbenchEdit", "workbenchPosition"},
      {"workbenchPosition", "workbenchPosition"},
      {"turtleBaskingX", "turtleBaskingPosition"},
      {"turtleBaskingY", "turtleBaskingPosition"},
      {"fishingBarEdit", "fishingPosition"},
      {"fishingPosition", "fishingPosition"},
      {"fishingPositionEdit", "fishingPosition"},
  };
  auto it = groups->find(key);
  return std::string(it == groups->end() ? key : it->second);
}

}  // namespace stores
