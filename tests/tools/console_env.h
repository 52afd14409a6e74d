// The environment a simulation console run gets: this process's, with a profile and a runtime folder of its
// own under a scratch folder (so the single-instance gate of one run never meets another) and the test page
// folder. Shared by the console tests and the benchmarks that run the program.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace console_env {

inline std::vector<std::string> environment(const std::filesystem::path& dir) {
  std::vector<std::string> env_s;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    if (kv.starts_with("USERPROFILE=") || kv.starts_with("HOME=") || kv.starts_with("XDG_RUNTIME_DIR=") ||
        kv.starts_with("YIB_")) {
      continue;
    }
    env_s.emplace_back(kv);
  }
  env_s.push_back("USERPROFILE=" + (dir / "profile").string());
  env_s.push_back("HOME=" + (dir / "profile").string());
  env_s.push_back("XDG_RUNTIME_DIR=" + (dir / "run").string());
  env_s.push_back("YIB_DIST_DIR=" + std::string(YIB_SOURCE_DIR) + "/tests/fixtures/dist");
  return env_s;
}

}  // namespace console_env
