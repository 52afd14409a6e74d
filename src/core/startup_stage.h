// The start-up stage log: timed breadcrumbs in the attach log at each start-up milestone, so a slow or
// stuck start can be located afterwards. Also the whole-argument switch tests the entry and set-up share.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app {

// Logs "startup stage=<stage> step_ms=<ms since the previous stage line> proc_ms=<process age, or na>
// epoch_ms=<unix ms> autostart=<true|false>". Until the attach log is open the line waits in memory (at most
// kMaxEarlyStageLines; later ones are counted and reported at the drain); nothing is echoed then. A run in
// restore mode (an argument beginning with "--restore-organizer") writes none. Any thread; never fails.
void startup_stage(std::string_view stage);

inline constexpr std::size_t kMaxEarlyStageLines = 512;

// Marks the stage log open and writes the buffered lines through attach_log, oldest first, followed by
// "warn startup_stage_dropped count=<n>" when the buffer overflowed. open_attach_log calls it right after
// the header and the session line, so whoever opens the log first drains the buffer. Later calls do nothing.
void open_stage_log();

// The formatted lines still waiting for the log to open.
std::vector<std::string> early_stage_lines_for_testing();
void reset_stage_log_for_testing();

// ---- switches: whole arguments, byte for byte, over the whole argument list (program path included) ----

// Whether an argument equals `name` ("--autostart", "--attach-warn", "--diag", "--restore-organizer").
bool has_switch(std::string_view name);
// The rest of the first argument that starts with `prefix` ("--backoff="), possibly empty; nullopt when none.
std::optional<std::string> switch_value(std::string_view prefix);
// The run was started at login.
bool launched_with_autostart();

}  // namespace app
