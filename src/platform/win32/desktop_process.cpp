// The processes that own desktop windows (Toolhelp snapshot, QueryFullProcessImageNameW, GetProcessTimes)
// and version resources (version.dll).
#include <windows.h>
#include <tlhelp32.h>

#include "platform/desktop_process.h"
#include "platform/win32/win32_util.h"

namespace platform::desktop_process {
namespace {

// Opens a handle with only PROCESS_QUERY_LIMITED_INFORMATION, which is enough for the image name
// and the process times. Pid 0 is turned down with the invalid-parameter code before the system is
// asked. The caller owns the handle it gets back and must close it.
SysResult<HANDLE> open_limited(std::uint32_t pid) {
  if (pid == 0) return sys_error("OpenProcess", kErrorInvalidParameter);
  HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (h == nullptr) return win32::last_error("OpenProcess");
  return h;
}

}  // namespace

// Walks a Toolhelp snapshot of all processes and records each one's pid, parent pid and executable
// name, converted from UTF-16.
SysResult<std::vector<ProcessEntry>> snapshot() {
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return win32::last_error("CreateToolhelp32Snapshot");
  std::vector<ProcessEntry> out;
  PROCESSENTRY32W entry{};
  // Process32FirstW requires dwSize to be set before the first call.
  entry.dwSize = sizeof(entry);
  // The loop ends at the first FALSE from Process32FirstW or Process32NextW, so an empty or
  // failing walk still returns the entries gathered so far.
  for (BOOL ok = ::Process32FirstW(snap, &entry); ok; ok = ::Process32NextW(snap, &entry)) {
    out.push_back(ProcessEntry{entry.th32ProcessID, entry.th32ParentProcessID, win32::narrow(entry.szExeFile)});
  }
  ::CloseHandle(snap);
  return out;
}

// buffer_units is the capacity in UTF-16 units that is offered to QueryFullProcessImageNameW.
SysResult<std::string> image_path(std::uint32_t pid, std::size_t buffer_units) {
  auto h = open_limited(pid);
  if (!h) return std::unexpected(h.error());
  std::wstring buffer(buffer_units, L'\0');
  DWORD size = static_cast<DWORD>(buffer.size());
  const BOOL ok = ::QueryFullProcessImageNameW(*h, 0, buffer.data(), &size);
  // The error code is read before CloseHandle, because the close could overwrite the thread's last
  // error.
  const DWORD code = ok ? 0 : ::GetLastError();
  ::CloseHandle(*h);
  // A failure that leaves no code would otherwise be reported as code 0, so insufficient-buffer is
  // reported in its place.
  if (!ok) return sys_error("QueryFullProcessImageNameW", code != 0 ? code : kErrorInsufficientBuffer);
  // On success, size holds the units written without the terminator. For example, with 260 units
  // offered and a 30-unit path, the buffer is trimmed to 30.
  buffer.resize(size);
  return win32::narrow(buffer);
}

SysResult<std::uint64_t> creation_filetime(std::uint32_t pid) {
  auto h = open_limited(pid);
  if (!h) return std::unexpected(h.error());
  FILETIME created{}, exited{}, kernel{}, user{};
  const BOOL ok = ::GetProcessTimes(*h, &created, &exited, &kernel, &user);
  const DWORD code = ok ? 0 : ::GetLastError();
  ::CloseHandle(*h);
  if (!ok) return sys_error("GetProcessTimes", code);
  // Joins the two FILETIME halves into one count of 100-nanosecond ticks: a high word of 1 and a
  // low word of 5 give 4294967301.
  return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

// Returns 0 when no version resource can be read. The returned size is what file_version_info
// needs.
std::uint32_t file_version_info_size(std::string_view path) {
  const std::wstring w = win32::wide(path);
  DWORD handle = 0;
  return ::GetFileVersionInfoSizeW(w.c_str(), &handle);
}

SysResult<std::vector<std::uint8_t>> file_version_info(std::string_view path, std::uint32_t size) {
  const std::wstring w = win32::wide(path);
  std::vector<std::uint8_t> block(size);
  // The block must be exactly as large as file_version_info_size reported for the same path.
  if (!::GetFileVersionInfoW(w.c_str(), 0, size, block.data())) return win32::last_error("GetFileVersionInfoW");
  return block;
}

std::optional<std::vector<std::uint8_t>> ver_query_value(const std::vector<std::uint8_t>& block,
                                                         std::string_view sub_block) {
  if (block.empty()) return std::nullopt;
  const std::wstring w = win32::wide(sub_block);
  void* value = nullptr;
  UINT length = 0;
  // VerQueryValueW points into block, so the value is copied out before the caller can drop the
  // block. An empty block, a missing sub-block or a null value all give nullopt.
  if (!::VerQueryValueW(block.data(), w.c_str(), &value, &length) || value == nullptr) return std::nullopt;
  // String values come back as a count of UTF-16 units; the others as bytes.
  const bool is_string = sub_block.starts_with("\\StringFileInfo\\");
  // For example, a string length of 6 copies 12 bytes.
  const std::size_t bytes = is_string ? std::size_t(length) * 2 : length;
  const auto* p = static_cast<const std::uint8_t*>(value);
  return std::vector<std::uint8_t>(p, p + bytes);
}

}  // namespace platform::desktop_process
