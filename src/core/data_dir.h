// The data folder (%USERPROFILE%\.quillmere) that holds every document, marker and log of the program,
// the folders storage operations receive, the self-hosted host's context and the public desktop folder.
// Every operation may be called from any thread; none logs. Each call reads the environment again, so a
// changed USERPROFILE is seen by the next call (only the folder built from an unchanged value is reused).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "base/result.h"

namespace app {

// What storage operations receive. They work in `data_dir` only, creating it first (ensure_dir).
struct DataDirs {
  std::filesystem::path data_dir;
  // The user's desktop folder as the shell reports it (FOLDERID_Desktop); absent when it cannot be resolved.
  std::optional<std::filesystem::path> desktop_dir;
};

// USERPROFILE when it is set, valid text, non-empty and an absolute path; else nullopt. An empty or
// relative profile would put documents into the current folder or at a drive root, so it counts as
// unavailable everywhere.
std::optional<std::filesystem::path> user_profile_dir();

// USERPROFILE + ".quillmere", not created. Errors: "拿不到 USERPROFILE" (unset or not valid text),
// "USERPROFILE 是空的" (empty), "USERPROFILE 不是绝对路径" (relative; blanks included, they are not trimmed).
base::Result<std::filesystem::path> data_dir();

// The same folder for the process entry, window events and a few commands; the one error text is
// "User data directory unavailable" (unset, not valid text, empty or relative).
base::Result<std::filesystem::path> user_data_dir();

// Creates `dir` with every missing parent; an existing folder is success. Error:
// "建数据目录失败(<path>): <system text> (os error <code>)".
base::Result<std::filesystem::path> ensure_dir(const std::filesystem::path& dir);

// The data folder, or when data_dir fails the per-app data folder (FOLDERID_RoamingAppData joined with
// "com.tarnwick.wallpaper"), with the desktop folder when the shell can resolve it. Nothing is created.
// Error, when neither folder can be found: "拿不到数据目录: <reason>".
base::Result<DataDirs> resolve_data_dirs();
// Its data folder alone, with the same fallback and error; the desktop folder is not looked up.
base::Result<std::filesystem::path> resolve_data_folder();
// The same folder shared rather than copied, for commands that ask for it on every call.
base::Result<std::shared_ptr<const std::filesystem::path>> shared_data_folder();

// resolve_data_dirs, then ensure_dir on its data folder.
base::Result<std::filesystem::path> ensure_data_dir();

// The self-hosted host's context: filled once by the process entry just before it starts the host, never
// cleared. A second call fails with "宿主上下文已经设过(重复启动?)" and keeps the first value.
base::Result<void> set_host_context(DataDirs dirs);
// A copy of the context, or "自托管宿主还没启动(拿不到数据目录)" while it is empty.
base::Result<DataDirs> host_context();

// FOLDERID_PublicDesktop, else PUBLIC (or "C:\Users\Public") joined with "Desktop". Computed at the first
// call and kept for the process. Never fails.
std::filesystem::path public_desktop_dir();

}  // namespace app
