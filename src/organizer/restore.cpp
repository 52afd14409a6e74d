#include "organizer/restore.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "core/attach_log.h"
#include "core/data_dir.h"
#include "core/ui_lang.h"
#include "base/clock.h"
#include "base/cond.h"
#include "base/fs.h"
#include "base/once.h"
#include "base/text.h"
#include "organizer/file_moves.h"
#include "organizer/records.h"
#include "organizer/ui_text.h"

namespace organizer {

namespace {

namespace fs = base::fs;
namespace kobj = platform::kobj;
using Path = std::filesystem::path;

// The process-wide layer of the restore lock: a flag with a timed wait on the process clock, poisoned when
// its holder ends by a fatal error.
struct ProcessLayer {
  std::mutex mu;
  base::CondVar cv;
  bool held = false;
  bool poisoned = false;
};
ProcessLayer& process_layer() {
  static base::NoDestructor<ProcessLayer> cell;
  return *cell;
}

void release_process_layer(bool poison) {
  ProcessLayer& layer = process_layer();
  {
    std::lock_guard lk(layer.mu);
    layer.held = false;
    if (poison) layer.poisoned = true;
  }
  layer.cv.notify_all();
}

// The step gate between a running restore and the exit: a restore marks each record's step (its move and
// the records write) as running; the exit blocks new steps and waits, bounded, for the one in progress.
struct StepGate {
  std::mutex mu;
  base::CondVar cv;
  bool step_running = false;
  int exit_holds = 0;
};
StepGate& step_gate() {
  static base::NoDestructor<StepGate> cell;
  return *cell;
}

// One record's step; waits while the exit holds the gate (the process is ending then).
class StepScope {
 public:
  StepScope() {
    StepGate& g = step_gate();
    std::unique_lock lk(g.mu);
    g.cv.wait(lk, [&g] { return g.exit_holds == 0; });
    g.step_running = true;
  }
  ~StepScope() {
    StepGate& g = step_gate();
    {
      std::lock_guard lk(g.mu);
      g.step_running = false;
    }
    g.cv.notify_all();
  }
  StepScope(const StepScope&) = delete;
  StepScope& operator=(const StepScope&) = delete;

  // Whether an exit waits for this step: the records written so far must then be brought up to date
  // before the step ends.
  static bool exit_waiting() {
    StepGate& g = step_gate();
    std::lock_guard lk(g.mu);
    return g.exit_holds != 0;
  }
};

// missing(p): the attribute query fails because the file, a folder on its way or the drive is not there
// (a component that is a file counts as a path not found, as on Windows). Any other failure is not missing.
bool missing(const Path& p) {
  auto m = fs::metadata(p);
  return !m && (m.error().not_found() || m.error().kind == "NotADirectory");
}

bool has_parent(const Path& p) { return p.has_parent_path() && !p.parent_path().empty(); }

std::string text_of(const Path& p) { return base::text::utf8_lossy(base::fs::path_utf8(p)); }

json::Value string_array(const std::vector<std::string>& items) {
  json::Array a;
  a.reserve(items.size());
  for (const std::string& s : items) a.emplace_back(s);
  return json::Value(std::move(a));
}

// The records still on file, in file order. The entry a record of the pass acts on is the first live one
// with its origin and its stored path (records of one origin are told apart by their stored paths, so
// each leaves the list only for its own file); it is found by key, so a pass stays linear in the records.
class LiveRecords {
 public:
  explicit LiveRecords(const std::vector<ManagedFile>& records) : records_(records), alive_(records.size(), true) {
    for (std::size_t i = 0; i < records_.size(); ++i) by_key_[key_of(records_[i])].push_back(i);
  }

  void remove(const ManagedFile& record) {
    auto it = by_key_.find(key_of(record));
    if (it == by_key_.end() || it->second.empty()) return;
    alive_[it->second.front()] = false;
    it->second.pop_front();
  }

  void mark_recovery(const ManagedFile& record) {
    auto it = by_key_.find(key_of(record));
    if (it == by_key_.end() || it->second.empty()) return;
    json::Value& item = records_[it->second.front()].item;
    if (item.is_null()) item = json::Value(json::Object{});
    // Only objects can carry the mark; the organizer never stored anything else there.
    if (json::Object* o = item.as_object()) (*o)["recovery"] = json::Value(true);
  }

  std::vector<const ManagedFile*> alive() const {
    std::vector<const ManagedFile*> out;
    for (std::size_t i = 0; i < records_.size(); ++i) {
      if (alive_[i]) out.push_back(&records_[i]);
    }
    return out;
  }

 private:
  static std::string key_of(const ManagedFile& r) { return same_path_key(r.origin) + '\n' + same_path_key(r.stored); }

