// The restore of collected files that every start runs (and the restore mode, whose exit code it decides):
// restore, keep or clear the recovery report, save the retired desktop note as a file, and tell the user
// when files remain. Main thread; waits for the restore lock without a limit.
#pragma once

#include <string>
#include <vector>

namespace organizer {

// True when the restore failed or left files unrestored. Shows the recovery box (in the UI language) when
// it did and no argument is exactly "--restore-organizer"; returns once the user closed it. A failing note
// export is logged ("warn notes_backup_failed err=<text>") and changes nothing else. Never fails.
bool restore_organizer_at_start(const std::vector<std::string>& args);
// The same over the process's arguments.
bool restore_organizer_at_start();

}  // namespace organizer
