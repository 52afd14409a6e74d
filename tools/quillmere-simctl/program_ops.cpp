// Ops on the program as a whole: the clock, the attach log, start and quit.
//
// The program runs its entry on a thread of its own named "main" (tracked by the virtual clock), as the
// process's main thread does in the real program. The session ends when the program ends, however it ends:
// its entry returns, or a thread of it ends the process (the exit hook). The last line then carries the exit
// code: the answer of a pending "quit", or {"op":"exit","ok":true,"code":N} when the program ended by itself;
// {"op":"restart",...} instead when it ended after starting its successor, which goes on (handover.h).
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "app/entry.h"
#include "app/wiring.h"
#include "base/cond.h"
#include "base/fatal.h"
#include "base/thread.h"
#include "console.h"
#include "handover.h"
#include "platform/framework.h"
#include "platform/process.h"
#include "platform/sim/framework_control.h"

namespace simctl {

namespace {

// Virtual time a "quit" may move on for the program to end (its teardown watchdog gives up after 1.5 s).
constexpr std::int64_t kQuitVirtualMs = 30'000;
constexpr std::int64_t kQuitStepMs = 100;
// How long a "quit" that finds no loop waits (real clock) for an exit code already on its way.
constexpr std::int64_t kQuitSettleRealMs = 1000;

struct ProgramState {
  std::mutex mu;
  bool quitting = false;  // a "quit" waits for the exit code
  std::optional<base::Receiver<int>> ended;
};

ProgramState& program() {
  static auto* const p = new ProgramState();
  return *p;
}

Console* g_console = nullptr;

// How long (real time) the program's end waits for the answer the reader thread is writing. The answer is
// normally out at once; the limit is for a request that waits on something the ending thread holds.
constexpr std::int64_t kAnswerWaitRealMs = 2000;

// The request the reader thread is answering (see begin_answer).
struct AnswerGate {
  std::mutex mu;
  base::CondVar cv;
  bool answering = false;  // between begin_answer and end_answer
  bool waits = false;      // the program's end waits for that answer
  bool ended = false;      // the program's last line is on its way: no request is handled any more
  bool gave_up = false;    // kAnswerWaitRealMs passed
  std::thread::id reader;
};

AnswerGate& answer_gate() {
  static auto* const g = new AnswerGate();
  return *g;
}

// Called by the first thread to end the session: lets the answer being written go first, when the
// request does not wait on the program and is not the one this line answers.
void wait_for_answer_in_progress(std::string_view op) {
  AnswerGate& g = answer_gate();
  std::unique_lock<std::mutex> lk(g.mu);
  g.ended = true;
  if (op == "quit" || !g.answering || !g.waits || g.reader == std::this_thread::get_id()) return;
  // The wait counts as idle for the virtual clock (a request may wait for the program to go idle); a
  // thread outside it ends the wait in real time.
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(kAnswerWaitRealMs));
    AnswerGate& g = answer_gate();
    std::unique_lock<std::mutex> lk(g.mu);
    g.gave_up = true;
    g.cv.notify_all_and_unlock(lk);
  }).detach();
  g.cv.wait(lk, [&] { return !g.answering || g.gave_up; });
}

// Writes the session's last line and ends the process with the program's code. The first caller wins;
// the process is gone before a second one could write.
[[noreturn]] void end_session(std::string_view op, int code) {
  static std::atomic<bool> ending{false};
  if (!ending.exchange(true)) {
    wait_for_answer_in_progress(op);
    // The program ended after starting its successor, which goes on with the session.
    if (g_console && op == "exit" && g_console->respawning() && write_handover(*g_console)) op = "restart";
    if (g_console) g_console->write({{"op", op}, {"ok", true}, {"code", num(code)}});
    std::fflush(nullptr);
    ::_exit(code);
  }
  for (;;) ::pause();
}

// {"op":"advance","ms":N}: moves virtual time, then waits until the program is idle again.
OpResult op_advance(Console&, const json::Object& request) {
  if (!base::clock::is_virtual()) return base::err("advance needs --virtual-time");
  auto ms = integer_arg(request, "ms");
  if (!ms || *ms < 0) return base::err("\"ms\" must be an integer of 0 or more");
  if (!base::clock::advance(*ms, std::chrono::milliseconds(kRealWaitMs))) {
    return base::err("the program did not become idle within 30 s");
  }
  return json::Object{{"now", num(base::clock::steady_ms())}};
}

