// Runs a page script under Node.js in a stand-in page: the script and a harness of named cases are written
// to a scratch folder and one case runs per node process; a failed assertion ends node with a non-zero
// status and its message.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "platform/env.h"
#include "platform/process.h"

namespace node_harness {

inline std::optional<std::filesystem::path> find_node() {
  const auto path = platform::env::get_value("PATH");
  if (!path) return std::nullopt;
  std::string_view rest = *path;
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty()) continue;
    const std::filesystem::path candidate = std::filesystem::path(dir) / "node";
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

struct NodeRun {
  int status = -1;
  std::string output;
};

// Appended to every harness, which defines the object `cases`: runs case argv[3], awaiting its promise.
inline constexpr std::string_view kCaseRunner = R"JS(
const name = process.argv[3];
if (!cases[name]) { console.error('no case ' + name); process.exit(2); }
Promise.resolve(cases[name]()).then(
  () => process.exit(0),
  (e) => { console.error(e && e.stack || String(e)); process.exit(1); });
)JS";

// `node harness.js script.js <name>`: the harness reads the script from argv[2] and runs case argv[3].
inline NodeRun run_case(const std::filesystem::path& node, std::string_view tag, std::string_view script_text,
                        std::string_view harness_text, std::string_view name) {
  const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) /
                                    (std::string(tag) + "-" + std::to_string(platform::process::current_pid()));
  std::filesystem::create_directories(dir);
  const auto script = dir / "script.js";
  const auto harness = dir / "harness.js";
  std::ofstream(script, std::ios::binary) << script_text;
  std::ofstream(harness, std::ios::binary) << harness_text << kCaseRunner;
  const std::string command = "'" + node.string() + "' '" + harness.string() + "' '" + script.string() + "' " +
                              std::string(name) + " 2>&1";
  NodeRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return run;
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) run.output.append(buf.data(), n);
  run.status = ::pclose(pipe);
  return run;
}

}  // namespace node_harness
