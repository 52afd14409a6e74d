// Reading /proc: small whole-file reads and the pure parsers of its texts (kept apart so tests can feed
// them odd process names and damaged lines).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::posix {

// The whole file, or the errno of the failed open or read. /proc files report size 0, so this reads until
// the end rather than by size.
struct ReadText {
  std::string text;
  int error = 0;
};
ReadText read_text_file(const char* path);

// Field 22 of /proc/<pid>/stat (starttime, clock ticks after boot). The command name in field 2 may hold
// blanks and parentheses, so fields are counted after the last ')'.
std::optional<std::uint64_t> parse_stat_start_ticks(std::string_view stat);
// Field 2 of /proc/<pid>/stat without its parentheses.
std::optional<std::string> parse_stat_comm(std::string_view stat);
// The "btime <seconds>" line of /proc/stat.
std::optional<std::int64_t> parse_boot_time(std::string_view proc_stat);
// Unix milliseconds of a start `ticks` after a boot at `boot_seconds`, with `ticks_per_second` ticks; 0 when
// that lies before 1970.
std::int64_t start_unix_ms(std::int64_t boot_seconds, std::uint64_t ticks, std::int64_t ticks_per_second);

// The NUL-separated arguments of /proc/<pid>/cmdline.
std::vector<std::string> split_cmdline(std::string_view cmdline);

// A /proc/<pid>/exe link target without the " (deleted)" that the kernel adds once the file is gone.
std::string strip_deleted_suffix(std::string target);

}  // namespace platform::posix
