// Shared helpers of the settings tests: a fresh data folder per test, JSON literals, file peeks.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "stores/settings_store.h"

namespace settings_test {

inline json::Value J(std::string_view text) {
  std::optional<json::Value> v = json::parse(text);
  if (!v) ADD_FAILURE() << "not JSON: " << text;
  return v ? *v : json::Value();
}

inline std::string C(const json::Value& v) { return json::write_compact(v); }

// A fresh, empty data folder below the temporary folder; removed at the end. Captures the settings log.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("yib-settings-" + std::to_string(::getpid()) + "-" + std::to_string(counter++)) / ".quillmere";
    std::filesystem::remove_all(dir_.parent_path());
    std::filesystem::create_directories(dir_);
    stores::set_settings_log_for_testing([this](std::string_view line) { log_.emplace_back(line); });
  }
  void TearDown() override {
    stores::set_settings_log_for_testing({});
    base::fs::fail_next_write_for_testing(std::nullopt);
    std::filesystem::remove_all(dir_.parent_path());
  }

  std::filesystem::path file(std::string_view name) const { return dir_ / std::string(name); }
  void put(std::string_view name, std::string_view bytes) const {
    ASSERT_TRUE(base::fs::write_file(file(name), bytes).has_value());
  }
  std::string peek(std::string_view name) const {
    auto bytes = base::fs::read_file(file(name));
    return bytes ? *bytes : std::string("<missing>");
  }
  // A valid document at `revision` with the given values (JSON text) and fields.
  static std::string doc(std::uint64_t revision, std::string_view values = "{}", std::string_view fields = "{}") {
    return "{\"fields\":" + std::string(fields) + ",\"migrationSource\":\"disk\",\"resetRevision\":0,\"revision\":" +
           std::to_string(revision) + ",\"schema\":2,\"values\":" + std::string(values) + "}";
  }

  std::filesystem::path dir_;
  std::vector<std::string> log_;
};

}  // namespace settings_test
