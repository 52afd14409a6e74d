// The user's system facts on Linux, from the Windows profile variables and the POSIX locale.
#include "platform/system.h"

#include <unistd.h>

#include <cerrno>
#include <cctype>
#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "platform/env.h"
#include "platform/posix/proc_fs.h"

namespace platform::system {
namespace {

// A variable's value when it is set, valid UTF-8 and not empty.
std::optional<std::string> non_empty(std::string_view name) {
  // An empty value counts as unset, so each caller falls through to its next variable or its
  // default.
  std::optional<std::string> value = env::get_value(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

// Every known_folder failure reports this one error under SHGetKnownFolderPath, whether the
// variable is missing or the folder does not exist.
std::unexpected<SysError> not_found() {
  return std::unexpected(SysError{"SHGetKnownFolderPath", kHrFileNotFound, system_message(kErrorFileNotFound)});
}

// Builds the path only, without checking that it exists. RoamingAppData prefers APPDATA; otherwise
// USERPROFILE=/home/u gives /home/u/AppData/Roaming.
std::optional<std::filesystem::path> folder_candidate(KnownFolder folder) {
  switch (folder) {
    case KnownFolder::Desktop:
      if (auto profile = non_empty("USERPROFILE")) return std::filesystem::path(*profile) / "Desktop";
      return std::nullopt;
    case KnownFolder::PublicDesktop:
      if (auto pub = non_empty("PUBLIC")) return std::filesystem::path(*pub) / "Desktop";
      return std::nullopt;
    case KnownFolder::RoamingAppData:
      if (auto appdata = non_empty("APPDATA")) return std::filesystem::path(*appdata);
      if (auto profile = non_empty("USERPROFILE")) {
        return std::filesystem::path(*profile) / "AppData" / "Roaming";
      }
      return std::nullopt;
  }
  // Reached only for a value outside the listed enumerators.
  return std::nullopt;
}

// The seed is XORed into the offset basis, so each seed gives its own hash of the same bytes.
std::uint32_t fnv1a32(std::string_view bytes, std::uint32_t seed) {
  std::uint32_t h = 2166136261u ^ seed;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

// Accepts decimal or 0x/0X hex, and the whole text must parse. "0x0804" and "2052" both give 2052,
// while "0x", "0" and "70000" give nothing.
std::optional<std::uint16_t> parse_langid(std::string_view text) {
  int base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    text.remove_prefix(2);
    base = 16;
  }
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 0xFFFF) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::filesystem::path windows_dir() { return std::filesystem::path("/Windows"); }

SysResult<std::filesystem::path> known_folder(KnownFolder folder) {
  const std::optional<std::filesystem::path> path = folder_candidate(folder);
  std::error_code ec;
  // With the error_code overload, a failed check counts as "not a directory" and is reported as
  // not found rather than thrown.
  if (!path || !std::filesystem::is_directory(*path, ec)) return not_found();
  return *path;
}

std::filesystem::path temp_dir() {
  // Takes the first non-empty value of TMP, TEMP, USERPROFILE in that order; the folder is not
  // checked to exist.
  for (std::string_view name : {"TMP", "TEMP", "USERPROFILE"}) {
    if (auto value = non_empty(name)) return std::filesystem::path(*value);
  }
  return "/tmp";
}

namespace {

std::string sid_for_uid(std::uint64_t uid) {
  // An unreadable or empty machine-id falls back to a fixed seed. Every user of one machine shares
  // the first three sub-authorities, and only the uid at the end differs. Each part lies in
  // 100000000..2099999999.
  const posix::ReadText machine = posix::read_text_file("/etc/machine-id");
  const std::string seed = machine.error == 0 && !machine.text.empty() ? machine.text : "quillmere";
  // Sub-authorities of a machine domain are 32-bit numbers; keep them in the range Windows hands out.
  const auto part = [&](std::uint32_t salt) { return fnv1a32(seed, salt) % 2000000000u + 100000000u; };
  return fmt::format("S-1-5-21-{}-{}-{}-{}", part(1), part(2), part(3), uid);
}

}  // namespace

SysResult<std::string> user_sid_string() { return sid_for_uid(::geteuid()); }

SysResult<std::string> process_user_sid_string(std::uint32_t pid) {
  // Pid 0 is rejected before any read, as OpenProcess does.
  if (pid == 0) return sys_error("OpenProcess", kErrorInvalidParameter);
  const std::string path = fmt::format("/proc/{}/status", pid);
  const posix::ReadText status = posix::read_text_file(path.c_str());
  // A missing entry means no such process (87); any other read error is access denied (5).
  if (status.error == ENOENT || status.error == ESRCH) return sys_error("OpenProcess", kErrorInvalidParameter);
  if (status.error != 0) return sys_error("OpenProcessToken", kErrorAccessDenied);
  // "Uid:\t<real>\t<effective>\t<saved>\t<fs>"
  const auto at = status.text.find("\nUid:");
  if (at == std::string::npos) return sys_error("GetTokenInformation", kErrorAccessDenied);
  std::uint64_t ids[2] = {0, 0};
  // Skips the five characters of "\nUid:". The loop reads the real uid and then the effective one.
  std::size_t pos = at + 5;
  for (std::uint64_t& id : ids) {
    while (pos < status.text.size() && (status.text[pos] == ' ' || status.text[pos] == '\t')) ++pos;
    const std::size_t begin = pos;
    while (pos < status.text.size() && status.text[pos] >= '0' && status.text[pos] <= '9') {
      id = id * 10 + static_cast<std::uint64_t>(status.text[pos] - '0');
      ++pos;
    }
    // An empty digit run, such as a truncated line, fails instead of giving uid 0.
    if (pos == begin) return sys_error("GetTokenInformation", kErrorAccessDenied);
  }
  // Uses the effective uid, matching user_sid_string's geteuid. "Uid:\t1000\t1001" gives a SID
  // ending in 1001.
  return sid_for_uid(ids[1]);
}

std::uint16_t user_default_ui_language() {
  // A value that does not parse is ignored, and the locale decides.
  if (auto forced = env::get_value("YIB_SIM_UI_LANGID")) {
    if (auto id = parse_langid(*forced)) return *id;
  }
  // The first non-empty variable decides alone. For example, LC_ALL=C stops the search even when
  // LANG starts with zh.
  for (std::string_view name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (auto locale = non_empty(name)) return locale->starts_with("zh") ? 0x0804 : 0x0409;
  }
  return 0x0409;
}

}  // namespace platform::system
