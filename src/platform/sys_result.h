// Errors of platform calls: the Windows error number (a Win32 code, or an HRESULT for COM and WebView2)
// and its system text, because callers tell codes apart and log them.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace platform {

// Win32 error codes the system tells apart (winerror.h values).
inline constexpr std::uint32_t kErrorSuccess = 0;
inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorPathNotFound = 3;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInvalidHandle = 6;
inline constexpr std::uint32_t kErrorNotEnoughMemory = 8;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorBrokenPipe = 109;
inline constexpr std::uint32_t kErrorInsufficientBuffer = 122;
inline constexpr std::uint32_t kErrorAlreadyExists = 183;
inline constexpr std::uint32_t kErrorMoreData = 234;
inline constexpr std::uint32_t kErrorUnsupportedType = 1630;
inline constexpr std::uint32_t kErrorWaitTimeout = 258;  // WAIT_TIMEOUT
inline constexpr std::uint32_t kErrorPipeBusy = 231;
inline constexpr std::uint32_t kErrorNoData = 232;
inline constexpr std::uint32_t kErrorPipeNotConnected = 233;
inline constexpr std::uint32_t kErrorInvalidWindowHandle = 1400;
inline constexpr std::uint32_t kErrorTlwWithWsChild = 1406;
inline constexpr std::uint32_t kErrorCannotFindWndClass = 1407;
inline constexpr std::uint32_t kErrorClassAlreadyExists = 1410;
inline constexpr std::uint32_t kErrorClassDoesNotExist = 1411;
inline constexpr std::uint32_t kErrorInvalidIndex = 1413;
inline constexpr std::uint32_t kErrorInvalidThreadId = 1444;
inline constexpr std::uint32_t kErrorTimeout = 1460;
inline constexpr std::uint32_t kErrorNotEnoughQuota = 1816;
inline constexpr std::uint32_t kErrorInvalidState = 5023;  // ERROR_INVALID_STATE (SetParent across DPI contexts)

// HRESULTs.
inline constexpr std::uint32_t kHrEFail = 0x80004005;
inline constexpr std::uint32_t kHrEAbort = 0x80004004;
inline constexpr std::uint32_t kHrEInvalidArg = 0x80070057;
inline constexpr std::uint32_t kHrRpcEWrongThread = 0x8001010E;

struct SysError {
  std::string call;   // the Windows call that failed ("SetWindowPos"), may be empty
  std::uint32_t code = 0;
  std::string message;  // the system's text for the code ("Access is denied.")

  // "<message> (os error <code>)", the form log lines carry.
  std::string text() const;
  // "<call>: <message> (os error <code>)".
  std::string full_text() const;
};

template <class T>
using SysResult = std::expected<T, SysError>;

// The system text of a Win32 code or HRESULT, as FormatMessageW gives it in English, without the line end.
std::string system_message(std::uint32_t code);

// GetLastError: the code the calling thread's last failed platform call left (every sys_error sets it),
// 0 until one failed or after set_last_error(0). Calls that answer no SysResult (FindWindowW) set it only
// where their interface says so.
std::uint32_t get_last_error();
// SetLastError.
void set_last_error(std::uint32_t code);

inline std::unexpected<SysError> sys_error(std::string_view call, std::uint32_t code) {
  set_last_error(code);
  return std::unexpected<SysError>(SysError{std::string(call), code, system_message(code)});
}

}  // namespace platform
