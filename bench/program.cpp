// The whole program on the simulated desktop, run by the simulation console as a user meets it (default
// wiring, the test page folder, the real clock), against the simulated platform alone in the same run:
//   BM_IdleCpuVsBarePlatform: CPU time per second of the idle program (pond ready, nobody touching anything)
//     against the console with the simulated desktop and no program over the same window. Counters: "ratio",
//     "cpu_pct" (percent of one core), "floor_pct", "wakeups_per_s" (the program's timed wake-ups).
//   BM_StartupCpuVsBareStart: the program's own CPU time from "start" to the pond page ready, against the
//     console's own start (process start, simulated desktop and shell) in the same run. Counters: "ratio",
//     "own_ms", "floor_ms", and own_ms split into "console_ms" (the console's request thread: reading and
//     answering "start" and the polls of the pages every 20 ms) and "program_ms" (every other thread).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"
#include "console_env.h"


namespace {

namespace fs = std::filesystem;

// One console, one request at a time.
class Console {
 public:
  explicit Console(const fs::path& dir) {
    fs::remove_all(dir);
    fs::create_directories(dir / "profile");
    fs::create_directories(dir / "run");
    std::vector<std::string> env_s = console_env::environment(dir);
    std::vector<char*> envp;
    for (std::string& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = std::string(YIB_BINARY_DIR) + "/quillmere-simctl";
    char* argv[] = {exe.data(), nullptr};
    int to_child[2];
    int from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return;
    const int devnull = ::open("/dev/null", O_WRONLY);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
    if (devnull >= 0) posix_spawn_file_actions_adddup2(&actions, devnull, STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, to_child[1]);
    posix_spawn_file_actions_addclose(&actions, from_child[0]);
    if (posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    if (devnull >= 0) ::close(devnull);
    in_ = ::fdopen(to_child[1], "w");
    out_ = ::fdopen(from_child[0], "r");
    dir_ = dir;
  }
  ~Console() {
    if (in_) std::fclose(in_);
    if (pid_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_) std::fclose(out_);
    fs::remove_all(dir_);
  }
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  json::Value ask(std::string_view line) {
    if (!in_ || !out_) return {};
    std::fprintf(in_, "%.*s\n", static_cast<int>(line.size()), line.data());
    std::fflush(in_);
    std::string answer;
    for (int c; (c = std::fgetc(out_)) != EOF && c != '\n';) answer.push_back(static_cast<char>(c));
    return json::parse(answer).value_or(json::Value());
  }

  // The console process's CPU time so far (every thread, ended ones too), in microseconds.
  double cpu_us() { return number(ask(R"({"op":"cpu"})"), "us"); }
  // The same, and the part of it spent by the console's request thread.
  std::pair<double, double> cpu_and_console_us() {
    const json::Value v = ask(R"({"op":"cpu"})");
    return {number(v, "us"), number(v, "console_us")};
  }
  double wake_ups() { return number(ask(R"({"op":"wake_ups"})"), "count"); }

  // Starts the program and waits (real time) until the main pond page is ready.
  bool start_until_ready() {
    const json::Value started = ask(R"({"op":"start"})");
    if (!ok(started)) return false;
    for (int i = 0; i < 600; ++i) {
      const json::Value pages = ask(R"({"op":"pages"})");
      if (const json::Array* list = member(pages, "pages").as_array()) {
        for (const json::Value& p : *list) {
          if (member(p, "kind") == json::Value("host") && member(p, "instance") == json::Value("legacy") &&
              member(p, "ready") == json::Value(true)) {
            return true;
          }
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  static const json::Value& member(const json::Value& v, std::string_view name) {
    static const json::Value missing;
    const json::Value* m = v.find(name);
    return m ? *m : missing;
  }
  static bool ok(const json::Value& v) { return member(v, "ok") == json::Value(true); }
  static double number(const json::Value& v, std::string_view name) {
    const json::Number* n = member(v, name).as_number();
    return n ? n->as_double() : -1;
  }

  pid_t pid_ = 0;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
  fs::path dir_;
};

fs::path scratch(std::string_view name) {
  return fs::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()));
}

constexpr auto kIdleWindow = std::chrono::seconds(10);
// Start-up's own timers (delayed window, geometry pushes, the watchdog's first pass) run within this.
constexpr auto kSettle = std::chrono::seconds(8);

void BM_IdleCpuVsBarePlatform(benchmark::State& state) {
  double work_us = 0, floor_us = 0, wakes = 0, seconds = 0;
  for (auto _ : state) {
    Console program(scratch("yib-bench-idle"));
    Console bare(scratch("yib-bench-bare"));
    if (!program.start_until_ready()) {
      state.SkipWithError("the pond page never became ready");
      return;
    }
    (void)bare.ask(R"({"op":"windows"})");
    std::this_thread::sleep_for(kSettle);
    const double p0 = program.cpu_us(), b0 = bare.cpu_us(), w0 = program.wake_ups();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kIdleWindow);
    const double p1 = program.cpu_us(), b1 = bare.cpu_us(), w1 = program.wake_ups();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    work_us += p1 - p0;
    floor_us += b1 - b0;
    wakes += w1 - w0;
    seconds += s;
    state.SetIterationTime((p1 - p0) / 1e6 / s);  // CPU seconds per second
  }
  if (seconds > 0) {
    state.counters["cpu_pct"] = work_us / 1e4 / seconds;
    state.counters["floor_pct"] = floor_us / 1e4 / seconds;
    state.counters["wakeups_per_s"] = wakes / seconds;
    if (floor_us > 0) state.counters["ratio"] = work_us / floor_us;
  }
}
BENCHMARK(BM_IdleCpuVsBarePlatform)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_StartupCpuVsBareStart(benchmark::State& state) {
  double own_us = 0, floor_us = 0, console_us = 0;
  for (auto _ : state) {
    Console program(scratch("yib-bench-start"));
    // The console's first answer: the process, the simulated desktop and its shell are up.
    const auto [before, console_before] = program.cpu_and_console_us();
    if (!program.start_until_ready()) {
      state.SkipWithError("the pond page never became ready");
      return;
    }
    const auto [after, console_after] = program.cpu_and_console_us();
    const double own = after - before;
    own_us += own;
    floor_us += before;
    console_us += console_after - console_before;
    state.SetIterationTime(own / 1e6);
  }
  const double n = static_cast<double>(state.iterations());
  if (n > 0) {
    state.counters["own_ms"] = own_us / 1e3 / n;
    state.counters["console_ms"] = console_us / 1e3 / n;
    state.counters["program_ms"] = (own_us - console_us) / 1e3 / n;
    state.counters["floor_ms"] = floor_us / 1e3 / n;
    if (floor_us > 0) state.counters["ratio"] = own_us / floor_us;
  }
}
BENCHMARK(BM_StartupCpuVsBareStart)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
