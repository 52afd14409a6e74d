#include "organizer/restore.h"

#include <cstdio>

#include "core/data_dir.h"
#include "core/ui_lang.h"
#include "base/fs.h"
#include "base/once.h"
#include "base/text.h"
#include "organizer/file_moves.h"
#include "organizer/records.h"

namespace organizer {

namespace {

namespace fs = base::fs;
namespace kobj = platform::kobj;
using Path = std::filesystem::path;

std::string pick(const char* zh, const char* en) { return app::ui_lang_is_zh() ? zh : en; }

base::Mutex<int>& process_lock() {
  static base::NoDestructor<base::Mutex<int>> cell;
  return *cell;
}

// missing(p): the attribute query fails because the file, a folder on its way or the drive is not there
// (a component that is a file counts as a path not found, as on Windows). Any other failure is not missing.
bool missing(const Path& p) {
  auto m = fs::metadata(p);
  return !m && (m.error().not_found() || m.error().kind == "NotADirectory");
}

bool has_parent(const Path& p) { return p.has_parent_path() && !p.parent_path().empty(); }

std::string text_of(const Path& p) { return base::text::utf8_lossy(p.string()); }

json::Value string_array(const std::vector<std::string>& items) {
  json::Array a;
  a.reserve(items.size());
  for (const std::string& s : items) a.emplace_back(s);
  return json::Value(std::move(a));
}

void remove_origin(std::vector<ManagedFile>& live, const Path& origin) {
  std::erase_if(live, [&](const ManagedFile& r) { return same_path(r.origin, origin); });
}

void mark_recovery(std::vector<ManagedFile>& live, const Path& origin) {
  for (ManagedFile& r : live) {
    if (!same_path(r.origin, origin)) continue;
    if (r.item.is_null()) r.item = json::Value(json::Object{});
    // Only objects can carry the mark; the organizer never stored anything else there.
    if (json::Object* o = r.item.as_object()) (*o)["recovery"] = json::Value(true);
    return;
  }
}

enum class Decision { Dropped, Restored, Failed };

struct Outcome {
  Decision decision;
  std::string message;  // for Failed
};

Outcome restore_one(const ManagedFile& record, RestoreReport& report) {
  const Path& origin = record.origin;
  const Path& stored = record.stored;
  if (missing(stored) && missing(origin) && has_parent(stored) && fs::is_dir(stored.parent_path()) &&
      has_parent(origin) && fs::is_dir(origin.parent_path())) {
    return {Decision::Dropped, {}};
  }
  if (fs::exists(stored)) {
    if (!has_parent(origin)) return {Decision::Failed, pick("无效桌面路径", "Invalid desktop path")};
    const Path folder = origin.parent_path();
    if (auto made = fs::create_dir_all(folder); !made) return {Decision::Failed, made.error().text()};
    if (!origin.has_filename()) return {Decision::Failed, pick("无效文件名", "Invalid file name")};
    const Path target = unique_target_name(folder, origin.filename().string());
    if (auto moved = move_managed_file(stored, target); !moved) return {Decision::Failed, moved.error()};
    if (!same_path(target, origin)) report.conflicts.push_back(text_of(target));
    return {Decision::Restored, {}};
  }
  if (fs::exists(origin)) return {Decision::Restored, {}};
  return {Decision::Failed, pick("原文件与收纳文件均未找到，保留记录",
                                 "Neither the original nor the organized file was found; the record was kept")};
}

}  // namespace

json::Value report_json(const RestoreReport& report) {
  json::Object o;
  o["conflicts"] = string_array(report.conflicts);
  o["deletedPaths"] = string_array(report.deleted_paths);
  o["errors"] = string_array(report.errors);
  o["failedPaths"] = string_array(report.failed_paths);
  o["moved"] = json::Value::integer(report.moved);
  o["restored"] = json::Value::integer(report.restored);
  o["restoredPaths"] = string_array(report.restored_paths);
  return json::Value(std::move(o));
}

// ---- the restore lock ----

RestoreLock::~RestoreLock() {
  if (named_) {
    (void)kobj::release_mutex(named_);
    named_.reset();
  }
  process_.reset();
}

std::string restore_mutex_name(const Path& records_path) {
  const std::string text = unicode_lower(text_of(records_path));
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash));
  return std::string("Local\\QuillmereOrganizerFiles-") + digits;
}

