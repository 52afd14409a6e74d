// The whole program on the simulated desktop, run by the simulation console as a user meets it (default
// wiring, the test page folder, the real clock), against the simulated platform alone in the same run:
//   BM_IdleCpuVsBarePlatform/setup: CPU time per second of the idle program (pond ready, nobody touching
//     anything) against the console with the simulated desktop and no program over the same window, in six
//     setups: 0 a fresh profile, 1 the fishing shortcut set, 2 the same with a 1 MiB settings document, 3 one
//     pond per display on four displays, 4 a 4 MiB store mirror, 5 the two last together. Counters: "ratio",
//     "cpu_pct" (percent of one core), "floor_pct", "wakeups_per_s" (the program's timed wake-ups), and
//     "poll_floor_pct": a thread of this benchmark that only sleeps 25 ms at a time, the floor of the shortcut
//     poll's 25 ms period on this machine (the system's cost of each wake-up), and "periods_floor_pct": three
//     threads that only sleep 500 ms, 700 ms and 2 s at a time, the floor of the idle program's other timed
//     wake-ups (the fleet's cycle, the full-screen look, the outside-organizer client). With the shortcut set
//     (setups 1 and 2), "above_poll_floor_pct": the program's percent less the poll's floor, what the program
//     costs beyond the 25 ms wake-ups its poll must take.
//   BM_StartupCpuVsBareStart: the program's own CPU time from "start" to the pond page ready, against the
//     console's own start (process start, simulated desktop and shell) in the same run. Counters: "ratio",
//     "own_ms", "floor_ms", and own_ms split into "console_ms" (the console's request thread: reading and
//     answering "start" and the polls of the pages every 20 ms) and "program_ms" (every other thread).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"
#include "console_env.h"
#include "settings_sizes.h"
#include "stores/settings_migration.h"
#include "stores/settings_patch.h"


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
  // The same split three ways: every thread, the console's request thread, the simulated pages.
  struct CpuSplit {
    double all = 0, console = 0, pages = 0;
    CpuSplit operator-(const CpuSplit& o) const { return {all - o.all, console - o.console, pages - o.pages}; }
    CpuSplit operator+(const CpuSplit& o) const { return {all + o.all, console + o.console, pages + o.pages}; }
  };
  CpuSplit cpu_split() {
    const json::Value v = ask(R"({"op":"cpu"})");
    return {number(v, "us"), number(v, "console_us"), number(v, "pages_us")};
  }
  double wake_ups() { return number(ask(R"({"op":"wake_ups"})"), "count"); }
  bool ok_answer(std::string_view line) { return ok(ask(line)); }

  // How many pond pages (one per display in an independent layout) are ready.
  int ready_ponds() {
    int n = 0;
    const json::Value pages = ask(R"({"op":"pages"})");
    if (const json::Array* list = member(pages, "pages").as_array()) {
      for (const json::Value& p : *list) {
        n += member(p, "kind") == json::Value("host") && member(p, "ready") == json::Value(true);
      }
    }
    return n;
  }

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

// The calling thread's CPU time in microseconds.
double thread_cpu_us() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

constexpr auto kIdleWindow = std::chrono::seconds(10);
// Start-up's own timers (delayed window, geometry pushes, the watchdog's first pass) run within this.
constexpr auto kSettle = std::chrono::seconds(8);

// The setups the idle program is measured in (the benchmark's argument).
enum Setup : int {
  kFresh = 0,             // a fresh profile
  kShortcut = 1,          // the fishing shortcut set, in a usual settings document
  kShortcutLarge = 2,     // the same in a settings document at the 1 MiB cap
  kFourDisplays = 3,      // one pond per display on four displays
  kLargeMirror = 4,       // a 4 MiB store mirror
  kFourDisplaysLargeMirror = 5,  // both
};

// A settings document with the fishing shortcut (the usual settings carry one), of about `bytes`.
std::string settings_with_shortcut(std::size_t bytes) {
  return json::write_compact(bench::settings_document_of_size(bytes));
}

bool write_text(const fs::path& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  return std::fclose(f) == 0 && ok;
}

