// Local time through localtime_r. Readings come from the process clock (base/clock.h).
#include "platform/clock.h"

#include <time.h>

#include <mutex>

namespace platform::env {
std::mutex& environment_lock();  // posix/env.cpp: tzset reads TZ from the environment table
}

namespace platform::clock {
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

}  // namespace platform::clock
