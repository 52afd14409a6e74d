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

// Holds both layers of the restore lock; dropping it releases the named mutex, closes it, then unlocks the
// process-wide mutex.
class RestoreLock {
 public:
  RestoreLock(RestoreLock&&) noexcept = default;
  RestoreLock& operator=(RestoreLock&&) noexcept = delete;
  ~RestoreLock();

 private:
  friend base::Result<RestoreLock> acquire_restore_lock();
  RestoreLock(base::Mutex<int>::Guard process, platform::kobj::MutexHandle named)
      : process_(std::move(process)), named_(std::move(named)) {}
  std::optional<base::Mutex<int>::Guard> process_;
  platform::kobj::MutexHandle named_;
};

// "Local\QuillmereOrganizerFiles-" and the FNV-1a 64-bit hash (16 lower-case hex digits) of the records
// path as text, Unicode lower-cased.
std::string restore_mutex_name(const std::filesystem::path& records_path);

// Blocks until both layers are held. Fails with "poisoned lock: another task failed inside" after a holder
// ended by a fatal error, with organizer_records_path's texts, with the system's text when the named mutex
// cannot be made, and with "获取收纳恢复锁失败" / "Could not acquire the organizer restore lock".
base::Result<RestoreLock> acquire_restore_lock();

// Under the restore lock: reads the records and restores each in file order. A record comes back to its
// origin (under a numbered name when the origin's name is taken), counts as restored when only the origin
// exists, is dropped when both files are gone while both folders exist, and otherwise fails: it stays,
// with `recovery` set in its item. The records file is rewritten after every change; a failed write ends
// the pass with its text. Whole-call failures: the lock's, the path's and the reader's texts.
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
