// Simulated COM apartments: per-thread entries counted as CoInitializeEx/CoUninitialize do.
#include "platform/com.h"

#include "platform/sim/com_internal.h"
#include "platform/sim/wm_state.h"

namespace platform {

namespace {

struct ComEntry {
  int count = 0;
  Apartment apartment = Apartment::SingleThreaded;
};
thread_local ComEntry t_com;

}  // namespace

bool sim::com_entered() { return t_com.count > 0; }

std::uint32_t co_initialize_ex(Apartment apartment) {
  {
    sim::wm::State& s = sim::wm::state();
    sim::wm::Lock lk(s.mu);
    // An injected failure is answered before the apartment count changes.
    if (auto code = sim::wm::take_injection(s, "CoInitializeEx")) return code;
  }
  // Entering again with another apartment kind fails and leaves the count as it was.
  if (t_com.count > 0 && t_com.apartment != apartment) return kHrRpcEChangedMode;
  const bool first = t_com.count == 0;
  t_com.apartment = apartment;
  ++t_com.count;
  // Only the first entry answers S_OK; nested entries answer S_FALSE.
  return first ? kHrSOk : kHrSFalse;
}

void co_uninitialize() {
  // Extra calls at a count of 0 are ignored.
  if (t_com.count > 0) --t_com.count;
}

}  // namespace platform
