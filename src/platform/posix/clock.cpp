// Local time through localtime_r, FILETIME arithmetic. Readings come from the process clock (base/clock.h).
#include "platform/clock.h"

#include <time.h>

#include <climits>
#include <mutex>

namespace platform::env {
std::mutex& environment_lock();  // posix/env.cpp: tzset reads TZ from the environment table
}

namespace platform::clock {
namespace {

// 100 ns intervals between 1601-01-01 and 1970-01-01 (UTC).
constexpr std::int64_t kFiletimeUnixEpoch = 116'444'736'000'000'000;
constexpr std::int64_t kTicksPerMs = 10'000;

}  // namespace

LocalTime local_time() { return local_time_at(unix_ms()); }

LocalTime local_time_at(std::int64_t unix_ms) {
  // Floor division, so a time just before 1970 keeps a millisecond in 0..999.
  std::int64_t secs = unix_ms / 1000;
  std::int64_t ms = unix_ms % 1000;
  if (ms < 0) {
    ms += 1000;
    secs -= 1;
  }
  const time_t t = static_cast<time_t>(secs);
  struct tm tm {};
  bool ok;
  {
    // glibc's localtime_r does not look at TZ again by itself; tzset does, and is cheap when TZ is unchanged.
    std::lock_guard lock(platform::env::environment_lock());
    ::tzset();
    ok = ::localtime_r(&t, &tm) != nullptr;
  }
  if (!ok) return {};  // outside what struct tm holds: the epoch
  return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                   static_cast<int>(ms)};
}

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
