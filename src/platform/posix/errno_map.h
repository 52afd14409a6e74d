// Linux errors as the Windows errors that the platform interface promises (winerror.h numbers and texts).
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/sys_result.h"

namespace platform::posix {

// The Win32 code that stands for `err` (ENOENT -> ERROR_FILE_NOT_FOUND ...); ERROR_GEN_FAILURE (31) for an
// errno without a counterpart.
std::uint32_t win32_code_for_errno(int err);

// A SysError for `call` failing with `err`: the mapped code, its Windows text, or the Linux text when the
// errno has no counterpart.
SysError error_from_errno(std::string_view call, int err);

// A SysError with a Win32 code, including the few codes that the shared table does not spell out.
SysError error_with_code(std::string_view call, std::uint32_t code);

template <class T = void>
std::unexpected<SysError> fail_errno(std::string_view call, int err) {
  return std::unexpected<SysError>(error_from_errno(call, err));
}
inline std::unexpected<SysError> fail_code(std::string_view call, std::uint32_t code) {
  return std::unexpected<SysError>(error_with_code(call, code));
}

}  // namespace platform::posix
