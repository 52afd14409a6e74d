/*
 * Rolls and prunes the attach log. maybe_roll_log decides from the stored local day and the file
 * size whether to roll; roll_log renames the current file to a time-stamped slice and then prunes;
 * prune_log_slices deletes slices older than the retention window, plus two legacy names. The
 * last-checked day is one process-wide value behind a mutex, created lazily through an atomic
 * pointer, and init_roll_day seeds it without rolling. A roll's log line re-enters the attach log,
 * which may reach a roll check again, so the day lock is released before any roll.
 */
#include "core/log_rotation.h"

#include <atomic>
#include <memory>
#include <vector>
#include <optional>

#include <fmt/format.h>

#include "core/attach_log.h"
#include "base/fs.h"
#include "base/mutex.h"
#include "base/once.h"
#include "platform/clock.h"

namespace app {
namespace {

// Past this suffix an already-existing name is reported as a failure instead of retried.
constexpr int kMaxSliceSuffix = 999;

// The date of the last roll check, "YYYYMMDD"; unset until the open or the first check sets it.
using RollDay = base::Mutex<std::optional<std::string>>;
std::atomic<RollDay*> g_roll_day{nullptr};

// Two threads may each allocate a new state; compare_exchange keeps the first one stored, and the
// loser deletes its own, so every caller gets the same object.
RollDay& roll_day() {
  RollDay* d = g_roll_day.load(std::memory_order_acquire);
  if (d) return *d;
  auto* fresh = new RollDay();
  if (g_roll_day.compare_exchange_strong(d, fresh, std::memory_order_acq_rel)) return *fresh;
  delete fresh;
  return *d;
}

// An empty run answers false, so a trailing "-" with no digits after it is not a valid suffix.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Suffix 0 means no suffix part; 2 gives attach-<stamp>-2.log.
std::string slice_name(std::string_view stamp, int suffix) {
  if (suffix == 0) return fmt::format("attach-{}.log", stamp);
  return fmt::format("attach-{}-{}.log", stamp, suffix);
}

}  // namespace

std::string local_stamp() {
  const platform::clock::LocalTime t = platform::clock::local_time();
  // Zero-padded to 15 characters, YYYYMMDD-HHMMSS; local_day_stamp keeps the first 8.
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

std::string local_day_stamp() { return local_stamp().substr(0, 8); }

bool is_log_slice_name(std::string_view name) {
  constexpr std::string_view kPrefix = "attach-";
  constexpr std::string_view kSuffix = ".log";
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
  std::string_view core = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  // YYYYMMDD-HHMMSS, then an optional -<n>.
  if (core.size() < 15 || !all_digits(core.substr(0, 8)) || core[8] != '-' || !all_digits(core.substr(9, 6))) {
    return false;
  }
  std::string_view rest = core.substr(15);
  // rest is either empty or "-" followed by at least one digit, so attach-<stamp>-3.log matches
  // while attach.log.1 does not.
  return rest.empty() || (rest[0] == '-' && all_digits(rest.substr(1)));
}

void init_roll_day() {
  const std::string today = local_day_stamp();
  auto day = roll_day().lock();
  // Only an unset day is filled; a day stored by an earlier check is kept.
  if (!*day) *day = today;
}

void maybe_roll_log(const std::filesystem::path& path) {
  const std::string today = local_day_stamp();
  {
    auto day = roll_day().lock();
    // The first check of a state only records the day and goes on to the size test.
    if (!*day) {
      *day = today;
    } else if (**day != today) {
      *day = today;
      // The new day is stored before unlocking, so a re-entrant check from the roll's own log line
      // sees today and does not roll again; the return skips the size test because the file was
      // just moved.
      day.unlock();  // the roll logs, and its own write may reach a roll check
      roll_log(path, "day");
      return;
    }
  }
  auto meta = base::fs::metadata(path);
  // A missing or unreadable file causes no size roll; the length must exceed the limit strictly.
  if (meta && meta->length > kLogRollBytes) roll_log(path, "size");
}

void roll_log(const std::filesystem::path& path, std::string_view reason) {
  // Without a parent folder nothing happens, not even the prune.
  if (!path.has_parent_path()) return;
  auto meta = base::fs::metadata(path);
  // An empty or missing file is not moved, but the prune still runs.
  if (meta && meta->length > 0) {
    const std::filesystem::path folder = path.parent_path();
    const std::string stamp = local_stamp();
    // Slice names are unique only to the second: a clash gets a suffix instead of replacing the earlier
    // slice.
    for (int suffix = 0;; ++suffix) {
      const std::string name = slice_name(stamp, suffix);
      // rename_noreplace fails on an existing target instead of overwriting it, so two rolls in
      // one second give attach-<stamp>.log, then attach-<stamp>-1.log.
      auto moved = base::fs::rename_noreplace(path, folder / name);
      if (moved) {
        // Megabytes are length divided by 1,048,576: 5,242,880 bytes log as mb=5.0.
        attach_log(fmt::format("log_roll reason={} mb={:.1f} slice={}", reason,
                               static_cast<double>(meta->length) / 1'048'576.0, name));
        break;
      }
      // Any other error, or reaching the suffix cap, logs a warning and returns without pruning.
      if (moved.error().already_exists() && suffix < kMaxSliceSuffix) continue;
      attach_log(fmt::format("warn log_roll_failed reason={} err={}", reason, moved.error().text()));
      return;
    }
  }
  prune_log_slices(path);
}

void prune_log_slices(const std::filesystem::path& path) {
  if (!path.has_parent_path()) return;
  auto entries = base::fs::list_dir(path.parent_path());
  if (!entries) return;
  // A slice is old when its modification time in Unix ms lies strictly before now minus the
  // retention span.
  const std::int64_t cutoff = platform::clock::unix_ms() - kLogRetainMs;
  std::uint64_t removed = 0;
  for (const base::fs::DirEntry& entry : *entries) {
    const bool old_slice = is_log_slice_name(entry.name) && entry.modified_unix_ms < cutoff;
    // The two legacy names are removed whatever their age.
    const bool legacy = entry.name == "attach.log.1" || entry.name == "attach.log.prev";
    // Only successful removals are counted; failed ones are passed over silently.
    if ((old_slice || legacy) && base::fs::remove_file(entry.path)) ++removed;
  }
  if (removed > 0) attach_log(fmt::format("log_prune removed={} retain_days=3", removed));
}

void reset_log_rotation_for_testing() {
  // The old state stays reachable: a thread may still be inside it.
  static base::NoDestructor<base::Mutex<std::vector<std::unique_ptr<RollDay>>>> retired;
  auto held = retired->lock();
  // The fresh state is swapped in atomically, and the old pointer is parked in retired, so a
  // thread still holding a reference keeps valid memory.
  RollDay* old = g_roll_day.exchange(new RollDay(), std::memory_order_acq_rel);
  if (old) held->emplace_back(old);
}

}  // namespace app
