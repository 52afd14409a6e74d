/*
 * Reports facts about the running process and its host: the argument list, the start time, the
 * temporary folder, the known user folders and the UI language. The real values come from /proc
 * and from environment variables. Each public getter first locks the single process-wide
 * Overrides, returns the test answer stored in its slot if there is one, and otherwise computes
 * the real value after the lock is released. The set_*_for_testing functions fill or clear those
 * slots, and passing std::nullopt sends a getter back to the real value.
 */
#include "app/core/host_facts.h"

#include <unistd.h>

#include <array>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

#include "base/once.h"
#include "platform/env.h"

namespace app {
namespace {

// An empty optional in any slot means no override. creation is optional twice so that a test can
// force an unknown start time (an empty inner value) as distinct from having no override. folders
// has one slot for each of the three KnownFolder cases, indexed by the enum value.
struct Overrides {
  std::mutex mu;
  std::optional<std::vector<std::string>> args;
  std::optional<std::optional<std::int64_t>> creation;
  std::optional<std::filesystem::path> temp;
  std::array<std::optional<base::Result<std::filesystem::path>>, 3> folders;
  std::optional<std::uint16_t> langid;
};

Overrides& overrides() {
  // Built on first use and shared by every getter and setter.
  static base::NoDestructor<Overrides> o;
  return *o;
}

std::string read_small_file(const char* path) {
  // A file that is missing or unreadable yields an empty string rather than an error, and the
  // callers treat that as no data.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> real_args() {
  std::vector<std::string> out;
  // Each argument ends with a NUL, so "a\0b\0" splits into {"a", "b"} and the final NUL adds no
  // empty entry, while "a\0\0" gives {"a", ""}.
  const std::string raw = read_small_file("/proc/self/cmdline");
  std::size_t start = 0;
  while (start < raw.size()) {
    std::size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    out.emplace_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// /proc/self/stat field 22 (start time in clock ticks after boot) plus the boot time of /proc/stat.
std::optional<std::int64_t> real_creation_unix_ms() {
  const std::string stat = read_small_file("/proc/self/stat");
  // The command name in parentheses may itself contain spaces or ')', so fields are counted from
  // the last ')', and the text after ") " begins at field 3.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long start_ticks = 0;
  // Counting starts at 3 so that field 22 is the start time; if the line ends early, start_ticks
  // stays zero and the function returns no value.
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i == 22) start_ticks = std::stoull(field);
  }
  if (start_ticks == 0) return std::nullopt;
  std::istringstream sys(read_small_file("/proc/stat"));
  std::string line;
  long long btime = -1;
  while (std::getline(sys, line)) {
    // The btime line holds the boot time in whole seconds since the Unix epoch.
    if (line.rfind("btime ", 0) == 0) btime = std::stoll(line.substr(6));
  }
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (btime < 0 || ticks <= 0) return std::nullopt;
  // Example: btime 1000, 250 ticks and 100 ticks per second give 1000 * 1000 + 250 * 1000 / 100 =
  // 1'002'500 ms; integer division drops any part of a tick.
  const std::int64_t ms = btime * 1000 + static_cast<std::int64_t>(start_ticks) * 1000 / ticks;
  return ms < 0 ? 0 : ms;
}

std::filesystem::path real_temp_dir() {
  // The first of the three variables that is set and non-empty wins; if none is, the answer is
  // /tmp.
  for (const char* name : {"TEMP", "TMP", "TMPDIR"}) {
    if (auto v = platform::env::get_value(name); v && !v->empty()) return std::filesystem::path(*v);
  }
  return std::filesystem::path("/tmp");
}

base::Result<std::filesystem::path> real_known_folder(KnownFolder folder) {
  // Joins an environment variable with a subfolder, and fails with an OS-style "file not found"
  // message when the variable is absent or empty.
  auto under = [](const char* var, const char* sub) -> base::Result<std::filesystem::path> {
    auto v = platform::env::get_value(var);
    if (!v || v->empty()) return base::err("SHGetKnownFolderPath: The system cannot find the file specified. (os error 2)");
    return std::filesystem::path(*v) / sub;
  };
  switch (folder) {
    case KnownFolder::Desktop:
      return under("USERPROFILE", "Desktop");
    case KnownFolder::PublicDesktop:
      return under("PUBLIC", "Desktop");
    case KnownFolder::RoamingAppData:
      // APPDATA, when set, is taken as the roaming folder itself; otherwise the folder is built
      // from USERPROFILE.
      if (auto v = platform::env::get_value("APPDATA"); v && !v->empty()) return std::filesystem::path(*v);
      return under("USERPROFILE", "AppData/Roaming");
  }
  // Reached only for a value outside the three enumerators the switch handles.
  return base::err("SHGetKnownFolderPath: The parameter is incorrect. (os error 87)");
}

std::uint16_t real_ui_language() {
  // Only the first variable that is set and non-empty decides, so with LC_ALL=C and LANG=zh_CN the
  // answer is English.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto v = platform::env::get_value(name);
    if (!v || v->empty()) continue;
    if (v->rfind("zh", 0) == 0) return 0x0804;  // Chinese (Simplified, PRC)
    return 0x0409;                              // English (United States)
  }
  return 0x0409;
}

}  // namespace