  std::vector<ManagedFile> records_;
  std::vector<bool> alive_;
  std::unordered_map<std::string, std::deque<std::size_t>> by_key_;
};

// When the records file is brought up to date during a pass: after this many changes (or an eighth of the
// records, when that is more: a long pass then makes a bounded number of rewrites, so its cost stays
// linear), or this long after the last write, whichever comes first (and always before an exit's hold and
// at the end). A pass cut off
// in between loses nothing: each record's decision is made again from the files themselves (a file that
// is back counts as restored, a pair that is gone as dropped, a failure fails again), so the rewrite of
// the whole list need not follow every record, which made a long pass quadratic.
constexpr std::size_t kChangesPerWrite = 64;
constexpr std::int64_t kMsPerWrite = 250;

// A path from the records in a log line: the records file is outside input.
constexpr std::size_t kLoggedPathBytes = 1024;

enum class Decision { Dropped, Restored, Failed };

struct Outcome {
  Decision decision;
  std::string message;  // for Failed
};

Outcome restore_one(const ManagedFile& record, const std::vector<Path>& roots, RestoreReport& report) {
  const Path& origin = record.origin;
  const Path& stored = record.stored;
  if (!is_confined_record_path(origin) || !is_confined_record_path(stored) ||
      (record.previous && !is_confined_record_path(*record.previous))) {
    return {Decision::Failed, pick("记录里的路径不是完整路径或含有 ..，保留记录",
                                   "The record's path is not a full path or climbs with ..; the record was kept")};
  }
  // Links resolved, both places must lie in the desktops or the collection folder; nothing is created,
  // moved or dropped for a record that points elsewhere.
  if (!within_restore_roots(origin, roots) || !within_restore_roots(stored, roots) ||
      (record.previous && !within_restore_roots(*record.previous, roots))) {
    app::attach_log("warn organizer restore refused reason=outside_folders origin=" +
                    base::text::log_escape(base::fs::path_utf8(origin), kLoggedPathBytes) +
                    " stored=" + base::text::log_escape(base::fs::path_utf8(stored), kLoggedPathBytes));
    return {Decision::Failed, outside_roots_text()};
  }
  if (missing(stored) && missing(origin) && has_parent(stored) && fs::is_dir(stored.parent_path()) &&
      has_parent(origin) && fs::is_dir(origin.parent_path())) {
    return {Decision::Dropped, {}};
  }
  if (fs::exists(stored)) {
    if (!has_parent(origin)) return {Decision::Failed, pick("无效桌面路径", "Invalid desktop path")};
    const Path folder = origin.parent_path();
    if (auto made = fs::create_dir_all(folder); !made) return {Decision::Failed, made.error().text()};
    if (!origin.has_filename()) return {Decision::Failed, pick("无效文件名", "Invalid file name")};
    const std::optional<Path> free = unique_target_name(folder, base::fs::path_utf8(origin.filename()));
    if (!free) return {Decision::Failed, pick("没有可用的恢复文件名", "No free name for the restored file")};
    const Path& target = *free;
    if (auto moved = move_managed_file(stored, target, roots); !moved) return {Decision::Failed, moved.error()};
    if (!same_path(target, origin)) report.conflicts.push_back(text_of(target));
    return {Decision::Restored, {}};
  }
  if (fs::exists(origin)) return {Decision::Restored, {}};
  return {Decision::Failed, pick("原文件与收纳文件均未找到，保留记录",
                                 "Neither the original nor the organized file was found; the record was kept")};
}

// A record whose unfinished rename the reader could not settle fails alone with the reader's text, both
// places untouched. Only when the file is at neither place and the user has put it back at its origin by
// hand is the record done, as one without a rename is: nothing is moved.
Outcome unsettled_outcome(const ManagedFile& record, const std::string& text, const std::vector<Path>& roots) {
  if (record.previous && missing(record.stored) && missing(*record.previous) &&
      is_confined_record_path(record.origin) && within_restore_roots(record.origin, roots) &&
      fs::exists(record.origin)) {
    return {Decision::Restored, {}};
  }
  return {Decision::Failed, text};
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

RestoreLock::RestoreLock(RestoreLock&& other) noexcept
    : owns_process_(std::exchange(other.owns_process_, false)),
      unwinding_at_entry_(other.unwinding_at_entry_),
      named_(std::move(other.named_)) {}

RestoreLock::~RestoreLock() {
  if (named_) {
    (void)kobj::release_mutex(named_);
    named_.reset();
  }
  if (owns_process_) release_process_layer(std::uncaught_exceptions() > unwinding_at_entry_);
}

std::string restore_mutex_name(const Path& records_path) {
  // The canonical form, so every spelling of one records file (a link to the profile, "." parts, another
  // case on Windows) names one mutex; the folder need not exist yet.
  Path canonical = records_path;
  if (records_path.is_absolute()) {
    std::error_code ec;
    canonical = std::filesystem::weakly_canonical(records_path, ec);
    if (ec) canonical = records_path.lexically_normal();
  }
  const std::string text = unicode_lower(text_of(canonical));
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash));
  return std::string("Local\\QuillmereOrganizerFiles-") + digits;
}

base::Result<RestoreLock> acquire_restore_lock(std::int64_t wait_ms) {
  const std::string busy = pick("获取收纳恢复锁失败", "Could not acquire the organizer restore lock");
  {
    ProcessLayer& layer = process_layer();
    std::unique_lock lk(layer.mu);
    layer.cv.wait_for(lk, wait_ms, [&layer] { return !layer.held || layer.poisoned; });
    if (layer.poisoned) return base::err(std::string("poisoned lock: another task failed inside"));
    if (layer.held) return base::err(busy);
    layer.held = true;
  }
  // Every failure below frees the process-wide layer again.
  auto fail = [](std::string text) -> base::Result<RestoreLock> {
    release_process_layer(false);
    return base::err(std::move(text));
  };
  auto path = organizer_records_path();
  if (!path) return fail(std::move(path.error()));
  auto created = kobj::create_named_mutex(restore_mutex_name(*path), false);
  if (!created) return fail(created.error().code == platform::kobj::kErrorBusy ? busy : created.error().text());
  kobj::MutexHandle handle = std::move(created->handle);
  const auto limit = static_cast<std::uint32_t>(std::clamp<std::int64_t>(wait_ms, 0, kobj::kInfinite - 1));
  auto waited = kobj::wait_mutex(handle, limit);
  if (!waited || *waited == kobj::WaitOutcome::TimedOut) {
    handle.reset();
    return fail(busy);
  }
  return RestoreLock(std::uncaught_exceptions(), std::move(handle));
}

bool is_restore_lock_busy(std::string_view error) {
  return error == "获取收纳恢复锁失败" || error == "Could not acquire the organizer restore lock";
}

RestoreStepsHold hold_restore_steps(std::int64_t wait_ms) {
  StepGate& g = step_gate();
  std::unique_lock lk(g.mu);
  ++g.exit_holds;
  RestoreStepsHold hold;
  hold.settled = g.cv.wait_for(lk, wait_ms, [&g] { return !g.step_running; });
  struct Release {
    ~Release() {
      StepGate& gate = step_gate();
      {
        std::lock_guard guard(gate.mu);
        --gate.exit_holds;
      }
      gate.cv.notify_all();
    }
  };
  hold.token = std::make_shared<Release>();
  return hold;
}

void reset_restore_lock_for_testing() {
  ProcessLayer& layer = process_layer();
  std::lock_guard lk(layer.mu);
  layer.poisoned = false;
}

// ---- the restore pass ----

base::Result<RestoreReport> organizer_restore_all() {
  // Without a data folder there is no records file, so nothing was ever collected: nothing to restore.
  if (!app::data_dir()) return RestoreReport{};
  auto lock = acquire_restore_lock();
  if (!lock) return base::err(std::move(lock.error()));
  auto path = organizer_records_path();
  if (!path) return base::err(std::move(path.error()));
  auto read = read_organizer_records_settling(*path);
  if (!read) return base::err(std::move(read.error()));

  RestoreReport report;
  const std::vector<ManagedFile> walk = std::move(read->records);
  // A record whose unfinished rename could not be settled fails alone, with the move's text, unless its
  // file is back at the origin.
  std::vector<const std::string*> unsettled(walk.size(), nullptr);
  for (const auto& [index, text] : read->unsettled) unsettled[index] = &text;
  LiveRecords live(walk);
  const std::vector<Path> roots = restore_roots();
  const std::size_t changes_per_write = std::max(kChangesPerWrite, walk.size() / 8);
  std::size_t unwritten = 0;
  std::int64_t last_write = base::clock::steady_ms();
  for (std::size_t i = 0; i < walk.size(); ++i) {
    const ManagedFile& record = walk[i];
    // The move and the write that records it are one step: an exit waits for it rather than cut it.
    StepScope step;
    const Outcome outcome =
        unsettled[i] ? unsettled_outcome(record, *unsettled[i], roots) : restore_one(record, roots, report);
    const std::string origin = text_of(record.origin);
    if (outcome.decision == Decision::Failed) {
      live.mark_recovery(record);
    } else {
      live.remove(record);
    }
    ++unwritten;
    const std::int64_t now = base::clock::steady_ms();
    if (unwritten >= changes_per_write || base::clock::elapsed_ms(last_write, now) >= kMsPerWrite ||
        i + 1 == walk.size() || StepScope::exit_waiting()) {
      if (auto written = write_organizer_records_of(*path, live.alive()); !written) {
        return base::err(std::move(written.error()));
      }
      unwritten = 0;
      last_write = now;
    }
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
  if (!app::data_dir()) return std::size_t{0};  // no data folder, no records
  auto lock = acquire_restore_lock();
  if (!lock) return base::err(std::move(lock.error()));
  auto path = organizer_records_path();
  if (!path) return base::err(std::move(path.error()));
  auto records = read_organizer_records(*path);
  if (!records) return base::err(std::move(records.error()));
  return records->size();
}

}  // namespace organizer
