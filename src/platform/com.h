// COM apartments of threads (ole32: CoInitializeEx, CoUninitialize).
#pragma once

#include <cstdint>

namespace platform {

inline constexpr std::uint32_t kHrSOk = 0x00000000;
inline constexpr std::uint32_t kHrSFalse = 0x00000001;
inline constexpr std::uint32_t kHrRpcEChangedMode = 0x80010106;

// SUCCEEDED(hr).
inline bool hr_succeeded(std::uint32_t hr) { return (hr & 0x80000000u) == 0; }

enum class Apartment {
  SingleThreaded,  // COINIT_APARTMENTTHREADED
  MultiThreaded,   // COINIT_MULTITHREADED
};

// CoInitializeEx(NULL, apartment): the HRESULT as the call answers it: S_OK for the thread's first entry,
// S_FALSE when it already is in that apartment, RPC_E_CHANGED_MODE when it is in the other one (the thread
// stays where it was), or another failure. Each success needs one co_uninitialize.
std::uint32_t co_initialize_ex(Apartment apartment);
// CoUninitialize: leaves one level of the thread's entries; nothing when it has none.
void co_uninitialize();

}  // namespace platform
