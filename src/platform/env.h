// The process environment (GetEnvironmentVariableW / SetEnvironmentVariableW). Every access is locked:
// POSIX getenv/setenv race each other. Names are read literally (USERPROFILE, PUBLIC, YIB_*).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::env {

enum class GetStatus { Unset, NotUnicode, Value };

struct GetResult {
  GetStatus status = GetStatus::Unset;
  std::string value;  // raw, untrimmed; empty unless status is Value
};

// GetEnvironmentVariableW. Reads afresh on every call.
GetResult get(std::string_view name);
// Whether the variable is set to exactly `value`: a cheap check that a value read before still holds (no
// copy, no validation of an unchanged value).
bool holds(std::string_view name, std::string_view value);
// The value when set and valid UTF-8, else nullopt.
inline std::optional<std::string> get_value(std::string_view name) {
  GetResult r = get(name);
  if (r.status != GetStatus::Value) return std::nullopt;
  return std::move(r.value);
}

// Moves on every variable this process sets or removes through this interface, so a value read while it
// stays the same is still current: callers that look a variable up on every poll read it once per change.
std::uint64_t generation();

// SetEnvironmentVariableW. False when the name is invalid (empty, or holds '=' or NUL) or the call fails.
bool set(std::string_view name, std::string_view value);
// SetEnvironmentVariableW(name, NULL). Removing an unset variable succeeds.
bool remove(std::string_view name);

// Every variable as "NAME=value", for spawning a child with the current environment.
std::vector<std::string> snapshot();

// Test seams: the next removal, or the next set, fails (returns false) when set.
void fail_removal_for_testing(bool fail);
void fail_set_for_testing(bool fail);

}  // namespace platform::env