base::Result<RestoreLock> acquire_restore_lock() {
  auto guard = process_lock().lock();
  // Every return below drops `guard` with the failure, so the process-wide layer is unlocked again.
  if (guard.poisoned()) return base::err(std::string("poisoned lock: another task failed inside"));
  auto path = organizer_records_path();
  if (!path) return base::err(std::move(path.error()));
  auto created = kobj::create_named_mutex(restore_mutex_name(*path), false);
  if (!created) return base::err(created.error().text());
  kobj::MutexHandle handle = std::move(created->handle);
  auto waited = kobj::wait_mutex(handle, kobj::kInfinite);
  if (!waited || *waited == kobj::WaitOutcome::TimedOut) {
    handle.reset();
    return base::err(pick("获取收纳恢复锁失败", "Could not acquire the organizer restore lock"));
  }
  return RestoreLock(std::move(guard), std::move(handle));
}

void reset_restore_lock_for_testing() { process_lock().clear_poison(); }

// ---- the restore pass ----

base::Result<RestoreReport> organizer_restore_all() {
  auto lock = acquire_restore_lock();
  if (!lock) return base::err(std::move(lock.error()));
  auto path = organizer_records_path();
  if (!path) return base::err(std::move(path.error()));
  auto read = read_organizer_records(*path);
  if (!read) return base::err(std::move(read.error()));

  RestoreReport report;
  std::vector<ManagedFile> live = *read;
  const std::vector<ManagedFile> walk = std::move(*read);
  for (const ManagedFile& record : walk) {
    const Outcome outcome = restore_one(record, report);
    const std::string origin = text_of(record.origin);
    switch (outcome.decision) {
      case Decision::Dropped:
        remove_origin(live, record.origin);
        break;
      case Decision::Restored:
        remove_origin(live, record.origin);
        break;
      case Decision::Failed:
        mark_recovery(live, record.origin);
        break;
    }
    // The file on disk follows every single change, so a crash loses no more than the record in hand.
    if (auto written = write_organizer_records(*path, live); !written) return base::err(std::move(written.error()));
    switch (outcome.decision) {
      case Decision::Dropped:
        report.deleted_paths.push_back(origin);
        break;
      case Decision::Restored:
        report.restored_paths.push_back(origin);
        ++report.restored;
        break;
      case Decision::Failed:
        report.failed_paths.push_back(origin);
        report.errors.push_back(text_of(record.origin.filename()) + pick("：", ": ") + outcome.message);
        break;
    }
  }
  return report;
}

base::Result<json::Value> organizer_restore_all_json() {
  auto report = organizer_restore_all();
  if (!report) return base::err(std::move(report.error()));
  return report_json(*report);
}

bool restore_failed(const base::Result<json::Value>& outcome) {
  if (!outcome) return true;
  const json::Value* errors = outcome->find("errors");
  return errors && errors->as_array() && !errors->as_array()->empty();
}

void write_recovery_report(const base::Result<json::Value>& outcome) {
  const json::Value report =
      outcome ? *outcome : json::Value(json::Object{{"errors", json::Value(json::Array{json::Value(outcome.error())})}});
  auto dir = app::data_dir();
  if (!dir) return;
  const Path file = *dir / std::string(kRecoveryReportName);
  const json::Value* errors = report.find("errors");
  if (errors && errors->as_array() && !errors->as_array()->empty()) {
    (void)fs::create_dir_all(*dir);
    (void)fs::write_file(file, json::write_compact(report));
  } else {
    (void)fs::remove_file(file);
  }
}

base::Result<void> organizer_update_gate() {
  auto report = organizer_restore_all();
  if (!report) return base::err(std::move(report.error()));
  if (report->errors.empty()) return {};
  std::string text = pick("收纳文件尚未全部恢复，更新已暂停", "Some collected files could not be restored; update paused");
  text += ": ";
  for (std::size_t i = 0; i < report->errors.size(); ++i) {
    if (i) text += "; ";
    text += report->errors[i];
  }
  return base::err(std::move(text));
}

base::Result<std::size_t> organizer_pending_files() {
  auto lock = acquire_restore_lock();
  if (!lock) return base::err(std::move(lock.error()));
  auto path = organizer_records_path();
  if (!path) return base::err(std::move(path.error()));
  auto records = read_organizer_records(*path);
  if (!records) return base::err(std::move(records.error()));
  return records->size();
}

}  // namespace organizer
