// Thread message queues over user32 (PostMessageW, SendMessageTimeoutW, GetMessageW, SetTimer ...) and
// the system notifications that arrive as messages (RegisterPowerSettingNotification,
// WTSRegisterSessionNotification). Waits are in real time: the real program has no virtual clock.
#include <windows.h>
#include <wtsapi32.h>

#include <cstring>

#include "platform/message.h"
#include "platform/win32/win32_util.h"

namespace platform {

namespace win32 {
// Per-thread pointers for the window being created: the system's CREATESTRUCTW and this layer's
// own creation data, used by def_window_proc.
extern thread_local const CREATESTRUCTW* t_system_create;
extern thread_local const void* t_our_create;
}  // namespace win32

namespace {

using win32::from_hwnd;
using win32::to_hwnd;

Msg from_msg(const MSG& m) {
  // MSG's time is a DWORD and is copied into 32 bits unchanged.
  return Msg{from_hwnd(m.hwnd), m.message, m.wParam, m.lParam, static_cast<std::uint32_t>(m.time), Point{m.pt.x, m.pt.y}};
}

MSG to_msg(const Msg& m) {
  // Zeroed first, so MSG fields with no counterpart in Msg stay zero.
  MSG out{};
  out.hwnd = to_hwnd(m.hwnd);
  out.message = m.message;
  out.wParam = m.wparam;
  out.lParam = m.lparam;
  out.time = m.time;
  out.pt = POINT{m.pt.x, m.pt.y};
  return out;
}

}  // namespace

std::uint32_t current_thread_id() { return ::GetCurrentThreadId(); }

SysResult<void> post_message(Hwnd hwnd, std::uint32_t message, Wparam wparam, Lparam lparam) {
  if (!::PostMessageW(to_hwnd(hwnd), message, wparam, lparam)) return win32::last_error("PostMessageW");
  return {};
}

SysResult<void> post_thread_message(std::uint32_t thread_id, std::uint32_t message, Wparam wparam, Lparam lparam) {
  // Fails when the target thread has no message queue.
  if (!::PostThreadMessageW(thread_id, message, wparam, lparam)) return win32::last_error("PostThreadMessageW");
  return {};
}

void post_quit_message(int exit_code) { ::PostQuitMessage(exit_code); }

SysResult<Lresult> send_message(Hwnd hwnd, std::uint32_t message, Wparam wparam, Lparam lparam) {
  // Checked first because a zero result from SendMessageW cannot tell a missing window from a
  // handler that returned 0.
  if (!::IsWindow(to_hwnd(hwnd))) return sys_error("SendMessageW", kErrorInvalidWindowHandle);
  ::SetLastError(0);
  const LRESULT r = ::SendMessageW(to_hwnd(hwnd), message, wparam, lparam);
  // Catches a window destroyed between the check above and the send.
  if (::GetLastError() == ERROR_INVALID_WINDOW_HANDLE) return sys_error("SendMessageW", kErrorInvalidWindowHandle);
  return r;
}

SysResult<Lresult> send_message_timeout(Hwnd hwnd, std::uint32_t message, Wparam wparam, Lparam lparam,
                                        std::uint32_t flags, std::uint32_t timeout_ms) {
  DWORD_PTR result = 0;
  ::SetLastError(0);
  // Zero means failure or timeout; flags such as SMTO_ABORTIFHUNG go through unchanged.
  if (::SendMessageTimeoutW(to_hwnd(hwnd), message, wparam, lparam, flags, timeout_ms, &result) == 0) {
    // A timeout may leave no error code on some systems; the call's documented meaning is ERROR_TIMEOUT.
    const DWORD code = ::GetLastError();
    return sys_error("SendMessageTimeoutW", code != 0 ? code : kErrorTimeout);
  }
  // result holds what the window procedure returned.
  return static_cast<Lresult>(result);
}

GetMessageResult get_message(Hwnd filter, std::uint32_t min, std::uint32_t max) {
  MSG m{};
  const BOOL r = ::GetMessageW(&m, to_hwnd(filter), min, max);
  // GetMessageW can return -1 (e.g. for an invalid filter window); the system error code is copied
  // into this layer's last error.
  if (r == -1) {
    set_last_error(::GetLastError());
    return GetMessageResult{-1, {}};
  }
  // 0 means WM_QUIT was taken; the message is still converted so the caller can read the exit code
  // from wparam.
  return GetMessageResult{r == 0 ? 0 : 1, from_msg(m)};
}

std::optional<Msg> peek_message(Hwnd filter, std::uint32_t min, std::uint32_t max, std::uint32_t remove) {
  MSG m{};
  if (!::PeekMessageW(&m, to_hwnd(filter), min, max, remove)) return std::nullopt;
  return from_msg(m);
}

bool wait_message(std::uint32_t timeout_ms) {
  MSG m{};
  // A message already waiting answers true at once, without starting a wait.
  if (::PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE)) return true;
  // With no handles, WAIT_OBJECT_0 means input arrived within timeout_ms; a timeout gives false.
  const DWORD r = ::MsgWaitForMultipleObjectsEx(0, nullptr, timeout_ms, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
  return r == WAIT_OBJECT_0;
}

void translate_message(const Msg& msg) {
  // Key messages may make TranslateMessage post WM_CHAR messages to the same queue.
  const MSG m = to_msg(msg);
  ::TranslateMessage(&m);
}

Lresult dispatch_message(const Msg& msg) {
  const MSG m = to_msg(msg);
  return ::DispatchMessageW(&m);
}

Lresult def_window_proc(Hwnd hwnd, std::uint32_t message, Wparam wparam, Lparam lparam) {
  // When a WM_NCCREATE or WM_CREATE lparam is this thread's t_our_create pointer, it is swapped
  // for the system's CREATESTRUCTW, which DefWindowProcW reads.
  if ((message == WM_NCCREATE || message == WM_CREATE) && win32::t_our_create != nullptr &&
      reinterpret_cast<const void*>(lparam) == win32::t_our_create) {
    lparam = reinterpret_cast<Lparam>(win32::t_system_create);
  }
  return ::DefWindowProcW(to_hwnd(hwnd), message, wparam, lparam);
}

// ---- timers ----

SysResult<std::uintptr_t> set_timer(Hwnd hwnd, std::uintptr_t id, std::uint32_t interval_ms) {
  // No callback is given, so expiries arrive as WM_TIMER; with a null window the system picks the
  // id and returns it, and that value, not id, must go to kill_timer.
  const UINT_PTR r = ::SetTimer(to_hwnd(hwnd), id, interval_ms, nullptr);
  if (r == 0) return win32::last_error("SetTimer");
  return r;
}

SysResult<void> kill_timer(Hwnd hwnd, std::uintptr_t id) {
  if (!::KillTimer(to_hwnd(hwnd), id)) return win32::last_error("KillTimer");
  return {};
}

SysResult<std::uint32_t> register_window_message(std::string_view name) {
  if (name.empty()) return sys_error("RegisterWindowMessageW", kErrorInvalidParameter);
  const std::wstring w = win32::wide(name);
  // The same name yields the same id in every process, so cooperating programs can agree on a
  // message.
  const UINT id = ::RegisterWindowMessageW(w.c_str());
  if (id == 0) return win32::last_error("RegisterWindowMessageW");
  return id;
}

// ---- power and session notifications ----

SysResult<PowerNotifyHandle> register_power_setting_notification(Hwnd hwnd, const Guid& setting) {
  if (!::IsWindow(to_hwnd(hwnd))) return sys_error("RegisterPowerSettingNotification", kErrorInvalidWindowHandle);
  GUID guid;
  static_assert(sizeof(GUID) == sizeof(Guid));
  // Copied byte for byte; the two structures are assumed to share a layout, and only their sizes
  // are checked.
  std::memcpy(&guid, &setting, sizeof(guid));
  // Changes of the setting arrive at hwnd as WM_POWERBROADCAST with PBT_POWERSETTINGCHANGE.
  HPOWERNOTIFY h = ::RegisterPowerSettingNotification(to_hwnd(hwnd), &guid, DEVICE_NOTIFY_WINDOW_HANDLE);
  if (h == nullptr) return win32::last_error("RegisterPowerSettingNotification");
  return PowerNotifyHandle{reinterpret_cast<std::uintptr_t>(h)};
}

SysResult<void> unregister_power_setting_notification(PowerNotifyHandle handle) {
  if (!::UnregisterPowerSettingNotification(reinterpret_cast<HPOWERNOTIFY>(handle.raw))) {
    return win32::last_error("UnregisterPowerSettingNotification");
  }
  return {};
}

SysResult<void> wts_register_session_notification(Hwnd hwnd, std::uint32_t flags) {
  // Session changes arrive at hwnd as WM_WTSSESSION_CHANGE; flags choose this session only or all
  // sessions.
  if (!::WTSRegisterSessionNotification(to_hwnd(hwnd), flags)) return win32::last_error("WTSRegisterSessionNotification");
  return {};
}

SysResult<void> wts_unregister_session_notification(Hwnd hwnd) {
  if (!::WTSUnRegisterSessionNotification(to_hwnd(hwnd))) return win32::last_error("WTSUnRegisterSessionNotification");
  return {};
}

}  // namespace platform
