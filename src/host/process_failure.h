// Texts of a WebView2 process failure (the ProcessFailed event): the name of the failure kind and one line
// of details. Shared by the host pages' handler and the shell's watchers of its framework web views.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/webview.h"

namespace host {

// The name of a COREWEBVIEW2_PROCESS_FAILED_KIND; "读不到 kind" for any other value (−1 included).
std::string_view process_failed_kind_name(std::int32_t kind);
// "reason=<r> exit_code=<dec>/0x<HEX> proc=<description> module=<path>", each piece only when it could be
// read, trimmed; "reason=unavailable" when the second version of the arguments is not offered or nothing
// could be read. Never empty.
std::string process_failed_details(const platform::webview::ProcessFailedArgs& args);

// Whether the failure took the page's document with it, so that only a reload brings the pond back: the
// page's render process exited or hangs, or a frame's render process exited. Other helper processes (GPU,
// utility, sandbox helper, plug-ins) are restarted by the runtime under a living page, and a reload would
// throw the game state away for nothing.
bool process_failure_kills_page(std::int32_t kind);

}  // namespace host
