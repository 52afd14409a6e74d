// Message boxes (user32 MessageBoxW): modal on the calling thread, which keeps dispatching its own queue
// while the box is open.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/sys_result.h"
#include "platform/types.h"

namespace platform {

// Button sets, icons and options (uType bits).
inline constexpr std::uint32_t kMbOk = 0x0;
inline constexpr std::uint32_t kMbOkCancel = 0x1;
inline constexpr std::uint32_t kMbYesNoCancel = 0x3;
inline constexpr std::uint32_t kMbYesNo = 0x4;
inline constexpr std::uint32_t kMbIconError = 0x10;
inline constexpr std::uint32_t kMbIconQuestion = 0x20;
inline constexpr std::uint32_t kMbIconWarning = 0x30;
inline constexpr std::uint32_t kMbIconInformation = 0x40;
inline constexpr std::uint32_t kMbDefButton2 = 0x100;
inline constexpr std::uint32_t kMbDefButton3 = 0x200;
inline constexpr std::uint32_t kMbSetForeground = 0x10000;
inline constexpr std::uint32_t kMbTopmost = 0x40000;

// The buttons' answers.
inline constexpr int kIdOk = 1;
inline constexpr int kIdCancel = 2;
inline constexpr int kIdYes = 6;
inline constexpr int kIdNo = 7;

// MessageBoxW(owner, text, caption, flags): shows the box and waits until it is closed, answering the
// button's id. While it is open the calling thread answers sends and dispatches its posted messages and
// timers, so window procedures may run re-entrantly; a WM_QUIT met meanwhile is kept for the caller's own
// loop. Fails (the real call answers 0) with the call's error. The simulation records every box; its answer
// comes from a script, a test, or the default button.
SysResult<int> message_box(Hwnd owner, std::string_view text, std::string_view caption, std::uint32_t flags);

}  // namespace platform
