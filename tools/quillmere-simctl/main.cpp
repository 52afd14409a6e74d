// quillmere-simctl [--virtual-time] [--scene classic|raised] [-- PROGRAM ARGUMENTS]
// Runs the program in-process on the simulated platform and drives it from outside: one JSON request per
// line on standard input, one JSON answer per line on standard output. Whatever the program itself writes
// to standard output goes to standard error, so the answers stay one object per line.
//
// Requests ("op" and its members; every answer has "op", "ok", and "error" when it failed):
//   monitors   list: [{x, y, w, h, dpi?, primary?, work?: {x, y, w, h}, interface?, description?}]
//              before start: the monitors the program starts with; after start: a display change
//              (WM_DISPLAYCHANGE); a monitor keeps its display id by keeping its interface name
//   start | quit                                 quit answers "code" and the console ends with it
//   idle | advance ms                            (--virtual-time) answer "now", the clock's steady ms
//   log                                          "lines": attach-log lines since the last call
//   wake_ups                                     "count": timed wake-ups of the process so far (a thread
//                                                woke at the deadline of its sleep or timed wait), and
//                                                "threads": [{name, count}]
//   cpu                                          "us": the console process's CPU time so far;
//                                                "console_us": the part the request thread spent;
//                                                "pages_us": the part the simulated pages spent
//   windows | dialogs | answer_dialogs with: ok|yes|no|cancel
//   pages                                        framework windows and host ponds with their web views
//   page_scripts page | page_messages page       since the last call; page: a window label, "host",
//   page_post page message                       or "host:<handle>"; page_post sends any message as is
//   page_invoke page cmd args?                   as the page's bridge: {id "<session>:<n>", cmd, args};
//                                                "id", and "result", or "error" with "rejected"
//   page_transfer page hang: [method...]         the pond page's transfer runtime stops answering those
//   page_crash page kind? args?                  the page's web view reports a process failure (kind 0, the
//                                                default: its browser process exits; args false: the event
//                                                comes without its arguments)
//   invoke label cmd args? origin?               "result", or "error" with "rejected" from the command
//   scheme label path                            "status", "contentType", "body" ("base64": true for bytes)
//   mouse event: move|left_down|left_up|right_down|right_up|wheel, x, y, delta (wheel)
//   input                                        "events": what each mouse event did since the last call
//   key vk, down                                 the user presses (true) or releases a key
//   uia rect, chain: [{type, class?}...]|desktop_icon|bare_desktop
//                                                the UI Automation elements at the rectangle's points
//   power event: suspend|resume|display_off|display_on|display_dimmed
//   session event: lock|unlock, or code: N | tray (its menu, and "icons": the notification area's icons,
//                                                {owner, id, tooltip, thisProcess}, a dead process's too)
//                                                | tray id (chooses a menu item)
//   shell_restart delay_ms?, taskbar_created_ms?  the new shell's windows and its "TaskbarCreated" that long
//                                                after the old shell ended (default 0; the broadcast follows
//                                                the windows)
//   program_window title, x, y, w, h, exe?       a window of another program, shown without activation;
//                                                "hwnd". close: HWND closes it
//   program_window_move hwnd, x, y, w, h         that window moves or resizes, without activation
//   desktop_window exe, class, rect, title?, place?, product?, version?
//                                                another program's desktop-layer window; "pid", "hwnd"
//   fail call, code, times?                      that Win32 call fails (times: 1 by default, -1 for ever);
//                                                fail clear: true lifts every injected failure
//   cut_write step, file?, skip?, kill?, times?  a document write fails (or, kill: the process ends) at that
//                                                step (times: 1 by default, -1 until cleared); cut_write
//                                                clear: true disarms; "pending" when asked without a step
//   hold_successor                               after the program's next self-restart the successor answers
//                                                {"op":"held","ok":true} and waits for "start" instead of
//                                                starting the program at once
//   elevation answers?: [allow|cancel|abort_only], fail_hr?
//                                                the next elevation prompts; "operations" so far
// When the program ends by itself the last line is {"op":"exit","ok":true,"code":N}. When it restarts itself
// the answer of the request in flight is {"op":"restart","ok":true,"code":N}: its successor (this program
// again, started by the program with the program's arguments) has the session, starts the program at once
// and answers the requests that follow (handover.h).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "console.h"
#include "handover.h"
#include "platform/process.h"

