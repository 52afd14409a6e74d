#include "app/single_instance.h"

#include <charconv>
#include <cstdio>
#include <memory>
#include <optional>
#include <mutex>
#include <utility>

#include "core/attach_log.h"
#include "core/data_dir.h"
#include "base/clock.h"
#include "base/cond.h"
#include "base/fs.h"
#include "base/once.h"
#include "base/thread.h"
#include "platform/env.h"
#include "platform/file_watch.h"
#include "platform/process.h"

namespace app {
namespace {

namespace kobj = platform::kobj;

// instance_mutex_handle: filled once by the gate, emptied by the self-restart.
struct InstanceMutexSlot {
  std::mutex mu;
  std::optional<kobj::MutexHandle> handle;
};
InstanceMutexSlot& instance_mutex_slot() {
  static base::NoDestructor<InstanceMutexSlot> slot;
  return *slot;
}

}  // namespace

GateVerdict gate_verdict(const platform::SysResult<kobj::CreatedMutex>& created) {
  if (!created) {
    const std::uint32_t code = created.error().code;
    return code == platform::kErrorAccessDenied || code == platform::kobj::kErrorBusy ? GateVerdict::Duplicate
                                                                                 : GateVerdict::NoGate;
  }
  return created->already_existed ? GateVerdict::Duplicate : GateVerdict::Instance;
}

namespace {

// The restarting process this one succeeds, from the environment, which it leaves without the variable.
std::optional<platform::process::Pid> take_restart_predecessor() {
  const std::optional<std::string> value = platform::env::get_value(kRestartPredecessorVariable);
  if (!value) return std::nullopt;
  (void)platform::env::remove(kRestartPredecessorVariable);
  platform::process::Pid pid = 0;
  const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), pid);
  if (ec != std::errc() || end != value->data() + value->size() || pid == 0) return std::nullopt;
  if (pid == platform::process::current_pid()) return std::nullopt;
  return pid;
}

// Waits for the predecessor to end; true once it has (or was gone already). The wait is bounded: an id
// given again to another process meanwhile costs at most that.
bool predecessor_ended(platform::process::Pid pid) {
  namespace process = platform::process;
  auto handle = process::open_process(pid, process::kSynchronize);
  if (!handle) return process::is_no_such_process(handle.error());
  auto waited = process::wait_process(*handle, kPredecessorWaitMs);
  return waited && *waited == process::WaitOutcome::Signalled;
}

// The gate handed over by the predecessor, taken up; nothing when none came or the value names no handle
// of the gate here (the handle, if any, is then left alone). The variable is removed either way.
std::optional<kobj::MutexHandle> take_handed_gate() {
  const std::optional<std::string> value = platform::env::get_value(kRestartGateVariable);
  if (!value) return std::nullopt;
  (void)platform::env::remove(kRestartGateVariable);
  std::uintptr_t handle = 0;
  const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), handle);
  if (ec != std::errc() || end != value->data() + value->size()) return std::nullopt;
  auto adopted = kobj::adopt_inherited_mutex(kInstanceMutexName, handle);
  if (!adopted) return std::nullopt;
  return std::move(*adopted);
}

void keep_instance_mutex(kobj::MutexHandle handle) {
  std::lock_guard<std::mutex> lk(instance_mutex_slot().mu);
  instance_mutex_slot().handle = std::move(handle);
}

}  // namespace

std::optional<int> run_single_instance_gate(const std::vector<std::string>& args) {
  const std::optional<platform::process::Pid> predecessor = take_restart_predecessor();
  if (std::optional<kobj::MutexHandle> handed = take_handed_gate()) {
    // The gate came with this process and was never free: no launch can have slipped in. The predecessor
    // ends on its own shortly; start-up waits for that, so two instances never run side by side.
    keep_instance_mutex(std::move(*handed));
    if (predecessor) (void)predecessor_ended(*predecessor);
    return std::nullopt;
  }
  auto created = kobj::create_named_mutex(kInstanceMutexName, /*initial_owner=*/true);
  GateVerdict verdict = gate_verdict(created);
  // A self-restart's predecessor holds the gate until it ends: the gate passes to this process then.
  if (verdict == GateVerdict::Duplicate && predecessor && predecessor_ended(*predecessor)) {
    if (created) created->handle.reset();
    created = kobj::create_named_mutex(kInstanceMutexName, /*initial_owner=*/true);
    verdict = gate_verdict(created);
  }
  if (created) keep_instance_mutex(std::move(created->handle));
  if (verdict != GateVerdict::Duplicate) return std::nullopt;

  if (has_arg(args, "--restore-organizer")) return 1;
  if (has_arg(args, "--autostart")) {
    append_attach_log_direct("gate duplicate_launch mode=autostart action=exit");
    return 0;
  }
  std::string notice(kDuplicateLaunchNotice);
  notice += '\n';
  std::fwrite(notice.data(), 1, notice.size(), stdout);
  std::fflush(stdout);
  append_attach_log_direct("gate duplicate_launch mode=manual action=open_editor");
  request_show_editor();
  return 0;
}

