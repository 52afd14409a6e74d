/*
 * Times start-up milestones and holds their log lines until the attach log opens. startup_stage
 * measures each stage against the previous one and against the process age under the timing lock,
 * then either queues the line under the early lock or writes it. open_stage_log sets the open flag
 * under that same lock and drains the queue. Both states live in one lazily created StageLog, and
 * the switch helpers read the process arguments anew at each call.
 */
#include "core/startup_stage.h"

#include <atomic>
#include <memory>
#include <vector>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "core/attach_log.h"
#include "core/host_facts.h"
#include "base/clock.h"
#include "base/mutex.h"
#include "base/once.h"

namespace app {
namespace {

struct Timing {
  bool started = false;
  std::int64_t first_stage_at = 0;
  std::int64_t last_stage_at = 0;
  std::optional<std::uint64_t> age_at_first_ms;  // absent: proc_ms is "na" for the whole process
};

struct EarlyLines {
  bool open = false;  // stage_log_open; read and set under this lock so no line is left behind at the drain
  std::vector<std::string> lines;
  std::uint64_t dropped = 0;
};

struct StageLog {
  base::Mutex<Timing> timing;
  base::Mutex<EarlyLines> early;
};

std::atomic<StageLog*> g_stage_log{nullptr};

// Creates the shared state without a lock: a thread that loses the compare-exchange deletes its
// own copy and uses the winner's, which the failed exchange wrote into s.
StageLog& stage_log() {
  StageLog* s = g_stage_log.load(std::memory_order_acquire);
  if (s) return *s;
  auto* fresh = new StageLog();
  if (g_stage_log.compare_exchange_strong(s, fresh, std::memory_order_acq_rel)) return *fresh;
  delete fresh;
  return *s;
}

std::optional<std::uint64_t> process_age_ms() {
  const auto created = process_creation_unix_ms();
  const std::int64_t now = base::clock::unix_ms();
  if (!created || now <= 0) return std::nullopt;
  // A negative creation time counts as zero, and a clock that reads earlier than creation gives an
  // age of 0 instead of wrapping.
  const std::int64_t created_ms = *created < 0 ? 0 : *created;
  return now > created_ms ? static_cast<std::uint64_t>(now - created_ms) : 0;
}

}  // namespace

void startup_stage(std::string_view stage) {
  const std::vector<std::string> args = process_args();
  bool autostart = false;
  for (const std::string& arg : args) {
    // The restore check comes before any state is touched, so a restore run leaves no timing
    // behind either.
    if (arg.starts_with("--restore-organizer")) return;
    if (arg == "--autostart") autostart = true;
  }
  StageLog& log = stage_log();
  const std::int64_t now = base::clock::steady_ms();
  std::uint64_t step_ms = 0;
  std::string proc_ms = "na";
  {
    auto timing = log.timing.lock();
    if (!timing->started) {
      timing->started = true;
      timing->first_stage_at = now;
      timing->last_stage_at = now;
      timing->age_at_first_ms = process_age_ms();
    }
    // On the first stage last_stage_at was just set to now, so step_ms is 0.
    step_ms = static_cast<std::uint64_t>(base::clock::elapsed_ms(timing->last_stage_at, now));
    timing->last_stage_at = now;
    if (timing->age_at_first_ms) {
      const auto since_first = static_cast<std::uint64_t>(base::clock::elapsed_ms(timing->first_stage_at, now));
      // The process age is sampled once and then extended by steady time: an age of 1200 ms at the
      // first stage and a stage 300 ms later give proc_ms=1500.
      proc_ms = std::to_string(*timing->age_at_first_ms + since_first);
    }
  }
  const std::int64_t epoch_ms = base::clock::unix_ms();
  std::string line = fmt::format("startup stage={} step_ms={} proc_ms={} epoch_ms={} autostart={}", stage, step_ms,
                                 proc_ms, epoch_ms < 0 ? 0 : epoch_ms, autostart ? "true" : "false");
  {
    auto early = log.early.lock();
    if (!early->open) {
      if (early->lines.size() < kMaxEarlyStageLines) {
        early->lines.push_back(std::move(line));
      } else {
        // With the buffer full, the line is discarded and only counted.
        ++early->dropped;
      }
      return;
    }
  }
  attach_log(line);
}

void open_stage_log() {
  std::vector<std::string> lines;
  std::uint64_t dropped = 0;
  {
    auto early = stage_log().early.lock();
    if (early->open) return;
    early->open = true;
    lines.swap(early->lines);
    dropped = early->dropped;
  }
  // Written after the lock is released, so attach_log never runs under the early lock.
  for (const std::string& line : lines) attach_log(line);
  if (dropped > 0) attach_log(fmt::format("warn startup_stage_dropped count={}", dropped));
}

std::vector<std::string> early_stage_lines_for_testing() { return stage_log().early.lock()->lines; }

void reset_stage_log_for_testing() {
  // The old state stays reachable: a thread may still be inside it.
  static base::NoDestructor<base::Mutex<std::vector<std::unique_ptr<StageLog>>>> retired;
  auto held = retired->lock();
  StageLog* old = g_stage_log.exchange(new StageLog(), std::memory_order_acq_rel);
  if (old) held->emplace_back(old);
}

bool has_switch(std::string_view name) {
  for (const std::string& arg : process_args()) {
    if (arg == name) return true;
  }
  return false;
}

std::optional<std::string> switch_value(std::string_view prefix) {
  for (const std::string& arg : process_args()) {
    // Prefix match: with "--backoff=", the argument "--backoff=30" gives "30", and "--backoff="
    // alone gives an empty string.
    if (arg.starts_with(prefix)) return arg.substr(prefix.size());
  }
  return std::nullopt;
}

bool launched_with_autostart() { return has_switch("--autostart"); }

}  // namespace app
