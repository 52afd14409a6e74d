// A fresh profile and log state per test: a scratch folder with USERPROFILE and the temporary folder
// inside it, the virtual clock, a plain argument list and captured standard-output echo.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "core/attach_log.h"
#include "core/host_facts.h"
#include "base/clock.h"
#include "platform/clock.h"
#include "platform/env.h"

namespace app_test {

namespace fs = std::filesystem;

// 2026-03-10 12:00:00.500 UTC: half a second before a full second, so a line written 500 ms after its
// call carries the next second.
inline constexpr std::int64_t kStartUnixMs = 1'773'144'000'500;

inline std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_all(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Sets a file's last-write time to a Unix millisecond.
inline void set_mtime(const fs::path& path, std::int64_t unix_ms) {
  const auto sys = std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(unix_ms));
  fs::last_write_time(path, std::chrono::file_clock::from_sys(sys));
}

inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// "[<secs>] " for the virtual clock now.
inline std::string prefix_now() { return "[" + std::to_string(base::clock::unix_seconds()) + "] "; }

class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("yib-core-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(profile());
    fs::create_directories(temp());
    platform::env::set("USERPROFILE", profile().string());
    platform::env::remove("YIB_LANG");
    base::clock::install_virtual(kStartUnixMs);
    app::set_process_args_for_testing(std::vector<std::string>{"/opt/quillmere/quillmere"});
    app::set_process_creation_for_testing(std::optional<std::int64_t>(kStartUnixMs - 250));
    app::set_temp_dir_for_testing(temp());
    app::set_append_fault_for_testing({});
    app::set_echo_sink_for_testing([this](std::string_view line) {
      std::lock_guard<std::mutex> lk(echo_mu_);
      echo_.emplace_back(line);
    });
    app::reset_attach_log_for_testing();
  }

  void TearDown() override {
    // Lets a flush thread of an autostart case end before the next case replaces the state.
    base::clock::advance(25'000);
    app::set_append_fault_for_testing({});
    app::set_echo_sink_for_testing({});
    app::set_process_args_for_testing(std::nullopt);
    app::set_process_creation_for_testing(std::nullopt);
    app::set_temp_dir_for_testing(std::nullopt);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path profile() const { return root_ / "profile"; }
  fs::path data() const { return profile() / ".quillmere"; }
  fs::path temp() const { return root_ / "temp"; }
  fs::path log_file() const { return data() / "attach.log"; }

  std::vector<std::string> echoed() {
    std::lock_guard<std::mutex> lk(echo_mu_);
    return echo_;
  }

  fs::path root_;
  std::mutex echo_mu_;
  std::vector<std::string> echo_;
};

}  // namespace app_test
