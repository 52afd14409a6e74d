// Log lines and start-up breadcrumbs of the host layer: the attach log's host_log, attach_log and
// startup_stage, each also handed to a test sink. Callable from any thread, also under the host's own
// locks (never fails, never blocks on the registry).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/types.h"

namespace host {

// app::host_log: one attach-log line behind "[host] ".
void host_line(std::string_view message);
// app::attach_log: one attach-log line without the host tag.
void attach_line(std::string_view message);
// app::startup_stage: the start-up breadcrumb "startup stage=<stage> ...".
void host_stage(std::string_view stage);

// A window handle as log lines write it: "0x" and lowercase hex.
std::string hex(platform::Hwnd h);
// `text` on one line (line breaks as spaces), at most 120 characters.
std::string log_short(std::string_view text);

// Lines ("[host] <message>", untagged ones as written) and breadcrumbs ("stage <stage>") go to `sink` as
// well; empty clears it.
void set_host_log_sink_for_testing(std::function<void(std::string_view)> sink);

}  // namespace host
