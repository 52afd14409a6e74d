// A send to a window of a simulated process, as its handler sees it: the sender's limit, and a way for a
// handler that models a late or missing answer to fail the send with ERROR_TIMEOUT (1460).
#pragma once

#include <cstdint>

#include "base/clock.h"

namespace platform::sim::wm {

struct ForeignCall {
  std::int64_t deadline = base::clock::kNoDeadline;  // clock steady ms; kNoDeadline for SendMessageW
  bool timed_out = false;  // set by the handler: the send fails with 1460 whatever the handler answers
};

// The send whose handler runs on this thread now; nullptr outside a handler.
inline thread_local ForeignCall* t_foreign_call = nullptr;

class ForeignCallScope {
 public:
  explicit ForeignCallScope(ForeignCall& call) : previous_(t_foreign_call) { t_foreign_call = &call; }
  ~ForeignCallScope() { t_foreign_call = previous_; }
  ForeignCallScope(const ForeignCallScope&) = delete;
  ForeignCallScope& operator=(const ForeignCallScope&) = delete;

 private:
  ForeignCall* previous_;
};

}  // namespace platform::sim::wm
