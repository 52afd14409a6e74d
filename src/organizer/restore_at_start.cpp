/*
 * Runs the start-up restore of collected files: restore_and_report restores, keeps or clears the
 * recovery report and answers whether anything failed, or nullopt when the lock was busy.
 * restore_organizer_at_start then exports the retired note and shows the recovery box outside
 * restore mode. On a busy lock it either exits failed in restore mode or hands the whole step to a
 * detached retry thread.
 */
#include "organizer/restore_at_start.h"

#include <algorithm>
#include <optional>

#include "core/attach_log.h"
#include "core/info_dialog.h"
#include "core/ui_lang.h"
#include "base/clock.h"
#include "base/thread.h"
#include "organizer/restore.h"
#include "platform/process.h"
#include "stores/retired_notes.h"

namespace organizer {

namespace {

// The restore with its report: whether it failed or left files; nullopt when the lock stayed busy
// (nothing was read or moved, and the report is the holder's to write).
std::optional<bool> restore_and_report() {
  const base::Result<json::Value> outcome = organizer_restore_all_json();
  // A busy lock means nothing was read, so the report is left alone: writing here would replace
  // the holder's report with the busy text.
  if (!outcome && is_restore_lock_busy(outcome.error())) return std::nullopt;
  write_recovery_report(outcome);
  return restore_failed(outcome);
}

void show_recovery_box() {
  if (app::ui_lang_is_zh()) {
    app::info_dialog("收纳文件待恢复", "部分收纳文件尚未恢复，原文件和恢复记录已保留。请在设置的旧数据取回中重试。");
  } else {
    app::info_dialog("Collected files need recovery",
                     "Some collected files could not be restored. Files and recovery records are preserved. "
                     "Retry from Recover previous data in Settings.");
  }
}

void retry_later() {
  base::spawn_detached("yib-organizer-retry", [] {
    // Loops until one pass gets the lock; each busy pass is logged and waits another
    // kRestoreRetryMs.
    for (;;) {
      base::clock::sleep_ms(kRestoreRetryMs);
      if (const std::optional<bool> failed = restore_and_report()) {
        if (*failed) show_recovery_box();
        return;
      }
      app::attach_log("organizer restore skipped reason=lock_busy action=retry_later");
    }
  });
}

}  // namespace

bool restore_organizer_at_start(const std::vector<std::string>& args) {
  const bool restore_mode = std::ranges::find(args, std::string("--restore-organizer")) != args.end();
  const std::optional<bool> failed = restore_and_report();
  // The note export runs whatever the restore's outcome, busy lock included; its failure is only
  // logged.
  if (auto note = stores::export_retired_note(); !note) app::attach_log("warn notes_backup_failed err=" + note.error());
  if (failed) {
    if (*failed && !restore_mode) show_recovery_box();
    return *failed;
  }
  if (restore_mode) {
    app::attach_log("organizer restore skipped reason=lock_busy action=exit");
    return true;
  }
  app::attach_log("organizer restore skipped reason=lock_busy action=retry_later");
  retry_later();
  return false;
}

bool restore_organizer_at_start() { return restore_organizer_at_start(platform::process::args()); }

}  // namespace organizer
