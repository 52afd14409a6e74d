// Shared pieces of the custom-fish tests: a fresh data folder on a simulated desktop of two displays, the
// attach log's lines captured, JSON literals and file peeks, and small document builders.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "core/attach_log.h"
#include "platform/env.h"
#include "platform/sim/control.h"
#include "stores/custom_fish.h"
#include "stores/custom_fish_files.h"
#include "stores/displays.h"
#include "stores/settings_store.h"
#include "settings_fixture.h"

namespace fish_test {

using settings_test::C;
using settings_test::J;

// A catalog entry with only an id.
inline std::string E(std::string_view id) { return R"({"id":")" + std::string(id) + R"("})"; }
// A catalog document.
inline std::string catalog(std::uint64_t revision, std::string_view list) {
  return R"({"list":[)" + std::string(list) + R"(],"revision":)" + std::to_string(revision) + R"(,"schema":1})";
}
// A pond document whose fish are all parked adults.
inline std::string pond(std::uint64_t revision, const std::vector<std::string>& ids) {
  stores::Pond p;
  p.catalog_revision = revision;
  for (const std::string& id : ids) p.fish.push_back(stores::Fish{.id = id, .progress = stores::kAdultProgress});
  return stores::serialize_pond(p);
}
// A store mirror holding the legacy catalog list and, optionally, the legacy settings object.
inline std::string mirror(std::string_view legacy_list, std::string_view settings = "") {
  json::Object keys;
  if (!legacy_list.empty()) keys["yib.custom.fish.v1"] = json::Value(R"({"list":[)" + std::string(legacy_list) + "]}");
  if (!settings.empty()) keys["yib.settings.v1"] = json::Value(std::string(settings));
  json::Object m;
  m["keys"] = json::Value(std::move(keys));
  m["v"] = json::Value::integer(1);
  return C(json::Value(std::move(m)));
}

// The settings tests' data folder, on two simulated displays, with the attach log's lines captured.
class FishTest : public settings_test::SettingsTest {
 protected:
  void SetUp() override {
    settings_test::SettingsTest::SetUp();
    platform::sim::reset();
    platform::sim::set_monitors({{.rect = {0, 0, 1920, 1080}, .primary = true}, {.rect = {1920, 0, 3840, 1080}}});
    for (const stores::DisplayInfo& d : stores::enumerate_displays()) ids_.push_back(d.id);
    app::set_echo_sink_for_testing([this](std::string_view line) { log_.emplace_back(line); });
    stores::reset_custom_fish_for_testing();
    stores::reset_settings_store_for_testing();
    stores::set_custom_fish_host_services({});
  }
  void TearDown() override {
    app::set_echo_sink_for_testing({});
    stores::reset_custom_fish_for_testing();
    stores::set_custom_fish_host_services({});
    settings_test::SettingsTest::TearDown();
  }
  // The folder's file names, sorted, without those that contain `skip`.
  std::vector<std::string> names(std::string_view skip = "\x01") const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      const std::string n = e.path().filename().string();
      if (n.find(skip) == std::string::npos) out.push_back(n);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::size_t count_containing(std::string_view part) const {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      n += e.path().filename().string().find(part) != std::string::npos;
    }
    return n;
  }
  bool logged(std::string_view part) const {
    for (const std::string& l : log_) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }

  std::vector<std::string> ids_;  // the two displays, primary first
};

}  // namespace fish_test
