/*
 * Converts text between UTF-8 and UTF-16 with the two-pass Win32 pattern: first ask for the
 * length, then fill a string of that size. It also turns the thread's last error or an HRESULT
 * into a SysError.
 */
#include "platform/win32/win32_util.h"

namespace platform::win32 {

std::wstring wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  // With a null buffer, the first call only reports the length in UTF-16 units. The second call
  // fills a string of exactly that length, so no terminator is written and embedded NULs survive.
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0,
                                      nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::unexpected<SysError> last_error(std::string_view call) {
  const DWORD code = ::GetLastError();
  return sys_error(call, code != 0 ? code : ERROR_GEN_FAILURE);
}

std::unexpected<SysError> hr_error(std::string_view call, HRESULT hr) {
  // The HRESULT keeps its bits as an unsigned code, so E_INVALIDARG arrives as 0x80070057, not as
  // a negative number.
  return sys_error(call, static_cast<std::uint32_t>(hr));
}

}  // namespace platform::win32
