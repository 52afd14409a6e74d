// Starting programs on Linux. A detached start forks twice, so the program is re-parented at once and
// never lingers as a zombie of this process; a close-on-exec pipe brings back its id or the exec error.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>

#include "base/once.h"
#include "platform/env.h"
#include "platform/posix/errno_map.h"
#include "platform/system.h"
#include "platform/process.h"
#include "platform/process_wide.h"

namespace platform::process {
namespace {

using posix::fail_errno;

constexpr std::string_view kCall = "CreateProcessW";

struct SpawnHook {
  std::mutex lock;
  std::function<SysResult<Pid>(const SpawnRequest&)> hook;
};

// The simulated desktop's handler of the Windows folder's programs (explorer.exe, taskkill.exe).
SpawnHook& system_program_handler() {
  static base::NoDestructor<SpawnHook> state;
  return *state;
}

bool under_windows_dir(const std::filesystem::path& exe) {
  const std::string dir = system::windows_dir().string() + "/";
  return exe.is_absolute() && exe.string().starts_with(dir);
}

// argv and envp for exec, built before any fork: a child of a threaded process may only make
// async-signal-safe calls until it execs.
struct ExecVectors {
  std::string exe;
  std::vector<std::string> argv_text;
  std::vector<std::string> env_text;
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::vector<int> inherit;  // descriptors the program keeps across exec
};

ExecVectors exec_vectors(const std::filesystem::path& exe, const std::vector<std::string>& args) {
  ExecVectors v;
  v.exe = exe.string();
  v.argv_text.push_back(v.exe);
  v.argv_text.insert(v.argv_text.end(), args.begin(), args.end());
  v.env_text = env::snapshot();
  for (std::string& s : v.argv_text) v.argv.push_back(s.data());
  v.argv.push_back(nullptr);
  for (std::string& s : v.env_text) v.envp.push_back(s.data());
  v.envp.push_back(nullptr);
  return v;
}

// Messages of the pipe between the forked processes and the caller.
struct Report {
  int kind;  // kPid or kError
  int value;
};
constexpr int kPid = 1;
constexpr int kError = 2;

void report(int fd, int kind, int value) {
  const Report r{kind, value};
  [[maybe_unused]] ssize_t n = ::write(fd, &r, sizeof r);
}

// The signal state a new program expects: nothing blocked, SIGPIPE back to its default (this process
// ignores it, and ignored signals survive exec).
void reset_signals_in_child() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

[[noreturn]] void run_intermediate(const ExecVectors& v, int out) {
  const pid_t grandchild = ::fork();
  if (grandchild < 0) {
    report(out, kError, errno);
    ::_exit(1);
  }
  if (grandchild > 0) {
    report(out, kPid, grandchild);
    ::_exit(0);
  }
  reset_signals_in_child();
  for (const int fd : v.inherit) ::fcntl(fd, F_SETFD, 0);  // async-signal-safe; this process only
  ::execve(v.exe.c_str(), v.argv.data(), v.envp.data());
  report(out, kError, errno);
  ::_exit(127);
}

bool read_report(int fd, Report& r) {
  for (;;) {
    const ssize_t n = ::read(fd, &r, sizeof r);
    if (n == static_cast<ssize_t>(sizeof r)) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

SysResult<Pid> fork_detached(const ExecVectors& v) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail_errno(kCall, errno);
  const pid_t child = ::fork();
  if (child < 0) {
    const int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return fail_errno(kCall, err);
  }
  if (child == 0) {
    ::close(fds[0]);
    run_intermediate(v, fds[1]);
  }
  ::close(fds[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  Report first{};
  Report second{};
  const bool got_first = read_report(fds[0], first);
  const bool got_second = got_first && first.kind == kPid && read_report(fds[0], second);
  ::close(fds[0]);
  if (!got_first) return fail_errno(kCall, ECHILD);
  if (first.kind == kError) return fail_errno(kCall, first.value);
  // The pipe closed on exec without a second report: the program runs.
  if (got_second && second.kind == kError) return fail_errno(kCall, second.value);
  return static_cast<Pid>(first.value);
}

}  // namespace

void set_system_program_handler(std::function<SysResult<Pid>(const SpawnRequest&)> handler) {
  SpawnHook& state = system_program_handler();
  std::lock_guard guard(state.lock);
  state.hook = std::move(handler);
}

namespace {

// The test hook, else for a program of the Windows folder the simulated desktop's handler; empty otherwise.
std::function<SysResult<Pid>(const SpawnRequest&)> request_handler(const std::filesystem::path& exe) {
  std::function<SysResult<Pid>(const SpawnRequest&)> hook = detail::spawn_hook();
  if (!hook && under_windows_dir(exe)) {
    SpawnHook& state = system_program_handler();
    std::lock_guard guard(state.lock);
    hook = state.hook;
  }
  return hook;
}

}  // namespace

SysResult<Pid> spawn_detached(const std::filesystem::path& exe, const std::vector<std::string>& args) {
  return spawn_detached_inheriting(exe, args, {});
}

SysResult<Pid> spawn_detached_inheriting(const std::filesystem::path& exe, const std::vector<std::string>& args,
                                         const std::vector<NativeHandle>& inherit) {
  for (const NativeHandle h : inherit) {
    if (h > static_cast<NativeHandle>(INT_MAX) || ::fcntl(static_cast<int>(h), F_GETFD) < 0) {
      return posix::fail_code(kCall, kErrorInvalidHandle);
    }
  }
  if (auto hook = request_handler(exe)) return hook(SpawnRequest{exe, args, build_command_line(exe.string(), args), inherit});
  ExecVectors v = exec_vectors(exe, args);
  for (const NativeHandle h : inherit) v.inherit.push_back(static_cast<int>(h));
  return fork_detached(v);
}

SysResult<Pid> spawn_detached_command_line(const std::filesystem::path& exe, std::string_view tail) {
  std::vector<std::string> args = split_command_line_tail(tail);
  if (auto hook = request_handler(exe)) {
    return hook(SpawnRequest{exe, std::move(args), detail::program_part(exe.string()) + " " + std::string(tail), {}});
  }
  return fork_detached(exec_vectors(exe, args));
}

SysResult<std::uint32_t> spawn_and_wait(const std::filesystem::path& exe, const std::vector<std::string>& args) {
  ExecVectors v = exec_vectors(exe, args);
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t none;
  sigemptyset(&none);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  const int err = ::posix_spawn(&pid, v.exe.c_str(), nullptr, &attr, v.argv.data(), v.envp.data());
  ::posix_spawnattr_destroy(&attr);
  if (err != 0) return fail_errno(kCall, err);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail_errno("WaitForSingleObject", errno);
  }
  if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
  return static_cast<std::uint32_t>(128 + WTERMSIG(status));
}

}  // namespace platform::process
