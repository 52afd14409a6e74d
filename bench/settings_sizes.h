// Documents of a chosen size for the benchmarks: settings documents: the usual settings (about 80 keys, a camera view and
// placements) and, to reach the size, page-owned records of about 100 bytes each, as pages that keep their
// own state in the settings grow them; and store mirrors.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>

#include "base/json.h"

namespace bench {

inline json::Value typical_settings_document() {
  json::Object values;
  for (const char* k : {"clockShow", "clockSeconds", "dayCycle", "sunlight", "enableFeeding", "shyFish"})
    values[k] = json::Value(true);
  for (const char* k : {"fishCount", "fishSize", "clockFont", "clockScale", "weather", "season", "fpsCap", "lang"})
    values[k] = json::Value::integer(12);
  for (const char* p : {"sunMorning", "sunNoon", "sunEvening"})
    for (const char* s : {"Glow", "Range", "Strength", "Softness", "EveningRed", "MorningWarmth"})
      values[std::string(p) + s] = json::Value(json::Number{"0.75"});
  values["penglaiView"] = *json::parse(
      R"({"version":1,"position":[0,1,2],"target":[0,0,0],"zoom":1.5,"povIndex":3,"yaw":0.5,"pitch":-0.3,"fov":60})");
  values["fishingPosition"] = *json::parse(R"({"x":0.5,"y":0.25,"facing":-1,"anchor":"bottom-right"})");
  values["fishingShortcut"] = json::Value("Ctrl+Shift+F");
  values["turtleCount"] = json::Value::integer(5);
  for (int i = 0; i < 40; ++i) values["pageOwned" + std::to_string(i)] = json::Value("some page value");
  json::Object doc{{"schema", json::Value::integer(2)},
                   {"revision", json::Value::integer(1)},
                   {"values", std::move(values)},
                   {"fields", json::Object{}},
                   {"resetRevision", json::Value::integer(0)},
                   {"migrationSource", json::Value("disk")}};
  return json::Value(std::move(doc));
}

// The typical document grown with page records until it writes to about `bytes` (never below the typical
// document's own size), leaving a little room under the 1 MiB cap for the patches that follow.
inline json::Value settings_document_of_size(std::size_t bytes) {
  json::Value doc = typical_settings_document();
  json::Object& values = *doc.as_object()->at("values").as_object();
  std::size_t size = json::write_compact(doc).size();
  json::Object::Members members(values.begin(), values.end());
  for (int i = 0; size + 256 < bytes; ++i) {
    const std::string n = std::to_string(i);
    json::Object record{{"x", json::Value(json::Number{"0." + n})},
                        {"y", json::Value::integer(i % 1080)},
                        {"seen", json::Value(i % 3 == 0)},
                        {"label", json::Value("page record " + n + " \xE6\xB1\xA0")}};
    std::string name = "pageRecord" + n;
    size += name.size() + 4 + json::write_compact(json::Value(record)).size();
    members.emplace_back(std::move(name), json::Value(std::move(record)));
  }
  // Sorted once: adding thousands of members one by one would move the ones after each.
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  values = json::Object::from_sorted(std::move(members));
  return doc;
}

// A store mirror of about `bytes`: the pages' entries, each a small record's JSON text kept as a string, and
// the legacy settings object.
inline std::string store_mirror_of_size(std::size_t bytes) {
  json::Object::Members keys;
  keys.emplace_back("yib.settings.v1", json::Value(R"({"fishCount":40,"lang":"en"})"));
  std::size_t size = 64;
  for (int i = 0; size < bytes; ++i) {
    const std::string n = std::to_string(i);
    std::string text = R"({"at":17000000)" + n + R"(,"seen":true,"note":"entry )" + n + R"( \u6c60","xs":[1,2,3]})";
    std::string key = "yib.page.entry." + n;
    size += key.size() + json::quote(text).size() + 4;
    keys.emplace_back(std::move(key), json::Value(std::move(text)));
  }
  std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return json::write_compact(json::Value(json::Object{{"keys", json::Value(json::Object::from_sorted(std::move(keys)))},
                                                      {"v", json::Value::integer(1)}}));
}

inline constexpr std::size_t kSmallSettings = 2 << 10;
inline constexpr std::size_t kLargeSettings = 1 << 20;

}  // namespace bench
