// The calling thread's COM apartment as the simulated COM servers check it.
#pragma once

namespace platform::sim {

// Whether the calling thread has entered an apartment (and not left it).
bool com_entered();

}  // namespace platform::sim
