// Processes on Linux: pidfds for open and wait, /proc for images, creation times and snapshots.
#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/once.h"
#include "platform/posix/errno_map.h"
#include "platform/posix/proc_fs.h"
#include "platform/process_wide.h"

namespace platform::process {

// Owns a pidfd for `pid`. `access` is the mask asked for at open time, and wait_process checks it
// for kSynchronize.
struct ProcessState {
  int fd = -1;
  Pid pid = 0;
  std::uint32_t access = 0;
};

void ProcessStateDeleter::operator()(ProcessState* state) const {
  if (state->fd >= 0) ::close(state->fd);
  delete state;
}

namespace {

using posix::fail_code;
using posix::fail_errno;

SysResult<std::string> read_link(const std::string& path, std::string_view call) {
  // readlink does not add a NUL and silently truncates. A result that fills the whole buffer may
  // therefore be cut off, so the buffer is doubled and the call repeated; for example 4096 bytes
  // filled leads to a retry with 8192.
  std::string buf(PATH_MAX, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return fail_errno(call, errno);
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return posix::strip_deleted_suffix(std::move(buf));
    }
    buf.resize(buf.size() * 2);
  }
}

// A pid that can name a process: Windows answers ERROR_INVALID_PARAMETER for the others.
bool plausible_pid(Pid pid) { return pid != 0 && pid <= static_cast<Pid>(INT_MAX); }

bool process_exists(Pid pid) {
  struct stat st {};
  return ::stat(fmt::format("/proc/{}", pid).c_str(), &st) == 0;
}

// A /proc read that failed for `pid`: no such process is ERROR_INVALID_PARAMETER, as OpenProcess says.
std::unexpected<SysError> proc_failure(std::string_view call, Pid pid, int err) {
  // A missing /proc entry can also mean the process exited mid-read. Only when /proc/<pid> itself
  // is gone is it reported as an unknown pid.
  if (err == ENOENT || err == ESRCH) {
    if (!process_exists(pid)) return fail_code(call, kErrorInvalidParameter);
  }
  return fail_errno(call, err);
}

// start_unix_ms never returns a negative value, so this sentinel cannot clash with a real creation
// time.
constexpr std::int64_t kUnknownCreation = INT64_MIN;

SysResult<std::int64_t> creation_from_stat(std::string_view call, Pid pid, const std::string& stat_path) {
  const posix::ReadText stat = posix::read_text_file(stat_path.c_str());
  if (stat.error != 0) return proc_failure(call, pid, stat.error);
  // Errors reading /proc/stat are not checked separately. Empty text makes parse_boot_time fail,
  // and the call ends as kErrorInvalidParameter.
  const posix::ReadText proc_stat = posix::read_text_file("/proc/stat");
  const std::optional<std::uint64_t> ticks = posix::parse_stat_start_ticks(stat.text);
  const std::optional<std::int64_t> boot = posix::parse_boot_time(proc_stat.text);
  if (!ticks || !boot) return fail_code(call, kErrorInvalidParameter);
  return posix::start_unix_ms(*boot, *ticks, ::sysconf(_SC_CLK_TCK));
}

}  // namespace

// ---- this process ----

Pid current_pid() { return static_cast<Pid>(::getpid()); }

SysResult<std::filesystem::path> current_exe_path() {
  auto target = read_link("/proc/self/exe", "GetModuleFileNameW");
  if (!target) return std::unexpected(target.error());
  return std::filesystem::path(*target);
}

void set_args_for_process(int argc, char** argv) {
  std::vector<std::string> list;
  // Stops at the first null argv entry even when argc claims more.
  for (int i = 0; i < argc && argv[i] != nullptr; ++i) list.emplace_back(argv[i]);
  set_args_for_testing(std::move(list));
}

std::vector<std::string> args() {
  return detail::args_or([] { return posix::split_cmdline(posix::read_text_file("/proc/self/cmdline").text); });
}

SysResult<std::int64_t> current_creation_unix_ms() {
  // The moment never changes, and reading /proc/stat (every CPU's counters) for it is not cheap: the first
  // answer is kept.
  static std::atomic<std::int64_t> known{kUnknownCreation};
  // Relaxed order is enough because only this one value is shared. Two threads racing both compute
  // and store the same number.
  if (const std::int64_t ms = known.load(std::memory_order_relaxed); ms != kUnknownCreation) return ms;
  auto created = creation_from_stat("GetProcessTimes", current_pid(), "/proc/self/stat");
  // Failures are not cached, so a later call tries again.
  if (created && *created != kUnknownCreation) known.store(*created, std::memory_order_relaxed);
  return created;
}

SysResult<void> set_priority_normal() {
  // On this platform the request is only recorded in the process settings; no system call is made.
  detail::record_settings([](ProcessSettings& s) { s.priority_normal = true; });
  return {};
}

SysResult<void> set_dpi_awareness_per_monitor_v2() {
  detail::record_settings([](ProcessSettings& s) { s.dpi_per_monitor_v2 = true; });
  return {};
}