// {"op":"wake_ups"}: timed wake-ups of the process so far, "count" and "threads" [{name, count}] (the
// clock's counter: a thread that blocked in a timed wait or sleep and woke at its deadline).
OpResult op_wake_ups(Console&, const json::Object&) {
  json::Array threads;
  for (const base::clock::ThreadWakeUps& t : base::clock::wake_ups_by_thread()) {
    threads.push_back(json::Value(json::Object{{"name", t.thread}, {"count", num(t.count)}}));
  }
  return json::Object{{"count", num(base::clock::wake_ups())}, {"threads", std::move(threads)}};
}

// {"op":"cpu"}: the console process's CPU time so far in microseconds, "us" (every thread, ended ones too),
// "console_us", the part of it spent by the thread that reads and answers the requests, and "pages_us", the
// part the simulated pages spent taking the program's scripts, for benchmarks that run the program as a
// separate process and tell the program's work from their own requests' and the simulation's.
OpResult op_cpu(Console&, const json::Object&) {
  timespec process{};
  timespec requests{};
  if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &process) != 0 ||
      ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &requests) != 0) {
    return base::err("clock_gettime failed");
  }
  auto us = [](const timespec& ts) {
    return num(static_cast<std::int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000);
  };
  return json::Object{{"us", us(process)},
                      {"console_us", us(requests)},
                      {"pages_us", num(static_cast<std::int64_t>(platform::sim::webview::page_cpu_us()))}};
}

// {"op":"wall_clock","step_ms":N}: the user or a time service sets the wall clock N ms forward (back when
// negative); steady time does not move.
OpResult op_wall_clock(Console&, const json::Object& request) {
  if (!base::clock::is_virtual()) return base::err("wall_clock needs --virtual-time");
  auto step = integer_arg(request, "step_ms");
  if (!step) return base::err(step.error());
  base::clock::step_wall_clock(*step);
  return json::Object{{"unixMs", num(base::clock::unix_ms())}};
}

// Waits until every tracked thread of the program blocks on a clock-aware wait. Only the virtual clock
// keeps that count.
OpResult op_idle(Console&, const json::Object&) {
  if (!base::clock::is_virtual()) return base::err("idle needs --virtual-time");
  if (!base::clock::run_until_idle(std::chrono::milliseconds(kRealWaitMs))) {
    const auto counts = base::clock::idle_counts();
    return base::err("the program did not become idle within 30 s (" + std::to_string(counts.blocked) + " of " +
                     std::to_string(counts.tracked) + " threads waiting)");
  }
  return json::Object{{"now", num(base::clock::steady_ms())}};
}

OpResult op_log(Console& c, const json::Object&) {
  json::Array lines;
  for (std::string& line : c.take_log_lines()) lines.push_back(std::move(line));
  return json::Object{{"lines", std::move(lines)}};
}

// {"op":"start"}: the program's entry with the console's arguments after "--".
OpResult op_start(Console& c, const json::Object&) {
  if (c.started()) return base::err("the program has already started");
  std::vector<std::string> args{c.program_path()};
  args.insert(args.end(), c.options().program_args.begin(), c.options().program_args.end());
  platform::process::set_args_for_testing(args);
  auto [tx, rx] = base::oneshot<int>();
  program().ended.emplace(std::move(rx));
  // A program that ends at once (a mode that only restores files) ends the session after the answer to
  // "start" is out: the end waits for the answer in progress (begin_answer).
  auto thread = base::spawn("main", [args, tx = std::move(tx)]() mutable {
    int code = 101;
    // A fatal error here has run the program's panic hook; the process then ends as a failed run does.
    if (!base::run_guarded("main", [&] { code = app::run_entry(args, app::default_entry_services()); })) code = 101;
    std::unique_lock<std::mutex> lk(program().mu);
    if (program().quitting) {
      tx.send(code);
      return;
    }
    lk.unlock();
    end_session("exit", code);
  });
  if (!thread) return base::err("cannot start the program's main thread: " + thread.error());
  thread->detach();
  c.set_started();
  return json::Object{};
}

