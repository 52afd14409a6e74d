// FILETIME arithmetic, the same on every backend.
#include "platform/clock.h"

#include <climits>

namespace platform::clock {
namespace {

// 100 ns intervals between 1601-01-01 and 1970-01-01 (UTC).
constexpr std::int64_t kFiletimeUnixEpoch = 116'444'736'000'000'000;
constexpr std::int64_t kTicksPerMs = 10'000;

}  // namespace

std::int64_t unix_ms_to_filetime(std::int64_t unix_ms) {
  // Saturates instead of overflowing (beyond about the year 30,800).
  constexpr std::int64_t kMax = (INT64_MAX - kFiletimeUnixEpoch) / kTicksPerMs;
  constexpr std::int64_t kMin = (INT64_MIN + kFiletimeUnixEpoch) / kTicksPerMs;
  if (unix_ms >= kMax) return INT64_MAX;
  if (unix_ms <= kMin) return INT64_MIN;
  return unix_ms * kTicksPerMs + kFiletimeUnixEpoch;
}

std::int64_t filetime_to_unix_ms(std::int64_t filetime) {
  // Floor division: a file time 1 tick before the epoch is -1 ms, not 0.
  const __int128 delta = static_cast<__int128>(filetime) - kFiletimeUnixEpoch;
  __int128 q = delta / kTicksPerMs;
  if (delta % kTicksPerMs < 0) q -= 1;
  return static_cast<std::int64_t>(q);
}

}  // namespace platform::clock
