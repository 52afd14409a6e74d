// The registry (advapi32: RegGetValueW, RegSetKeyValueW, RegDeleteKeyValueW) for string and DWORD values
// under HKEY_CURRENT_USER and HKEY_LOCAL_MACHINE. Key paths and value names ignore letter case (non-ASCII
// letters too); texts are UTF-8 here and UTF-16 in the registry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/sys_result.h"

namespace platform::registry {

enum class Root {
  CurrentUser,   // HKEY_CURRENT_USER
  LocalMachine,  // HKEY_LOCAL_MACHINE
};

// RegGetValueW(root, sub_key, name, RRF_RT_REG_SZ) into a buffer of `buffer_bytes` bytes: the text without
// its terminating NUL. Fails with 2 when the key or value is missing, 1630 (ERROR_UNSUPPORTED_TYPE) for a
// value of another type, and 234 (ERROR_MORE_DATA) when the text and its NUL do not fit the buffer.
SysResult<std::string> get_string(Root root, std::string_view sub_key, std::string_view name,
                                  std::size_t buffer_bytes);
// RegGetValueW(..., RRF_RT_REG_DWORD). Same errors, without the size one.
SysResult<std::uint32_t> get_dword(Root root, std::string_view sub_key, std::string_view name);

// RegSetKeyValueW with REG_SZ, creating the key when needed. The simulation fails with 5 when its hive file
// cannot be written (and keeps the previous value).
SysResult<void> set_string(Root root, std::string_view sub_key, std::string_view name, std::string_view value);
// RegSetKeyValueW with REG_DWORD.
SysResult<void> set_dword(Root root, std::string_view sub_key, std::string_view name, std::uint32_t value);
// RegDeleteKeyValueW. Fails with 2 when the key or value is missing.
SysResult<void> delete_value(Root root, std::string_view sub_key, std::string_view name);

}  // namespace platform::registry
