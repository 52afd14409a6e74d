// The desktop shell as the program sees it (GetShellWindow, SHQueryUserNotificationState, ShellExecuteW)
// and message boxes (MessageBoxW).
#include <windows.h>
#include <shellapi.h>

#include "platform/dialog.h"
#include "platform/shell.h"
#include "platform/win32/win32_util.h"

namespace platform {

Hwnd get_shell_window() { return win32::from_hwnd(::GetShellWindow()); }

SysResult<int> query_user_notification_state() {
  QUERY_USER_NOTIFICATION_STATE state{};
  const HRESULT hr = ::SHQueryUserNotificationState(&state);
  if (FAILED(hr)) return win32::hr_error("SHQueryUserNotificationState", hr);
  return static_cast<int>(state);
}

std::intptr_t shell_execute_open(Hwnd owner, std::string_view target) {
  const std::wstring w = win32::wide(target);
  HINSTANCE r = ::ShellExecuteW(win32::to_hwnd(owner), L"open", w.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  return reinterpret_cast<std::intptr_t>(r);
}

// The shell's file operation needs a progress sink object (IFileOperationProgressSink) for PreMoveItem;
// this build does not offer it yet, and answers what an unavailable object answers.
SysResult<bool> shell_move_item(const std::filesystem::path&, const std::filesystem::path&, std::string_view,
                                std::uint32_t, const std::function<std::uint32_t()>&) {
  constexpr std::uint32_t kHrENotImpl = 0x80004001;
  return sys_error("CoCreateInstance(FileOperation)", kHrENotImpl);
}

SysResult<int> message_box(Hwnd owner, std::string_view text, std::string_view caption, std::uint32_t flags) {
  const std::wstring t = win32::wide(text), c = win32::wide(caption);
  const int r = ::MessageBoxW(win32::to_hwnd(owner), t.c_str(), c.c_str(), flags);
  if (r == 0) return win32::last_error("MessageBoxW");
  return r;
}

}  // namespace platform
