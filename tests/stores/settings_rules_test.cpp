/*
 * Checks the pure rule functions of settings_rules, with no folder involved, so these tests use
 * plain TEST. A table drives settings_value_valid, where the written form of a number can decide
 * the result. Further tests cover the key-name checks, the turtle check and its integer result,
 * and turtle normalisation with the entries it reports for each change. The last test covers the
 * mapping from a key to its conflict group.
 */
#include <gtest/gtest.h>

#include <string>

#include "settings_fixture.h"
#include "stores/settings_rules.h"

namespace {

using settings_test::C;
using settings_test::J;

// One row of the value table: a key, a JSON text for its value, and whether the rule should accept
// it.
struct ValueCase {
  const char* key;
  const char* value;  // JSON text
  bool valid;
};

// A camera value that passes, with all eight members. Each variant below changes exactly one
// member, so a failure points at that member.
const char* kView =
    R"({"version":1,"position":[0,1,2],"target":[0,0,0],"zoom":1,"povIndex":0,"yaw":0,"pitch":0,"fov":60})";

// Replaces the member or adds it when absent. The as_object result is used unchecked, which is
// sound only because kView is an object.
std::string view_with(std::string_view member, std::string_view value) {
  json::Value v = J(kView);
  (*v.as_object())[std::string(member)] = J(value);
  return C(v);
}

TEST(SettingsValueRules, KeyTable) {
  const std::string view_pos_eq_target = view_with("target", "[0,1,2]");
  const std::string view_pov_m1 = view_with("povIndex", "-1");
  const std::string view_pov_64 = view_with("povIndex", "64");
  const std::string view_pov_0_0 = view_with("povIndex", "0.0");
  const std::string view_ninth = view_with("extra", "1");
  const std::string view_version_1_0 = view_with("version", "1.0");
  const std::string view_yaw = view_with("yaw", "3.2");
  const std::string view_pitch = view_with("pitch", "0.9");
  const std::string view_fov = view_with("fov", "27.9");
  const std::string view_short = view_with("position", "[0,1]");
  const std::string view_far = view_with("position", "[0,1001,2]");
  const std::string view_text = view_with("zoom", "\"1\"");
  // The missing-member variant drops fov.
  json::Value missing = J(kView);
  missing.as_object()->erase("fov");
  const std::string view_missing = C(missing);
  // Every part is a valid single letter, so only the length can fail it. The limit therefore lies
  // between 39 and 41 bytes.
  const std::string long_shortcut = "\"" + std::string(41, 'A') + "\"";  // 41 bytes, every part valid
  const std::string max_shortcut = "\"" + std::string("A+B+C+D+E+F+G+H+I+J+K+L+M+N+O+P+Q+R+S+T") + "\"";  // 39

  // Rows worth noting: -0 and 1e4 pass the 0..10000 range. Integer keys refuse 5.0 and 5e0 while
  // accepting 5, yet turtle keys accept 15.0. The shortcut rows show that modifier names are
  // case-sensitive, that empty parts are refused, and that a bare key or a repeated modifier
  // passes. The camera rows refuse a position equal to the target, any ninth member, and a
  // non-integer version.
  const ValueCase cases[] = {
      // lighting keys: every prefix/suffix pair, nothing more
      {"sunEveningEveningRed", "5", true},
      {"sunNoonEveningRed", "10000", true},
      {"sunMorningMorningWarmth", "0", true},
      {"sunNoonGlowX", "5", false},
      {"SunNoonGlow", "5", false},
      {"sunnoonGlow", "5", false},
      {"sunNoon", "5", false},
      {"sunNoonGlow", "10000.01", false},
      // booleans
      {"clockShow", "true", true},
      {"desktopOrganizer", "false", true},
      {"clockShow", "1", false},
      {"clockShow", "null", false},
      // numbers 0..10000: -0 passes, any negative fails, no texts
      {"fishCount", "-0", true},
      {"fishCount", "-0.0", true},
      {"fishCount", "1e4", true},
      {"fishCount", "-0.5", false},
      {"fishCount", "10001", false},
      {"fishCount", "\"5\"", false},
      {"lang", "1", true},
      // null or number
      {"clockX", "null", true},
      {"clockX", "-1", false},
      {"clockX", "10000.0", true},
      {"clockX", "10000.5", false},
      {"clockAnchor", "0", true},
      // integers: 1 and 1.0 differ
      {"penglaiPhase", "5", true},
      {"penglaiPhase", "5.0", false},
      {"penglaiPhase", "5e0", false},
      {"penglaiPhase", "6", false},
      {"wallpaperScene", "1", true},
      {"wallpaperScene", "2", false},
      {"penglaiQuality", "2", true},
      {"penglaiQuality", "-1", false},
      // turtles: whole numbers, 3.0 passes
      {"turtleCount", "15.0", true},
      {"turtleCount", "15", true},
      {"turtleCount", "-0", true},
      {"turtleCount", "15.5", false},
      {"turtleCount", "16", false},
      {"turtleCount", "\"5\"", false},
      {"turtleSpecies", "5", true},
      {"turtleSpecies", "6", false},
      // plain ranges
      {"penglaiPeriod", "10", true},
      {"penglaiPeriod", "9.99", false},
      {"penglaiPeriod", "3600", true},
      {"penglaiZoom", "0.6", true},
      {"penglaiZoom", "0.59", false},
      {"penglaiZoom", "4.0", true},
      {"penglaiZoom", "4.01", false},
      {"turtleBaskingX", "100", true},
      {"turtleBaskingY", "100.1", false},
      // shortcut
      {"fishingShortcut", "\"Ctrl+Shift+F\"", true},
      {"fishingShortcut", "\"ctrl+Shift+F\"", false},
      {"fishingShortcut", "\"Ctrl+Shift+F+\"", false},
      {"fishingShortcut", "\"+F\"", false},
      {"fishingShortcut", "\"Ctrl++F\"", false},
      {"fishingShortcut", "\"F12\"", false},
      {"fishingShortcut", "\"f\"", false},
      {"fishingShortcut", "\"\"", false},
      {"fishingShortcut", "null", false},
      {"fishingShortcut", "\"Alt+Alt+9\"", true},
      {"fishingShortcut", "\"Ctrl+Shift\"", true},
      {"fishingShortcut", max_shortcut.c_str(), true},
      {"fishingShortcut", long_shortcut.c_str(), false},
      // placements
      {"fishingPosition", R"({"x":0.5,"y":1,"facing":-1,"anchor":"bottom-right"})", true},
      {"fishingPosition", R"({"facing":1.0})", false},
      {"fishingPosition", R"({"facing":0})", false},
      {"fishingPosition", R"({"anchor":"center"})", false},
      {"fishingPosition", R"({"x":0.5,"y":1,"facing":1,"anchor":"top-left","z":0})", false},
      {"fishingPosition", R"({"x":1.1})", false},
      {"workbenchPosition", "{}", true},
      {"workbenchPosition", "null", true},
      {"workbenchPosition", "[]", false},
      // camera
      {"penglaiView", kView, true},
      {"penglaiView", "null", true},
      {"penglaiView", view_pos_eq_target.c_str(), false},
      {"penglaiView", view_pov_m1.c_str(), true},
      {"penglaiView", view_pov_64.c_str(), false},
      {"penglaiView", view_pov_0_0.c_str(), false},
      {"penglaiView", view_ninth.c_str(), false},
      {"penglaiView", view_missing.c_str(), false},
      {"penglaiView", view_version_1_0.c_str(), false},
      {"penglaiView", view_yaw.c_str(), false},
      {"penglaiView", view_pitch.c_str(), true},
      {"penglaiView", view_fov.c_str(), false},
      {"penglaiView", view_short.c_str(), false},
      {"penglaiView", view_far.c_str(), false},
      {"penglaiView", view_text.c_str(), false},
      // refused names and unknown keys
      {"__proto__", "{}", false},
      {"prototype", "1", false},
      {"constructor", "1", false},
      {"fishcount", "1", false},
      {"unknownKey", "true", false},
  };
  // The message prints the key and value text, so a failing row is found without an index.
  for (const ValueCase& c : cases)
    EXPECT_EQ(stores::settings_value_valid(c.key, J(c.value)), c.valid) << c.key << " = " << c.value;
}

// Name checks are case-sensitive. The three refused names fail both checks. 128 bytes is the
// longest name allowed.
TEST(SettingsValueRules, KeyNames) {
  EXPECT_TRUE(stores::settings_key_known("fishCount"));
  EXPECT_TRUE(stores::settings_key_known("sunNoonGlow"));
  EXPECT_FALSE(stores::settings_key_known("fishcount"));
  for (const char* key : {"__proto__", "prototype", "constructor"}) {
    EXPECT_FALSE(stores::settings_key_name_allowed(key)) << key;
    EXPECT_FALSE(stores::settings_key_known(key)) << key;
  }
  EXPECT_TRUE(stores::settings_key_name_allowed(std::string(128, 'k')));
  EXPECT_FALSE(stores::settings_key_name_allowed(std::string(129, 'k')));
}

// The returned value is the input cut toward zero and clamped to the uint64 range, even when the
// check fails. For example, 2.5 yields 2, -3 yields 0, and 1e30 yields UINT64_MAX.
TEST(SettingsValueRules, TurtleRuleYieldsTheIntegerCutTowardZero) {
  struct Case {
    const char* key;
    const char* value;
    bool valid;
    std::uint64_t value_out;
  } cases[] = {
      {"turtleCount", "3.0", true, 3},
      {"turtleCount", "3", true, 3},
      {"turtleCount", "2.5", false, 2},
      {"turtleCount", "-3", false, 0},
      {"turtleCount", "1e30", false, UINT64_MAX},
      {"turtleSpecies", "5", true, 5},
      {"fishCount", "3", false, 0},
  };
  for (const Case& c : cases) {
    stores::TurtleCheck r = stores::turtle_setting_valid(c.key, J(c.value));
    EXPECT_EQ(r.valid, c.valid) << c.key << " " << c.value;
    // fishCount is not a turtle key, so only its refusal is checked, not its value.
    if (std::string_view(c.key) != "fishCount") {
      EXPECT_EQ(r.value, c.value_out) << c.key << " " << c.value;
    }
  }
}

// Normalisation works differently from the check above. It rounds halves up, so 2.5 becomes 3 and
// 14.5 becomes 15, where the check would cut them to 2 and 14. It clamps 20 to 15 and -3 to 0, and
// removes species values that are texts or null, reporting effective null. Each changed key gets
// an entry tagged with the given source label. Rewriting 3.0 as 3 adds no entry. Other keys keep
// their written form, so x stays 1.0. Input that is not an object yields empty values.
TEST(SettingsValueRules, TurtleNormalisation) {
  struct Case {
    const char* input;
    const char* values;   // expected normalised object
    const char* entries;  // expected entries
  } cases[] = {
      {R"({"turtleCount":20,"turtleSpecies":"two","x":1.0})", R"({"turtleCount":15,"x":1.0})",
       R"([{"effective":15,"key":"turtleCount","raw":20,"source":"settings.values"},)"
       R"({"effective":null,"key":"turtleSpecies","raw":"two","source":"settings.values"}])"},
      {R"({"turtleCount":-3})", R"({"turtleCount":0})",
       R"([{"effective":0,"key":"turtleCount","raw":-3,"source":"settings.values"}])"},
      {R"({"turtleCount":2.5})", R"({"turtleCount":3})",
       R"([{"effective":3,"key":"turtleCount","raw":2.5,"source":"settings.values"}])"},
      {R"({"turtleCount":14.5,"turtleSpecies":4.5})", R"({"turtleCount":15,"turtleSpecies":5})",
       R"([{"effective":15,"key":"turtleCount","raw":14.5,"source":"settings.values"},)"
       R"({"effective":5,"key":"turtleSpecies","raw":4.5,"source":"settings.values"}])"},
      {R"({"turtleCount":3.0,"turtleSpecies":null})", R"({"turtleCount":3})",
       R"([{"effective":null,"key":"turtleSpecies","raw":null,"source":"settings.values"}])"},
      {R"({"fishCount":3})", R"({"fishCount":3})", "[]"},
      {R"([1,2])", "{}", "[]"},
  };
  for (const auto& c : cases) {
    stores::NormalizedTurtles n = stores::normalize_turtle_settings(J(c.input), "settings.values");
    // n.values is wrapped in a json::Value so it can be written as compact text.
    EXPECT_EQ(C(json::Value(n.values)), c.values) << c.input;
    EXPECT_EQ(C(stores::turtle_entries_to_json(n.entries)), c.entries) << c.input;
  }
}

// Related keys share one group; for example, dayCycle and sunlightPeriod both map to lighting.
// Unknown keys form their own group. sunlight maps to itself even though sunlightPeriod maps to
// lighting, so the "sun" spelling alone does not decide the group.
TEST(SettingsValueRules, ConflictGroups) {
  const std::pair<const char*, const char*> cases[] = {
      {"clockX", "clockPosition"},           {"clockEditConsumed", "clockPosition"},
      {"dayCycle", "lighting"},              {"sunlightPeriod", "lighting"},
      {"penglaiZoom", "penglaiCamera"},      {"workbenchEdit", "workbenchPosition"},
      {"turtleBaskingY", "turtleBaskingPosition"}, {"fishingBarEdit", "fishingPosition"},
      {"fishingPositionEdit", "fishingPosition"},  {"fishSpeed", "fishSpeed"},
      {"someUnknown", "someUnknown"},        {"sunlight", "sunlight"},
  };
  for (const auto& [key, group] : cases) EXPECT_EQ(stores::settings_conflict_group(key), group) << key;
}

}  // namespace
