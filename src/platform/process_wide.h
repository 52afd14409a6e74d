// The process-wide state every process backend keeps the same way: the argument list handed over, the
// process settings made, and the test seams for exit and spawning. Backends only.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"

namespace platform::process::detail {

// The argument list handed over; the first call without one stores what `read` answers.
std::vector<std::string> args_or(const std::function<std::vector<std::string>()>& read);
// Applies `change` to the recorded settings.
void record_settings(const std::function<void(ProcessSettings&)>& change);
// Runs the exit steps (add_exit_step); exit_process calls it first.
void run_exit_steps();
// With an exit hook installed: calls it and throws ExitInterceptedForTesting. Without one: returns.
void intercept_exit(int code);
// The spawn hook installed for tests; empty when none.
std::function<SysResult<Pid>(const SpawnRequest&)> spawn_hook();
// The program path as a command line begins with it: in double quotes when it holds a blank or a tab.
std::string program_part(std::string_view exe);

}  // namespace platform::process::detail
