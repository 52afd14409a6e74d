// Talking with the simulation console run as a separate program: reading answers, and a console to send
// one request at a time to, for sessions whose requests depend on earlier answers.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "console_env.h"

namespace console_session {

inline const json::Value& member(const json::Value& v, std::string_view name) {
  static const json::Value missing;
  const json::Value* m = v.find(name);
  return m ? *m : missing;
}

inline const json::Value* find_by(const json::Value& list, std::string_view key, std::string_view value) {
  const json::Array* a = list.as_array();
  if (!a) return nullptr;
  for (const json::Value& v : *a) {
    if (member(v, key).is_string() && *member(v, key).as_string() == value) return &v;
  }
  return nullptr;
}

inline bool ok(const json::Value& answer) { return member(answer, "ok") == json::Value(true); }
inline std::string text(const json::Value& v) { return v.is_string() ? *v.as_string() : std::string(); }

// Waits until every process of the console's group `group` has ended and been reaped. The time limit's
// process leads the group and is reaped first; the console under it, orphaned then, is this process's to
// reap only because this process takes in its orphaned descendants (see spawn_console). Until the console
// itself is reaped the kernel may still be closing its files, the instance gate among them: a console
// started next could find the gate held. A process of the group still there after the consoles' time
// limit is killed.
inline void reap_group(pid_t group) {
  constexpr int kLimitSeconds = 120;
  const timespec pause{0, 2'000'000};
  timespec start{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  bool killed = false;
  for (;;) {
    const pid_t reaped = ::waitpid(-group, nullptr, WNOHANG);
    if (reaped > 0 || (reaped < 0 && errno == EINTR)) continue;
    if (reaped < 0) return;  // ECHILD: none of the group is left
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    if (!killed && now.tv_sec - start.tv_sec > kLimitSeconds) {
      ADD_FAILURE() << "a process of the console's group outlived its time limit";
      ::kill(-group, SIGKILL);
      killed = true;
    }
    ::nanosleep(&pause, nullptr);
  }
}

// Starts the console program (the build's own when `program` is empty) with `env` and `args` under a real
// time limit, whose process leads a group of its own, with `in` and `out` as its standard input and output;
// `close_in_child` are descriptors the child must not keep. Its pid, or 0 when it could not start.
inline pid_t spawn_console(std::vector<std::string> env, const std::vector<std::string>& args,
                           std::filesystem::path program, int in, int out, std::vector<int> close_in_child = {}) {
  if (program.empty()) program = std::filesystem::path(YIB_BINARY_DIR) / "quillmere-simctl";
  std::vector<std::string> argv_s{"timeout", "120", program.string()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  // Descendants orphaned by the time limit's end come to this process rather than to init, so that
  // reap_group can wait for them; a console that ends before its request is written must fail that write,
  // not end the test with SIGPIPE.
  static const bool set_up = [] {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)set_up;
  std::vector<char*> argv;
  for (std::string& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  for (int fd : close_in_child) posix_spawn_file_actions_addclose(&actions, fd);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "timeout", &actions, nullptr, argv.data(), envp.data()) != 0) pid = 0;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Waits for a console: its exit code, or -1 when it did not exit normally (or never started).
inline int wait_console(pid_t pid) {
  int status = 0;
  if (pid == 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Every session checks how the console ended: a sanitizer that reported something ends the program with
// its own code (ThreadSanitizer 66) or a signal, whatever the session's answers said.
inline void expect_console_exit(int code, int expected) {
  EXPECT_EQ(code, expected) << "quillmere-simctl ended with " << code
                            << " (-1: a signal or no start; 66: a ThreadSanitizer report, in the test's output)";
}

// A console to talk with one request at a time, for sessions whose requests depend on earlier answers.
// When the object goes, the console must have ended with the expected code (0 unless the test names
// another through expect_exit); only kill_hard ends a console without that check.
class LiveConsole {
 public:
  // `program`: the console program to run; the build's own when empty.
  LiveConsole(std::vector<std::string> env, std::vector<std::string> args, std::filesystem::path program = {}) {
    int to_child[2];
    int from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return;
    pid_ = spawn_console(std::move(env), args, std::move(program), to_child[0], from_child[1],
                         {to_child[1], from_child[0]});
    ::close(to_child[0]);
    ::close(from_child[1]);
    in_ = ::fdopen(to_child[1], "w");
    out_ = ::fdopen(from_child[0], "r");
  }
  ~LiveConsole() {
    const int code = wait_exit();
    if (!killed_) expect_console_exit(code, expected_exit_);
  }
  LiveConsole(const LiveConsole&) = delete;
  LiveConsole& operator=(const LiveConsole&) = delete;

  // The exit code this session is meant to end with, when it is not 0 (a mode that fails on purpose).
  void expect_exit(int code) { expected_exit_ = code; }

  // Ends the input and waits for the console: its exit code, or -1 when it did not exit normally.
  int wait_exit() {
    if (in_) std::fclose(in_);
    in_ = nullptr;
    // After a self-restart the successor answers on the same stream and outlives the console that was
    // started: the stream ends only once the last of them is gone, so the next run never meets its gate.
    for (std::string rest; out_ && read_line(rest);) {
    }
    if (pid_) {
      exit_code_ = wait_console(pid_);
      reap_group(pid_);
    }
    pid_ = 0;
    if (out_) std::fclose(out_);
    out_ = nullptr;
    return exit_code_;
  }

  // Ends the console and everything it runs at once (SIGKILL to its process group: the time limit's
  // process leads it), as a crash or a power cut would; no exit code. Answers the whole lines the console
  // wrote before it died and that were not read yet.
  std::vector<json::Value> kill_hard() {
    killed_ = true;
    if (pid_) {
      ::kill(-pid_, SIGKILL);
      reap_group(pid_);
    }
    pid_ = 0;
    if (in_) std::fclose(in_);
    in_ = nullptr;
    std::vector<json::Value> unread;
    for (std::string line; out_ && read_line(line);) unread.push_back(json::parse(line).value_or(json::Value()));
    if (out_) std::fclose(out_);
    out_ = nullptr;
    return unread;
  }

  // Sends one request without waiting for its answer; false when the console is gone.
  bool send(std::string_view line) {
    if (!in_) return false;
    std::fprintf(in_, "%.*s\n", static_cast<int>(line.size()), line.data());
    return std::fflush(in_) == 0;
  }

  // The next answer (null when the console wrote none).
  json::Value next_answer() {
    std::string answer;
    if (!out_ || !read_line(answer)) return {};
    return json::parse(answer).value_or(json::Value());
  }

  // Sends one request and reads its answer (null when the console wrote none). A console that ended by
  // itself before the request reached it has still written its last line (the program's exit): that line
  // is the answer then.
  json::Value ask(std::string_view line) {
    (void)send(line);
    return next_answer();
  }

 private:
  // One whole line of the console's output, without its line feed; false at the end (a cut last line too).
  bool read_line(std::string& line) {
    line.clear();
    for (int c; (c = std::fgetc(out_)) != EOF;) {
      if (c == '\n') return true;
      line.push_back(static_cast<char>(c));
    }
    return false;
  }

  pid_t pid_ = 0;
  int exit_code_ = -1;
  int expected_exit_ = 0;
  bool killed_ = false;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
};

// The console's environment (console_env.h).
using console_env::environment;

// Writes `bytes` as the whole file, making its folders first.
inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The bytes of a file, or "<missing>" when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return "<missing>";
  std::string bytes;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) bytes.append(buf, n);
  std::fclose(f);
  return bytes;
}

// A whole session run at once: the request lines as the console's input, its answers and exit code.
struct Session {
  int exit_code = -1;
  std::vector<json::Value> answers;
  std::string raw;  // standard output as it came

  // The answer for the n-th request (blank input lines are not requests).
  const json::Value& at(std::size_t i) const { return answers.at(i); }
};

// Runs the console with `env` and `args` on the request lines (written to `scratch`/in.jsonl, the answers
// to `scratch`/out.jsonl), under the same time limit; an exit code other than `expected_exit` fails the
// test, as with a live console.
inline Session run_session(std::vector<std::string> env, const std::vector<std::string>& args,
                           const std::vector<std::string>& lines, const std::filesystem::path& scratch,
                           int expected_exit = 0) {
  const std::filesystem::path in_path = scratch / "in.jsonl";
  const std::filesystem::path out_path = scratch / "out.jsonl";
  {
    std::ofstream f(in_path, std::ios::binary);
    for (const std::string& l : lines) f << l << '\n';
  }
  Session s;
  const int in = ::open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const pid_t pid = in >= 0 && out >= 0 ? spawn_console(std::move(env), args, {}, in, out) : 0;
  if (in >= 0) ::close(in);
  if (out >= 0) ::close(out);
  s.exit_code = wait_console(pid);
  if (pid != 0) reap_group(pid);
  expect_console_exit(s.exit_code, expected_exit);
  s.raw = read_file(out_path);
  std::istringstream lines_in(s.raw);
  for (std::string l; std::getline(lines_in, l);) {
    auto v = json::parse(l);
    if (!v || !v->is_object()) {
      ADD_FAILURE() << "answer line is no JSON object: " << l;
      continue;
    }
    s.answers.push_back(std::move(*v));
  }
  return s;
}

inline std::string compact(const json::Value& v) { return json::write_compact(v); }

// The screen rectangle {h,w,x,y} of the first window of class `window_class` in the console's tree.
inline std::string window_rect(LiveConsole& console, std::string_view window_class) {
  const json::Value tree = console.ask(R"({"op":"windows"})");
  const json::Value* w = find_by(member(tree, "windows"), "class", window_class);
  return w ? compact(member(*w, "rect")) : "<no window>";
}

// The pond pages of the console's "pages" answer by instance id ("legacy" for the main host, the display
// id for a pond of a further display).
inline std::map<std::string, json::Value> host_pages(LiveConsole& console) {
  std::map<std::string, json::Value> out;
  const json::Value pages = console.ask(R"({"op":"pages"})");
  if (const json::Array* list = member(pages, "pages").as_array()) {
    for (const json::Value& p : *list) {
      if (text(member(p, "kind")) == "host") out[text(member(p, "instance"))] = p;
    }
  }
  return out;
}

// The command `cmd` with `args` (a JSON object's text) from the framework window `label`, through the command
// channel; its answer.
inline json::Value invoke_command(LiveConsole& console, std::string_view label, std::string_view cmd,
                                  std::string_view args = "{}") {
  return console.ask(R"({"op":"invoke","label":")" + std::string(label) + R"(","cmd":")" + std::string(cmd) +
                     R"(","args":)" + std::string(args) + "}");
}

// The settings panel reads the settings' revision and patches `patch` (a JSON object's text) on it through
// the command channel; the patch's answer (null when the read failed).
inline json::Value patch_settings(LiveConsole& console, std::string_view patch) {
  const json::Value got = invoke_command(console, "settings", "yib_settings_get");
  if (!ok(got)) return {};
  return invoke_command(console, "settings", "yib_settings_patch",
                        R"({"request":{"baseRevision":)" + compact(member(member(got, "result"), "revision")) +
                            R"(,"patch":)" + std::string(patch) + "}}");
}

// Writes the settings document at `revision` into the data folder `data_dir`, its "values" members being
// `values` (members' JSON text, without the braces), as another program or a hand edit would.
inline void write_settings_values(const std::filesystem::path& data_dir, int revision, std::string_view values) {
  write_file(data_dir / "settings.v2.json",
             R"({"fields":{},"migrationSource":"disk","resetRevision":0,"revision":)" + std::to_string(revision) +
                 R"(,"schema":2,"values":{)" + std::string(values) + "}}");
}

// The fishing-shortcut states the main pond page was told since the last call, as their key lists ("17, 65").
inline std::vector<std::string> shortcut_states(LiveConsole& console) {
  std::vector<std::string> out;
  const json::Value answer = console.ask(R"({"op":"page_scripts","page":"host"})");
  constexpr std::string_view kHead = "window.__yibShortcutState&&window.__yibShortcutState([";
  if (const json::Array* scripts = member(answer, "scripts").as_array()) {
    for (const json::Value& s : *scripts) {
      const std::string t = text(member(s, "text"));
      if (t.starts_with(kHead)) out.push_back(t.substr(kHead.size(), t.find(']') - kHead.size()));
    }
  }
  return out;
}

// Moves virtual time half a second at a time, at most `tries` times, until the main pond page reports ready.
inline bool wait_main_pond_ready(LiveConsole& console, int tries = 40) {
  for (int i = 0; i < tries; ++i) {
    const auto ponds = host_pages(console);
    auto main = ponds.find("legacy");
    if (main != ponds.end() && member(main->second, "ready") == json::Value(true)) return true;
    if (!ok(console.ask(R"({"op":"advance","ms":500})"))) return false;
  }
  return false;
}

// Starts the program and moves time until the main pond page reports ready; whether all of it went through.
inline bool start_until_pond_ready(LiveConsole& console) {
  return ok(console.ask(R"({"op":"start"})")) && ok(console.ask(R"({"op":"idle"})")) && wait_main_pond_ready(console, 20);
}

// A scratch folder per test with the profile and runtime folders the console's environment points at.
class ConsoleFolderTest : public ::testing::Test {
 protected:
  explicit ConsoleFolderTest(std::string_view name)
      : dir_(std::filesystem::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()))) {}
  void SetUp() override {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "profile");
    std::filesystem::create_directories(dir_ / "run");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A document of the program's data folder.
  std::filesystem::path data(std::string_view name) const { return dir_ / "profile" / ".quillmere" / name; }

  std::filesystem::path dir_;
};

}  // namespace console_session
