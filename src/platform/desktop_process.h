// The processes that own desktop windows, as the window-side code describes them (kernel32: the Toolhelp
// process snapshot, OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION) with QueryFullProcessImageNameW and
// GetProcessTimes; version.dll: GetFileVersionInfoSizeW, GetFileVersionInfoW, VerQueryValueW). The process
// ids are those GetWindowThreadProcessId gives. Linux: the simulated desktop's process table, apart from the
// kernel's real processes of platform/process.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sys_result.h"

namespace platform::desktop_process {

// PROCESSENTRY32W as far as it is read.
struct ProcessEntry {
  std::uint32_t pid = 0;
  std::uint32_t parent_pid = 0;
  std::string exe;  // szExeFile, UTF-8, at most 260 UTF-16 units
};
// CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS) + Process32FirstW/NextW: the entries in snapshot order. A
// pid may appear twice (a process that ended and a new one that got its id while the snapshot was taken).
// Fails with the call's error.
SysResult<std::vector<ProcessEntry>> snapshot();

// OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION) + QueryFullProcessImageNameW(0, buffer of `buffer_units`
// UTF-16 units) + CloseHandle: the image's full Win32 path. Fails with 87 for no such process, 5 when the
// process may not be opened (a protected or elevated process), 122 when the path and its NUL do not fit.
SysResult<std::string> image_path(std::uint32_t pid, std::size_t buffer_units = 32768);
// OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION) + GetProcessTimes + CloseHandle: the creation time as a
// FILETIME (100 ns units since 1601-01-01 UTC). Fails as image_path, or with the GetProcessTimes error.
SysResult<std::uint64_t> creation_filetime(std::uint32_t pid);

// ---- version resources ----

// GetFileVersionInfoSizeW: the size of the file's version resource; 0 when it has none (or the file cannot
// be read).
std::uint32_t file_version_info_size(std::string_view path);
// GetFileVersionInfoW into a block of `size` bytes. Fails with the call's error (1813
// ERROR_RESOURCE_TYPE_NOT_FOUND when the file has no version resource).
SysResult<std::vector<std::uint8_t>> file_version_info(std::string_view path, std::uint32_t size);
// VerQueryValueW(block, sub_block): the value's bytes, nullopt when the block does not hold it.
// "\\" gives VS_FIXEDFILEINFO (52 bytes when well formed), "\\VarFileInfo\\Translation" pairs of 16-bit
// language and code page, "\\StringFileInfo\\llllcccc\\Name" the string's UTF-16LE units as stored (its
// terminating NUL included, embedded NULs kept). The simulation's blocks hold their own layout: only this
// call reads them.
std::optional<std::vector<std::uint8_t>> ver_query_value(const std::vector<std::uint8_t>& block,
                                                         std::string_view sub_block);

// VS_FIXEDFILEINFO.
struct FixedFileInfo {
  std::uint32_t signature = 0xFEEF04BD;
  std::uint32_t struc_version = 0x00010000;
  std::uint32_t file_version_ms = 0;
  std::uint32_t file_version_ls = 0;
  std::uint32_t product_version_ms = 0;
  std::uint32_t product_version_ls = 0;
  std::uint32_t file_flags_mask = 0x3F;
  std::uint32_t file_flags = 0;
  std::uint32_t file_os = 0x40004;
  std::uint32_t file_type = 1;
  std::uint32_t file_subtype = 0;
  std::uint32_t file_date_ms = 0;
  std::uint32_t file_date_ls = 0;
};
static_assert(sizeof(FixedFileInfo) == 52, "VS_FIXEDFILEINFO is 52 bytes");
inline constexpr std::uint32_t kFixedFileInfoSignature = 0xFEEF04BD;

inline constexpr std::uint32_t kErrorResourceTypeNotFound = 1813;

}  // namespace platform::desktop_process
