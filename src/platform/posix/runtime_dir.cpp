#include "platform/posix/runtime_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/once.h"
#include "platform/env.h"
#include "platform/posix/errno_map.h"

namespace platform::posix {
namespace {

// The process never changes its user.
uid_t own_uid() {
  static const uid_t uid = ::geteuid();
  return uid;
}

bool is_own_folder(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == own_uid();
}

bool private_folder(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == own_uid() && (st.st_mode & 077) == 0;
}

// Creates `path` (0700) when missing and checks that it is ours and closed to others; `checked` receives what
// the check saw.
SysResult<std::filesystem::path> ensure_private_folder(std::string_view call, const std::filesystem::path& path,
                                                       struct stat& checked) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return fail_errno(call, errno);
  if (::lstat(path.c_str(), &checked) != 0) return fail_errno(call, errno);
  if (!private_folder(checked)) return fail_code(call, kErrorAccessDenied);
  return path;
}

// The folder last found, for the pipe client that looks for its server every few seconds: while the
// environment is unchanged and one lstat still shows the same private folder of ours (device, inode, owner,
// mode), the variable, the parent folder and the creation are not looked at again.
struct KnownRuntimeDir {
  std::uint64_t env_generation = 0;
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
};
struct KnownRuntimeDirCell {
  std::mutex mu;
  std::optional<KnownRuntimeDir> known;
};
KnownRuntimeDirCell& known_runtime_dir() {
  static base::NoDestructor<KnownRuntimeDirCell> cell;
  return *cell;
}

SysResult<std::filesystem::path> find_runtime_dir(std::string_view call, struct stat& checked) {
  if (std::optional<std::string> xdg = env::get_value("XDG_RUNTIME_DIR")) {
    const std::filesystem::path base(*xdg);
    if (base.is_absolute() && is_own_folder(base)) return ensure_private_folder(call, base / "quillmere", checked);
  }
  return ensure_private_folder(call, fmt::format("/tmp/quillmere-{}", own_uid()), checked);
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

SysResult<std::string> runtime_dir_text(std::string_view call) {
  KnownRuntimeDirCell& cell = known_runtime_dir();
  // Taken before the variable is read: a change after it shows as another generation next time.
  const std::uint64_t generation = env::generation();
  {
    std::lock_guard<std::mutex> lk(cell.mu);
    if (cell.known && cell.known->env_generation == generation) {
      struct stat st {};
      if (::lstat(cell.known->path.c_str(), &st) == 0 && private_folder(st) && st.st_dev == cell.known->device &&
          st.st_ino == cell.known->inode) {
        return cell.known->path;
      }
      cell.known.reset();
    }
  }
  struct stat checked {};
  auto found = find_runtime_dir(call, checked);
  std::lock_guard<std::mutex> lk(cell.mu);
  if (!found) {
    cell.known.reset();
    return std::unexpected(found.error());
  }
  cell.known = KnownRuntimeDir{generation, found->native(), checked.st_dev, checked.st_ino};
  return found->native();
}

SysResult<std::filesystem::path> runtime_dir(std::string_view call) {
  auto dir = runtime_dir_text(call);
  if (!dir) return std::unexpected(dir.error());
  return std::filesystem::path(std::move(*dir));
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
