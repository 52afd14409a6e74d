// The user's system facts (SHGetKnownFolderPath, GetTempPath2W, the token's user SID,
// GetUserDefaultUILanguage) and COM apartments (CoInitializeEx).
#include <windows.h>
#include <objbase.h>
#include <sddl.h>
#include <shlobj.h>

#include "platform/com.h"
#include "platform/system.h"
#include "platform/win32/win32_util.h"

namespace platform::system {

// Every folder other than PublicDesktop and RoamingAppData gives the Desktop.
SysResult<std::filesystem::path> known_folder(KnownFolder folder) {
  const KNOWNFOLDERID* id = &FOLDERID_Desktop;
  if (folder == KnownFolder::PublicDesktop) id = &FOLDERID_PublicDesktop;
  if (folder == KnownFolder::RoamingAppData) id = &FOLDERID_RoamingAppData;
  PWSTR raw = nullptr;
  const HRESULT hr = ::SHGetKnownFolderPath(*id, 0, nullptr, &raw);
  if (FAILED(hr)) {
    ::CoTaskMemFree(raw);
    return win32::hr_error("SHGetKnownFolderPath", hr);
  }
  std::filesystem::path path(raw);
  ::CoTaskMemFree(raw);
  // The folder must exist, as the call promises without KF_FLAG_DONT_VERIFY.
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    // A path that is missing, or is not a directory, is reported with the file-not-found HRESULT
    // and the system's text for that error.
    return std::unexpected(SysError{"SHGetKnownFolderPath", kHrFileNotFound, system_message(kErrorFileNotFound)});
  }
  return path;
}

std::filesystem::path temp_dir() {
  using GetTempPath2Fn = DWORD(WINAPI*)(DWORD, LPWSTR);
  // GetTempPath2W is looked up once per process; where kernel32 lacks it, GetTempPathW is used
  // instead.
  static const auto get_temp_path2 = reinterpret_cast<GetTempPath2Fn>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetTempPath2W")));
  wchar_t buffer[MAX_PATH + 1] = {};
  const DWORD n = get_temp_path2 ? get_temp_path2(MAX_PATH + 1, buffer) : ::GetTempPathW(MAX_PATH + 1, buffer);
  // n counts characters without the terminator. A 0 (failure) or a value over MAX_PATH (too long)
  // falls back to the Windows directory's Temp.
  if (n == 0 || n > MAX_PATH) return windows_dir() / L"Temp";
  return std::filesystem::path(std::wstring(buffer, n));
}

namespace {

// The first GetTokenInformation call, with no buffer, only reports the size. A size of 0 means
// that call gave nothing to read. The error is captured before CloseHandle, and the string form of
// the SID is freed with LocalFree once it is copied.
SysResult<std::string> token_user_sid(HANDLE process) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return win32::last_error("OpenProcessToken");
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buffer(size, '\0');
  if (size == 0 || !::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    auto e = win32::last_error("GetTokenInformation");
    ::CloseHandle(token);
    return e;
  }
  ::CloseHandle(token);
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(user->User.Sid, &text)) return win32::last_error("ConvertSidToStringSidW");
  std::string out = win32::narrow(text);
  ::LocalFree(text);
  return out;
}

}  // namespace

std::filesystem::path windows_dir() {
  wchar_t buffer[MAX_PATH + 1] = {};
  const UINT n = ::GetWindowsDirectoryW(buffer, MAX_PATH + 1);
  // A failed or overlong result falls back to a fixed path.
  if (n == 0 || n > MAX_PATH) return std::filesystem::path(L"C:\\Windows");
  return std::filesystem::path(std::wstring(buffer, n));
}

SysResult<std::string> user_sid_string() { return token_user_sid(::GetCurrentProcess()); }

SysResult<std::string> process_user_sid_string(std::uint32_t pid) {
  // Id 0 is refused before OpenProcess, just as process::open_raw refuses it.
  if (pid == 0) return sys_error("OpenProcess", kErrorInvalidParameter);
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return win32::last_error("OpenProcess");
  auto sid = token_user_sid(process);
  ::CloseHandle(process);
  return sid;
}

std::uint16_t user_default_ui_language() { return ::GetUserDefaultUILanguage(); }

}  // namespace platform::system

namespace platform {

// The HRESULT comes back unchanged as a number, so callers can tell S_OK from S_FALSE (already
// initialized) and from failures. Each successful call needs a matching co_uninitialize.
std::uint32_t co_initialize_ex(Apartment apartment) {
  const DWORD mode = apartment == Apartment::SingleThreaded ? COINIT_APARTMENTTHREADED : COINIT_MULTITHREADED;
  return static_cast<std::uint32_t>(::CoInitializeEx(nullptr, mode));
}

void co_uninitialize() { ::CoUninitialize(); }

}  // namespace platform
