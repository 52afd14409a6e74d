// Start-up wiring of the layers below the shell: each layer takes what it needs of its neighbours through a
// small services record, and the shell, which sees them all, fills those records once before the first host
// thread starts. Nothing here has behaviour of its own beyond adapting one layer's call to another's.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/types.h"

namespace app {

// How long a teardown waits for a desktop repair that is still running before it parks the window anyway:
// the slowest attach (four 1 s requests to the shell, three 250 ms pauses, the 120 ms settle) with room.
inline constexpr std::int64_t kTeardownReconcileWaitMs = 5'000;

// Fills the services of the host layer (displays, desktop attach, geometry listener, its web views'
// teardown and shutting-down sign), the host page hooks, the page bridge and its services, the desktop
// layer's services and the UI language's settings provider. Called by the entry before the first host
// start; calling it again replaces everything with the same.
void install_layer_services();

// Queues `work` for the thread that owns `window`: a host window's own host thread (as a host task), a
// framework window's main thread. False when neither owns it or its thread cannot take work now.
bool post_to_window_thread(platform::Hwnd window, std::function<void()> work);

// The desktop reconcile lock for the teardown, as an opaque token (null: went on without it).
std::shared_ptr<void> hold_reconcile_lock_for_teardown();

}  // namespace app
