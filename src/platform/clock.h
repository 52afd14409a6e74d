// Time (GetTickCount64, GetSystemTimePreciseAsFileTime, GetLocalTime, Sleep). All readings follow the
// process clock of base/clock.h, so tests that install the virtual clock move them.
#pragma once

#include <cstdint>

#include "base/clock.h"

namespace platform::clock {

using base::clock::elapsed_ms;
using base::clock::real_steady_ms;
using base::clock::sleep_ms;
using base::clock::steady_ms;
using base::clock::unix_ms;
using base::clock::unix_seconds;

struct LocalTime {
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0, millisecond = 0;
};

// GetLocalTime: the clock's wall time in the local time zone.
LocalTime local_time();
LocalTime local_time_at(std::int64_t unix_ms);

// GetSystemTimeAsFileTime: 100 ns units since 1601-01-01 (UTC).
std::int64_t unix_ms_to_filetime(std::int64_t unix_ms);
std::int64_t filetime_to_unix_ms(std::int64_t filetime);

}  // namespace platform::clock
