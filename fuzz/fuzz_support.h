// Shared pieces of the fuzz drivers: the input as text, a private profile folder, and a property check that
// stops the run with the failing input saved by the fuzzer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace fuzz {

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A property that does not hold is a finding: report it and abort, so the fuzzer keeps the input.
inline void check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "fuzz property failed: %s\n", what);
  std::abort();
}

// A folder of this process under the temporary folder, made once, that the driver's stores write into. The
// profile variables point at it, so nothing touches the real profile.
std::filesystem::path private_profile();

// Empties the data folder between inputs, so each input starts from the same state.
void reset_data_folder();

}  // namespace fuzz
