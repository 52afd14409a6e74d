// The program's panic hook: every fatal error, on any thread, leaves one line in the data folder's
// attach.log and on standard error before the earlier hook (by default the runtime's own report) runs.
// It writes the file directly, without the attach log's machinery, so a failure raised inside the logger
// cannot deadlock it or be lost in its queue.
#pragma once

#include <functional>
#include <string>

#include "base/fatal.h"

namespace app {

// "<file>:<line>:<column>", or "(未知位置)" when the failure carries no location.
std::string panic_location_text(const base::PanicInfo& info);

// "【panic】<location> :: panicked at <location>" followed by ":\n<message>" when the payload is text.
std::string panic_report_line(const base::PanicInfo& info);

// Appends the report line and a line feed to %USERPROFILE%\.quillmere\attach.log (the folder is not
// created; any error is dropped), writes the same to standard error, then calls `previous` (the default
// report when empty). Runs on the failing thread; several threads may run it at once.
void panic_hook(const base::PanicInfo& info, const std::function<void(const base::PanicInfo&)>& previous);

// Installs panic_hook in place of the current hook, which it keeps and calls last.
void install_panic_hook();

}  // namespace app
