// Helpers every file of the Windows backend shares: UTF-8 <-> UTF-16 conversion, the calling thread's last
// error as a SysError, HRESULT errors, and handle conversion between our plain values and the Win32 types.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/sys_result.h"
#include "platform/types.h"

namespace platform::win32 {

// UTF-8 to UTF-16; invalid bytes become U+FFFD as MultiByteToWideChar makes them.
std::wstring wide(std::string_view utf8);
// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
std::string narrow(std::wstring_view utf16);

// sys_error(call, GetLastError()); a call that failed without setting an error gives ERROR_GEN_FAILURE (31)
// rather than reporting a failure as code 0.
std::unexpected<SysError> last_error(std::string_view call);
// An HRESULT failure.
std::unexpected<SysError> hr_error(std::string_view call, HRESULT hr);

// ERROR_CALL_NOT_IMPLEMENTED: what this backend answers for a call it does not offer yet.
inline constexpr std::uint32_t kErrorCallNotImplemented = 120;

inline HWND to_hwnd(Hwnd h) { return reinterpret_cast<HWND>(h.raw); }
inline Hwnd from_hwnd(HWND h) { return Hwnd{reinterpret_cast<std::uintptr_t>(h)}; }
inline RECT to_rect(Rect r) { return RECT{r.left, r.top, r.right, r.bottom}; }
inline Rect from_rect(const RECT& r) { return Rect{r.left, r.top, r.right, r.bottom}; }

}  // namespace platform::win32
