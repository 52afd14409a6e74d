// The simulated shell's services to the program: ShellExecuteW, the file operation with its elevation
// prompt (files move for real on the local file system), and the notifications the tests raise with any
// code. State is guarded by the window manager's lock.
#include <cstring>
#include <deque>
#include <system_error>

#include "base/clock.h"
#include "platform/shell.h"
#include "platform/sim/com_internal.h"
#include "platform/sim/shell_control.h"
#include "platform/sim/wm_state.h"

namespace platform {

using namespace sim::wm;
using sim::ElevationAnswer;
using sim::FileOperationRecord;
using sim::ShellExecuteRecord;

namespace {

// ShellExecuteW result when no test has scripted one; any value above 32 counts as success for
// that call, so the default opens successfully.
constexpr std::intptr_t kDefaultExecuteResult = 42;
constexpr std::uint32_t kHrFileNotFound = 0x80070002;
constexpr std::uint32_t kHrAccessDenied = 0x80070005;

// Everything tests script or inspect for the shell calls, kept while the window manager's lock is
// held. The answers queue is used up front first, one per prompt, and failure_after_move is a
// one-shot HRESULT cleared by the move that reports it.
struct OpsState {
  std::intptr_t execute_result = kDefaultExecuteResult;
  sim::RecordLog<ShellExecuteRecord> executes;
  std::deque<ElevationAnswer> answers;
  bool elevation_required = true;
  std::uint32_t failure_after_move = 0;
  sim::RecordLog<FileOperationRecord> operations;
};

OpsState& ops_state() {
  // Created on first use, and the static initializer runs once, so the reset hook is registered
  // only once. The object is never deleted, so it is not destroyed at program exit and later
  // resets still find it.
  static OpsState* const st = [] {
    auto* p = new OpsState();
    add_reset_hook([] {
      State& s = state();
      Lock lk(s.mu);
      // A reset swaps in a default OpsState: execute result back to 42, logs and answers emptied,
      // elevation required again.
      ops_state() = OpsState();
    });
    return p;
  }();
  return *st;
}

// Posts to the thread that owns `h`. If the window is gone or its thread is not known, the message
// is dropped without error. The payload goes with the message so the memory an lparam points into
// lives as long as the message.
void post_to(State& s, Hwnd h, std::uint32_t message, Wparam wparam, Lparam lparam, std::shared_ptr<void> payload) {
  Window* w = find(s, h);
  if (!w) return;
  auto t = s.threads.find(w->tid);
  if (t == s.threads.end()) return;
  enqueue_posted(s, *t->second,
                 Msg{h, message, wparam, lparam, static_cast<std::uint32_t>(base::clock::steady_ms()), {}},
                 std::move(payload));
}

}  // namespace

// Each call is logged before anything can fail, so tests also see calls that were failed by
// injection.
std::intptr_t shell_execute_open(Hwnd owner, std::string_view target) {
  State& s = state();
  Lock lk(s.mu);
  OpsState& st = ops_state();
  st.executes.push_back(ShellExecuteRecord{owner, std::string(target), base::clock::steady_ms()});
  // An injected code wins over the existence check and the scripted result.
  if (auto code = take_injection(s, "ShellExecuteW")) return static_cast<std::intptr_t>(code);
  // A local file or folder that is not there: the shell finds nothing to open (SE_ERR_FNF).
  const std::filesystem::path path(target);
  std::error_code ec;
  // Only absolute paths are checked. A URL or other relative target never counts as missing and
  // gets the scripted result. exists with an error_code does not throw and reports false on error,
  // so an unreadable path also answers 2.
  if (path.is_absolute() && !std::filesystem::exists(path, ec)) return 2;
  return st.execute_result;
}

// Runs the steps of a shell file operation in order, each of which can be failed by injection:
// create, flags, source item, target folder item, MoveItem, PerformOperations. Then come the
// elevation prompt, the program's sink, the real move and GetAnyOperationsAborted. The result is
// true only when the prompt's answer aborted the move.
SysResult<bool> shell_move_item(const std::filesystem::path& source, const std::filesystem::path& target_folder,
                                std::string_view new_name, std::uint32_t flags,
                                const std::function<std::uint32_t()>& pre_move_item) {
  State& s = state();
  Lock lk(s.mu);
  OpsState& st = ops_state();
  // Logged before any check, with prompted false and hr 0, so a failing step still leaves a record
  // for fail to update.
  st.operations.push_back(FileOperationRecord{source, target_folder, std::string(new_name), flags, false, {}, 0});
  // By position: other operations may be logged (and the log trimmed) while the sink runs without the lock.
  const std::uint64_t position = st.operations.total() - 1;
  auto record = [&] { return ops_state().operations.at_position(position); };
  // Records the HRESULT on this call's record if the log still holds it, then builds the error the
  // caller gets.
  auto fail = [&](std::string_view call, std::uint32_t hr) -> SysResult<bool> {
    if (FileOperationRecord* r = record()) r->hr = hr;
    return sys_error(call, hr);
  };
  constexpr std::string_view kCreate = "CoCreateInstance(FileOperation)";
  if (!sim::com_entered()) return fail(kCreate, 0x800401F0);  // CO_E_NOTINITIALIZED
  if (auto code = take_injection(s, kCreate)) return fail(kCreate, code);
  if (auto code = take_injection(s, "SetOperationFlags")) return fail("SetOperationFlags", code);
  std::error_code ec;
  // The first SHCreateItemFromParsingName injection applies to the source item, the second to the
  // target folder, in that order.
  if (auto code = take_injection(s, "SHCreateItemFromParsingName")) return fail("SHCreateItemFromParsingName", code);
  if (!std::filesystem::exists(source, ec)) return fail("SHCreateItemFromParsingName", kHrFileNotFound);
  if (auto code = take_injection(s, "SHCreateItemFromParsingName")) return fail("SHCreateItemFromParsingName", code);
  // The target must be an existing directory; a file there or an error reads as not found.
  if (!std::filesystem::is_directory(target_folder, ec)) return fail("SHCreateItemFromParsingName", kHrFileNotFound);
  if (auto code = take_injection(s, "MoveItem")) return fail("MoveItem", code);
  if (auto code = take_injection(s, "PerformOperations")) return fail("PerformOperations", code);

  bool aborted = false;
  // The prompt appears only when the caller asks for it and the test has not turned elevation off.
  // An empty answer queue means Allow.
  if ((flags & kFofxShowElevationPrompt) && st.elevation_required) {
    record()->prompted = true;
    ElevationAnswer answer = ElevationAnswer::Allow;
    if (!st.answers.empty()) {
      answer = st.answers.front();
      st.answers.pop_front();
    }
    record()->answer = answer;
    // Cancel fails the whole operation and nothing moves. CancelAbortOnly instead skips the move
    // and still succeeds, returning true.
    if (answer == ElevationAnswer::Cancel) return fail("PerformOperations", kHrErrorCancelled);
    aborted = answer == ElevationAnswer::CancelAbortOnly;
  }
  if (!aborted) {
    // The sink is the program's code: called without the lock.
    lk.unlock();
    const std::uint32_t sink = pre_move_item ? pre_move_item() : 0;
    lk.lock();
    // A nonzero HRESULT from the sink stops the operation before anything moves.
    if (sink != 0) return fail("PerformOperations", sink);
    const std::filesystem::path target = target_folder / std::filesystem::path(std::string(new_name));
    // A failed rename falls back to copy then remove. Any error in that pair reports access
    // denied, and if only the remove failed the copy stays at the target.
    std::filesystem::rename(source, target, ec);
    if (ec) {
      // Across file systems: copy, then remove the source.
      std::error_code ec2;
      if (std::filesystem::copy_file(source, target, ec2) && !ec2) std::filesystem::remove(source, ec2);
      if (ec2) return fail("PerformOperations", kHrAccessDenied);
    }
    // Read again after the unlock, since a test may have set the one-shot failure while the sink
    // ran.
    OpsState& now = ops_state();
    // The file has already moved when this failure is reported; clearing it means only this one
    // operation sees it.
    if (const std::uint32_t hr = now.failure_after_move) {
      now.failure_after_move = 0;
      return fail("PerformOperations", hr);
    }
  }
  // Checked on the aborted path too, so a test can fail the final query either way.
  if (auto code = take_injection(s, "GetAnyOperationsAborted")) return fail("GetAnyOperationsAborted", code);
  return aborted;
}

// ---- control ----

namespace sim {

// Every later ShellExecuteW that is not failed by injection or a missing absolute path returns
// `result`.
void script_shell_execute_result(std::intptr_t result) {
  State& s = state();
  Lock lk(s.mu);
  ops_state().execute_result = result;
}

std::vector<ShellExecuteRecord> shell_executes() {
  State& s = state();
  Lock lk(s.mu);
  return ops_state().executes.items();
}

void script_elevation_answers(std::vector<ElevationAnswer> answers) {
  State& s = state();
  Lock lk(s.mu);
  // Replaces any unused answers rather than adding to them.
  ops_state().answers.assign(answers.begin(), answers.end());
}

void set_elevation_required(bool required) {
  State& s = state();
  Lock lk(s.mu);
  ops_state().elevation_required = required;
}

// Only the next move that actually happens reports `hr`, after the file has moved.
void report_failure_after_move(std::uint32_t hr) {
  State& s = state();
  Lock lk(s.mu);
  ops_state().failure_after_move = hr;
}

std::vector<FileOperationRecord> file_operations() {
  State& s = state();
  Lock lk(s.mu);
  return ops_state().operations.items();
}

void session_change(Wparam code) {
  State& s = state();
  Lock lk(s.mu);
  // Copied so the loop walks a fixed list while it posts. A window that has gone or whose thread
  // is unknown is skipped by post_to.
  const std::vector<Hwnd> targets = s.session_registrations;
  for (Hwnd h : targets) post_to(s, h, kWmWtsSessionChange, code, 1, nullptr);
}

void power_setting_change(const Guid& setting, std::vector<std::uint8_t> data) {
  State& s = state();
  Lock lk(s.mu);
  std::vector<Hwnd> targets;
  // One entry per registration, so a window registered twice receives the notification twice.
  for (const auto& [handle, reg] : s.power_registrations) targets.push_back(reg.hwnd);
  for (Hwnd h : targets) {
    // GUID, DataLength, Data[]: at least the size of the 4-byte form, so a reader of that form stays inside.
    auto record = std::make_shared<std::vector<std::uint8_t>>(
        std::max<std::size_t>(sizeof(Guid) + 4 + data.size(), sizeof(PowerBroadcastSetting)), 0);
    const std::uint32_t length = static_cast<std::uint32_t>(data.size());
    std::memcpy(record->data(), &setting, sizeof(Guid));
    std::memcpy(record->data() + sizeof(Guid), &length, 4);
    if (!data.empty()) std::memcpy(record->data() + sizeof(Guid) + 4, data.data(), data.size());
    // The lparam points into this target's own buffer. The aliasing shared_ptr keeps the vector
    // alive as long as the posted message holds it.
    const Lparam lparam = reinterpret_cast<Lparam>(record->data());
    post_to(s, h, kWmPowerBroadcast, kPbtPowerSettingChange, lparam, std::shared_ptr<void>(record, record.get()));
  }
}

}  // namespace sim
}  // namespace platform
