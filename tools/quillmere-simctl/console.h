// The simulation console: one request object in, one answer object out. Each op only reaches the
// simulation's control API or the program's entry; the console adds no behaviour of its own.
//
// Threads: handle() runs on the console's reader thread only. The program runs on its own tracked main
// thread once "start" has run; the log sink and the exit hook are called from any thread.
#pragma once

#include <chrono>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/result.h"
#include "platform/sim/shell_control.h"

namespace simctl {

struct Options {
  bool virtual_time = false;
  // The shell the desktop starts with, as a logged-on session has one.
  std::optional<platform::sim::ShellLayout> scene = platform::sim::ShellLayout::Raised;
  std::vector<std::string> program_args;             // after "--"

  // Set in a successor after the program's self-restart (see handover.h): the session goes on from here.
  struct Resume {
    std::int64_t unix_ms = 0;    // the predecessor's clock when it ended
    std::int64_t steady_ms = 0;
    std::filesystem::path sim_folder;      // the registry hive lives there
    std::optional<json::Value> monitors;   // the last "monitors" list
    std::vector<std::string> log_lines;    // attach-log lines not read yet
    int answer_fd = -1;                    // the predecessor's answer stream, inherited
    std::int64_t shell_windows_at = 0;     // steady ms: a restarted shell's windows appear then
    std::int64_t taskbar_created_at = 0;   // and its "TaskbarCreated" goes out then
    bool hold_start = false;               // "hold_successor": wait for "start" instead of starting at once
  };
  std::optional<Resume> resume;
};

// Parses the console's own command line (argv[1..]). The error names the bad argument.
base::Result<Options> parse_options(const std::vector<std::string>& args);

// The members an op adds to its answer; an error becomes {"ok":false,"error":...}. An answer object that
// holds "error" itself is a failure with further members.
using OpResult = base::Result<json::Object>;

class Console;
using OpFn = OpResult (*)(Console&, const json::Object& request);

// Writes one answer line, given in parts written one after the other (so a large part already written
// elsewhere is not copied into the line); safe from any thread.
using AnswerSink = std::function<void(std::initializer_list<std::string_view> line)>;

class Console {
 public:
  Console(Options options, AnswerSink sink);

  // Sets the simulation up for a session: clock, scene, message boxes held for answer_dialogs, log capture.
  void prepare();

  // Handles one input line and writes its answer. Blank lines are skipped.
  void handle_line(std::string_view line);
  json::Object handle(const json::Value& request);

  // Called when input ends without "quit": a running program is asked to quit; answers the console's exit
  // code.
  int finish();

  // Set by "quit": the console stops reading and ends with this code.
  std::optional<int> done() const { return done_; }
  void set_done(int code) { done_ = code; }

  // Writes a line of its own (the program's exit outside "quit").
  void write(json::Object answer);

  // An op's "result" that is already compact JSON (a command's answer as the page receives it): the answer
  // line of the request being handled carries it as written, with no copy of the value.
  void set_written_result(std::shared_ptr<const std::string> text) { written_result_ = std::move(text); }

  const Options& options() const { return options_; }
  // The program path the entry sees first in its arguments (the console's own).
  const std::string& program_path() const { return program_path_; }
  void set_program_path(std::string path) { program_path_ = std::move(path); }

  // ---- shared by the ops ----
  // Program state.
  bool started() const { return started_; }
  void set_started() { started_ = true; }

  // Lines the attach log echoed since the last take. The program's respawn line is noted: its end then
  // hands the session to its successor.
  void add_log_line(std::string_view line);
  std::vector<std::string> take_log_lines();
  bool respawning() const { return respawning_.load(); }

  // Starts the scene's shell (none without a scene). A successor's shell that was still restarting when the
  // predecessor ended shows its windows and broadcasts "TaskbarCreated" when the predecessor's would have.
  void start_scene();
  // A restarted shell's windows appear, and its "TaskbarCreated" goes out, at these steady ms.
  std::int64_t shell_windows_at() const { return shell_windows_at_; }
  std::int64_t taskbar_created_at() const { return taskbar_created_at_; }
  void set_shell_restart(std::int64_t windows_at, std::int64_t taskbar_created_at) {
    shell_windows_at_ = windows_at;
    taskbar_created_at_ = taskbar_created_at;
  }

