// Fatal errors: a thread that meets one ends (the process ends when it is the main thread), after the
// panic hook has seen it.
#pragma once

#include <exception>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>

namespace base {

struct FatalError : std::exception {
  std::string message;
  std::source_location where;
  FatalError(std::string msg, std::source_location loc) : message(std::move(msg)), where(loc) {}
  const char* what() const noexcept override { return message.c_str(); }
};

// Throws FatalError. Every thread body runs inside base::spawn, which catches it.
[[noreturn]] void fatal(std::string message, std::source_location where = std::source_location::current());

struct PanicInfo {
  std::string_view thread_name;
  std::string_view message;
  std::string_view file;
  unsigned line = 0;
  unsigned column = 0;
  // False when the failure carries no source location (an exception other than FatalError).
  bool has_location = true;
  // False when the failure's payload is no text (an exception of an unknown type); `message` is then a
  // stand-in for the default report.
  bool message_is_text = true;
};

// The hook that sees every fatal error before its thread ends. Installed once at start-up; a later call
// replaces it. Without a hook, a line goes to standard error.
void set_panic_hook(std::function<void(const PanicInfo&)> hook);
// Installs `hook` and answers the hook it replaced (empty when there was none), so a new hook can keep
// and call the earlier one.
std::function<void(const PanicInfo&)> exchange_panic_hook(std::function<void(const PanicInfo&)> hook);
void run_panic_hook(const PanicInfo& info);
// What happens without a hook: "thread '<name>' panicked at <file>:<line>:<column>:\n<message>\n" on
// standard error.
void default_panic_report(const PanicInfo& info);

// Runs `body`, turning a FatalError (or any other escaping exception) into a panic-hook call.
// Returns false when the body ended by a fatal error.
bool run_guarded(std::string_view thread_name, const std::function<void()>& body);

}  // namespace base
