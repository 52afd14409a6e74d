// Processes (kernel32): this process's identity, arguments and exit; other processes opened by id, waited
// for, described; Toolhelp snapshots; starting programs. Waits with a limit count real time, even under the
// virtual clock: the process waited for lives in real time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sys_result.h"

namespace platform::process {

using Pid = std::uint32_t;

// Access rights of OpenProcess (winnt.h values).
inline constexpr std::uint32_t kSynchronize = 0x00100000;
inline constexpr std::uint32_t kProcessQueryLimitedInformation = 0x1000;

// WaitForSingleObject's INFINITE.
inline constexpr std::uint32_t kInfinite = 0xFFFFFFFF;

// ---- this process ----

// GetCurrentProcessId.
Pid current_pid();

// GetModuleFileNameW(NULL): the full path of the running program. Linux: /proc/self/exe.
SysResult<std::filesystem::path> current_exe_path();

// The process's argument list as passed, program path first (CommandLineToArgvW over GetCommandLineW).
// main hands its argc/argv over once, first thing; tests may hand over a list of their own. Before any
// hand-over the list is read from /proc/self/cmdline.
void set_args_for_process(int argc, char** argv);
void set_args_for_testing(std::vector<std::string> args);
std::vector<std::string> args();

// GetProcessTimes(GetCurrentProcess()): the creation time in Unix milliseconds, 0 when it lies before 1970.
SysResult<std::int64_t> current_creation_unix_ms();

// SetPriorityClass(GetCurrentProcess(), NORMAL_PRIORITY_CLASS). Linux: recorded only; never fails.
SysResult<void> set_priority_normal();
// SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2). Linux: recorded only (the
// simulated desktop is per-monitor aware in any case); never fails.
SysResult<void> set_dpi_awareness_per_monitor_v2();

struct ProcessSettings {
  bool priority_normal = false;
  bool dpi_per_monitor_v2 = false;
};
ProcessSettings process_settings_for_testing();

// No Windows counterpart: a write to a closed standard output or a gone pipe peer must return an error
// rather than kill the process (SIGPIPE). main calls it before anything else.
void ignore_broken_pipe_signal();

// No Windows counterpart (a Windows process has one heap for all its threads): the C library gives every
// thread that allocates while the others hold their heaps an arena of its own, a large reservation whose
// set-up (mappings, page tables, first touches) costs about as much again as starting the thread. This
// program's threads mostly wait, so one heap serves them all. main calls it before it starts a thread.
void share_one_heap();

// ExitProcess(code), callable from any thread: runs the exit steps, flushes standard output and error,
// then ends the process at once, running no static destructors and no atexit handlers while other threads
// may still use them.
[[noreturn]] void exit_process(int code);

// What must be undone before the process ends, whichever way it ends: the shell keeps a tray icon whose
// process ended without deleting it until the pointer passes over it. exit_process runs every step added,
// in the order added, on the calling thread and before the test seam's hook. A step runs on any thread while
// any other thread may be stuck: it takes no lock that is held across a call, and never ends the process.
void add_exit_step(std::function<void()> step);

// Test seam: with a hook installed, exit_process calls it and then throws ExitInterceptedForTesting
// instead of ending the process. A thread started by base::spawn reports that throw to the panic hook.
struct ExitInterceptedForTesting {
  int code = 0;
};
void set_exit_hook_for_testing(std::function<void(int code)> hook);

// ---- other processes ----

struct ProcessState;
struct ProcessStateDeleter {
  void operator()(ProcessState* state) const;  // CloseHandle
};
// A process handle: closed when dropped. Linux: a pidfd.
using ProcessHandle = std::unique_ptr<ProcessState, ProcessStateDeleter>;

// OpenProcess(access, FALSE, pid). A pid that names no process (0 included) fails with
// ERROR_INVALID_PARAMETER (87), as Windows does; other failures carry their own code. Linux: pidfd_open;
// every access right is granted, but the handle remembers what was asked for (a wait needs SYNCHRONIZE).
SysResult<ProcessHandle> open_process(Pid pid, std::uint32_t access);
inline bool is_no_such_process(const SysError& e) { return e.code == kErrorInvalidParameter; }

Pid handle_pid(const ProcessHandle& handle);

enum class WaitOutcome { Signalled, TimedOut };
// WaitForSingleObject(process, timeout_ms): Signalled once the process has ended. `timeout_ms` is real
// time (kInfinite: no limit). Fails with ERROR_ACCESS_DENIED (5) when the handle lacks SYNCHRONIZE.
SysResult<WaitOutcome> wait_process(const ProcessHandle& handle, std::uint32_t timeout_ms);

// OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION) + QueryFullProcessImageNameW: the image's full path.
// Fails with 87 for no such process, 5 when the image cannot be read (another user's process).
SysResult<std::filesystem::path> image_path(Pid pid);
// The file name of image_path ("posix_peer"; "explorer.exe" on Windows).
SysResult<std::string> image_name(Pid pid);

// OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION) + GetProcessTimes: creation time in Unix milliseconds,
// 0 when it lies before 1970. Fails with 87 for no such process. Linux: /proc/<pid>/stat + btime.
SysResult<std::int64_t> creation_unix_ms(Pid pid);

// CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS) + Process32FirstW/NextW: pid -> executable file name.
// Empty when the snapshot cannot be taken. Linux: /proc; the image's file name where readable, else the
// kernel's (15-byte) command name.
std::map<Pid, std::string> process_snapshot();

// ---- starting programs ----

// The command line CreateProcessW receives for `exe` and `args`, quoted so that CommandLineToArgvW gives
// the arguments back unchanged: an argument with a blank or a tab, or an empty one, is put in double
// quotes; a double quote inside gets a backslash, and backslashes before a double quote (or before the
// closing quote) are doubled. The program path is quoted when it holds a blank or a tab.
std::string build_command_line(std::string_view exe, const std::vector<std::string>& args);
// The arguments a command line's tail (what follows the program path) holds, split as CommandLineToArgvW
// does: blanks and tabs separate outside double quotes; 2n backslashes before a double quote give n and the
// quote groups, 2n+1 give n and a literal quote; other backslashes are literal; "" inside quotes is a quote.
std::vector<std::string> split_command_line_tail(std::string_view tail);

// CreateProcessW(exe, command line, no inheritable handles, no creation flags): starts `exe` with `args`,
// inheriting the environment (through platform/env.h), the working folder and the standard handles, and
// keeps no handle. Answers the new process's id. Fails with the call's error: ERROR_FILE_NOT_FOUND (2)
// for a missing program, 5 for one that may not run. Linux: no PATH search; the child is re-parented
// (double fork), so it never lingers as a zombie of this process.
SysResult<Pid> spawn_detached(const std::filesystem::path& exe, const std::vector<std::string>& args);
// A kernel handle as a started program receives it: the HANDLE value on Windows, the descriptor on Linux.
using NativeHandle = std::uintptr_t;

// spawn_detached that also hands `inherit` to the new program (CreateProcessW with bInheritHandles and a
// PROC_THREAD_ATTRIBUTE_HANDLE_LIST naming only these handles, each made inheritable for that call alone):
// the program finds each one open under the same value, and receives no other handle of this process. Once
// the call succeeded the program holds its own reference: this process may close its handles. Fails with
// ERROR_INVALID_HANDLE (6) when a value is no open handle. Linux: the descriptors lose close-on-exec in the
// new program only, so they reach no other program this process starts.
SysResult<Pid> spawn_detached_inheriting(const std::filesystem::path& exe, const std::vector<std::string>& args,
                                         const std::vector<NativeHandle>& inherit);
// spawn_detached with the command line's tail written as given: the program path (quoted as above) and a
// blank, then `tail` unchanged. For programs that read their command line their own way, where the quoting
// of build_command_line would change the meaning (explorer's /select,"<path>"). Linux: the program gets
// the arguments split_command_line_tail finds.
SysResult<Pid> spawn_detached_command_line(const std::filesystem::path& exe, std::string_view tail);

// CreateProcessW + WaitForSingleObject(INFINITE) + GetExitCodeProcess. Blocks in real time until the
// child ends. Linux: a child ended by signal N answers 128 + N.
SysResult<std::uint32_t> spawn_and_wait(const std::filesystem::path& exe, const std::vector<std::string>& args);

// No Windows counterpart: the simulated desktop's stand-in for the programs of the Windows folder
// (system::windows_dir), which Linux does not have. spawn_detached hands it every request for a program
// under that folder; without one such a start fails as a missing program does. main and the console install
// the simulated shell's handler.
struct SpawnRequest;
void set_system_program_handler(std::function<SysResult<Pid>(const SpawnRequest&)> handler);

// Test seam: with a hook installed, spawn_detached hands it the request instead of starting anything.
struct SpawnRequest {
  std::filesystem::path exe;
  std::vector<std::string> args;
  std::string command_line;  // build_command_line(exe, args), or the program and the tail as given
  std::vector<NativeHandle> inherit;  // handed to the program (spawn_detached_inheriting)
};
void set_spawn_hook_for_testing(std::function<SysResult<Pid>(const SpawnRequest&)> hook);

}  // namespace platform::process
