// Self-restart: when a web view's browser process dies or the mounted wallpaper window is gone, the shell
// starts a fresh instance with the same arguments and ends this one. A storm guard stops crash loops: each
// restart's time goes into "self-restart.log" beside the attach log, and with three restarts in the last
// 30 seconds the restart is refused; the first refusal in a process shows an error box that points at a
// support copy of the log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app {

inline constexpr std::string_view kSelfRestartLogName = "self-restart.log";
// A recorded restart is recent while now - time < 31 (a time in the future counts as age 0).
inline constexpr std::uint64_t kRestartRecentSecs = 31;
// More than this many recent restarts refuse the next one.
inline constexpr std::size_t kRestartAllowed = 2;
// Entries the record keeps after each restart.
inline constexpr std::size_t kRestartRecordKept = 20;
// Between starting the successor and ending this process.
inline constexpr std::int64_t kRestartExitPauseMs = 400;

// Starts the successor and ends this process with code 0, in which case it does not return; returns when
// no restart happened: the process is shutting down ("self_restart skipped reason=shutting_down"), the
// storm guard refused (a later refusal in the process: its line only), or the successor could not be
// started ("error self_restart spawn_failed err=<text> action=stay_running gate=kept": the process stays
// with the gate and tells the user once). The first refusal makes the support copy, shows the refusal
// box and, once the user closed it, closes the app as the box says: a teardown of the wallpaper (whose
// watchdog ends the process), or an exit at once when there is no wallpaper window.
//
// Before the successor starts: the pre-restart hook runs (the browser arguments go back into the
// environment). The single-instance mutex is not closed and taken again but passed on: the successor
// receives the gate's handle with its start (spawn_successor) and adopts it at its gate, then waits for this
// process to end; this process lets go of its own handle once the successor runs. A launch at any moment in
// between finds the gate held and is a duplicate, never a second instance. The
// successor gets this process's arguments after the program path, each one argument of its own on a
// properly quoted command line, and inherits the environment, working folder and standard handles.
//
// Any thread, several at once (the framework's UI thread, a host thread, the desktop reconcile under its
// lock); the record file takes no lock, so concurrent restarts may count one another or not. Only the first
// that gets past the guard starts a successor; the others end the process with it.
enum class SelfRestart {
  Refused,  // shutting down, or the storm guard: the caller closes what it must
  Stayed,   // the successor could not be started: the process goes on as it is, its user told once
};
SelfRestart self_restart();

// Closes the app after a failure nothing here can repair ("<what> action=close"): the wallpaper window comes
// off the desktop (teardown, whose watchdog ends the process), or, when there is none, the process ends at
// once with code 0 and the last line "<what> action=exit". Any thread.
void close_app(std::string_view what);

// Returns once no restart-storm refusal box is up: at once, or when the user has closed it. Every pond's web
// view hears of the same dead browser, so refusals come together; one shows the box while the others' callers
// close the app already, and the process must not end under the box before it was read.
void wait_while_refusal_box_up();

// "self-restart.log" in the folder of the attach log's current file; before the log has a file, beside the
// log's fallback file in the temporary folder. The guard also counts this process's own restarts in memory.
std::optional<std::filesystem::path> self_restart_log_path();

// The lenient reading of the record: split at line feeds, each piece trimmed of white space; an unsigned
// 64-bit decimal number, optionally after "+", is an entry; empty pieces, a lone sign, a "-", any other
// character and numbers past 2^64-1 are skipped. In file order.
std::vector<std::uint64_t> parse_restart_record(std::string_view text);

// Entries with (now - time, 0 when time > now) < 31.
std::size_t count_recent_restarts(const std::vector<std::uint64_t>& times, std::uint64_t now);

// Appends unix_seconds() to the record and rewrites it whole with at most the last 20 entries, each
// followed by a line feed. Unreadable record: starts from nothing. A failed write is ignored.
void record_self_restart();

// The refusal box in the UI language, for `count` recent restarts. `log_path_text` is the attach log's
// file (or its placeholder); `copy` the support copy when one was written.
struct RestartRefusalText {
  std::string caption;
  std::string body;
};
RestartRefusalText restart_refusal_text(bool zh, std::size_t count, std::string_view log_path_text,
                                        const std::optional<std::string>& copy);

// Clears the once-per-process refusal box flag and the restart in progress. Tests only.
void reset_self_restart_for_testing();

}  // namespace app
