#include "core/attach_log.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/fs.h"
#include "core/data_dir.h"
#include "core/host_facts.h"
#include "core/log_rotation.h"
#include "core/startup_stage.h"
#include "base/clock.h"
#include "base/mutex.h"
#include "base/once.h"
#include "base/text.h"
#include "base/thread.h"

namespace app {
namespace {

constexpr std::size_t kMaxPendingLines = 4000;
constexpr std::int64_t kQueueWindowMs = 19'999;
constexpr std::int64_t kFlushPeriodMs = 500;
constexpr std::int64_t kSlowWriteMs = 300;
constexpr std::int64_t kSlowWarningGapMs = 59'999;
constexpr std::uint64_t kRollCheckEvery = 200;
// A roll check also once this much was written since the last one, so a flood of long lines cannot grow
// the file far past its size limit between two checks by count.
constexpr std::uint64_t kRollCheckBytes = 1 << 20;
constexpr const char* kFallbackFolder = "Quillmere";
constexpr const char* kFallbackFile = "yib-attach.log";

struct AttachLogState {
  base::OnceCell<std::filesystem::path> log_file;
  base::OnceCell<std::filesystem::path> documents;  // log_file's folder, worked out once
  std::atomic<bool> fallback_active{false};
  base::Mutex<std::vector<std::string>> pending_lines;
  std::atomic<bool> queue_window_open{true};
  base::OnceCell<std::int64_t> first_queue_check;
  std::once_flag flush_started;
  std::atomic<std::uint64_t> write_count{0};
  std::atomic<std::uint64_t> bytes_since_check{0};
  std::atomic<std::uint64_t> slow_write_count{0};
  std::atomic<std::uint64_t> slow_write_max_ms{0};
  base::Mutex<std::optional<std::int64_t>> last_slow_warning;
};

// Replaced only by the test reset. An old state is kept alive, because a flush thread may still hold it.
std::atomic<AttachLogState*> g_state{nullptr};

std::vector<std::unique_ptr<AttachLogState>>& retired_states() {
  static base::NoDestructor<std::vector<std::unique_ptr<AttachLogState>>> retired;
  return *retired;
}

AttachLogState& state() {
  AttachLogState* s = g_state.load(std::memory_order_acquire);
  if (s) return *s;
  auto* fresh = new AttachLogState();
  if (g_state.compare_exchange_strong(s, fresh, std::memory_order_acq_rel)) return *fresh;
  delete fresh;
  return *s;
}

struct Seams {
  std::mutex mu;
  std::function<void(std::string_view)> echo;
  std::function<std::optional<base::fs::IoError>(const std::filesystem::path&)> fault;
};

Seams& seams() {
  static base::NoDestructor<Seams> s;
  return *s;
}

void echo(std::string_view message) {
  std::string line;
  line.reserve(message.size() + 7);
  line.append("[yib] ").append(message).push_back('\n');
  std::function<void(std::string_view)> sink;
  {
    std::lock_guard<std::mutex> lk(seams().mu);
    sink = seams().echo;
  }
  if (sink) {
    sink(line);
    return;
  }
  // A process without standard output loses the echo silently.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

bool args_have_autostart() {
  for (const std::string& arg : process_args()) {
    if (arg == "--autostart") return true;
  }
  return false;
}

// The window opens at the first logged line of an autostart run, lasts 19,999 ms and never reopens.
bool log_should_queue(AttachLogState& s) {
  if (!s.queue_window_open.load(std::memory_order_acquire)) return false;
  if (!args_have_autostart()) {
    s.queue_window_open.store(false, std::memory_order_release);
    return false;
  }
  const std::int64_t first = s.first_queue_check.get_or_init([] { return base::clock::steady_ms(); });
  if (base::clock::elapsed_ms(first, base::clock::steady_ms()) > kQueueWindowMs) {
    s.queue_window_open.store(false, std::memory_order_release);
    return false;
  }
  return true;
}

std::optional<std::filesystem::path> log_path_of(AttachLogState& s) {
  if (s.fallback_active.load(std::memory_order_acquire)) return fallback_log_path();
  if (const std::filesystem::path* file = s.log_file.get()) return *file;
  return std::nullopt;
}

void raise_max(std::atomic<std::uint64_t>& max, std::uint64_t value) {
  std::uint64_t seen = max.load(std::memory_order_relaxed);
  while (value > seen && !max.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

// The roll check, a timed append and the slow-write report.
base::fs::IoResult<void> write_log_line(AttachLogState& s, const std::filesystem::path& path,
                                        std::string_view message) {
  const bool by_count = s.write_count.fetch_add(1, std::memory_order_relaxed) % kRollCheckEvery == 0;
  const std::uint64_t written_before = s.bytes_since_check.fetch_add(message.size(), std::memory_order_relaxed);
  const bool by_bytes = written_before < kRollCheckBytes && written_before + message.size() >= kRollCheckBytes;
  if (by_count || by_bytes) {
    s.bytes_since_check.store(0, std::memory_order_relaxed);
    maybe_roll_log(path);
  }
  const std::int64_t start = base::clock::steady_ms();
  auto written = append_log_line(path, message);
  const std::int64_t now = base::clock::steady_ms();
  const std::int64_t took = base::clock::elapsed_ms(start, now);
  if (took < kSlowWriteMs) return written;
  if (log_should_queue(s)) {
    s.slow_write_count.fetch_add(1, std::memory_order_relaxed);
    raise_max(s.slow_write_max_ms, static_cast<std::uint64_t>(took));
    return written;
  }
  {
    auto last = s.last_slow_warning.lock();
    if (*last && base::clock::elapsed_ms(**last, now) <= kSlowWarningGapMs) return written;
    *last = now;
  }
  (void)append_log_line(path, fmt::format("warn log_write_slow ms={}", took));
  return written;
}

void log_flush_thread(AttachLogState& s) {
  for (;;) {
    base::clock::sleep_ms(kFlushPeriodMs);
    if (auto path = log_path_of(s)) {
      std::vector<std::string> lines;
      {
        auto pending = s.pending_lines.lock();
        lines.swap(*pending);
      }
      for (const std::string& line : lines) (void)write_log_line(s, *path, line);
    }
    const bool drained = s.pending_lines.lock()->empty();
    if (log_should_queue(s)) continue;
    const auto path = log_path_of(s);
    if (path) {
      const std::uint64_t count = s.slow_write_count.exchange(0);
      const std::uint64_t max_ms = s.slow_write_max_ms.exchange(0);
      if (count != 0) (void)append_log_line(*path, fmt::format("warn log_write_slow count={} max_ms={}", count, max_ms));
    }
    // Without a path after the window, polling on would only burn wake-ups: the open drains what is left.
    if (drained || !path) return;
  }
}

void start_log_flush(AttachLogState& s) {
  std::call_once(s.flush_started, [&s] {
    // A flush thread that cannot start leaves the queued lines in memory; later lines go direct.
    auto handle = base::spawn("yib-log-flush", [&s] { log_flush_thread(s); });
    if (handle) handle->detach();
  });
}

}  // namespace

base::fs::IoResult<void> append_log_line(const std::filesystem::path& path, std::string_view message) {
  std::function<std::optional<base::fs::IoError>(const std::filesystem::path&)> fault;
  {
    std::lock_guard<std::mutex> lk(seams().mu);
    fault = seams().fault;
  }
  std::string line = fmt::format("[{}] ", unix_seconds());
  line.append(message).push_back('\n');
  if (fault) {
    if (auto injected = fault(path)) return std::unexpected(std::move(*injected));
  }
  // One write call, so concurrent lines never interleave inside a line.
  return base::fs::append_file(path, line);
}

void attach_log(std::string_view raw_message) {
  // Every line, whatever outside text it carries, stays one bounded line of valid text.
  const std::string escaped = base::text::log_escape(raw_message);
  const std::string_view message = escaped;
  echo(message);
  AttachLogState& s = state();
  if (log_should_queue(s)) {
    {
      auto pending = s.pending_lines.lock();
      if (pending->size() < kMaxPendingLines) pending->emplace_back(message);
    }
    start_log_flush(s);
    return;
  }
  auto path = log_path_of(s);
  if (!path) return;
  if (write_log_line(s, *path, message)) return;
  // Exactly one caller moves the log; a line that fails on the fallback, or on a path taken before the
  // switch, is dropped.
  if (s.fallback_active.exchange(true)) return;
  const std::filesystem::path fallback = fallback_log_path();
  (void)base::fs::create_dir_all(fallback.parent_path());
  (void)append_log_line(fallback,
                        fmt::format("[warn] 主日志 {} 写不进去,从这里开始改写到 {}", base::fs::path_utf8(*path), base::fs::path_utf8(fallback)));
  (void)append_log_line(fallback, message);
}

void host_log(std::string_view message) {
  std::string line("[host] ");
  line.append(message);
  attach_log(line);
}

bool open_attach_log(const std::filesystem::path& data_folder, std::string_view session_line) {
  AttachLogState& s = state();
  const std::filesystem::path file = data_folder / "attach.log";
  if (!s.log_file.set(file)) return false;
  // A fresh profile may not have the folder yet; without it the first line would move the log to the
  // fallback file for good.
  (void)base::fs::create_dir_all(data_folder);
  init_roll_day();
  maybe_roll_log(file);
  prune_log_slices(file);
  // Lines an autostart run queued before the path was known, when its flush thread has given up on them.
  if (!log_should_queue(s)) {
    std::vector<std::string> lines;
    lines.swap(*s.pending_lines.lock());
    for (const std::string& line : lines) (void)write_log_line(s, file, line);
  }
  const auto current = log_path();
  attach_log(fmt::format("=== attach.log:{} | yib 0.1.69(shell) ===", current ? base::fs::path_utf8(*current) : std::string()));
  if (!session_line.empty()) attach_log(session_line);
  open_stage_log();
  return true;
}

void flush_attach_log_queue() {
  AttachLogState& s = state();
  const auto path = log_path_of(s);
  if (!path) return;
  std::vector<std::string> lines;
  lines.swap(*s.pending_lines.lock());
  // At most the queue's 4000 lines: the exit that called this is not held up for long.
  for (const std::string& line : lines) (void)append_log_line(*path, line);
}

std::optional<std::filesystem::path> log_path() { return log_path_of(state()); }

const std::filesystem::path* documents_folder() {
  AttachLogState& s = state();
  if (const std::filesystem::path* folder = s.documents.get()) return folder;
  const std::filesystem::path* file = s.log_file.get();
  if (!file || !file->has_parent_path()) return nullptr;
  return &s.documents.get_or_init([&] { return file->parent_path(); });
}

std::optional<std::filesystem::path> documents_dir() {
  if (const std::filesystem::path* folder = documents_folder()) return *folder;
  return std::nullopt;
}

std::optional<std::filesystem::path> log_dir() {
  auto path = log_path();
  if (!path || !path->has_parent_path()) return std::nullopt;
  return path->parent_path();
}

std::filesystem::path fallback_log_path() { return temp_dir() / kFallbackFolder / kFallbackFile; }

std::uint64_t unix_seconds() {
  const std::int64_t secs = base::clock::unix_seconds();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

namespace {
// One escaped line straight to `file`, its folder made first.
bool append_line_direct(const std::filesystem::path& file, std::string_view message) {
  (void)base::fs::create_dir_all(file.parent_path());
  return append_log_line(file, base::text::log_escape(message)).has_value();
}
}  // namespace

bool append_attach_log_direct(std::string_view message) {
  auto folder = user_data_dir();
  return folder && append_line_direct(*folder / "attach.log", message);
}

bool append_attach_log_fallback(std::string_view message) { return append_line_direct(fallback_log_path(), message); }

void set_echo_sink_for_testing(std::function<void(std::string_view)> sink) {
  std::lock_guard<std::mutex> lk(seams().mu);
  seams().echo = std::move(sink);
}

void set_append_fault_for_testing(
    std::function<std::optional<base::fs::IoError>(const std::filesystem::path& path)> fault) {
  std::lock_guard<std::mutex> lk(seams().mu);
  seams().fault = std::move(fault);
}

void reset_attach_log_for_testing() {
  static std::mutex retire_mu;
  std::lock_guard<std::mutex> lk(retire_mu);
  AttachLogState* old = g_state.exchange(new AttachLogState(), std::memory_order_acq_rel);
  if (old) retired_states().emplace_back(old);
  reset_log_rotation_for_testing();
  reset_stage_log_for_testing();
}

}  // namespace app
