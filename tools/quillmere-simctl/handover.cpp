/*
 * Carries a console session across the program's self-restart through an environment variable and
 * an owner-only JSON file in the simulation folder. arm_handover puts this process's pid, answer
 * descriptor and file path into the variable. write_handover turns the console's options, both
 * clocks, shell timings, monitors and unread log lines into that file. In the successor,
 * take_handover parses the variable and waits until the named pid is gone. It then polls for the
 * file, deletes it and rebuilds Options through parse_session, attaching the inherited answer
 * descriptor.
 */
#include "handover.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/clock.h"
#include "base/fs.h"
#include "base/json.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/sim/control.h"

namespace simctl {

namespace {

namespace fs = std::filesystem;

// A session is a few kilobytes; anything past this is not one of ours.
constexpr std::size_t kHandoverCap = 4 << 20;
// How long a successor waits for the file once the predecessor is gone (it writes the file before it ends).
constexpr auto kAfterPredecessorWait = std::chrono::seconds(5);
// Used for both waits in take_handover: the wait for the predecessor's end and the polling for its
// file.
constexpr auto kPollInterval = std::chrono::milliseconds(10);

fs::path handover_file() { return platform::sim::sim_folder() / "console-handover.json"; }

// A process that has ended, or ended and waits to be reaped, is gone.
bool process_gone(pid_t pid) {
  // Signal 0 only probes whether the pid exists. A failure other than ESRCH, such as EPERM, means
  // a process is still there, so it counts as alive.
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  // kill succeeds on an unreaped zombie, so the state field in /proc is read. A stat file that
  // cannot be read counts as alive and keeps the caller waiting.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The state follows ") " after the command name, which may itself contain ')', hence rfind. For
  // "12 (a) b) Z 1", the last ')' is at index 8 and index 10 holds 'Z'.
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Inverse of the scene mapping in parse_session. Any layout other than Classic is written as
// "raised".
std::string_view scene_word(const std::optional<platform::sim::ShellLayout>& scene) {
  if (!scene) return "none";
  return *scene == platform::sim::ShellLayout::Classic ? "classic" : "raised";
}

// virtualTime, unixMs, steadyMs, scene and simFolder are required with their types, or the whole
// session fails. The optional members fall back to defaults: the shell timings to 0, monitors only
// when an array, and non-string log lines are dropped.
base::Result<Options> parse_session(const std::string& bytes, std::vector<std::string> program_args) {
  auto parsed = json::parse(bytes);
  if (!parsed || !parsed->is_object()) return base::err("the handover file is not a JSON object");
  const json::Value& v = *parsed;
  auto integer = [&](std::string_view name) -> std::optional<std::int64_t> {
    const json::Value* m = v.find(name);
    const json::Number* n = m ? m->as_number() : nullptr;
    return n ? n->as_i64() : std::nullopt;
  };
  auto text = [&](std::string_view name) -> std::optional<std::string> {
    const json::Value* m = v.find(name);
    return m && m->is_string() ? std::optional<std::string>(*m->as_string()) : std::nullopt;
  };
  const json::Value* virtual_time = v.find("virtualTime");
  const auto unix_ms = integer("unixMs");
  const auto steady_ms = integer("steadyMs");
  const auto scene = text("scene");
  const auto folder = text("simFolder");
  if (!virtual_time || !virtual_time->is_bool() || !unix_ms || !steady_ms || !scene || !folder) {
    return base::err("the handover file lacks a member");
  }
  Options options;
  options.virtual_time = *virtual_time->as_bool();
  if (*scene == "none") {
    options.scene.reset();
  } else if (*scene == "classic") {
    options.scene = platform::sim::ShellLayout::Classic;
  } else if (*scene == "raised") {
    options.scene = platform::sim::ShellLayout::Raised;
  } else {
    return base::err("the handover file names an unknown scene");
  }
  options.program_args = std::move(program_args);
  Options::Resume resume;
  resume.unix_ms = *unix_ms;
  resume.steady_ms = *steady_ms;
  resume.sim_folder = *folder;
  if (const json::Value* m = v.find("monitors"); m && m->is_array()) resume.monitors = *m;
  resume.shell_windows_at = integer("shellWindowsAt").value_or(0);
  resume.taskbar_created_at = integer("taskbarCreatedAt").value_or(0);
  if (const json::Value* hold = v.find("holdStart"); hold && hold->is_bool()) resume.hold_start = *hold->as_bool();
  if (const json::Value* lines = v.find("logLines"); lines && lines->as_array()) {
    for (const json::Value& line : *lines->as_array()) {
      if (line.is_string()) resume.log_lines.push_back(*line.as_string());
    }
  }
  options.resume = std::move(resume);
  return options;
}

}  // namespace

// For pid 4100 and descriptor 5 this gives "4100:5:" followed by the handover file's path. A
// failure to set the variable is ignored.
void arm_handover(int answer_fd) {
  const std::string value = std::to_string(platform::process::current_pid()) + ":" + std::to_string(answer_fd) +
                            ":" + handover_file().string();
  (void)platform::env::set(kHandoverVariable, value);
}

bool write_handover(Console& console) {
  json::Array lines;
  // Draining the unread lines here hands them to the successor instead of leaving them behind in
  // this process.
  for (std::string& line : console.take_log_lines()) lines.push_back(std::move(line));
  json::Object session{
      {"virtualTime", console.options().virtual_time},
      {"scene", std::string(scene_word(console.options().scene))},
      {"unixMs", json::Value::integer(base::clock::unix_ms())},
      {"steadyMs", json::Value::integer(base::clock::steady_ms())},
      {"simFolder", platform::sim::sim_folder().string()},
      {"shellWindowsAt", json::Value::integer(console.shell_windows_at())},
      {"taskbarCreatedAt", json::Value::integer(console.taskbar_created_at())},
      {"logLines", std::move(lines)},
      {"holdStart", console.hold_successor()},
  };
  if (console.monitors()) session["monitors"] = *console.monitors();
  // The simulation folder may not exist yet. If it cannot be created, no session is written.
  if (!base::fs::create_dir_all(platform::sim::sim_folder())) return false;
  base::fs::WriteOptions options;
  options.owner_only = true;
  return base::fs::write_document(handover_file(), json::write_compact(json::Value(std::move(session))), options)
      .has_value();
}

std::optional<base::Result<Options>> take_handover(std::vector<std::string> program_args) {
  const std::optional<std::string> value = platform::env::get_value(kHandoverVariable);
  if (!value) return std::nullopt;
  // The variable names the predecessor's file; this process names its own once it has the session.
  (void)platform::env::remove(kHandoverVariable);
  // The pid comes before the first colon and the descriptor between the first two colons. The path
  // is everything after the second colon, so it may itself contain colons.
  const std::size_t colon = value->find(':');
  const std::size_t second = colon == std::string::npos ? colon : value->find(':', colon + 1);
  pid_t predecessor = 0;
  int answer_fd = -1;
  // F_GETFD confirms that the descriptor is actually open in this process, which it is only if
  // inherited. A closed one makes the variable malformed.
  if (second == std::string::npos ||
      std::from_chars(value->data(), value->data() + colon, predecessor).ec != std::errc() || predecessor <= 0 ||
      std::from_chars(value->data() + colon + 1, value->data() + second, answer_fd).ec != std::errc() ||
      answer_fd < 0 || ::fcntl(answer_fd, F_GETFD) < 0) {
    return base::Result<Options>(base::err("the handover variable is malformed: " + *value));
  }
  const fs::path file = value->substr(second + 1);

  // Only one process may read the requests: the predecessor must be gone first. It lives on only while its
  // program winds down, so this wait ends with it.
  while (!process_gone(predecessor)) std::this_thread::sleep_for(kPollInterval);
  // The five-second limit starts only once the predecessor is gone, since the predecessor writes
  // the file before it ends.
  const auto deadline = std::chrono::steady_clock::now() + kAfterPredecessorWait;
  for (;;) {
    auto bytes = base::fs::read_file_capped(file, kHandoverCap);
    if (bytes) {
      std::error_code ignored;
      // The file is removed before parsing, so even a file that fails to parse is consumed. A
      // failed removal is ignored.
      fs::remove(file, ignored);
      auto options = parse_session(*bytes, std::move(program_args));
      // The descriptor is not stored in the file; it comes from the variable. Every successful
      // parse sets resume, so dereferencing it here is sound.
      if (options) options->resume->answer_fd = answer_fd;
      return options;
    }
    // Only "not found" is retried, every 10 ms, about 500 times within the limit. Any other read
    // error, including an oversized file, ends the handover at once.
    if (!bytes.error().not_found() || std::chrono::steady_clock::now() >= deadline) {
      return base::Result<Options>(base::err("no session was handed over: " + bytes.error().text()));
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

}  // namespace simctl
