/*
 * Turns Linux errno values and Win32 codes into SysError values that carry a Windows code and an
 * English text. error_from_errno maps the errno through win32_code_for_errno, then takes its text
 * from error_with_code, which looks in the table below before system_message.
 */
#include "platform/posix/errno_map.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace platform::posix {
namespace {

// Each code here needs a case in extra_message, or its text comes from system_message.
constexpr std::uint32_t kErrorTooManyOpenFiles = 4;
constexpr std::uint32_t kErrorGenFailure = 31;
constexpr std::uint32_t kErrorDiskFull = 112;
constexpr std::uint32_t kErrorInvalidName = 123;
constexpr std::uint32_t kErrorBadExeFormat = 193;
constexpr std::uint32_t kErrorFilenameTooLong = 206;
constexpr std::uint32_t kErrorNotOwner = 288;
constexpr std::uint32_t kErrorBusy = 170;  // ERROR_BUSY (platform/kobj.h)

// Texts of the codes this backend raises that the shared table lacks (FormatMessageW, English).
const char* extra_message(std::uint32_t code) {
  // nullptr sends error_with_code to the shared system_message text.
  switch (code) {
    case kErrorTooManyOpenFiles: return "The system cannot open the file.";
    case kErrorGenFailure: return "A device attached to the system is not functioning.";
    case kErrorDiskFull: return "There is not enough space on the disk.";
    case kErrorInvalidName: return "The filename, directory name, or volume label syntax is incorrect.";
    case kErrorBadExeFormat: return "%1 is not a valid Win32 application.";
    case kErrorFilenameTooLong: return "The filename or extension is too long.";
    case kErrorNotOwner: return "Attempt to release mutex not owned by caller.";
    case kErrorBusy: return "The requested resource is in use.";
    default: return nullptr;
  }
}

}  // namespace

std::uint32_t win32_code_for_errno(int err) {
  switch (err) {
    case ENOENT: return kErrorFileNotFound;
    case ENOTDIR: return kErrorPathNotFound;
    // EACCES, EPERM and EROFS all read as access denied, so a read-only file system looks like
    // missing rights.
    case EACCES:
    case EPERM:
    case EROFS: return kErrorAccessDenied;
    case EBADF: return kErrorInvalidHandle;
    case ENOMEM: return kErrorNotEnoughMemory;
    case EINVAL:
    case ESRCH: return kErrorInvalidParameter;
    case EMFILE:
    case ENFILE: return kErrorTooManyOpenFiles;
    case ENOSPC: return kErrorDiskFull;
    case EEXIST: return kErrorAlreadyExists;
    case EPIPE:
    case ECONNRESET: return kErrorBrokenPipe;
    case ENOTCONN: return kErrorPipeNotConnected;
    // Every caller's EAGAIN becomes ERROR_PIPE_BUSY, not only pipe calls.
    case EAGAIN: return kErrorPipeBusy;
    case ETIMEDOUT: return kErrorTimeout;
    case ENAMETOOLONG: return kErrorFilenameTooLong;
    case ENOEXEC: return kErrorBadExeFormat;
    // error_from_errno tests for this code to keep the Linux text instead.
    default: return kErrorGenFailure;
  }
}

SysError error_with_code(std::string_view call, std::uint32_t code) {
  const char* extra = extra_message(code);
  return SysError{std::string(call), code, extra ? std::string(extra) : system_message(code)};
}

SysError error_from_errno(std::string_view call, int err) {
  const std::uint32_t code = win32_code_for_errno(err);
  // Example: ELOOP has no case, so it yields code 31 with its strerrordesc_np text, while ENOENT
  // yields 2 with the Windows text.
  if (code == kErrorGenFailure) {
    const char* text = strerrordesc_np(err);  // thread-safe, unlike strerror
    // A null text, for an errno the C library does not know, shows the bare number.
    return SysError{std::string(call), code, text ? std::string(text) : "Unknown error " + std::to_string(err)};
  }
  return error_with_code(call, code);
}

}  // namespace platform::posix
