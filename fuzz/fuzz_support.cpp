/*
 * Makes one temporary profile folder per process, points the profile and temp variables at it, and
 * empties its data folder between inputs.
 */
#include "fuzz_support.h"

#include <unistd.h>

#include "platform/env.h"

namespace fuzz {

std::filesystem::path private_profile() {
  // Built on the first call only; the folder name carries the process id, so separate fuzz
  // processes get separate folders, and exit removes it.
  static const std::filesystem::path profile = [] {
    const auto dir = std::filesystem::temp_directory_path() / ("yib-fuzz-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / ".quillmere");
    std::filesystem::create_directories(dir / "Desktop");
    platform::env::set("USERPROFILE", dir.string());
    platform::env::set("TEMP", dir.string());
    platform::env::remove("YIB_LANG");
    std::atexit([] { std::filesystem::remove_all(std::filesystem::temp_directory_path() /
                                                ("yib-fuzz-" + std::to_string(::getpid()))); });
    return dir;
  }();
  return profile;
}

void reset_data_folder() {
  const auto data = private_profile() / ".quillmere";
  // The error_code overloads keep a failed remove or create from throwing out of the driver.
  std::error_code ec;
  std::filesystem::remove_all(data, ec);
  std::filesystem::create_directories(data, ec);
}

}  // namespace fuzz