namespace {

// One line of standard input, read byte by byte: nothing past the line is taken from the descriptor, so
// a successor after a restart finds every request this process did not answer. False at the end.
bool read_request_line(std::string& line) {
  line.clear();
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return !line.empty();
    if (c == '\n') return true;
    line.push_back(c);
  }
}

}  // namespace

int main(int argc, char** argv) {
  platform::process::ignore_broken_pipe_signal();
  platform::process::share_one_heap();
  std::vector<std::string> args(argv + 1, argv + argc);
  // Started by the program's self-restart: the predecessor's session goes on, every argument is the program's.
  auto handed = simctl::take_handover(args);
  auto options = handed ? std::move(*handed) : simctl::parse_options(args);
  if (!options) {
    std::fprintf(stderr, "quillmere-simctl: %s\nusage: quillmere-simctl [--virtual-time] [--scene classic|raised] "
                         "[-- PROGRAM ARGUMENTS]\n", options.error().c_str());
    return 2;
  }

  // The answers keep the real standard output (a successor: the predecessor's answer stream); descriptor 1
  // becomes standard error for the program.
  std::fflush(stdout);
  const int answer_fd = options->resume ? options->resume->answer_fd : ::dup(STDOUT_FILENO);
  if (answer_fd < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    std::perror("quillmere-simctl: standard output");
    return 2;
  }
  // A pipe holds a whole large answer (a 1 MiB settings document) where the system allows it, so writing
  // one is not a run of sleeps and wake-ups while the reader drains 64 KiB at a time. Best effort.
  (void)::fcntl(answer_fd, F_SETPIPE_SZ, 1 << 20);
  FILE* answers = ::fdopen(answer_fd, "w");
  if (!answers) {
    std::perror("quillmere-simctl: standard output");
    return 2;
  }
  static std::mutex answer_mu;
  simctl::Console console(std::move(*options), [answers](std::initializer_list<std::string_view> line) {
    std::lock_guard<std::mutex> lk(answer_mu);
    for (std::string_view part : line) std::fwrite(part.data(), 1, part.size(), answers);
    std::fputc('\n', answers);
    std::fflush(answers);
  });
  console.set_program_path(argc > 0 ? argv[0] : "quillmere-simctl");
  console.prepare();
  // A self-restart of the program starts this executable again: it picks the session up.
  simctl::arm_handover(answer_fd);
  if (console.options().resume) {
    // The successor starts the program on the predecessor's monitors, as the program's restart does.
    if (const auto& monitors = console.options().resume->monitors) {
      const json::Object answer = console.handle(json::Value(json::Object{{"op", "monitors"}, {"list", *monitors}}));
      if (answer.contains("error")) console.write(answer);
    }
    if (console.options().resume->hold_start) {
      console.write({{"op", "held"}, {"ok", true}});
    } else {
      const json::Object started = console.handle(json::Value(json::Object{{"op", "start"}}));
      if (started.contains("error")) console.write(started);
    }
  }

  std::string line;
  int code = 0;
  for (;;) {
    if (!read_request_line(line)) {
      code = console.finish();
      break;
    }
    console.handle_line(line);
    if (auto done = console.done()) {
      code = *done;
      break;
    }
  }
  // Threads of the program may still run: end at once, as the program's own exit does (not through
  // exit_process, whose hook reports the program's end).
  std::fflush(nullptr);
  ::_exit(code);
}
