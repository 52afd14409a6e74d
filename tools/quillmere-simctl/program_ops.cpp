// Ops on the program as a whole: the clock, the attach log, start and quit.
#include "console.h"

namespace simctl {

namespace {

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

OpResult op_quit(Console& c, const json::Object&) {
  c.set_done(0);
  return json::Object{{"code", num(0)}};
}

}  // namespace

int Console::finish() { return 0; }

void add_program_ops(std::map<std::string, OpFn, std::less<>>& ops) {
  ops["advance"] = op_advance;
  ops["idle"] = op_idle;
  ops["log"] = op_log;
  ops["quit"] = op_quit;
}

}  // namespace simctl
