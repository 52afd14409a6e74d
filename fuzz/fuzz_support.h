// Shared pieces of the fuzz drivers: the input as text and its NUL-separated parts, a document's revision, a
// private profile folder, and a property check that stops the run with the failing input saved by the fuzzer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace fuzz {

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input's next part, up to its next NUL byte (the rest when there is none); `rest` moves past it.
inline std::string_view next_part(std::string_view& rest) {
  const auto nul = rest.find('\0');
  const std::string_view head = rest.substr(0, nul);
  rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  return head;
}

// A document's "revision" member as an unsigned number, when it is one.
inline std::optional<std::uint64_t> revision_of(const json::Value& v) {
  const json::Value* r = v.find("revision");
  return r && r->as_number() ? r->as_number()->as_u64() : std::nullopt;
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
