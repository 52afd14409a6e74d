#include "app/save_migration.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/attach_log.h"
#include "core/data_dir.h"
#include "base/fs.h"

namespace app {

namespace fs = std::filesystem;

namespace {

// One file of the unit on its way in: copied and flushed under its temporary name, renamed in afterwards.
struct Staged {
  std::string_view name;
  fs::path temp;
  std::uint64_t bytes = 0;
  bool placed = false;
};

// The key goes in first: a crash between the renames then leaves a key without its save (the pond signs
// its next save with it), never a save that no key in the data folder can verify.
constexpr std::array<std::string_view, 3> kPlacingOrder = {"save.key", "save.json", "save.json.bak"};

}  // namespace

void migrate_save_files(const platform::framework::App& app) {
  auto data = ensure_data_dir();
  if (!data) return;
  auto old_dir = platform::framework::app_data_dir(app);
  if (!old_dir) return;
  const fs::path old_folder = base::fs::path_from_utf8(*old_dir);
  if (old_folder.lexically_normal() == data->lexically_normal()) return;

  // A save is only readable with the key that signed it, so the files come over as one unit, and only into
  // a data folder that holds none of them: never a foreign key beside this folder's own save.
  for (std::string_view name : kMigratedSaveFiles) {
    if (base::fs::metadata(*data / name)) return;
  }

  std::vector<Staged> staged;
  auto drop_staged = [&staged] {
    for (const Staged& s : staged) {
      if (!s.placed) (void)base::fs::remove_file(s.temp);
    }
  };
  for (std::string_view name : kMigratedSaveFiles) {
    const fs::path source = old_folder / name;
    if (!base::fs::metadata(source)) continue;
    // The temporary has the name the start-up sweep knows, so a copy cut short by a crash does not stay.
    const fs::path temp = base::fs::temp_path_for(*data / name);
    auto copied = base::fs::copy_file(source, temp);
    if (copied) {
      if (auto flushed = base::fs::fsync_file(temp); !flushed) {
        (void)base::fs::remove_file(temp);
        copied = std::unexpected(flushed.error());
      }
    }
    if (!copied) {
      attach_log(fmt::format("warn migrate_failed {} err={}", name, copied.error().text()));
      // Without the save or its key the unit is not whole: nothing comes over. The backup may be missing.
      if (name != "save.json.bak") {
        drop_staged();
        return;
      }
      continue;
    }
    staged.push_back(Staged{name, temp, *copied});
  }
  if (staged.empty()) return;

  for (std::string_view name : kPlacingOrder) {
    auto it = std::find_if(staged.begin(), staged.end(), [&](const Staged& s) { return s.name == name; });
    if (it == staged.end()) continue;
    // Never replaces: a save the running pond wrote meanwhile is kept, and then the rest of the unit stays out.
    if (auto moved = base::fs::rename_noreplace(it->temp, *data / name); !moved) {
      if (!moved.error().already_exists()) {
        attach_log(fmt::format("warn migrate_failed {} err={}", name, moved.error().text()));
      }
      break;
    }
    it->placed = true;
  }
  drop_staged();
  for (const Staged& s : staged) {
    if (s.placed) attach_log(fmt::format("migrate {} -> {} bytes={}", s.name, base::fs::path_utf8(*data), s.bytes));
  }
}

std::size_t remove_migration_temporaries(const fs::path& data_dir) {
  auto entries = base::fs::list_dir(data_dir);
  if (!entries) return 0;
  std::size_t removed = 0;
  for (const base::fs::DirEntry& e : *entries) {
    std::string_view name = e.name;
    constexpr std::string_view kSuffix = ".migrate.tmp";
    if (!name.ends_with(kSuffix)) continue;
    name.remove_suffix(kSuffix.size());
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == name.size()) continue;
    const std::string_view pid = name.substr(dot + 1);
    if (!std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    if (std::find(kMigratedSaveFiles.begin(), kMigratedSaveFiles.end(), name.substr(0, dot)) == kMigratedSaveFiles.end()) {
      continue;
    }
    if (base::fs::is_file(e.path) && base::fs::remove_file(e.path)) ++removed;
  }
  return removed;
}

}  // namespace app
