/*
 * Resolves the program's data folder from USERPROFILE, with a roaming app-data fallback, and keeps
 * two process-wide cells: the host context, set once, and the public desktop folder, computed
 * once. profile_data_folder is the shared core. data_dir copies its answer; shared_data_folder
 * hands out its shared pointer or falls back; resolve_data_folder, resolve_data_dirs and
 * ensure_data_dir build on shared_data_folder in that order. Each thread caches the folder of the
 * last USERPROFILE value it read, so repeated calls build nothing while the variable is unchanged.
 * user_data_dir skips that cache and reports one generic error.
 */
#include "core/data_dir.h"

#include <fmt/format.h>

#include <memory>
#include <string>

#include "core/host_facts.h"
#include "base/fs.h"
#include "base/once.h"
#include "base/per_thread.h"
#include "platform/env.h"

namespace app {
namespace {

constexpr const char* kDataFolderName = ".quillmere";
constexpr const char* kAppIdentifier = "com.tarnwick.wallpaper";

// The cell is built on first use and held by NoDestructor, so it is not torn down at process exit
// while another thread may still read it.
base::OnceCell<DataDirs>& host_context_cell() {
  static base::NoDestructor<base::OnceCell<DataDirs>> cell;
  return *cell;
}

}  // namespace

// A relative profile is refused because joining the data folder name to it would resolve against
// the current working folder.
std::optional<std::filesystem::path> user_profile_dir() {
  auto value = platform::env::get_value("USERPROFILE");
  if (!value || value->empty()) return std::nullopt;
  std::filesystem::path profile = base::fs::path_from_utf8(*value);
  if (!profile.is_absolute()) return std::nullopt;
  return profile;
}

namespace {

// USERPROFILE + ".quillmere", shared. Every storage command asks for the folder, and building it (conversion,
// two splits into components) costs more than reading the variable: each thread keeps the folder of the last
// value it read and builds it again only when the variable no longer holds that value.
base::Result<std::shared_ptr<const std::filesystem::path>> profile_data_folder() {
  struct LastFolder {
    std::string profile;
    std::shared_ptr<const std::filesystem::path> folder;
  };
  // The slot belongs to the calling thread, so no lock is needed; each thread starts empty and
  // builds its own folder once.
  LastFolder& last = base::PerThread<LastFolder>::get();

  // holds compares the variable's current value with the cached text; a match returns the very
  // same shared pointer. For example, if USERPROFILE moves from C:\Users\a to C:\Users\b, the
  // match fails and C:\Users\b\.quillmere is built.
  if (last.folder && platform::env::holds("USERPROFILE", last.profile)) return last.folder;
  platform::env::GetResult got = platform::env::get("USERPROFILE");
  if (got.status != platform::env::GetStatus::Value) return base::err("拿不到 USERPROFILE");
  if (got.value.empty()) return base::err("USERPROFILE 是空的");
  std::filesystem::path profile = base::fs::path_from_utf8(got.value);
  if (!profile.is_absolute()) return base::err("USERPROFILE 不是绝对路径");
  // The cache is replaced only after every check passes, so a failed read keeps the last good
  // entry, which is served again only when the variable holds that value once more.
  last = {std::move(got.value), std::make_shared<const std::filesystem::path>(profile / kDataFolderName)};
  return last.folder;
}

}  // namespace

base::Result<std::filesystem::path> data_dir() {
  auto folder = profile_data_folder();
  if (!folder) return base::err(std::move(folder.error()));
  return **folder;
}

base::Result<std::filesystem::path> user_data_dir() {
  auto profile = user_profile_dir();
  if (!profile) return base::err("User data directory unavailable");
  return *profile / kDataFolderName;
}

base::Result<std::filesystem::path> ensure_dir(const std::filesystem::path& dir) {
  auto made = base::fs::create_dir_all(dir);
  if (!made) return base::err(fmt::format("建数据目录失败({}): {}", base::fs::path_utf8(dir), made.error().text()));
  return dir;
}

// The roaming folder is consulted only when the profile folder fails, and that fallback is built
// fresh on every call, not cached.
base::Result<std::shared_ptr<const std::filesystem::path>> shared_data_folder() {
  if (auto data = profile_data_folder()) return std::move(*data);
  auto roaming = known_folder(KnownFolder::RoamingAppData);
  if (!roaming) return base::err(fmt::format("拿不到数据目录: {}", roaming.error()));
  return std::make_shared<const std::filesystem::path>(*roaming / kAppIdentifier);
}

base::Result<std::filesystem::path> resolve_data_folder() {
  auto folder = shared_data_folder();
  if (!folder) return base::err(std::move(folder.error()));
  return **folder;
}

base::Result<DataDirs> resolve_data_dirs() {
  DataDirs dirs;
  auto data = resolve_data_folder();
  if (!data) return base::err(std::move(data.error()));
  dirs.data_dir = std::move(*data);
  // A desktop lookup failure is dropped, leaving desktop_dir empty rather than failing the whole
  // resolution.
  if (auto desktop = known_folder(KnownFolder::Desktop)) dirs.desktop_dir = std::move(*desktop);
  return dirs;
}

base::Result<std::filesystem::path> ensure_data_dir() {
  auto dir = resolve_data_folder();
  if (!dir) return base::err(std::move(dir.error()));
  return ensure_dir(*dir);
}

base::Result<void> set_host_context(DataDirs dirs) {
  // set answers false when the cell is already filled, and the first value stays.
  if (!host_context_cell().set(std::move(dirs))) return base::err("宿主上下文已经设过(重复启动?)");
  return {};
}

base::Result<DataDirs> host_context() {
  if (const DataDirs* dirs = host_context_cell().get()) return *dirs;
  return base::err("自托管宿主还没启动(拿不到数据目录)");
}

std::filesystem::path public_desktop_dir() {
  static base::NoDestructor<base::OnceCell<std::filesystem::path>> cell;
  // get_or_init runs the lambda once per process; its last resort is a fixed path, so it always
  // yields a value.
  return cell->get_or_init([] {
    if (auto known = known_folder(KnownFolder::PublicDesktop)) return *known;
    auto pub = platform::env::get_value("PUBLIC");
    return base::fs::path_from_utf8(pub ? *pub : std::string("C:\\Users\\Public")) / "Desktop";
  });
}

}  // namespace app
