#include "platform/posix/runtime_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "platform/env.h"
#include "platform/posix/errno_map.h"

namespace platform::posix {
namespace {

bool is_own_folder(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

// Creates `path` (0700) when missing and checks that it is ours and closed to others.
SysResult<std::filesystem::path> ensure_private_folder(std::string_view call, const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return fail_errno(call, errno);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail_errno(call, errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return fail_code(call, kErrorAccessDenied);
  }
  return path;
}

std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

}  // namespace

SysResult<std::filesystem::path> runtime_dir(std::string_view call) {
  if (std::optional<std::string> xdg = env::get_value("XDG_RUNTIME_DIR")) {
    const std::filesystem::path base(*xdg);
    if (base.is_absolute() && is_own_folder(base)) return ensure_private_folder(call, base / "quillmere");
  }
  return ensure_private_folder(call, fmt::format("/tmp/quillmere-{}", ::geteuid()));
}

std::string safe_file_name(std::string_view prefix, std::string_view name) {
  std::string out(prefix);
  for (std::size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                       c == '-' || (c == '.' && !(i == 0 && prefix.empty()));
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  if (out.size() > 200) {
    out.resize(180);
    out += fmt::format("~{:016x}", fnv1a64(name));
  }
  return out;
}

}  // namespace platform::posix