// With SIGPIPE ignored, writing to a closed pipe or socket fails with EPIPE instead of ending the
// process.
void ignore_broken_pipe_signal() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

// Limits glibc malloc to a single arena shared by all threads.
void share_one_heap() { ::mallopt(M_ARENA_MAX, 1); }

void exit_process(int code) {
  detail::run_exit_steps();
  detail::intercept_exit(code);
  // _exit skips atexit handlers and stdio's own flushing, so the C++ streams and all C streams are
  // flushed by hand before it.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(code);
}

// ---- other processes ----

SysResult<ProcessHandle> open_process(Pid pid, std::uint32_t access) {
  if (!plausible_pid(pid)) return fail_code("OpenProcess", kErrorInvalidParameter);
  // pidfd_open is reached through syscall and returns -1 with errno set on failure.
  const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u);
  if (fd < 0) {
    const int err = errno;
    // ESRCH: no such process; EINVAL: the id of a thread that leads no process.
    if (err == ESRCH || err == EINVAL) return fail_code("OpenProcess", kErrorInvalidParameter);
    return fail_errno("OpenProcess", err);
  }
  ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);  // pidfds are close-on-exec already; be explicit
  // The access mask is stored without checking it against the process.
  return ProcessHandle(new ProcessState{static_cast<int>(fd), pid, access});
}

Pid handle_pid(const ProcessHandle& handle) { return handle ? handle->pid : 0; }

SysResult<WaitOutcome> wait_process(const ProcessHandle& handle, std::uint32_t timeout_ms) {
  if (!handle || handle->fd < 0) return fail_code("WaitForSingleObject", kErrorInvalidHandle);
  if ((handle->access & kSynchronize) == 0) return fail_code("WaitForSingleObject", kErrorAccessDenied);
  const std::int64_t deadline = base::clock::real_steady_ms() + timeout_ms;
  for (;;) {
    int wait_ms = -1;
    if (timeout_ms != kInfinite) {
      const std::int64_t left = deadline - base::clock::real_steady_ms();
      // Once the deadline has passed, `left` clamps to 0 and poll returns at once, so the next
      // check reports TimedOut.
      wait_ms = static_cast<int>(std::clamp<std::int64_t>(left, 0, INT_MAX));
    }
    pollfd pfd{handle->fd, POLLIN, 0};
    const int n = ::poll(&pfd, 1, wait_ms);
    // A pidfd becomes readable when its process exits.
    if (n > 0) return WaitOutcome::Signalled;
    // A timeout that poll ends slightly early loops again rather than reporting it. An interrupted
    // poll also loops, with the remaining time worked out again.
    if (n == 0 && timeout_ms != kInfinite && base::clock::real_steady_ms() >= deadline) return WaitOutcome::TimedOut;
    if (n < 0 && errno != EINTR) return fail_errno("WaitForSingleObject", errno);
  }
}

SysResult<std::filesystem::path> image_path(Pid pid) {
  constexpr std::string_view kCall = "QueryFullProcessImageNameW";
  // Errors are reported under "OpenProcess" for a pid that names no process.
  if (!plausible_pid(pid)) return fail_code("OpenProcess", kErrorInvalidParameter);
  auto target = read_link(fmt::format("/proc/{}/exe", pid), kCall);
  if (!target) {
    const std::uint32_t code = target.error().code;
    // A failed link read counts as an unknown pid only when /proc/<pid> is also gone. Otherwise
    // the error of the link read itself is returned.
    if (code == kErrorFileNotFound && !process_exists(pid)) return fail_code("OpenProcess", kErrorInvalidParameter);
    return std::unexpected(target.error());
  }
  return std::filesystem::path(*target);
}

SysResult<std::string> image_name(Pid pid) {
  auto path = image_path(pid);
  if (!path) return std::unexpected(path.error());
  // Keeps only the last component, so "/usr/bin/bash" becomes "bash".
  return path->filename().string();
}

SysResult<std::int64_t> creation_unix_ms(Pid pid) {
  if (!plausible_pid(pid)) return fail_code("OpenProcess", kErrorInvalidParameter);
  return creation_from_stat("GetProcessTimes", pid, fmt::format("/proc/{}/stat", pid));
}

std::map<Pid, std::string> process_snapshot() {
  std::map<Pid, std::string> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (const dirent* entry = ::readdir(dir)) {
    Pid pid = 0;
    const std::string_view name(entry->d_name);
    // Entries that are not all digits, such as "self", are skipped, and so is pid 0.
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || end != name.data() + name.size() || pid == 0) continue;
    // When the exe link cannot be read, the name comes from field 2 of stat instead; the pid is
    // left out when neither can be read.
    if (auto image = image_name(pid)) {
      out[pid] = std::move(*image);
    } else if (auto comm = posix::parse_stat_comm(
                   posix::read_text_file(fmt::format("/proc/{}/stat", pid).c_str()).text)) {
      out[pid] = std::move(*comm);
    }
  }
  ::closedir(dir);
  return out;
}

}  // namespace platform::process
