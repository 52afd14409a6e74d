// The desktop shell as the program sees it (user32 GetShellWindow; shell32 SHQueryUserNotificationState).
#pragma once

#include <cstdint>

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

}  // namespace platform
