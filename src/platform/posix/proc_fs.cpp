/*
 * Implements the /proc readers and pure parsers declared in the header. read_text_file reads a
 * whole file into a string, and callers hand that text to one parser. The parsers never fail hard:
 * on damaged or unexpected text they return nullopt, or for split_cmdline and strip_deleted_suffix
 * simply less. parse_number backs every numeric field and accepts a field only when all of it is a
 * number of the wanted type.
 */
#include "platform/posix/proc_fs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace platform::posix {
namespace {

// Parses the whole of `text` as a T. A partial parse such as "12x" stops before the end and is
// refused, and so is a value out of T's range.
template <class T>
std::optional<T> parse_number(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

ReadText read_text_file(const char* path) {
  ReadText out;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    out.error = errno;
    return out;
  }
  // The file is read in fixed chunks until read returns 0, because the size is not known ahead of
  // time.
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.text.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      out.error = errno;
      break;
    }
  }
  ::close(fd);
  return out;
}

std::optional<std::uint64_t> parse_stat_start_ticks(std::string_view stat) {
  // The last ')' is used because the command name may itself contain ')'.
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  // After the name: field 3 (state) ... field 22 (starttime), the 20th field of `rest`.
  int field = 2;
  while (!rest.empty()) {
    const std::size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    // The last word has no blank after it, so find gives npos and min turns that into the rest's
    // length.
    const std::size_t end = std::min(rest.find(' '), rest.size());
    ++field;
    if (field == 22) {
      std::string_view word = rest.substr(0, end);
      while (!word.empty() && word.back() == '\n') word.remove_suffix(1);
      return parse_number<std::uint64_t>(word);
    }
    rest.remove_prefix(end);
  }
  return std::nullopt;
}

std::optional<std::string> parse_stat_comm(std::string_view stat) {
  const std::size_t open = stat.find('(');
  const std::size_t close = stat.rfind(')');
  // Text such as ")(" has its last ')' before its first '(' and is refused.
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  return std::string(stat.substr(open + 1, close - open - 1));
}

std::optional<std::int64_t> parse_boot_time(std::string_view proc_stat) {
  std::size_t pos = 0;
  while (pos < proc_stat.size()) {
    // The last line may lack a newline, so the end is clamped to the text's size.
    const std::size_t end = std::min(proc_stat.find('\n', pos), proc_stat.size());
    std::string_view line = proc_stat.substr(pos, end - pos);
    // The six characters of "btime " are skipped, and the rest must be only digits; a trailing
    // blank or '\r' makes it nullopt.
    if (line.starts_with("btime ")) return parse_number<std::int64_t>(line.substr(6));
    pos = end + 1;
  }
  return std::nullopt;
}

std::int64_t start_unix_ms(std::int64_t boot_seconds, std::uint64_t ticks, std::int64_t ticks_per_second) {
  // A tick rate that is not positive, such as sysconf's -1, gives 0 rather than a division by
  // zero.
  if (ticks_per_second <= 0) return 0;
  const auto hz = static_cast<std::uint64_t>(ticks_per_second);
  // Whole seconds and the remainder are scaled apart so ticks*1000 cannot overflow. For ticks 250
  // at 100 Hz: 2*1000 + 50*1000/100 = 2500 ms.
  const std::int64_t after_boot_ms =
      static_cast<std::int64_t>(ticks / hz * 1000 + ticks % hz * 1000 / hz);
  const std::int64_t ms = boot_seconds * 1000 + after_boot_ms;
  return ms > 0 ? ms : 0;
}

std::vector<std::string> split_cmdline(std::string_view cmdline) {
  std::vector<std::string> args;
  std::size_t pos = 0;
  while (pos < cmdline.size()) {
    // A trailing NUL ends the loop without adding an empty argument, so "a\0b\0" gives {"a","b"}.
    // Two NULs in a row, as in "a\0\0b", give an empty argument between them.
    const std::size_t end = std::min(cmdline.find('\0', pos), cmdline.size());
    args.emplace_back(cmdline.substr(pos, end - pos));
    pos = end + 1;
  }
  return args;
}

std::string strip_deleted_suffix(std::string target) {
  constexpr std::string_view kDeleted = " (deleted)";
  // Only one " (deleted)" is removed from the end.
  if (std::string_view(target).ends_with(kDeleted)) target.resize(target.size() - kDeleted.size());
  return target;
}

}  // namespace platform::posix
