// Bringing back every file the retired desktop organizer collected: the restore lock (one process-wide
// mutex, then a named mutex per records file shared by the user's processes), the restore pass over the
// records, its report, the recovery report "organizer-recovery.json" kept while failures remain, and the
// gate that refuses an update while collected files remain.
//
// Callers: the start-up and the restore mode, the recovery child and the exit handler (main thread), the
// update flow's thread and command threads. The lock is not re-entrant: nothing that holds it calls
// organizer_restore_all, organizer_update_gate or acquire_restore_lock again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/mutex.h"
#include "base/result.h"
#include "platform/kobj.h"

namespace organizer {

struct RestoreReport {
  std::int32_t moved = 0;  // always 0
  std::int32_t restored = 0;
  std::vector<std::string> restored_paths;
  std::vector<std::string> failed_paths;
  std::vector<std::string> deleted_paths;
  std::vector<std::string> conflicts;
  std::vector<std::string> errors;
};

// {"conflicts", "deletedPaths", "errors", "failedPaths", "moved", "restored", "restoredPaths"}.
json::Value report_json(const RestoreReport& report);

// How long a caller waits for each layer of the restore lock before it gives up: a restore that another
// thread or process is running, or a holder that hangs, must not hold up start-up, the exit or a command.
// A restore that gives up fails with the lock text (is_restore_lock_busy) and is retried later.
inline constexpr std::int64_t kRestoreLockWaitMs = 3'000;

// Holds both layers of the restore lock; dropping it releases the named mutex, closes it, then frees the
// process-wide layer (marked poisoned when dropped while a fatal error unwinds).
class RestoreLock {
 public:
  RestoreLock(RestoreLock&& other) noexcept;
  RestoreLock& operator=(RestoreLock&&) noexcept = delete;
  ~RestoreLock();

 private:
  friend base::Result<RestoreLock> acquire_restore_lock(std::int64_t wait_ms);
  RestoreLock(int unwinding_at_entry, platform::kobj::MutexHandle named)
      : owns_process_(true), unwinding_at_entry_(unwinding_at_entry), named_(std::move(named)) {}
  bool owns_process_ = false;
  int unwinding_at_entry_ = 0;
  platform::kobj::MutexHandle named_;
};

// "Local\QuillmereOrganizerFiles-" and the FNV-1a 64-bit hash (16 lower-case hex digits) of the records
// path as text, made canonical first when it is a full path (links resolved, "." parts gone; a folder
// that does not exist yet is kept as written), Unicode lower-cased.
std::string restore_mutex_name(const std::filesystem::path& records_path);

// Takes both layers, waiting at most `wait_ms` for each (the named layer's wait is real time: its holder
// is another process). Fails with "poisoned lock: another task failed inside" after a holder ended by a
// fatal error, with organizer_records_path's texts, with the system's text when the named mutex cannot be
// made, and with "获取收纳恢复锁失败" / "Could not acquire the organizer restore lock" when a layer stayed
// busy past the wait.
base::Result<RestoreLock> acquire_restore_lock(std::int64_t wait_ms = kRestoreLockWaitMs);

// Whether a restore's failure text is the busy lock's (either language): nothing was read or moved, and
// the records are as the lock's holder leaves them.
bool is_restore_lock_busy(std::string_view error);

// What the exit takes before it ends the process: no further step of a running restore starts (one step
// is one record: its move and the records write), and the step in progress, if any, is waited for at most
// `wait_ms`. Answers whether no step is running now. The hold lasts until the token is dropped; a restore
// that reaches its next step meanwhile waits for that.
struct RestoreStepsHold {
  std::shared_ptr<void> token;
  bool settled = false;
};
RestoreStepsHold hold_restore_steps(std::int64_t wait_ms);

// Under the restore lock: reads the records and restores each in file order. A record comes back to its
// origin (under a numbered name when the origin's name is taken), counts as restored when only the origin
// exists, is dropped when both files are gone while both folders exist, and otherwise fails: it stays,
// with `recovery` set in its item. A record whose origin, stored path or unfinished rename lies outside
// the desktops and the collection folder (links resolved) fails without touching anything, logged; one
// whose unfinished rename the reader could not settle fails with the move's text, keeping `previous`,
// unless its file is at neither place and the origin exists (put back by hand): then it is restored. The
// records file is brought up to date after every 64 changes (an eighth of the records when more) or
// 250 ms, before an exit's hold is granted
// and at the end (a pass cut off in between is finished by the next, the files deciding); a failed write
// ends the pass with its text. Without a data folder there are no records: an empty report. Whole-call
// failures: the lock's, the path's and the reader's texts.
base::Result<RestoreReport> organizer_restore_all();
// The same, the report as JSON (what the shell's seams carry).
base::Result<json::Value> organizer_restore_all_json();

// True when the outcome is an error text, or a report whose "errors" is an array with an element.
bool restore_failed(const base::Result<json::Value>& outcome);

// Keeps "organizer-recovery.json" in the data folder while the outcome holds errors (an error text E is
// written as {"errors":[E]}), deletes it otherwise. Compact JSON, sorted members, plain write. Never fails;
// without a data folder nothing happens.
void write_recovery_report(const base::Result<json::Value>& outcome);

inline constexpr std::string_view kRecoveryReportName = "organizer-recovery.json";

// Restores everything; passes when no record failed, else "收纳文件尚未全部恢复，更新已暂停" / "Some collected
// files could not be restored; update paused", ": " and the errors joined with "; ". Writes no recovery
// report.
base::Result<void> organizer_update_gate();

// The number of records, read under the restore lock (what the retired-status command counts).
base::Result<std::size_t> organizer_pending_files();

// Clears the poisoning of the process-wide lock. Tests only.
void reset_restore_lock_for_testing();

}  // namespace organizer
