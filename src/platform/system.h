// The user's system facts: shell known folders (shell32), the temporary folder (kernel32), the user's SID
// (advapi32) and the default UI language (kernel32). Linux: the folders come from the Windows profile
// variables that the run command and tests set (USERPROFILE, PUBLIC, APPDATA, TMP, TEMP), read afresh on
// every call through platform/env.h.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/sys_result.h"

namespace platform::system {

// HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND): a known folder that cannot be resolved or does not exist.
inline constexpr std::uint32_t kHrFileNotFound = 0x80070002;

enum class KnownFolder {
  Desktop,         // FOLDERID_Desktop: %USERPROFILE%\Desktop
  PublicDesktop,   // FOLDERID_PublicDesktop: %PUBLIC%\Desktop
  RoamingAppData,  // FOLDERID_RoamingAppData: %APPDATA%, else %USERPROFILE%\AppData\Roaming
};

// SHGetKnownFolderPath(folder, 0, NULL). With flags 0 the shell verifies the folder, so a folder that does
// not exist fails, as does an unset or empty variable: both with kHrFileNotFound.
SysResult<std::filesystem::path> known_folder(KnownFolder folder);

// GetWindowsDirectoryW: the Windows folder. The system's own programs (explorer.exe here, taskkill.exe in
// its System32) are started from it by full path, never looked up by bare name, which would run a file of
// that name in the working folder. Linux: "/Windows", an absolute folder that a Linux machine does not
// have, so such programs are simply not found (the simulated shell matches them by file name).
std::filesystem::path windows_dir();

// GetTempPath2W: TMP, else TEMP, else USERPROFILE (the first set and non-empty one), else /tmp in place of
// the Windows folder. Never fails.
std::filesystem::path temp_dir();

// OpenProcessToken + GetTokenInformation(TokenUser) + ConvertSidToStringSidW: the user's SID as text.
// Linux: "S-1-5-21-<a>-<b>-<c>-<uid>", the three numbers derived from /etc/machine-id (fixed ones when it
// cannot be read), so the text is stable for one user on one machine.
SysResult<std::string> user_sid_string();
// OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION) + OpenProcessToken + GetTokenInformation(TokenUser) +
// ConvertSidToStringSidW: the SID of the user another process runs as, in the same form. Fails with 87 for
// no such process, 5 when its token may not be read. Linux: the process's effective uid in that form.
SysResult<std::string> process_user_sid_string(std::uint32_t pid);

// GetUserDefaultUILanguage: a LANGID (0x0804 Chinese (PRC), 0x0409 English (US) ...). Linux: the variable
// YIB_SIM_UI_LANGID when it holds a number (decimal, or hexadecimal after "0x") from 1 to 0xFFFF, so tests
// can pick any language; else the POSIX locale (LC_ALL, LC_MESSAGES, LANG: the first set and non-empty):
// one beginning with "zh" is 0x0804, anything else 0x0409.
std::uint16_t user_default_ui_language();

}  // namespace platform::system
