// Thread message queues (user32: PostMessageW, SendMessageW, SendMessageTimeoutW, GetMessageW, PeekMessageW,
// DispatchMessageW, SetTimer, RegisterWindowMessageW, PostQuitMessage) and the system notifications that
// arrive as messages (power settings, session changes). Every wait follows the process clock.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/sys_result.h"
#include "platform/types.h"
#include "platform/window.h"

namespace platform {

// ---- messages ----

inline constexpr std::uint32_t kWmNull = 0x0000;
inline constexpr std::uint32_t kWmCreate = 0x0001;
inline constexpr std::uint32_t kWmDestroy = 0x0002;
inline constexpr std::uint32_t kWmMove = 0x0003;
inline constexpr std::uint32_t kWmSize = 0x0005;
inline constexpr std::uint32_t kWmSetText = 0x000C;
inline constexpr std::uint32_t kWmGetTextLength = 0x000E;
inline constexpr std::uint32_t kWmClose = 0x0010;
inline constexpr std::uint32_t kWmShowWindow = 0x0018;
inline constexpr std::uint32_t kWmWindowPosChanging = 0x0046;
inline constexpr std::uint32_t kWmWindowPosChanged = 0x0047;
inline constexpr std::uint32_t kWmQuit = 0x0012;
inline constexpr std::uint32_t kWmSettingChange = 0x001A;
inline constexpr std::uint32_t kWmNcCreate = 0x0081;
inline constexpr std::uint32_t kWmNcDestroy = 0x0082;
inline constexpr std::uint32_t kWmNcHitTest = 0x0084;

// WM_NCHITTEST answers.
inline constexpr Lresult kHtNowhere = 0;
inline constexpr Lresult kHtClient = 1;
inline constexpr std::uint32_t kWmTimer = 0x0113;
inline constexpr std::uint32_t kWmPowerBroadcast = 0x0218;
inline constexpr std::uint32_t kWmWtsSessionChange = 0x02B1;
inline constexpr std::uint32_t kWmDpiChanged = 0x02E0;
inline constexpr std::uint32_t kWmDisplayChange = 0x007E;
inline constexpr std::uint32_t kWmUser = 0x0400;
inline constexpr std::uint32_t kWmApp = 0x8000;

// WM_SETTINGCHANGE wParam for a work-area change.
inline constexpr Wparam kSpiSetWorkArea = 0x002F;

// MSG. `time` is the clock's steady milliseconds cut to 32 bits, as GetMessageTime gives it.
struct Msg {
  Hwnd hwnd;
  std::uint32_t message = 0;
  Wparam wparam = 0;
  Lparam lparam = 0;
  std::uint32_t time = 0;
  Point pt;
};

// GetCurrentThreadId as the window manager sees it: stable for the thread's life, never 0.
std::uint32_t current_thread_id();

// ---- posting and sending ----

// PostMessageW: appends to the queue of the thread that owns the window; messages are retrieved in the
// order they were posted. A window of another (simulated) process takes the message without answering.
// Fails with 1400 for a dead window and 1816 when the owner's queue holds its limit (10,000 by default).
// kHwndBroadcast posts to every top-level window that is not message-only.
SysResult<void> post_message(Hwnd hwnd, std::uint32_t message, Wparam wparam = 0, Lparam lparam = 0);
// PostThreadMessageW: a message without a window. Fails with 1444 for an unknown thread, 1816 at the limit.
SysResult<void> post_thread_message(std::uint32_t thread_id, std::uint32_t message, Wparam wparam = 0,
                                    Lparam lparam = 0);
// PostQuitMessage: WM_QUIT is retrieved once no posted message is pending.
void post_quit_message(int exit_code);

// SendMessageW. To a window of the calling thread it is a direct call. To another thread of this process
// it waits until that thread retrieves messages (a thread waiting in a send of its own answers incoming
// sends meanwhile). A window of another process answers at once through its simulated handler, or never
// while that process is hung. Fails with 1400 for a dead window (also when it dies before answering).
SysResult<Lresult> send_message(Hwnd hwnd, std::uint32_t message, Wparam wparam = 0, Lparam lparam = 0);

inline constexpr std::uint32_t kSmtoNormal = 0x0000;
inline constexpr std::uint32_t kSmtoBlock = 0x0001;
inline constexpr std::uint32_t kSmtoAbortIfHung = 0x0002;
// SendMessageTimeoutW: like send_message with a limit in clock milliseconds. Fails with 1460 when the limit
// passes (the real call answers 0 with ERROR_TIMEOUT); with kSmtoAbortIfHung it fails at once when the
// target thread is hung. With kSmtoBlock the calling thread answers no incoming sends while it waits.
SysResult<Lresult> send_message_timeout(Hwnd hwnd, std::uint32_t message, Wparam wparam, Lparam lparam,
                                        std::uint32_t flags, std::uint32_t timeout_ms);

// ---- retrieving ----

// GetMessageW: waits for the next message of the calling thread (sent messages are answered meanwhile).
// Order: destroy notices of windows whose parent another thread destroyed, posted messages in order, then
// WM_QUIT once nothing is posted, then WM_TIMER once nothing else is pending. Answers 1 for a message, 0
// for WM_QUIT and -1 when the call fails (the simulation can inject that).
struct GetMessageResult {
  int status = 0;  // 1, 0 or -1
  Msg msg;
};
GetMessageResult get_message(Hwnd filter = {}, std::uint32_t min = 0, std::uint32_t max = 0);

inline constexpr std::uint32_t kPmNoRemove = 0x0000;
inline constexpr std::uint32_t kPmRemove = 0x0001;
// PeekMessageW: the next message by the same order without waiting, or nullopt. WM_TIMER is generated only
// when due. With kPmNoRemove the message stays queued.
std::optional<Msg> peek_message(Hwnd filter = {}, std::uint32_t min = 0, std::uint32_t max = 0,
                                std::uint32_t remove = kPmRemove);
// MsgWaitForMultipleObjects(0 handles, QS_ALLINPUT) with a limit in clock milliseconds: true when a message
// (or a due timer) is ready, or when another thread sent to this one during the wait (then no message may
// be left to retrieve: callers peek rather than assume one); false when the limit passed. Sends already
// waiting at the call are answered first.
// kInfiniteWait (INFINITE) waits without a limit.
inline constexpr std::uint32_t kInfiniteWait = 0xFFFFFFFF;
bool wait_message(std::uint32_t timeout_ms);
// TranslateMessage: no keyboard is modelled, so it changes nothing.
void translate_message(const Msg& msg);
// DispatchMessageW: calls the window's procedure; 0 for a message without a window or a dead window.
Lresult dispatch_message(const Msg& msg);
// DefWindowProcW: WM_CLOSE destroys the window, WM_NCCREATE answers 1, WM_WINDOWPOSCHANGED sends WM_MOVE
// (lParam the client origin) and WM_SIZE (lParam the client size) unless its flags say they did not change,
// WM_GETTEXTLENGTH the text's length
// in UTF-16 units, WM_NCHITTEST (screen point in lParam) HTCLIENT inside a window without a frame and
// HTNOWHERE outside it; what the simulation models of everything else answers 0.
Lresult def_window_proc(Hwnd hwnd, std::uint32_t message, Wparam wparam, Lparam lparam);

// ---- timers ----

// SetTimer with a window: answers the id; setting the same id again re-arms it with the new interval.
// WM_TIMER is generated at retrieval when nothing else is pending, at most one per timer, in clock time.
// The timer dies with its window. A window of another thread of this process is allowed: its timer belongs
// to that thread, whose queue delivers WM_TIMER. Fails with 1400 for a dead window.
SysResult<std::uintptr_t> set_timer(Hwnd hwnd, std::uintptr_t id, std::uint32_t interval_ms);
// KillTimer. Fails with 1400 for a dead window, 87 (ERROR_INVALID_PARAMETER) for an unknown id.
SysResult<void> kill_timer(Hwnd hwnd, std::uintptr_t id);

// ---- registered messages ----

// RegisterWindowMessageW: the same id (0xC000 to 0xFFFF) for the same name (ASCII case ignored) for the
// life of the process. Fails with 87 for an empty name.
SysResult<std::uint32_t> register_window_message(std::string_view name);

// ---- power and session notifications ----

inline constexpr Wparam kPbtApmSuspend = 0x0004;
inline constexpr Wparam kPbtApmResumeSuspend = 0x0007;
inline constexpr Wparam kPbtApmResumeAutomatic = 0x0012;
inline constexpr Wparam kPbtPowerSettingChange = 0x8013;

inline constexpr Wparam kWtsSessionLock = 0x7;
inline constexpr Wparam kWtsSessionUnlock = 0x8;

// A GUID as its 16 bytes in memory order (Data1..Data3 little-endian, then Data4).
struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::uint8_t data4[8] = {};
  friend bool operator==(const Guid&, const Guid&) = default;
};
// GUID_CONSOLE_DISPLAY_STATE {6FE69556-704A-47A0-8F24-C28D936FDA47}.
inline constexpr Guid kGuidConsoleDisplayState{0x6FE69556, 0x704A, 0x47A0,
                                               {0x8F, 0x24, 0xC2, 0x8D, 0x93, 0x6F, 0xDA, 0x47}};

