// What the desktop layer's files share for their log lines and window moves.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/attach_log.h"
#include "host/wallpaper_container.h"
#include "platform/types.h"
#include "platform/window.h"

namespace desktop {

// One attach-log line.
inline void log(std::string_view line) { app::attach_log(line); }
// A window's class name as log lines write it.
inline std::string cls(platform::Hwnd h) { return host::window_class_name(h); }
// SetWindowPos flags that change the z-order only.
inline constexpr std::uint32_t kZorderOnly = platform::kSwpNoMove | platform::kSwpNoSize | platform::kSwpNoActivate;

}  // namespace desktop
