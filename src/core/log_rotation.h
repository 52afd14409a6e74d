// Rotation of the attach log. The log is never truncated: the roll check (at open and on every 200th
// write) moves the file aside into a slice "attach-YYYYMMDD-HHMMSS.log" beside it when the local date has
// changed since the last check or the file has grown past 16 MiB, and the prune deletes slices older than
// 72 hours. None of these reports an error to its caller; they report through attach_log, and they hold no
// lock while logging (a roll line may itself reach a roll check).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace app {

inline constexpr std::uint64_t kLogRollBytes = 16'777'216;  // larger is rolled, exactly this is not
inline constexpr std::int64_t kLogRetainMs = 72LL * 3600 * 1000;

// Local date and time "YYYYMMDD-HHMMSS" of the process clock, and its first eight characters.
std::string local_stamp();
std::string local_day_stamp();

// A slice of our own: "attach-" YYYYMMDD "-" HHMMSS, an optional "-<n>" that a roll adds when a slice of
// that second exists, ".log". The prune and the support copy touch nothing else, so another program's
// files in a shared folder are safe.
bool is_log_slice_name(std::string_view name);

// Sets the roll date to today unless a roll check has set it already.
void init_roll_day();

// The roll check on `path`: a day roll when the local date differs from the stored one (the date is stored
// first, under its lock, so one of two concurrent checks rolls), else a size roll past kLogRollBytes.
void maybe_roll_log(const std::filesystem::path& path);
// reason "day" or "size". Moves a non-empty file to a new slice (never replacing an earlier slice: a clash
// adds "-1", "-2" ...), logs "log_roll reason=<r> mb=<size, one decimal> slice=<name>", then prunes. A
// failed rename logs "warn log_roll_failed reason=<r> err=<text>" and skips the prune.
void roll_log(const std::filesystem::path& path, std::string_view reason);
// Deletes slices in the folder of `path` last written more than 72 hours ago, and the old scheme's
// "attach.log.1" and "attach.log.prev"; logs "log_prune removed=<n> retain_days=3" when it deleted any.
void prune_log_slices(const std::filesystem::path& path);

void reset_log_rotation_for_testing();

}  // namespace app
