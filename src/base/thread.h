// Named threads. Every thread body runs guarded: a fatal error runs the panic hook and ends only that
// thread. The full logical name is kept (the OS name is cut to 15 bytes) so tests can observe spawns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace base {

// The stack a thread gets unless it asks for another. Windows: the reserve the executable names. Linux: 1 MiB,
// the size Windows programs commonly reserve; the C library's 8 MiB would give every thread's stack page
// tables of its own, set up at each start.
#if defined(_WIN32)
inline constexpr std::size_t kDefaultStackSize = 0;
#else
inline constexpr std::size_t kDefaultStackSize = 1024 * 1024;
#endif

struct SpawnOptions {
  std::size_t stack_size = kDefaultStackSize;  // 0: the system's default
};

class JoinHandle {
 public:
  JoinHandle() = default;
  JoinHandle(JoinHandle&&) noexcept;
  JoinHandle& operator=(JoinHandle&&) noexcept;
  ~JoinHandle();  // detaches a thread that was neither joined nor detached

  // Waits for the thread (a wait the virtual clock sees as blocked). False when the body ended by a fatal
  // error, or when there is no thread.
  bool join();
  void detach();
  bool joinable() const;

 struct State;  // shared with the thread

 private:
  friend Result<JoinHandle> spawn(std::string name, std::move_only_function<void()> body, SpawnOptions options);
  std::shared_ptr<State> state_;
  unsigned long native_ = 0;
  bool joinable_ = false;
};

// Starts a named thread. The error is the system's text (for example "Resource temporarily unavailable").
Result<JoinHandle> spawn(std::string name, std::move_only_function<void()> body, SpawnOptions options = {});

// Starts a detached thread; a failure is logged through the panic hook's channel and ignored.
void spawn_detached(std::string name, std::move_only_function<void()> body);

// Runs `body` once the process clock is `delay_ms` past now, on the one thread every such task shares
// ("yib-later"; it starts with the first task and ends when none is left), so short work due later needs no
// thread of its own while it waits. Tasks run one at a time in the order they fall due (equal moments in
// the order given); a task that blocks holds back those due after it. Inside a task the thread's name is
// `name`, and a fatal error ends only that task.
void run_later(std::int64_t delay_ms, std::string name, std::move_only_function<void()> body);

// The logical name of the calling thread ("main" for the process's first thread, "" when unnamed).
std::string current_thread_name();
// The same without a copy; valid while the calling thread runs under that name.
std::string_view current_thread_name_view();

// Every logical name passed to spawn so far, in order.
std::vector<std::string> spawned_names_for_testing();

}  // namespace base
