// The single-instance gate: one instance of the program per logon session, kept by the named mutex
// "Local\com.tarnwick.wallpaper.single". A second launch starts nothing: in restore mode it ends with code
// 1, an autostart launch ends quietly, and a manual launch asks the running instance to open its control
// panel by writing "show-editor.req" into the data folder, which the instance's watcher thread checks
// within a second.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kobj.h"
#include "platform/process.h"
#include "platform/sys_result.h"

namespace app {

inline constexpr std::string_view kInstanceMutexName = "Local\\com.tarnwick.wallpaper.single";
inline constexpr std::string_view kShowEditorRequestFile = "show-editor.req";
inline constexpr std::string_view kDuplicateLaunchNotice =
    "[yib] 已有实例在跑(单实例闸)⇒ 请求那个实例打开工作台,本次启动退出";

// ---- the gate (main thread, before any other thread of the program exists) ----

enum class GateVerdict {
  Instance,   // this process created the mutex: it is the instance
  NoGate,     // the mutex could not be made: start-up goes on without a gate
  Duplicate,  // another process holds the name
};

// What the answer of CreateMutexW means. A mutex that exists but may not be opened (ERROR_ACCESS_DENIED:
// another instance made it under other rights) is a duplicate, not a missing gate: letting such a launch
// through would run two instances side by side. A name that another process keeps busy (ERROR_BUSY) is
// held by someone too: a duplicate.
GateVerdict gate_verdict(const platform::SysResult<platform::kobj::CreatedMutex>& created);

// Set by a self-restart in the environment its successor inherits: the restarting process's id.
inline constexpr std::string_view kRestartPredecessorVariable = "YIB_RESTART_PREDECESSOR";
// Set beside it: the value of the gate's handle, which the successor receives with its start (its own
// reference to the same mutex). The gate passes from one process to the other and is never free between.
inline constexpr std::string_view kRestartGateVariable = "YIB_RESTART_GATE";
// How long (real time) a successor waits for its predecessor to end; the predecessor ends 400 ms after
// the start, so only a stuck one takes longer. A successor without a handed gate that still finds the gate
// taken then is a duplicate.
inline constexpr std::uint32_t kPredecessorWaitMs = 10'000;

// Runs the gate over the process's arguments (`args`, program path first). Keeps the mutex handle for the
// life of the process when one came back. A successor of a self-restart adopts the gate it was handed
// (kRestartGateVariable) and, so that the two never run side by side, waits for its predecessor to end;
// one that was handed none (a predecessor without a gate, or of an older version) and finds the gate held
// waits for that end, then takes it. Both variables are removed in every case, so no later child inherits
// them. Answers nullopt when start-up goes on, else the exit code of this duplicate launch after its
// hand-off: 1 with "--restore-organizer" (nothing written or printed), else 0 ("--autostart": one direct
// log line; a manual launch: the notice on standard output, a direct log line and the show-editor request).
std::optional<int> run_single_instance_gate(const std::vector<std::string>& args);

// Starts `exe` with `args` as this instance's successor. The gate's handle goes with it (its value in
// kRestartGateVariable, this process's id in kRestartPredecessorVariable); once the successor runs it holds
// the gate and this process no longer does, so a launch at any moment meets exactly one holder. Without a
// gate the successor is only told whose successor it is. When the start fails the gate stays here and both
// variables are gone from the environment.
platform::SysResult<platform::process::Pid> spawn_successor(const std::filesystem::path& exe,
                                                             const std::vector<std::string>& args);

// Whether the command line holds the argument `name` exactly.
inline bool has_arg(const std::vector<std::string>& args, std::string_view name) {
  for (const std::string& a : args) {
    if (a == name) return true;
  }
  return false;
}

// Takes the instance's mutex handle out of its slot. Empty when there is none. Tests only: the program keeps
// the gate until it ends or hands it to its successor.
std::optional<platform::kobj::MutexHandle> take_instance_mutex_handle();

// ---- the hand-off ----

// Writes the current Unix time in milliseconds ("0" before 1970) as the whole content of
// %USERPROFILE%\.quillmere\show-editor.req, creating the folder. Never fails: without a usable USERPROFILE
// nothing happens; a write that fails is reported in one line "gate show_editor_request_failed path=<file>
// error=<text>" on standard error and in the attach log, or in the attach log's fallback file when the data
// folder's log cannot be written either.
void request_show_editor();

// The watcher's state: the last content of the request file it has seen.
struct ShowEditorWatch {
  std::filesystem::path file;
  std::string baseline;
};

// Starts watching `data_folder`'s request file: its content now is the baseline, not a request (a missing
// or unreadable file gives an empty baseline).
ShowEditorWatch begin_show_editor_watch(const std::filesystem::path& data_folder);

// One check: true when the file's bytes differ from the baseline, which they then replace. A failed read
// (the file deleted, say) changes nothing.
bool show_editor_watch_step(ShowEditorWatch& watch);

// Body of the watcher thread that set-up starts: locates and creates the data folder (ending without a
// word when it cannot), then runs a check at most once a second: after the folder's change notification
// (platform/file_watch.h) reported a change of the file, or, while the folder cannot be watched, every
// second. A request logs "show_editor requested (duplicate launch gated)" and calls `show_editor`. Runs
// until the process ends.
void show_editor_request_watcher(const std::function<void()>& show_editor);

// Starts the watcher on the detached thread "yib-show-editor-watch", with the baseline read before it
// returns. Nothing starts when the data folder cannot be located or created.
void start_show_editor_watcher(std::function<void()> show_editor);

}  // namespace app
