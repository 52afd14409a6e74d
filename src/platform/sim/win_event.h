// WinEvents raised by the window manager's own changes (foreground, minimize, moves), shared by the sim
// sources.
#pragma once

#include <cstdint>

#include "platform/sim/wm_state.h"

namespace platform::sim::wm {

// Queues the event to every WinEvent hook whose range and filters take it; each is delivered on its
// hook's thread at that thread's next message retrieval. Caller holds the lock.
void raise_win_event_locked(State& s, std::uint32_t event, Hwnd hwnd, std::int32_t id_object, std::int32_t id_child);

}  // namespace platform::sim::wm