std::vector<std::string> process_args() {
  {
    std::lock_guard<std::mutex> lk(overrides().mu);
    // The lock covers only the override lookup; the real value is computed after the scope ends,
    // so no read of /proc or the environment happens while it is held.
    if (overrides().args) return *overrides().args;
  }
  return real_args();
}

std::optional<std::int64_t> process_creation_unix_ms() {
  {
    std::lock_guard<std::mutex> lk(overrides().mu);
    if (overrides().creation) return *overrides().creation;
  }
  return real_creation_unix_ms();
}

std::filesystem::path temp_dir() {
  {
    std::lock_guard<std::mutex> lk(overrides().mu);
    if (overrides().temp) return *overrides().temp;
  }
  return real_temp_dir();
}

base::Result<std::filesystem::path> known_folder(KnownFolder folder) {
  {
    std::lock_guard<std::mutex> lk(overrides().mu);
    // Indexed by the enum's numeric value; an override can be a stored error as well as a path.
    if (const auto& o = overrides().folders[static_cast<std::size_t>(folder)]) return *o;
  }
  return real_known_folder(folder);
}

std::uint16_t user_default_ui_language() {
  {
    std::lock_guard<std::mutex> lk(overrides().mu);
    if (overrides().langid) return *overrides().langid;
  }
  return real_ui_language();
}

void set_process_args_for_testing(std::optional<std::vector<std::string>> args) {
  std::lock_guard<std::mutex> lk(overrides().mu);
  overrides().args = std::move(args);
}

// An outer nullopt clears the override, while an outer value holding nullopt makes
// process_creation_unix_ms report no start time.
void set_process_creation_for_testing(std::optional<std::optional<std::int64_t>> unix_ms) {
  std::lock_guard<std::mutex> lk(overrides().mu);
  overrides().creation = unix_ms;
}

void set_temp_dir_for_testing(std::optional<std::filesystem::path> dir) {
  std::lock_guard<std::mutex> lk(overrides().mu);
  overrides().temp = std::move(dir);
}

void set_known_folder_for_testing(KnownFolder folder, std::optional<base::Result<std::filesystem::path>> answer) {
  std::lock_guard<std::mutex> lk(overrides().mu);
  overrides().folders[static_cast<std::size_t>(folder)] = std::move(answer);
}

void set_user_default_ui_language_for_testing(std::optional<std::uint16_t> langid) {
  std::lock_guard<std::mutex> lk(overrides().mu);
  overrides().langid = langid;
}

}  // namespace app
