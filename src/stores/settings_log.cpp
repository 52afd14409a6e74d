/*
 * Sends settings log lines to the attach log, or instead to a sink that a test installed.
 */
#include "stores/settings_log.h"

#include <functional>
#include <mutex>

#include "core/attach_log.h"
#include "base/once.h"
#include "stores/settings_store.h"

namespace stores {
namespace {

struct LogSink {
  std::mutex mu;
  std::function<void(std::string_view)> sink;
};

LogSink& log_sink() {
  static base::NoDestructor<LogSink> s;
  return *s;
}

}  // namespace

void settings_log(std::string_view line) {
  {
    LogSink& s = log_sink();
    std::lock_guard lock(s.mu);
    if (s.sink) {
      s.sink(line);
      return;
    }
  }
  // Reached only when no sink is set, after the mutex is released, so attach_log never runs under
  // it.
  app::attach_log(line);
}

void set_settings_log_for_testing(std::function<void(std::string_view)> sink) {
  LogSink& s = log_sink();
  std::lock_guard lock(s.mu);
  s.sink = std::move(sink);
}

}  // namespace stores
