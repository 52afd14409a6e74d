// The registry over advapi32's RegGetValueW / RegSetKeyValueW / RegDeleteKeyValueW. The registry itself
// ignores case in key paths and value names.
#include <windows.h>

#include "platform/registry.h"
#include "platform/win32/win32_util.h"

namespace platform::registry {
namespace {

// Every Root other than CurrentUser maps to HKEY_LOCAL_MACHINE.
HKEY root_key(Root root) { return root == Root::CurrentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE; }

// Registry calls return their error code rather than setting the last error, so the status itself
// becomes the error number.
std::unexpected<SysError> status_error(std::string_view call, LSTATUS status) {
  return sys_error(call, static_cast<std::uint32_t>(status));
}

}  // namespace

// buffer_bytes is the capacity passed to RegGetValueW; the string gets one extra character.
// RRF_RT_REG_SZ makes any other value type fail, and a buffer that is too small fails with the
// call's own status.
SysResult<std::string> get_string(Root root, std::string_view sub_key, std::string_view name,
                                  std::size_t buffer_bytes) {
  const std::wstring key = win32::wide(sub_key), value = win32::wide(name);
  std::wstring buffer(buffer_bytes / sizeof(wchar_t) + 1, L'\0');
  DWORD size = static_cast<DWORD>(buffer_bytes);
  const LSTATUS status =
      ::RegGetValueW(root_key(root), key.c_str(), value.c_str(), RRF_RT_REG_SZ, nullptr, buffer.data(), &size);
  if (status != ERROR_SUCCESS) return status_error("RegGetValueW", status);
  std::wstring_view text(buffer.data(), size / sizeof(wchar_t));
  // size comes back in bytes, including the terminator. For example, "abc" gives 8 bytes, which is
  // 4 characters; the trailing null is then dropped, leaving 3.
  if (!text.empty() && text.back() == L'\0') text.remove_suffix(1);
  return win32::narrow(text);
}

// RRF_RT_REG_DWORD makes a value of any other type an error; it is never reinterpreted.
SysResult<std::uint32_t> get_dword(Root root, std::string_view sub_key, std::string_view name) {
  const std::wstring key = win32::wide(sub_key), value = win32::wide(name);
  DWORD data = 0;
  DWORD size = sizeof(data);
  const LSTATUS status =
      ::RegGetValueW(root_key(root), key.c_str(), value.c_str(), RRF_RT_REG_DWORD, nullptr, &data, &size);
  if (status != ERROR_SUCCESS) return status_error("RegGetValueW", status);
  return data;
}

SysResult<void> set_string(Root root, std::string_view sub_key, std::string_view name, std::string_view value) {
  const std::wstring key = win32::wide(sub_key), value_name = win32::wide(name), text = win32::wide(value);
  // The byte count includes the terminator. For example, "abc" gives (3 + 1) * 2 = 8.
  const DWORD bytes = static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t));
  const LSTATUS status =
      ::RegSetKeyValueW(root_key(root), key.c_str(), value_name.c_str(), REG_SZ, text.c_str(), bytes);
  if (status != ERROR_SUCCESS) return status_error("RegSetKeyValueW", status);
  return {};
}

SysResult<void> set_dword(Root root, std::string_view sub_key, std::string_view name, std::uint32_t value) {
  const std::wstring key = win32::wide(sub_key), value_name = win32::wide(name);
  const DWORD data = value;
  const LSTATUS status =
      ::RegSetKeyValueW(root_key(root), key.c_str(), value_name.c_str(), REG_DWORD, &data, sizeof(data));
  if (status != ERROR_SUCCESS) return status_error("RegSetKeyValueW", status);
  return {};
}

SysResult<void> delete_value(Root root, std::string_view sub_key, std::string_view name) {
  const std::wstring key = win32::wide(sub_key), value_name = win32::wide(name);
  // A value that is not there comes back as the registry's error status, not as success.
  const LSTATUS status = ::RegDeleteKeyValueW(root_key(root), key.c_str(), value_name.c_str());
  if (status != ERROR_SUCCESS) return status_error("RegDeleteKeyValueW", status);
  return {};
}

}  // namespace platform::registry
