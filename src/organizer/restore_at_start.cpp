#include "organizer/restore_at_start.h"

#include <algorithm>

#include "core/attach_log.h"
#include "core/info_dialog.h"
#include "core/ui_lang.h"
#include "organizer/restore.h"
#include "platform/process.h"
#include "stores/retired_notes.h"

namespace organizer {

bool restore_organizer_at_start(const std::vector<std::string>& args) {
  const base::Result<json::Value> outcome = organizer_restore_all_json();
  const bool failed = restore_failed(outcome);
  write_recovery_report(outcome);
  if (auto note = stores::export_retired_note(); !note) app::attach_log("warn notes_backup_failed err=" + note.error());
  if (failed && std::ranges::find(args, std::string("--restore-organizer")) == args.end()) {
    if (app::ui_lang_is_zh()) {
      app::info_dialog("收纳文件待恢复", "部分收纳文件尚未恢复，原文件和恢复记录已保留。请在设置的旧数据取回中重试。");
    } else {
      app::info_dialog("Collected files need recovery",
                       "Some collected files could not be restored. Files and recovery records are preserved. "
                       "Retry from Recover previous data in Settings.");
    }
  }
  return failed;
}

bool restore_organizer_at_start() { return restore_organizer_at_start(platform::process::args()); }

}  // namespace organizer