constexpr const char* kFourMonitors =
    R"({"op":"monitors","list":[{"x":0,"y":0,"w":1920,"h":1080,"primary":true},{"x":1920,"y":0,"w":1920,"h":1080},)"
    R"({"x":3840,"y":0,"w":1920,"h":1080},{"x":5760,"y":0,"w":1920,"h":1080}]})";

// The files of the setup, before the program starts; false when one could not be written.
bool prepare(Console& console, const fs::path& dir, int setup) {
  const fs::path data = dir / "profile" / ".quillmere";
  fs::create_directories(data);
  bool ok = true;
  if (setup == kShortcut) ok = write_text(data / "settings.v2.json", settings_with_shortcut(2 << 10));
  if (setup == kShortcutLarge) ok = write_text(data / "settings.v2.json", settings_with_shortcut(1 << 20));
  if (setup == kLargeMirror || setup == kFourDisplaysLargeMirror)
    ok = write_text(data / "store.json", bench::store_mirror_of_size(4 << 20));
  if (setup == kFourDisplays || setup == kFourDisplaysLargeMirror) ok = ok && console.ok_answer(kFourMonitors);
  return ok;
}

// After start: a layout in which each of the four displays runs a pond of its own, and the four ponds ready.
bool one_pond_per_display(Console& console) {
  // The settings panel opens after the main pond is ready, later still when start-up reads a large store
  // mirror: its first command waits (real time, bounded) for the panel.
  json::Value listed;
  for (int i = 0; i < 600; ++i) {
    listed = console.ask(R"({"op":"invoke","label":"settings","cmd":"yib_displays","args":{}})");
    if (listed.find("result")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const json::Value* result = listed.find("result");
  const json::Array* displays = result ? result->as_array() : nullptr;
  if (!displays || displays->size() != 4) {
    std::fprintf(stderr, "displays: %s\n", json::write_compact(listed).c_str());
    return false;
  }
  std::string ids, owner;
  for (const json::Value& d : *displays) {
    const json::Value* id = d.find("id");
    if (!id || !id->as_string()) return false;
    if (owner.empty()) owner = *id->as_string();
    ids += (ids.empty() ? "" : ",") + json::quote(*id->as_string());
  }
  const std::string config = R"({"schema":2,"layout":"independent","ownerDisplayId":)" + json::quote(owner) +
                             R"(,"enabledDisplayIds":[)" + ids + "]}";
  const json::Value committed = console.ask(
      R"({"op":"invoke","label":"settings","cmd":"yib_display_layout_commit","args":{"config":)" + config +
      R"(,"baseRevision":0}})");
  if (!committed.find("result")) {
    std::fprintf(stderr, "layout commit: %s\n", json::write_compact(committed).c_str());
    return false;
  }
  for (int i = 0; i < 1800; ++i) {
    if (console.ready_ponds() >= 4) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// CPU time per second of the idle program in the setup of the argument (pond ready, nobody touching
// anything) against the console with the simulated desktop and no program over the same window.
void BM_IdleCpuVsBarePlatform(benchmark::State& state) {
  const int setup = static_cast<int>(state.range(0));
  double work_us = 0, floor_us = 0, poll_floor_us = 0, periods_floor_us = 0, wakes = 0, seconds = 0;
  for (auto _ : state) {
    const fs::path dir = scratch("yib-bench-idle");
    Console program(dir);
    Console bare(scratch("yib-bench-bare"));
    if (!prepare(program, dir, setup)) {
      state.SkipWithError("the setup could not be prepared");
      return;
    }
    if (!program.start_until_ready()) {
      state.SkipWithError("the pond page never became ready");
      return;
    }
    if ((setup == kFourDisplays || setup == kFourDisplaysLargeMirror) && !one_pond_per_display(program)) {
      state.SkipWithError("the four ponds never became ready");
      return;
    }
    (void)bare.ask(R"({"op":"windows"})");
    std::this_thread::sleep_for(kSettle);
    // The floor of one poll on this machine: a thread that does nothing but sleep 25 ms at a time, as the
    // shortcut poll does, over the same window (what waking costs the system, whatever the poll does).
    std::atomic<bool> stop{false};
    double sleeper_us = 0;
    std::thread sleeper([&] {
      const double c0 = thread_cpu_us();
      while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(25));
      sleeper_us = thread_cpu_us() - c0;
    });
    // The same for the idle program's other timed wake-ups: the fleet's 500 ms cycle, the full-screen look
    // every 700 ms and the outside-organizer client's 2 s, each a thread that only sleeps that long.
    std::array<double, 3> period_us{};
    std::vector<std::thread> period_sleepers;
    for (std::size_t i = 0; i < period_us.size(); ++i) {
      period_sleepers.emplace_back([&, i] {
        constexpr std::array<int, 3> kPeriodsMs{500, 700, 2000};
        // Whole periods, as the program sleeps; the wake-up that finds the window over is not counted.
        const double c0 = thread_cpu_us();
        double counted = c0;
        for (;;) {
          std::this_thread::sleep_for(std::chrono::milliseconds(kPeriodsMs[i]));
          const double now = thread_cpu_us();
          if (stop.load()) break;
          counted = now;
        }
        period_us[i] = counted - c0;
      });
    }
    const double p0 = program.cpu_us(), b0 = bare.cpu_us(), w0 = program.wake_ups();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kIdleWindow);
    const double p1 = program.cpu_us(), b1 = bare.cpu_us(), w1 = program.wake_ups();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    stop = true;
    sleeper.join();
    for (std::thread& t : period_sleepers) t.join();
    for (double us : period_us) periods_floor_us += us;
    work_us += p1 - p0;
    floor_us += b1 - b0;
    poll_floor_us += sleeper_us;
    wakes += w1 - w0;
    seconds += s;
    state.SetIterationTime((p1 - p0) / 1e6 / s);  // CPU seconds per second
  }
  if (seconds > 0) {
    state.counters["cpu_pct"] = work_us / 1e4 / seconds;
    state.counters["floor_pct"] = floor_us / 1e4 / seconds;
    state.counters["poll_floor_pct"] = poll_floor_us / 1e4 / seconds;
    state.counters["periods_floor_pct"] = periods_floor_us / 1e4 / seconds;
    state.counters["wakeups_per_s"] = wakes / seconds;
    if (floor_us > 0) state.counters["ratio"] = work_us / floor_us;
    if (setup == kShortcut || setup == kShortcutLarge) {
      state.counters["above_poll_floor_pct"] = (work_us - poll_floor_us) / 1e4 / seconds;
    }
  }
}
BENCHMARK(BM_IdleCpuVsBarePlatform)
    ->ArgName("setup")
    ->DenseRange(kFresh, kFourDisplaysLargeMirror)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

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

// The least that handing work to a sleeping thread costs on this machine: a thread that waits on a
// condition variable is given a task and wakes the giver with its reply. CPU time of both threads per round
// trip, which holds two wake-ups: as many as a settings command needs at the least, one for the UI thread
// that takes the command and one for the pond's host thread that takes the settings event.
double two_wake_ups_us() {
  constexpr int kTrips = 400;
  std::mutex mu;
  std::condition_variable cv;
  int given = 0, answered = 0;
  double taker_us = 0;
  // Each side wakes the other once it has let go of the lock, as the program's channels and posts do: a
  // thread woken while the lock is still held would wake a second time.
  std::thread taker([&] {
    const double c0 = thread_cpu_us();
    for (int i = 1; i <= kTrips; ++i) {
      std::unique_lock<std::mutex> lk(mu);
      cv.wait(lk, [&] { return given >= i; });
      answered = i;
      lk.unlock();
      cv.notify_all();
    }
    taker_us = thread_cpu_us() - c0;
  });
  const double c0 = thread_cpu_us();
  for (int i = 1; i <= kTrips; ++i) {
    std::unique_lock<std::mutex> lk(mu);
    given = i;
    lk.unlock();
    cv.notify_all();
    lk.lock();
    cv.wait(lk, [&] { return answered >= i; });
  }
  const double giver_us = thread_cpu_us() - c0;
  taker.join();
  return (giver_us + taker_us) / kTrips;
}

// Runs calls on a thread of its own that sleeps between them and is woken for each, as the program's UI thread
// sleeps between commands and is woken for each; answers the CPU time each call took on that thread.
class WokenThread {
 public:
  WokenThread() : thread_([this] { serve(); }) {}
  WokenThread(const WokenThread&) = delete;
  WokenThread& operator=(const WokenThread&) = delete;
  ~WokenThread() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  double run(const std::function<void()>& call) {
    std::unique_lock<std::mutex> lk(mu_);
    call_ = &call;
    done_ = false;
    lk.unlock();
    cv_.notify_all();
    lk.lock();
    cv_.wait(lk, [&] { return done_; });
    return took_us_;
  }

 private:
  void serve() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return stop_ || call_ != nullptr; });
      if (stop_) return;
      const std::function<void()>* call = std::exchange(call_, nullptr);
      lk.unlock();
      const double c0 = thread_cpu_us();
      (*call)();
      const double took = thread_cpu_us() - c0;
      lk.lock();
      took_us_ = took;
      done_ = true;
      lk.unlock();
      cv_.notify_all();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  const std::function<void()>* call_ = nullptr;
  bool done_ = false;
  bool stop_ = false;
  double took_us_ = 0;
  std::thread thread_;  // last: it starts serving once the members above are made
};

