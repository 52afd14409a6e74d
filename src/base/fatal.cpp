#include "base/fatal.h"

#include <cstdio>
#include <mutex>
#include <utility>

#include "base/once.h"

namespace base {
namespace {

struct HookCell {
  std::mutex mu;
  std::function<void(const PanicInfo&)> hook;
};

HookCell& hook_cell() {
  static NoDestructor<HookCell> cell;
  return *cell;
}

}  // namespace

void fatal(std::string message, std::source_location where) { throw FatalError(std::move(message), where); }

void set_panic_hook(std::function<void(const PanicInfo&)> hook) {
  std::lock_guard<std::mutex> lk(hook_cell().mu);
  hook_cell().hook = std::move(hook);
}

std::function<void(const PanicInfo&)> exchange_panic_hook(std::function<void(const PanicInfo&)> hook) {
  std::lock_guard<std::mutex> lk(hook_cell().mu);
  return std::exchange(hook_cell().hook, std::move(hook));
}

void default_panic_report(const PanicInfo& info) {
  std::fprintf(stderr, "thread '%.*s' panicked at %.*s:%u:%u:\n%.*s\n", static_cast<int>(info.thread_name.size()),
               info.thread_name.data(), static_cast<int>(info.file.size()), info.file.data(), info.line, info.column,
               static_cast<int>(info.message.size()), info.message.data());
}

void run_panic_hook(const PanicInfo& info) {
  std::function<void(const PanicInfo&)> hook;
  {
    std::lock_guard<std::mutex> lk(hook_cell().mu);
    hook = hook_cell().hook;
  }
  if (hook) {
    hook(info);
    return;
  }
  default_panic_report(info);
}

bool run_guarded(std::string_view thread_name, const std::function<void()>& body) {
  try {
    body();
    return true;
  } catch (const FatalError& e) {
    run_panic_hook({thread_name, e.message, e.where.file_name(), static_cast<unsigned>(e.where.line()),
                    static_cast<unsigned>(e.where.column())});
  } catch (const std::exception& e) {
    run_panic_hook({thread_name, e.what(), "<unknown>", 0, 0, /*has_location=*/false});
  } catch (...) {
    run_panic_hook({thread_name, "unknown exception", "<unknown>", 0, 0, /*has_location=*/false,
                    /*message_is_text=*/false});
  }
  return false;
}

}  // namespace base
