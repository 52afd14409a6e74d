// The attach log: the process-wide diagnostic log "attach.log" in the data folder. One line per call,
// "[<unix seconds>] <message>\n", appended by an open-append-close of the file (never held open, so a roll
// can move it while others log), and echoed to standard output as "[yib] <message>\n".
//
// Around that core: the path is set once at start-up (lines before that are only echoed); during the
// first 19,999 ms of a run started with "--autostart" lines are queued in memory (at most 4000) and
// written by the thread "yib-log-flush" every 500 ms; a write of 300 ms or more is reported at most once a
// minute (summed up once for the autostart window); after a failed write the log moves for the rest of the
// process to "yib-attach.log" in a folder of the program's own under the temporary folder. Every 200th
// write (the first included), and every MiB written, runs the roll check of log_rotation.h.
//
// A message may carry outside text (a page's command, a server's answer, another program's window class):
// each is written in base::text::log_escape's form, so it stays one line of valid text of at most 16 KiB
// (a line break inside becomes a blank, controls and invalid bytes are escaped, the rest is cut with a
// marker).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "base/fs.h"

namespace app {

// Callable from any thread at any time, also while the caller holds its own locks; never fails and never
// throws. Outside the autostart window it writes on the caller's thread.
void attach_log(std::string_view message);
// attach_log of "[host] " + message.
void host_log(std::string_view message);

// The first call sets the log file to `data_folder`/attach.log (creating the folder when missing), runs
// the roll check and the prune, writes what an autostart run queued when its window is already over,
// and logs the header "=== attach.log:<path> | yib 0.1.69(shell) ===", then `session_line` when it is not
// empty, then the start-up stage lines buffered so far (oldest first). Whoever opens first drains both
// buffers. Later calls change nothing and answer false; the first answers true.
bool open_attach_log(const std::filesystem::path& data_folder, std::string_view session_line = {});

// Writes the lines an autostart run still holds in its queue straight to the log file, on the caller's
// thread (at most the queue's 4000 lines). Every exit path calls it first, so the lines support needs most
// (teardown, restart, crash loop) are not lost with the process. Without a log file nothing happens.
void flush_attach_log_queue();

// The file lines go to now: the fallback file once a write failed, else the file set at open, else none.
std::optional<std::filesystem::path> log_path();
// The folder of log_path: the data folder, or the fallback folder after a failed write.
std::optional<std::filesystem::path> log_dir();
// The folder of the documents that live beside the log (the first-run answer, the display selection): the
// data folder the log was opened in, also after the log itself moved to its fallback file, whose temporary
// folder would lose them at the next start. nullopt before the log was opened.
std::optional<std::filesystem::path> documents_dir();
// The same folder without a copy (it never changes once known), for callers that ask several times a second;
// nullptr before the log was opened.
const std::filesystem::path* documents_folder();
// The fallback file: <temporary folder>/Quillmere/yib-attach.log, worked out anew on each call.
std::filesystem::path fallback_log_path();

// Unix time in whole seconds, 0 before 1970.
std::uint64_t unix_seconds();

// Appends one line straight to %USERPROFILE%\.quillmere\attach.log (creating the folder): not echoed,
// not queued, not rolled, no fallback. Used where the log's machinery is unavailable or unwanted (the
// single-instance gate, a failed host start). Does nothing without a usable USERPROFILE; errors are dropped.
// True when the line was written.
bool append_attach_log_direct(std::string_view message);
// The same, straight to the fallback file (creating its folder): for a line about a data folder that cannot
// be written, which the folder's own log would lose. True when the line was written.
bool append_attach_log_fallback(std::string_view message);

// ---- used by the rotation ----

// Appends "[<unix seconds>] <message>\n" to `path` in one write. Not echoed, queued or counted.
base::fs::IoResult<void> append_log_line(const std::filesystem::path& path, std::string_view message);

// ---- test seams ----

// Echo lines (with their "[yib] " prefix and line feed) go to `sink` instead of standard output; an empty
// function restores standard output.
void set_echo_sink_for_testing(std::function<void(std::string_view)> sink);
// Runs before every append of a log line to `path`; it may block (a slow disk: sleep on the process clock)
// and may answer an error, which the append then reports instead of writing. Empty clears it.
void set_append_fault_for_testing(
    std::function<std::optional<base::fs::IoError>(const std::filesystem::path& path)> fault);
// A fresh log state (no path, no fallback, window open, counters at 0, roll date unset) and a fresh stage
// log. A flush thread of the old state keeps the old state; let it finish first.
void reset_attach_log_for_testing();

}  // namespace app