platform::SysResult<platform::process::Pid> spawn_successor(const std::filesystem::path& exe,
                                                             const std::vector<std::string>& args) {
  namespace process = platform::process;
  auto forget_hand_over = [] {
    (void)platform::env::remove(kRestartPredecessorVariable);
    (void)platform::env::remove(kRestartGateVariable);
  };
  if (!platform::env::set(kRestartPredecessorVariable, std::to_string(process::current_pid()))) {
    forget_hand_over();
    return platform::sys_error("SetEnvironmentVariableW", platform::kErrorNotEnoughMemory);
  }
  // Under the slot's lock: the handle cannot go while it is handed on.
  std::lock_guard<std::mutex> lk(instance_mutex_slot().mu);
  std::optional<kobj::MutexHandle>& gate = instance_mutex_slot().handle;
  if (!gate || !*gate) {
    auto started = process::spawn_detached(exe, args);
    if (!started) forget_hand_over();
    return started;
  }
  const process::NativeHandle value = kobj::mutex_native_handle(*gate);
  if (!platform::env::set(kRestartGateVariable, std::to_string(value))) {
    forget_hand_over();
    return platform::sys_error("SetEnvironmentVariableW", platform::kErrorNotEnoughMemory);
  }
  auto started = process::spawn_detached_inheriting(exe, args, {value});
  if (!started) {
    forget_hand_over();
    return started;
  }
  // The successor holds its own reference now. Closing ours releases nothing it holds (the name stays
  // taken by its reference), and from here on it is the one holder.
  gate.reset();
  return started;
}

std::optional<kobj::MutexHandle> take_instance_mutex_handle() {
  std::lock_guard<std::mutex> lk(instance_mutex_slot().mu);
  return std::exchange(instance_mutex_slot().handle, std::nullopt);
}

void request_show_editor() {
  const auto profile = user_profile_dir();
  if (!profile) return;
  const std::filesystem::path folder = *profile / ".quillmere";
  (void)base::fs::create_dir_all(folder);
  const std::int64_t now = base::clock::unix_ms();
  auto written = base::fs::write_file(folder / kShowEditorRequestFile, std::to_string(now < 0 ? 0 : now));
  if (written) return;
  // The launch still ends as a duplicate; the request that did not reach the running copy is said once,
  // on the console and in the attach log, or in the log's fallback file when the data folder cannot take it
  // either (a program started from the desktop has no console to read).
  const std::string line = "gate show_editor_request_failed path=" +
                           base::fs::path_utf8(folder / kShowEditorRequestFile) + " error=" + written.error().text();
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  if (!append_attach_log_direct(line)) (void)append_attach_log_fallback(line);
}

namespace {

// A duplicate launch writes a Unix-milliseconds number; anything longer is not a request, and reading it
// whole every second would let any file of that name grow the program.
constexpr std::size_t kShowEditorRequestCap = 64;

}  // namespace

ShowEditorWatch begin_show_editor_watch(const std::filesystem::path& data_folder) {
  ShowEditorWatch watch{data_folder / kShowEditorRequestFile, {}};
  watch.baseline = base::fs::read_file_capped(watch.file, kShowEditorRequestCap).value_or(std::string());
  return watch;
}

bool show_editor_watch_step(ShowEditorWatch& watch) {
  auto now = base::fs::read_file_capped(watch.file, kShowEditorRequestCap);
  if (!now || *now == watch.baseline) return false;
  watch.baseline = std::move(*now);
  return true;
}

namespace {

// The checks' period: a request is seen within about a second, and a burst of requests shows the panel once.
constexpr std::int64_t kShowEditorCheckMs = 1000;

void watch_loop(ShowEditorWatch watch, const std::function<void()>& show_editor) {
  const auto wake = std::make_shared<base::WakeSignal>();
  std::optional<platform::FileChangeWatch> notify;
  std::int64_t last = base::clock::steady_ms();
  for (;;) {
    if (notify && !notify->live()) notify.reset();  // the folder went away: poll until it is back
    if (!notify) {
      auto started = platform::watch_file_changes(watch.file.parent_path(), watch.file.filename().string(),
                                                  [wake] { wake->wake(); });
      if (started) {
        notify = std::move(*started);
        wake->wake();  // a request may have come before the watch began
      }
    }
    if (notify) {
      (void)wake->wait_until(base::clock::kNoDeadline);
      const std::int64_t due = last + kShowEditorCheckMs;
      if (const std::int64_t now = base::clock::steady_ms(); now < due) base::clock::sleep_ms(due - now);
    } else {
      base::clock::sleep_ms(kShowEditorCheckMs);
    }
    last = base::clock::steady_ms();
    if (!show_editor_watch_step(watch)) continue;
    attach_log("show_editor requested (duplicate launch gated)");
    if (show_editor) show_editor();
  }
}

}  // namespace

void show_editor_request_watcher(const std::function<void()>& show_editor) {
  auto folder = ensure_data_dir();
  if (!folder) return;
  watch_loop(begin_show_editor_watch(*folder), show_editor);
}

void start_show_editor_watcher(std::function<void()> show_editor) {
  // The baseline is taken here, before the caller goes on: a request written after set-up has started the
  // watcher is never mistaken for the baseline.
  auto folder = ensure_data_dir();
  if (!folder) return;
  base::spawn_detached("yib-show-editor-watch",
                       [watch = begin_show_editor_watch(*folder), show_editor = std::move(show_editor)]() mutable {
                         watch_loop(std::move(watch), show_editor);
                       });
}

}  // namespace app
