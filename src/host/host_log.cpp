/*
 * Sends each host log line and start-up breadcrumb to the attach log, and also to an optional test
 * sink. The sink lives in a process-wide cell that is never destroyed and is read and called under
 * the cell's mutex. A test can therefore swap the sink while other threads log, but a sink must
 * not log through these functions itself.
 */
#include "host/host_log.h"

#include <mutex>

#include <fmt/format.h>

#include "core/attach_log.h"
#include "core/startup_stage.h"
#include "base/once.h"
#include "base/text.h"

namespace host {
namespace {

struct SinkCell {
  std::mutex mu;
  std::function<void(std::string_view)> sink;
};
SinkCell& sink_cell() {
  // NoDestructor keeps the cell alive for logging during static teardown.
  static base::NoDestructor<SinkCell> cell;
  return *cell;
}

void to_sink(std::string_view line) {
  SinkCell& cell = sink_cell();
  // The lock is held for the sink call, so clearing the sink waits for a call that is already
  // running.
  std::lock_guard<std::mutex> lk(cell.mu);
  if (cell.sink) cell.sink(line);
}

}  // namespace

std::string hex(platform::Hwnd h) { return fmt::format("0x{:x}", h.raw); }

std::string log_short(std::string_view text) {
  std::string line(text);
  for (char& ch : line) {
    if (ch == '\n' || ch == '\r') ch = ' ';
  }
  // Line breaks become blanks first, so a multi-line error still makes one log line before it is
  // cut to 120 characters.
  return base::text::cut_chars(line, 120);
}

void host_line(std::string_view message) {
  app::host_log(message);
  std::string line = "[host] ";
  line += message;
  to_sink(line);
}

void attach_line(std::string_view message) {
  app::attach_log(message);
  to_sink(message);
}

void host_stage(std::string_view stage) {
  app::startup_stage(stage);
  std::string line = "stage ";
  line += stage;
  to_sink(line);
}

void set_host_log_sink_for_testing(std::function<void(std::string_view)> sink) {
  SinkCell& cell = sink_cell();
  std::lock_guard<std::mutex> lk(cell.mu);
  cell.sink = std::move(sink);
}

}  // namespace host
