#include "app/save_migration.h"

#include <unistd.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "core/attach_log.h"
#include "core/data_dir.h"
#include "base/fs.h"

namespace app {

namespace fs = std::filesystem;

void migrate_save_files(const platform::framework::App& app) {
  auto data = ensure_data_dir();
  if (!data) return;
  auto old_dir = platform::framework::app_data_dir(app);
  if (!old_dir) return;
  const fs::path old_folder = base::fs::path_from_utf8(*old_dir);
  if (old_folder.lexically_normal() == data->lexically_normal()) return;

  for (std::string_view name : kMigratedSaveFiles) {
    const fs::path target = *data / name;
    const fs::path source = old_folder / name;
    if (base::fs::metadata(target)) continue;
    if (!base::fs::metadata(source)) continue;
    // The copy lands under a temporary name and is then moved in without replacing anything: a save the
    // running pond wrote meanwhile is kept, and an interrupted copy never poses as a complete save.
    const fs::path temp = *data / fmt::format("{}.{}.migrate.tmp", name, ::getpid());
    auto copied = base::fs::copy_file(source, temp);
    if (copied) {
      if (auto moved = base::fs::rename_noreplace(temp, target); !moved) {
        (void)base::fs::remove_file(temp);
        if (moved.error().already_exists()) continue;
        copied = std::unexpected(moved.error());
      }
    }
    if (copied) {
      attach_log(fmt::format("migrate {} -> {} bytes={}", name, base::fs::path_utf8(*data), *copied));
    } else {
      attach_log(fmt::format("warn migrate_failed {} err={}", name, copied.error().text()));
    }
  }
}

}  // namespace app
