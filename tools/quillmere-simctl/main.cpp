// quillmere-simctl [--virtual-time] [--scene classic|raised] [-- PROGRAM ARGUMENTS]
// Runs the program in-process on the simulated platform and drives it from outside: one JSON request per
// line on standard input, one JSON answer per line on standard output. Whatever the program itself writes
// to standard output goes to standard error, so the answers stay one object per line.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "console.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  platform::process::ignore_broken_pipe_signal();
  std::vector<std::string> args(argv + 1, argv + argc);
  auto options = simctl::parse_options(args);
  if (!options) {
    std::fprintf(stderr, "quillmere-simctl: %s\nusage: quillmere-simctl [--virtual-time] [--scene classic|raised] "
                         "[-- PROGRAM ARGUMENTS]\n", options.error().c_str());
    return 2;
  }

  // The answers keep the real standard output; descriptor 1 becomes standard error for the program.
  std::fflush(stdout);
  const int answer_fd = ::dup(STDOUT_FILENO);
  if (answer_fd < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    std::perror("quillmere-simctl: standard output");
    return 2;
  }
  FILE* answers = ::fdopen(answer_fd, "w");
  if (!answers) {
    std::perror("quillmere-simctl: standard output");
    return 2;
  }
  static std::mutex answer_mu;
  simctl::Console console(std::move(*options), [answers](std::string_view line) {
    std::lock_guard<std::mutex> lk(answer_mu);
    std::fwrite(line.data(), 1, line.size(), answers);
    std::fputc('\n', answers);
    std::fflush(answers);
  });
  console.prepare();

  std::string line;
  int code = 0;
  for (;;) {
    if (!std::getline(std::cin, line)) {
      code = console.finish();
      break;
    }
    console.handle_line(line);
    if (auto done = console.done()) {
      code = *done;
      break;
    }
  }
  std::fflush(answers);
  // Threads of the program may still run: end at once, as the program's own exit does.
  platform::process::exit_process(code);
}
