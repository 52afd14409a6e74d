// The support copy of the attach log: when the program has to tell the user that something went badly
// wrong, it first joins the log's recent slices and its current file into one file "Quillmere-排障.log" in a
// place the user can find (the desktop if possible) and names that file in its message.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace app {

inline constexpr std::string_view kSupportCopyName = "Quillmere-排障.log";

// The user's desktop folder as the shell resolved it during set-up: the first place a copy goes. The
// first value stays; later calls change nothing. Any thread.
void set_report_dir(const std::filesystem::path& dir);
std::optional<std::filesystem::path> report_dir();

// Writes the support copy and answers its full path; nullopt when nothing was written (the attach log
// was never opened, there was nothing to copy, or no folder took the copy).
//
// Content: the slices beside the current log file (names "attach-...log"), oldest last-write time first
// (equal times keep the listing order), then the current log file, joined and passed through the log
// redaction record by record; unreadable files are skipped. Destinations, first that takes it: report_dir,
// %USERPROFILE%\Desktop, the temporary folder: places of this user only, never the public desktop. A
// folder that does not exist is skipped quietly; a failed write logs "warn log_export_failed dir=<folder>
// action=try_next"; a written copy (through a temporary renamed over an earlier copy) logs "log_export
// path=<file> action=copy_for_support"; when none took it, "error log_export_failed dirs=desktop,temp".
// The lines come after the copy, so they are not part of it.
//
// Synchronous on the caller's thread, any thread. The log is streamed from its files into the copy (about
// a megabyte held at a time), so days of slices cost no more memory than one.
std::optional<std::filesystem::path> log_export();

// Forgets report_dir. Tests only.
void reset_report_dir_for_testing();

}  // namespace app
