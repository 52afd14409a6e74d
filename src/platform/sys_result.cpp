/*
 * Turns platform error codes into text and keeps the calling thread's last error. system_message
 * maps each known Win32 code or HRESULT to a fixed English sentence, and SysError's text and
 * full_text build log lines from that. A per-thread value backs get_last_error and set_last_error;
 * sys_error in the header sets it before it returns a failure.
 */
#include "platform/sys_result.h"

#include <fmt/format.h>

namespace platform {

// Message first, then the code in decimal: code 5 with "Access is denied." gives "Access is
// denied. (os error 5)".
std::string SysError::text() const { return fmt::format("{} (os error {})", message, code); }

std::string SysError::full_text() const {
  // An empty call drops the prefix and leaves just text(). With call "SetWindowPos" the result is
  // "SetWindowPos: " followed by text().
  return call.empty() ? text() : fmt::format("{}: {}", call, text());
}

// The cases compare the whole 32-bit value, so Win32 codes and HRESULTs share one switch.
// kErrorInvalidParameter and kHrEInvalidArg map to the same sentence.
std::string system_message(std::uint32_t code) {
  switch (code) {
    case kErrorSuccess: return "The operation completed successfully.";
    case kErrorFileNotFound: return "The system cannot find the file specified.";
    case kErrorPathNotFound: return "The system cannot find the path specified.";
    case kErrorAccessDenied: return "Access is denied.";
    case kErrorInvalidHandle: return "The handle is invalid.";
    case kErrorNotEnoughMemory: return "Not enough memory resources are available to process this command.";
    case kErrorInvalidParameter: return "The parameter is incorrect.";
    case kErrorBrokenPipe: return "The pipe has been ended.";
    case kErrorInsufficientBuffer: return "The data area passed to a system call is too small.";
    case kErrorAlreadyExists: return "Cannot create a file when that file already exists.";
    case kErrorMoreData: return "More data is available.";
    case kErrorUnsupportedType: return "Data of this type is not supported.";
    case kErrorPipeBusy: return "All pipe instances are busy.";
    case kErrorNoData: return "The pipe is being closed.";
    case kErrorPipeNotConnected: return "No process is on the other end of the pipe.";
    case kErrorWaitTimeout: return "The wait operation timed out.";
    case kErrorInvalidWindowHandle: return "Invalid window handle.";
    case kErrorTlwWithWsChild: return "Cannot create a top-level child window.";
    case kErrorCannotFindWndClass: return "Cannot find window class.";
    case kErrorClassAlreadyExists: return "Class already exists.";
    case kErrorClassDoesNotExist: return "Class does not exist.";
    case kErrorInvalidIndex: return "Invalid index.";
    case kErrorInvalidThreadId: return "Invalid thread identifier.";
    case kErrorTimeout: return "This operation returned because the timeout period expired.";
    case kErrorNotEnoughQuota: return "Not enough quota is available to process this command.";
    case kErrorInvalidState: return "The group or resource is not in the correct state to perform the requested operation.";
    case kHrEFail: return "Unspecified error";
    case kHrEAbort: return "Operation aborted";
    case kHrEInvalidArg: return "The parameter is incorrect.";
    case kHrRpcEWrongThread: return "The application called an interface that was marshalled for a different thread.";
    // Any other code gives lower-case hex without leading zeros: 1234 gives "Unknown error
    // (0x4d2)".
    default: return fmt::format("Unknown error (0x{:x})", code);
  }
}

namespace {
// thread_local gives each thread its own value starting at 0, so a failure on one thread never
// shows up in another thread's get_last_error.
thread_local std::uint32_t t_last_error = 0;
}  // namespace

// A successful call does not clear this value here; it changes only through set_last_error.
std::uint32_t get_last_error() { return t_last_error; }
void set_last_error(std::uint32_t code) { t_last_error = code; }

}  // namespace platform