  // Set by "hold_successor": a successor after the program's self-restart announces itself and waits for
  // "start" rather than starting the program at once.
  bool hold_successor() const { return hold_successor_.load(); }
  void set_hold_successor() { hold_successor_.store(true); }

  // The monitors the desktop has now (the last "monitors" list), for a successor.
  const std::optional<json::Value>& monitors() const { return monitors_; }
  void set_monitors(json::Value list) { monitors_ = std::move(list); }

  // Up to which position of its log the page scripts / host messages of a web view were already handed out.
  std::map<std::uint64_t, std::uint64_t> scripts_seen;
  std::map<std::uint64_t, std::uint64_t> messages_seen;
  // Likewise for the input records the "input" op handed out.
  std::uint64_t& input_seen() { return input_seen_; }

 private:
  Options options_;
  std::shared_ptr<const std::string> written_result_;
  AnswerSink sink_;
  std::string program_path_ = "quillmere";
  bool started_ = false;
  std::uint64_t input_seen_ = 0;
  std::optional<int> done_;
  std::mutex log_mu_;
  std::vector<std::string> log_lines_;
  std::atomic<bool> respawning_{false};
  std::atomic<bool> hold_successor_{false};
  std::optional<json::Value> monitors_;
  std::int64_t shell_windows_at_ = 0;
  std::int64_t taskbar_created_at_ = 0;
};

// ---- request helpers ----

// A member of the request, with the type the op needs; the error names the member.
base::Result<std::string> string_arg(const json::Object& request, std::string_view name);
base::Result<std::int64_t> integer_arg(const json::Object& request, std::string_view name);
std::optional<std::string> optional_string_arg(const json::Object& request, std::string_view name);

json::Value num(std::int64_t v);

// Ends the session with the program's code when a thread of it ends the process.
void install_exit_hook(Console& console);

// The request the reader thread is answering, named by its op, from before it is handled until its answer
// is written. A program that ends meanwhile writes its last line after that answer, not in its place,
// unless the request waits on the program (time moving, a command's answer): the program's end answers
// that one. False when the program has already ended: the session is over and the request is not handled.
bool begin_answer(std::string_view op);
void end_answer();

// ---- the op tables, one per file ----
void add_desktop_ops(std::map<std::string, OpFn, std::less<>>& ops);
void add_page_ops(std::map<std::string, OpFn, std::less<>>& ops);
void add_program_ops(std::map<std::string, OpFn, std::less<>>& ops);

// How long the console waits in real time for an answer or for the program to go idle.
inline constexpr std::int64_t kRealWaitMs = 30'000;

// Waits for a receiver's value as the clock allows: in real time up to kRealWaitMs; under the virtual
// clock until the program is idle, since only "advance" moves time and a wait for a later deadline would
// never end by itself.
template <class T>
base::Result<T> await_answer(base::Receiver<T>& rx) {
  if (!base::clock::is_virtual()) {
    auto got = rx.recv_timeout(kRealWaitMs);
    if (got) return std::move(*got);
    if (got.error() == base::RecvError::Timeout) return base::err("no answer within 30 s");
    return base::err("the request was dropped without an answer");
  }
  for (int round = 0; round < 2; ++round) {
    auto got = rx.try_recv();
    if (got) return std::move(*got);
    if (got.error() == base::RecvError::Disconnected) return base::err("the request was dropped without an answer");
    if (round == 0 && !base::clock::run_until_idle(std::chrono::milliseconds(kRealWaitMs))) {
      return base::err("the program did not become idle within 30 s");
    }
  }
  return base::err("no answer while the program is idle (virtual time moves only by \"advance\")");
}

}  // namespace simctl
