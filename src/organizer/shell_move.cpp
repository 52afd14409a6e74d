#include "organizer/shell_move.h"

#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/fs.h"
#include "core/data_dir.h"
#include "core/ui_lang.h"
#include "organizer/file_moves.h"
#include "platform/com.h"
#include "platform/shell.h"
#include "platform/system.h"

namespace organizer {

namespace {

namespace stdfs = std::filesystem;

constexpr std::uint32_t kMoveFlags = platform::kFofNoErrorUi | platform::kFofNoConnectedElements |
                                     platform::kFofxShowElevationPrompt | platform::kFofxEarlyFailure;

std::string pick(const std::string& zh, const std::string& en) { return app::ui_lang_is_zh() ? zh : en; }

// GetFileAttributesW, as far as the decision needs it: the path exists, is certainly gone (the not-found
// family), or cannot be told (access denied, a sharing violation ...).
enum class Presence { Present, Gone, Unknown };

Presence presence(const stdfs::path& p) {
  auto meta = base::fs::metadata(p);
  if (meta) return Presence::Present;
  if (meta.error().not_found() || meta.error().kind == "NotADirectory") return Presence::Gone;
  return Presence::Unknown;
}

// The shell's part: steps that fail skip the rest and answer their code; an aborted operation answers
// HRESULT_FROM_WIN32(ERROR_CANCELLED).
std::optional<std::uint32_t> run_file_operation(const stdfs::path& source, const stdfs::path& target) {
  const stdfs::path folder = target.parent_path();
  if (folder.empty() || target.filename().empty()) return platform::kHrEInvalidArg;
  // The progress sink's PreMoveItem: a target that exists by now stops the move.
  const stdfs::path target_copy = target;
  auto pre_move_item = [target_copy]() -> std::uint32_t {
    return presence(target_copy) == Presence::Present ? platform::kHrErrorFileExists : platform::kHrSOk;
  };
  auto aborted = platform::shell_move_item(source, folder, base::fs::path_utf8(target.filename()), kMoveFlags, pre_move_item);
  if (!aborted) return aborted.error().code;
  if (*aborted) return platform::kHrErrorCancelled;
  return std::nullopt;
}

}  // namespace

bool elevated_move_paths_confined(const stdfs::path& source, const stdfs::path& target) {
  // The shell moves into a folder that is there: both the source and the target's folder must exist.
  if (target.filename().empty() || presence(source) != Presence::Present ||
      presence(target.parent_path()) != Presence::Present) {
    return false;
  }
  return move_paths_confined(source, target);
}

bool shell_move_done(const stdfs::path& source, const stdfs::path& target) {
  return presence(source) == Presence::Gone && presence(target) == Presence::Present;
}

base::Result<void> shell_move_thread(const stdfs::path& source, const stdfs::path& target) {
  if (!elevated_move_paths_confined(source, target)) {
    return base::err(outside_roots_text());
  }
  const std::uint32_t entered = platform::co_initialize_ex(platform::Apartment::SingleThreaded);
  if (!platform::hr_succeeded(entered)) return base::err(platform::system_message(entered));

  const std::optional<std::uint32_t> failure = run_file_operation(source, target);
  base::Result<void> outcome;
  // The file system decides, whatever the shell said.
  if (shell_move_done(source, target)) {
    outcome = {};
  } else if (failure) {
    const std::string why = platform::system_message(*failure);
    outcome = base::err(pick("未完成移动或授权已取消：" + why, "Move not completed, or the elevation prompt was cancelled: " + why));
  } else {
    outcome = base::err(pick("未完成移动，原文件保留", "Move not completed; the original file was kept"));
  }
  platform::co_uninitialize();
  return outcome;
}

}  // namespace organizer