// Waits for the entry's exit code: under the virtual clock the program first goes idle, then time moves
// on in small steps (its exit may wait on a timer) up to kQuitVirtualMs.
std::optional<int> wait_for_end(base::Receiver<int>& rx) {
  if (!base::clock::is_virtual()) {
    auto code = rx.recv_timeout(kRealWaitMs);
    return code ? std::optional<int>(*code) : std::nullopt;
  }
  for (std::int64_t moved = 0;; moved += kQuitStepMs) {
    if (!base::clock::run_until_idle(std::chrono::milliseconds(kRealWaitMs))) return std::nullopt;
    if (auto code = rx.try_recv()) return *code;
    if (moved >= kQuitVirtualMs) return std::nullopt;
    if (!base::clock::advance(kQuitStepMs, std::chrono::milliseconds(kRealWaitMs))) return std::nullopt;
  }
}

// The entry's exit code once the program's threads have settled, without moving virtual time (under the
// real clock, a short wait).
std::optional<int> ended_without_moving_time(base::Receiver<int>& rx) {
  if (!base::clock::is_virtual()) {
    auto code = rx.recv_timeout(kQuitSettleRealMs);
    return code ? std::optional<int>(*code) : std::nullopt;
  }
  if (!base::clock::run_until_idle(std::chrono::milliseconds(kRealWaitMs))) return std::nullopt;
  if (auto code = rx.try_recv()) return *code;
  return std::nullopt;
}

// {"op":"quit"}: the framework's exit request with code 0; the answer carries the program's exit code and
// the console ends with it.
OpResult op_quit(Console& c, const json::Object&) {
  if (!c.started()) {
    c.set_done(0);
    return json::Object{{"code", num(0)}};
  }
  auto app = platform::sim::framework::current_app();
  if (!app) {
    // Either the loop has not begun yet, or it has just ended (a tray Quit, say) and the program's exit
    // code is on its way: wait for that end without moving virtual time.
    if (auto code = ended_without_moving_time(*program().ended)) end_session("quit", *code);
    return base::err("the program has no framework loop to end yet (it is still starting)");
  }
  {
    std::lock_guard<std::mutex> lk(program().mu);
    program().quitting = true;
  }
  platform::framework::exit(*app, 0);
  if (auto code = wait_for_end(*program().ended)) end_session("quit", *code);
  std::lock_guard<std::mutex> lk(program().mu);
  program().quitting = false;
  // The code may have come in between.
  if (auto code = program().ended->try_recv()) end_session("quit", *code);
  return base::err("the program did not end");
}

// {"op":"hold_successor"}: the successor of the program's next self-restart waits for "start" (handover.h).
OpResult op_hold_successor(Console& c, const json::Object&) {
  c.set_hold_successor();
  return json::Object{};
}

}  // namespace

bool begin_answer(std::string_view op) {
  AnswerGate& g = answer_gate();
  std::lock_guard<std::mutex> lk(g.mu);
  if (g.ended) return false;
  g.answering = true;
  // A request that waits on the program (for time to pass, for its answer to a page) is answered by the
  // program's end; nothing of the program runs on for it.
  static constexpr std::string_view kAnsweredByTheEnd[] = {"advance", "idle", "quit", "invoke", "page_invoke", "scheme"};
  g.waits = std::ranges::find(kAnsweredByTheEnd, op) == std::end(kAnsweredByTheEnd);
  g.reader = std::this_thread::get_id();
  return true;
}

void end_answer() {
  AnswerGate& g = answer_gate();
  std::unique_lock<std::mutex> lk(g.mu);
  g.answering = false;
  g.cv.notify_all_and_unlock(lk);
}

void install_exit_hook(Console& console) {
  g_console = &console;
  platform::process::set_exit_hook_for_testing([](int code) {
    bool quitting = false;
    {
      std::lock_guard<std::mutex> lk(program().mu);
      quitting = program().quitting;
    }
    end_session(quitting ? "quit" : "exit", code);
  });
}

int Console::finish() {
  if (!started()) return 0;
  // Input ended without "quit": end the program as quit would.
  write(handle(json::Value(json::Object{{"op", "quit"}})));
  return 1;
}

void add_program_ops(std::map<std::string, OpFn, std::less<>>& ops) {
  ops["advance"] = op_advance;
  ops["idle"] = op_idle;
  ops["wall_clock"] = op_wall_clock;
  ops["wake_ups"] = op_wake_ups;
  ops["cpu"] = op_cpu;
  ops["log"] = op_log;
  ops["start"] = op_start;
  ops["quit"] = op_quit;
  ops["hold_successor"] = op_hold_successor;
}

}  // namespace simctl
