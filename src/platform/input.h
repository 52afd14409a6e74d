// Mouse and keyboard input (user32: GetCursorPos, GetAsyncKeyState, the low-level mouse hook
// SetWindowsHookExW(WH_MOUSE_LL) / CallNextHookEx / UnhookWindowsHookEx, WinEvent hooks SetWinEventHook /
// UnhookWinEvent, raw input RegisterRawInputDevices / GetRawInputData).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/sys_result.h"
#include "platform/types.h"
#include "platform/window.h"

namespace platform {

// ---- cursor and keys ----

// GetCursorPos. Fails (as on the secure desktop) with the call's error, 5 on Windows.
SysResult<Point> get_cursor_pos();

// Virtual-key codes the system reads.
inline constexpr int kVkLButton = 0x01;
inline constexpr int kVkRButton = 0x02;
inline constexpr int kVkShift = 0x10;
inline constexpr int kVkControl = 0x11;
inline constexpr int kVkMenu = 0x12;  // Alt

// GetAsyncKeyState: the most significant bit (the value is negative) while the key is down now. The
// simulation does not model the "pressed since the last call" bit. 0 for a code outside 1..254.
std::int16_t get_async_key_state(int vk);

// ---- mouse messages seen by hooks ----

inline constexpr std::uint32_t kWmMouseMove = 0x0200;
inline constexpr std::uint32_t kWmLButtonDown = 0x0201;
inline constexpr std::uint32_t kWmLButtonUp = 0x0202;
inline constexpr std::uint32_t kWmRButtonDown = 0x0204;
inline constexpr std::uint32_t kWmRButtonUp = 0x0205;
inline constexpr std::uint32_t kWmMouseWheel = 0x020A;

// ---- low-level mouse hook ----

// HHOOK.
struct Hhook {
  std::uintptr_t raw = 0;
  explicit operator bool() const { return raw != 0; }
  friend bool operator==(Hhook, Hhook) = default;
};

inline constexpr int kWhMouseLl = 14;
inline constexpr int kHcAction = 0;

// MSLLHOOKSTRUCT. `mouse_data`'s high word is the signed wheel delta for WM_MOUSEWHEEL.
struct MsllHookStruct {
  Point pt;  // screen coordinates
  std::uint32_t mouse_data = 0;
  std::uint32_t flags = 0;  // LLMHF_INJECTED 0x1, LLMHF_LOWER_IL_INJECTED 0x2
  std::uint32_t time = 0;   // the message time (a 32-bit millisecond tick)
  std::uintptr_t extra_info = 0;
};
inline constexpr std::uint32_t kLlmhfInjected = 0x1;

// LowLevelMouseProc: `wparam` is the mouse message, `lparam` points at an MsllHookStruct valid during the
// call. A non-zero answer swallows the event (no later hook and no window sees it).
using HookProc = Lresult (*)(int code, Wparam wparam, Lparam lparam);

// SetWindowsHookExW(WH_MOUSE_LL, proc, module, 0): a hook for every thread of the desktop, called on the
// installing thread while that thread retrieves messages (GetMessageW, PeekMessageW, a modal loop). The
// system waits for each call at most LowLevelHooksTimeout; a late call counts as passed on, and the hook
// is then removed without notice. Fails with 87 for another hook id and with the call's error.
SysResult<Hhook> set_windows_hook_ex(int id, HookProc proc);
// UnhookWindowsHookEx. Fails with 1404 (ERROR_INVALID_HOOK_HANDLE) for a hook that is not installed,
// also one the system removed.
SysResult<void> unhook_windows_hook_ex(Hhook hook);
// CallNextHookEx: passes the event on. The simulation calls the next hook itself once a hook answers 0,
// so this answers 0.
Lresult call_next_hook_ex(Hhook hook, int code, Wparam wparam, Lparam lparam);

inline constexpr std::uint32_t kErrorInvalidHookHandle = 1404;

// ---- WinEvent hooks ----

// HWINEVENTHOOK.
struct Hwineventhook {
  std::uintptr_t raw = 0;
  explicit operator bool() const { return raw != 0; }
  friend bool operator==(Hwineventhook, Hwineventhook) = default;
};

inline constexpr std::uint32_t kEventSystemForeground = 0x0003;
inline constexpr std::uint32_t kEventSystemMinimizeStart = 0x0016;
inline constexpr std::uint32_t kEventSystemMinimizeEnd = 0x0017;
inline constexpr std::uint32_t kEventObjectLocationChange = 0x800B;

inline constexpr std::int32_t kObjidWindow = 0;
inline constexpr std::int32_t kObjidCaret = -8;
inline constexpr std::int32_t kObjidCursor = -9;
inline constexpr std::int32_t kChildidSelf = 0;

inline constexpr std::uint32_t kWinEventOutOfContext = 0x0000;
inline constexpr std::uint32_t kWinEventSkipOwnProcess = 0x0002;

// WINEVENTPROC: `event_time` is the 32-bit millisecond tick of the event.
using WinEventProc = void (*)(Hwineventhook hook, std::uint32_t event, Hwnd hwnd, std::int32_t id_object,
                              std::int32_t id_child, std::uint32_t event_thread, std::uint32_t event_time);

// SetWinEventHook(event_min, event_max, NULL, proc, pid, tid, flags) out of context: events from
// `event_min` to `event_max` of process `pid` and thread `tid` (0: all) are queued to the installing thread
// and delivered while it retrieves messages, in the order they happened. The real call answers 0 on
// failure; here it fails with the simulated code (87 for event_min > event_max).
SysResult<Hwineventhook> set_win_event_hook(std::uint32_t event_min, std::uint32_t event_max, WinEventProc proc,
                                            std::uint32_t pid = 0, std::uint32_t tid = 0,
                                            std::uint32_t flags = kWinEventOutOfContext);
// UnhookWinEvent: false for a hook that is not installed. Events queued before are dropped.
bool unhook_win_event(Hwineventhook hook);

// ---- raw input ----

inline constexpr std::uint32_t kWmInput = 0x00FF;
inline constexpr Wparam kRimInput = 0;      // wParam: the program was in the foreground
inline constexpr Wparam kRimInputSink = 1;  // wParam: it was not

inline constexpr std::uint32_t kRidevRemove = 0x00000001;
inline constexpr std::uint32_t kRidevInputSink = 0x00000100;

// RAWINPUTDEVICE.
struct RawInputDevice {
  std::uint16_t usage_page = 0;
  std::uint16_t usage = 0;
  std::uint32_t flags = 0;
  Hwnd target;
};

// RegisterRawInputDevices. The simulation delivers the mouse (usage page 1, usage 2) only: one WM_INPUT is
// posted to the target's thread per mouse event, while the program is in the background too when
// RIDEV_INPUTSINK is set (without it, only while a window of the program is in the foreground).
// kRidevRemove ends the registration. Fails with 1400 for a dead target, 87 for an empty list, and the
// call's error.
SysResult<void> register_raw_input_devices(const std::vector<RawInputDevice>& devices);

inline constexpr std::uint32_t kRimTypeMouse = 0;
inline constexpr std::uint32_t kRimTypeKeyboard = 1;

inline constexpr std::uint16_t kMouseMoveRelative = 0x0000;
inline constexpr std::uint16_t kMouseMoveAbsolute = 0x0001;

inline constexpr std::uint16_t kRiMouseLeftButtonDown = 0x0001;
inline constexpr std::uint16_t kRiMouseLeftButtonUp = 0x0002;
inline constexpr std::uint16_t kRiMouseRightButtonDown = 0x0004;
inline constexpr std::uint16_t kRiMouseRightButtonUp = 0x0008;
inline constexpr std::uint16_t kRiMouseWheel = 0x0400;

// RAWINPUT for a mouse in its 64-bit layout: a 24-byte RAWINPUTHEADER and a 24-byte RAWMOUSE.
struct RawInputHeader {
  std::uint32_t type = 0;  // kRimType*
  std::uint32_t size = 0;
  std::uint64_t device = 0;
  std::uint64_t wparam = 0;
};
struct RawMouse {
  std::uint16_t flags = 0;  // kMouseMove*
  std::uint16_t reserved = 0;
  std::uint16_t button_flags = 0;  // kRiMouse*
  std::uint16_t button_data = 0;   // the wheel delta (signed) with kRiMouseWheel
  std::uint32_t raw_buttons = 0;
  std::int32_t last_x = 0;
  std::int32_t last_y = 0;
  std::uint32_t extra_information = 0;
};
struct RawInput {
  RawInputHeader header;
  RawMouse mouse;
};
static_assert(sizeof(RawInput) == 48, "RAWINPUT of a mouse is 48 bytes on x64");

inline constexpr std::uint32_t kRidInput = 0x10000003;

// GetRawInputData(handle, RID_INPUT, buffer, &size, sizeof(RAWINPUTHEADER)) with `handle` the lParam of
// WM_INPUT: copies the input into `buffer` and answers the bytes copied; with a null buffer answers the
// size needed. Fails with 122 when the buffer is too small, 6 for an unknown handle, and the call's error.
// The simulation keeps the last 4,096 inputs readable (Windows frees one at the next retrieval) and can hand
// out a short or a non-mouse input.
SysResult<std::uint32_t> get_raw_input_data(Lparam handle, void* buffer, std::uint32_t buffer_size);

}  // namespace platform
