// The restore of collected files that every start runs (and the restore mode, whose exit code it decides):
// restore, keep or clear the recovery report, save the retired desktop note as a file, and tell the user
// when files remain. Main thread; the restore lock is waited for only as long as its bounded wait.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace organizer {

// A start whose restore found the lock busy (another instance or a recovery child is restoring) tries
// again this much later, on a thread of its own, until it gets the lock.
inline constexpr std::int64_t kRestoreRetryMs = 60'000;

// True when the restore failed or left files unrestored. Shows the recovery box (in the UI language) when
// it did and no argument is exactly "--restore-organizer"; returns once the user closed it. A failing note
// export is logged ("warn notes_backup_failed err=<text>") and changes nothing else. Never fails.
//
// A busy restore lock is logged ("organizer restore skipped reason=lock_busy ...") and leaves the recovery
// report to the lock's holder: in restore mode it counts as failed; otherwise the answer is false and the
// whole step (report and box included) runs again on the thread "yib-organizer-retry" every
// kRestoreRetryMs until the lock is free.
bool restore_organizer_at_start(const std::vector<std::string>& args);
// The same over the process's arguments.
bool restore_organizer_at_start();

}  // namespace organizer
