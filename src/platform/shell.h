// The desktop shell as the program sees it (user32 GetShellWindow; shell32 SHQueryUserNotificationState,
// ShellExecuteW, and the shell's file operation IFileOperation).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "platform/sys_result.h"
#include "platform/types.h"

namespace platform {

// ---- the shell's windows ----

// GetShellWindow: the shell's desktop window (Progman); 0 while no shell runs (after the shell process
// ended, before a new one built its windows).
Hwnd get_shell_window();

// ---- user notification state ----

// QUERY_USER_NOTIFICATION_STATE values.
inline constexpr int kQunsNotPresent = 1;
inline constexpr int kQunsBusy = 2;
inline constexpr int kQunsRunningD3dFullScreen = 3;
inline constexpr int kQunsPresentationMode = 4;
inline constexpr int kQunsAcceptsNotifications = 5;
inline constexpr int kQunsQuietTime = 6;
inline constexpr int kQunsApp = 7;

// SHQueryUserNotificationState: one of the kQuns* values. Fails with the call's HRESULT.
SysResult<int> query_user_notification_state();

// ---- opening things ----

// ShellExecuteW(owner, "open", target, NULL, NULL, SW_SHOWNORMAL) for a path or an address: the call's
// answer, above 32 on success (SE_ERR_* and Win32 codes up to 32 on failure): 2 (SE_ERR_FNF) for a local
// path that does not exist. No error box is shown. The simulation records the call and answers 2 for a
// missing local path, else a scripted value.
std::intptr_t shell_execute_open(Hwnd owner, std::string_view target);

// ---- the shell's file operation ----

inline constexpr std::uint32_t kFofNoErrorUi = 0x00000400;
inline constexpr std::uint32_t kFofNoConnectedElements = 0x00002000;
inline constexpr std::uint32_t kFofxShowElevationPrompt = 0x00040000;
inline constexpr std::uint32_t kFofxEarlyFailure = 0x00100000;

// HRESULT_FROM_WIN32(ERROR_CANCELLED) and HRESULT_FROM_WIN32(ERROR_FILE_EXISTS).
inline constexpr std::uint32_t kHrErrorCancelled = 0x800704C7;
inline constexpr std::uint32_t kHrErrorFileExists = 0x80070050;

// One move through the shell's file operation object, in the calls' order: CoCreateInstance
// (CLSID_FileOperation), SetOperationFlags(flags), SHCreateItemFromParsingName for `source` and for
// `target_folder`, MoveItem(source, folder, new_name, sink), PerformOperations, GetAnyOperationsAborted. The
// sink's PreMoveItem is `pre_move_item`: an HRESULT answer other than S_OK stops the move, and
// PerformOperations then fails with it. With kFofxShowElevationPrompt the shell may ask the user for
// consent; a cancelled prompt fails PerformOperations with kHrErrorCancelled or only shows as an abort.
// Needs a COM apartment on the thread. Answers GetAnyOperationsAborted, or fails at the first failing call
// (SysError::call names it) with its HRESULT. Whether the file moved is for the caller to check.
SysResult<bool> shell_move_item(const std::filesystem::path& source, const std::filesystem::path& target_folder,
                                std::string_view new_name, std::uint32_t flags,
                                const std::function<std::uint32_t()>& pre_move_item);

}  // namespace platform
