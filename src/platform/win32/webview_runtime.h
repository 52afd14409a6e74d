// This Windows build has no WebView2 binding: every web view, and every framework window (each hosts one),
// answers that the runtime is not available, with the code the WebView2 loader gives when it finds no
// runtime.
#pragma once

#include <cstdint>
#include <string_view>

namespace platform::win32 {

inline constexpr std::string_view kWebViewRuntimeUnavailable =
    "The WebView2 runtime is not available in this build of Quillmere";
// HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND).
inline constexpr std::uint32_t kHrWebViewRuntimeUnavailable = 0x80070002;

}  // namespace platform::win32
