// The process-wide state that every process backend keeps the same way (see process_wide.h).
#include <mutex>
#include <optional>

#include "base/once.h"
#include "platform/process_wide.h"

namespace platform::process {
namespace {

// One mutex guards every field. Readers copy a hook or the step list under it and call the copy
// after unlocking, so a callee may call these setters without deadlocking. An empty args means no
// list has been handed over or read yet.
struct ProcessWide {
  std::mutex lock;
  std::optional<std::vector<std::string>> args;
  ProcessSettings settings;
  std::function<void(int)> exit_hook;
  std::vector<std::function<void()>> exit_steps;
  std::function<SysResult<Pid>(const SpawnRequest&)> spawn_hook;
};

ProcessWide& process_wide() {
  static base::NoDestructor<ProcessWide> state;
  return *state;
}

}  // namespace

void set_args_for_testing(std::vector<std::string> list) {
  ProcessWide& wide = process_wide();
  std::lock_guard guard(wide.lock);
  wide.args = std::move(list);
}

ProcessSettings process_settings_for_testing() {
  ProcessWide& wide = process_wide();
  std::lock_guard guard(wide.lock);
  return wide.settings;
}

void set_exit_hook_for_testing(std::function<void(int code)> hook) {
  ProcessWide& wide = process_wide();
  std::lock_guard guard(wide.lock);
  wide.exit_hook = std::move(hook);
}

void add_exit_step(std::function<void()> step) {
  ProcessWide& wide = process_wide();
  std::lock_guard guard(wide.lock);
  wide.exit_steps.push_back(std::move(step));
}

void set_spawn_hook_for_testing(std::function<SysResult<Pid>(const SpawnRequest&)> hook) {
  ProcessWide& wide = process_wide();
  std::lock_guard guard(wide.lock);
  wide.spawn_hook = std::move(hook);
}

namespace detail {

std::vector<std::string> args_or(const std::function<std::vector<std::string>()>& read) {
  ProcessWide& wide = process_wide();
  std::lock_guard guard(wide.lock);
  // `read` runs under the lock, so concurrent first callers store and return one list.
  // set_args_for_testing may replace it later.
  if (!wide.args) wide.args = read();
  return *wide.args;
}

void record_settings(const std::function<void(ProcessSettings&)>& change) {
  ProcessWide& wide = process_wide();
  std::lock_guard guard(wide.lock);
  change(wide.settings);
}

void run_exit_steps() {
  std::vector<std::function<void()>> steps;
  {
    ProcessWide& wide = process_wide();
    std::lock_guard guard(wide.lock);
    // Because the steps run from a copy, a step may call add_exit_step without deadlocking; a step
    // added during the run does not run this time.
    steps = wide.exit_steps;
  }
  for (const auto& step : steps) step();
}

void intercept_exit(int code) {
  std::function<void(int)> hook;
  {
    ProcessWide& wide = process_wide();
    std::lock_guard guard(wide.lock);
    hook = wide.exit_hook;
  }
  // Without a hook the function returns and the caller goes on to end the process. With one, the
  // throw follows once the hook returns.
  if (!hook) return;
  hook(code);
  throw ExitInterceptedForTesting{code};
}

std::function<SysResult<Pid>(const SpawnRequest&)> spawn_hook() {
  ProcessWide& wide = process_wide();
  std::lock_guard guard(wide.lock);
  return wide.spawn_hook;
}

}  // namespace detail
}  // namespace platform::process