// Writes over a buffer larger than the processor's caches, so that the next call meets its data in memory
// only, as it does in the program, where the pages' and the console's work on the last answer come between
// two commands (sampled there, the settings read copies and compares its megabyte at the speed of memory).
// The buffer is a quarter larger than the last level of cache the processor reports, and at least 64 MiB: a
// fixed 64 MiB left most of a megabyte document in the cache of a processor with hundreds of megabytes of it.
void sweep_caches() {
  static std::vector<unsigned char> buffer([] {
    const long last_level = ::sysconf(_SC_LEVEL3_CACHE_SIZE);
    const std::size_t reported = last_level > 0 ? static_cast<std::size_t>(last_level) : 0;
    return std::clamp<std::size_t>(reported + reported / 4, std::size_t{64} << 20, std::size_t{1} << 30);
  }());
  static unsigned char round = 0;
  ++round;
  for (std::size_t i = 0; i < buffer.size(); i += 64) buffer[i] = round;
  benchmark::DoNotOptimize(buffer.data());
}

// A settings read and a patch from the settings panel, end to end through the running program (the command,
// the answer to the page, the settings event to every page, the tray's texts), with a settings document of
// the argument's size, against the same read and patch run by the settings code alone in this process over a
// copy of the document. Counters: "get_ratio" and "patch_ratio" (the console process's CPU time per command
// over the handler's), "get_ms", "patch_ms" (the console process's), "get_handler_ms", "patch_handler_ms";
// and the console process's time split: "*_console_ms" (its request thread: reading the request, writing the
// answer line to this process, as a test driver does) and "*_pages_ms" (the simulated pages taking the
// program's scripts, as the browser's processes do), leaving "*_program_ms" and "*_program_ratio" for the
// program's own threads (the handler, writing the answer and the event, handing them to every page).
//
// Floors of what the program cannot leave out, from the same run:
//   "*_command_floor_ms": the program's own time for the least command the settings page can send
//     ("yib_version": the UI thread woken, the command dispatched, the answer handed back), sent after each
//     read and each patch, so that it meets the program in the state the next read or patch meets it: after
//     the pages and this console have gone over the answer (at the cap, a megabyte that pushes the program's
//     code and data out of the caches);
//   "*_handler_woken_ms": the handler alone, run on a thread that sleeps between calls and is woken for each,
//     as the program's UI thread is for each command (on a virtual machine the work just after a wake-up can
//     run markedly slower than the same work on a busy thread);
//   "*_handler_cold_ms": the handler alone on this thread, its caches emptied before each call;
//   "two_wake_ups_ms" (two_wake_ups_us), half of which is the pond host thread's wake-up for the settings
//     event.
// "*_program_floor_ratio" is the program's own time over the sum of the command floor, the cold handler and
// that one wake-up; "*_program_woken_floor_ratio" the same with the woken handler in place of the cold one.
void BM_SettingsEndToEndVsHandler(benchmark::State& state) {
  constexpr int kCalls = 24;  // enough calls that one slow wake-up or flush hardly moves the mean
  constexpr int kWarmUpPatches = 8;
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const std::string document = settings_with_shortcut(size);
  const std::int64_t first_revision = *bench::settings_document_of_size(size).find("revision")->as_number()->as_i64();
  Console::CpuSplit get, patch;
  // The handler alone in each of its three states, per call, summed over the runs.
  enum class Alone { Warm, Cold, Woken };
  struct HandlerFigures {
    double warm_us = 0, cold_us = 0, woken_us = 0;
    double& of(Alone how) { return how == Alone::Warm ? warm_us : how == Alone::Cold ? cold_us : woken_us; }
  };
  HandlerFigures get_handler, patch_handler;
  double get_command_us = 0, patch_command_us = 0, wakes_us = 0;
  for (auto _ : state) {
    const fs::path dir = scratch("yib-bench-e2e");
    Console program(dir);
    fs::create_directories(dir / "profile" / ".quillmere");
    if (!write_text(dir / "profile" / ".quillmere" / "settings.v2.json", document) || !program.start_until_ready()) {
      state.SkipWithError("the program did not start");
      return;
    }
    std::this_thread::sleep_for(kSettle);
    const auto get_line = R"({"op":"invoke","label":"settings","cmd":"yib_settings_get","args":{"legacy":null}})";
    const auto version_line = R"({"op":"invoke","label":"settings","cmd":"yib_version","args":{}})";
    const auto patch_line = [](std::int64_t revision) {
      return R"({"op":"invoke","label":"settings","cmd":"yib_settings_patch","args":{"request":{"baseRevision":)" +
             std::to_string(revision) + R"(,"patch":{"fishSpeed":)" + std::to_string(revision % 100) + "}}}}";
    };
    // Warmed up as a session that has already read and changed its settings a few times: the first changes
    // after a start find no memory of the answers' size to reuse, and would be measured as the start's cost.
    bool patched = true;
    std::int64_t revision = first_revision;
    (void)program.ask(get_line);
    for (int i = 0; i < kWarmUpPatches; ++i) patched = program.ok_answer(patch_line(revision++)) && patched;

    // Each read and each patch, then the least command, timed apart.
    bool answered = true;
    Console::CpuSplit g, p, get_version, patch_version;
    const auto then_version = [&](Console::CpuSplit& into, Console::CpuSplit& version_into, const auto& call) {
      const Console::CpuSplit c0 = program.cpu_split();
      const bool ok = call();
      const Console::CpuSplit c1 = program.cpu_split();
      answered = program.ok_answer(version_line) && answered;
      version_into = version_into + (program.cpu_split() - c1);
      into = into + (c1 - c0);
      return ok;
    };
    for (int i = 0; i < kCalls; ++i) {
      (void)then_version(g, get_version, [&] { return program.ask(get_line).is_object(); });
    }
    for (int i = 0; i < kCalls; ++i) {
      patched = then_version(p, patch_version, [&] { return program.ok_answer(patch_line(revision++)); }) && patched;
    }

    if (!answered) {
      state.SkipWithError("yib_version was not answered");
      return;
    }
    if (!patched) {
      state.SkipWithError("a patch was refused");
      return;
    }
    const auto own = [](const Console::CpuSplit& c) { return c.all - c.console - c.pages; };
    get_command_us += own(get_version);
    patch_command_us += own(patch_version);
    get = get + g;
    patch = patch + p;

    // The handlers alone, over a copy of the document; each patch must be taken, or the figure is not a
    // patch's. A folder of its own per run: the settings code remembers each folder's document in this
    // process, and a new document of a lower revision in a folder it has seen is not a fresh start.
    static int runs = 0;
    const fs::path alone = scratch("yib-bench-e2e-alone-" + std::to_string(++runs)) / ".quillmere";
    fs::remove_all(alone.parent_path());
    fs::create_directories(alone);
    (void)write_text(alone / "settings.v2.json", document);
    (void)stores::init_settings_written(alone, std::nullopt, "panel");
    std::int64_t alone_revision = first_revision;
    for (int i = 0; i < kWarmUpPatches; ++i) {
      json::Object request{{"baseRevision", json::Value::integer(alone_revision)},
                           {"patch", json::Object{{"fishSpeed", json::Value::integer(alone_revision % 100)}}}};
      if (stores::apply_settings_patch_written(alone, json::Value(std::move(request)))) ++alone_revision;
    }
    // CPU time per call of kCalls reads, then of kCalls patches, each call timed alone; false when a patch
    // was not taken.
    WokenThread woken;
    const auto handler_alone = [&](Alone how) {
      const auto timed = [&](const std::function<void()>& call) {
        if (how == Alone::Woken) return woken.run(call);
        if (how == Alone::Cold) sweep_caches();
        const double c0 = thread_cpu_us();
        call();
        return thread_cpu_us() - c0;
      };
      for (int i = 0; i < kCalls; ++i) {
        get_handler.of(how) +=
            timed([&] { benchmark::DoNotOptimize(stores::init_settings_written(alone, std::nullopt, "panel")); }) /
            kCalls;
      }
      for (int i = 0; i < kCalls; ++i, ++alone_revision) {
        json::Object request{{"baseRevision", json::Value::integer(alone_revision)},
                             {"patch", json::Object{{"fishSpeed", json::Value::integer(alone_revision % 100)}}}};
        base::Result<stores::WrittenSettings> answer = base::err("not run");
        patch_handler.of(how) +=
            timed([&] { answer = stores::apply_settings_patch_written(alone, json::Value(std::move(request))); }) /
            kCalls;
        const std::string moved = "\"revision\":" + std::to_string(alone_revision + 1) + ",";
        if (!answer || answer->text->find(moved) == std::string::npos) {
          const std::string why = answer ? "a patch of the handler alone left the revision unchanged"
                                         : "a patch of the handler alone failed: " + answer.error();
          state.SkipWithError(why.c_str());
          return false;
        }
      }
      return true;
    };
    if (!handler_alone(Alone::Warm) || !handler_alone(Alone::Cold) || !handler_alone(Alone::Woken)) return;
    fs::remove_all(alone.parent_path());
    wakes_us += two_wake_ups_us();
    state.SetIterationTime(g.all / kCalls / 1e6);
  }
  const double n = static_cast<double>(std::max<std::int64_t>(state.iterations(), 1)) * kCalls;
  const double runs = static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
  state.counters["two_wake_ups_ms"] = wakes_us / 1e3 / runs;
  // Per call: the handler figures and wakes_us are sums of per-call figures over the runs, command_us and the
  // console's split of every call.
  const auto put = [&](const std::string& name, const Console::CpuSplit& cpu, const HandlerFigures& handler,
                       double command_us) {
    const double program_us = cpu.all - cpu.console - cpu.pages;
    state.counters[name + "_command_floor_ms"] = command_us / 1e3 / n;
    state.counters[name + "_handler_cold_ms"] = handler.cold_us / 1e3 / runs;
    state.counters[name + "_handler_woken_ms"] = handler.woken_us / 1e3 / runs;
    const auto floor_ratio = [&](const std::string& counter, double handler_us) {
      const double floor_us = (command_us / n + handler_us / runs + wakes_us / runs / 2);
      if (floor_us > 0) state.counters[name + counter] = program_us / n / floor_us;
    };
    floor_ratio("_program_floor_ratio", handler.cold_us);
    floor_ratio("_program_woken_floor_ratio", handler.woken_us);
    state.counters[name + "_ms"] = cpu.all / 1e3 / n;
    state.counters[name + "_console_ms"] = cpu.console / 1e3 / n;
    state.counters[name + "_pages_ms"] = cpu.pages / 1e3 / n;
    state.counters[name + "_program_ms"] = program_us / 1e3 / n;
    state.counters[name + "_handler_ms"] = handler.warm_us / 1e3 / runs;
    if (handler.warm_us > 0) {
      state.counters[name + "_ratio"] = cpu.all / n / (handler.warm_us / runs);
      state.counters[name + "_program_ratio"] = program_us / n / (handler.warm_us / runs);
    }
  };
  put("get", get, get_handler, get_command_us);
  put("patch", patch, patch_handler, patch_command_us);
}
BENCHMARK(BM_SettingsEndToEndVsHandler)
    ->Arg(2 << 10)
    ->Arg(1 << 20)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