// POWERBROADCAST_SETTING with a 4-byte payload, the form the console display state arrives in: lParam of
// WM_POWERBROADCAST(PBT_POWERSETTINGCHANGE) points at it while the message is being handled.
struct PowerBroadcastSetting {
  Guid power_setting;
  std::uint32_t data_length = 4;
  std::uint32_t data = 0;  // display state: 0 off, 1 on, 2 dimmed
};

// HPOWERNOTIFY.
struct PowerNotifyHandle {
  std::uintptr_t raw = 0;
};
// RegisterPowerSettingNotification(hwnd, setting, DEVICE_NOTIFY_WINDOW_HANDLE). Any setting is accepted;
// for GUID_CONSOLE_DISPLAY_STATE the current state is posted to the window at once, and every later change
// likewise. Fails with 1400 for a dead window.
SysResult<PowerNotifyHandle> register_power_setting_notification(Hwnd hwnd, const Guid& setting);
// UnregisterPowerSettingNotification. Fails with 6 for an unknown handle.
SysResult<void> unregister_power_setting_notification(PowerNotifyHandle handle);

inline constexpr std::uint32_t kNotifyForThisSession = 0;
inline constexpr std::uint32_t kNotifyForAllSessions = 1;
// WTSRegisterSessionNotification: lock and unlock then arrive as WM_WTSSESSION_CHANGE (wParam 7 / 8).
// Fails with 1400 for a dead window.
SysResult<void> wts_register_session_notification(Hwnd hwnd, std::uint32_t flags);
// WTSUnRegisterSessionNotification.
SysResult<void> wts_unregister_session_notification(Hwnd hwnd);

}  // namespace platform
