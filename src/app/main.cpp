// Process entry of Quillmere's native host on Linux: real POSIX kernel services under a simulated Windows
// desktop. The simulated desktop starts with its shell (explorer.exe's desktop windows), as a logged-on
// Windows session has, then the program's own entry runs on this thread.
//
// YIB_SIM_EXIT_AFTER_MS=<n> (the run command's test switch, no Windows counterpart): n milliseconds after
// the framework's set-up, the program asks the framework to exit with code 0, so tests and scripts can run
// the whole start-up in a child process and see it end. Right after set-up it prints
// "[yib] sim run ends in <n> ms (YIB_SIM_EXIT_AFTER_MS)", the sign that set-up has finished.
#include <charconv>
#include <cstdio>
#include <cstdint>
#include <optional>
#include <string>

#include "app/entry.h"
#include "app/wiring.h"
#include "base/clock.h"
#include "base/fatal.h"
#include "base/thread.h"
#include "core/attach_log.h"
#include "platform/env.h"
#include "platform/framework.h"
#include "platform/process.h"
#include "platform/sim/shell_control.h"

namespace {

std::optional<std::int64_t> exit_after_ms() {
  auto text = platform::env::get_value("YIB_SIM_EXIT_AFTER_MS");
  if (!text) return std::nullopt;
  std::int64_t ms = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), ms);
  if (ec != std::errc() || end != text->data() + text->size() || ms < 0) return std::nullopt;
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  platform::process::ignore_broken_pipe_signal();
  platform::process::share_one_heap();
  platform::process::set_args_for_process(argc, argv);
  platform::sim::start_shell();
  // The Windows folder's programs (explorer.exe, taskkill.exe) are the simulated shell's.
  platform::process::set_system_program_handler(platform::sim::shell_spawn_hook());

  app::EntryServices services = app::default_entry_services();
  if (auto ms = exit_after_ms()) {
    services.after_setup = [ms = *ms](const platform::framework::App& app) {
      std::printf("[yib] sim run ends in %lld ms (YIB_SIM_EXIT_AFTER_MS)\n", static_cast<long long>(ms));
      std::fflush(stdout);
      base::spawn_detached("yib-sim-exit-timer", [app, ms] {
        base::clock::sleep_ms(ms);
        platform::framework::exit(app, 0);
      });
    };
  }
  int code = 0;
  // A fatal error on this thread has run the panic hook; the process then ends as a failed run does.
  if (!base::run_guarded("main", [&] { code = app::run_entry(platform::process::args(), std::move(services)); })) {
    code = 101;
  }
  // Lines an autostart run still queues would die with the process.
  app::flush_attach_log_queue();
  platform::process::exit_process(code);
}
