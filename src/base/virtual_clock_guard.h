// A test's virtual clock: installed for the guard's life and the real clock put back after it, so the next
// test of the same process finds the clock it expects.
#pragma once

#include <cstdint>

#include "base/clock.h"

namespace base::clock {

// Puts the real clock back. Only while no thread waits on the virtual clock (a test, between its cases).
void uninstall_virtual();

class VirtualClockGuard {
 public:
  explicit VirtualClockGuard(std::int64_t start_unix_ms, std::int64_t start_steady_ms = 1'000'000) {
    install_virtual(start_unix_ms, start_steady_ms);
  }
  ~VirtualClockGuard() { uninstall_virtual(); }
  VirtualClockGuard(const VirtualClockGuard&) = delete;
  VirtualClockGuard& operator=(const VirtualClockGuard&) = delete;
};

}  // namespace base::clock
