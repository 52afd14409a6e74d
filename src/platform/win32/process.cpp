// Processes over kernel32: this process's identity and arguments (CommandLineToArgvW over
// GetCommandLineW, so arguments keep their Unicode), other processes opened by id, and CreateProcessW.
#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <cstdio>
#include <iostream>
#include <optional>

#include "base/fs.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/process_wide.h"
#include "platform/win32/win32_util.h"

namespace platform::process {

// The state a ProcessHandle owns: the kernel handle, closed by ProcessStateDeleter, and the id it
// was opened with, so handle_pid answers without a system call.
struct ProcessState {
  HANDLE handle = nullptr;
  Pid pid = 0;
};

// A null handle is skipped, so a state that holds no handle is only freed.
void ProcessStateDeleter::operator()(ProcessState* state) const {
  if (state->handle) ::CloseHandle(state->handle);
  delete state;
}

namespace {

// Splits the wide command line so each argument keeps every UTF-16 character, then narrows each
// one with win32::narrow. If the split fails, the result is an empty list, not an error. The argv
// block is one allocation, freed with LocalFree once every string is copied.
std::vector<std::string> command_line_args() {
  std::vector<std::string> out;
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argv == nullptr) return out;
  for (int i = 0; i < argc; ++i) out.push_back(win32::narrow(argv[i]));
  ::LocalFree(argv);
  return out;
}

// FILETIME stores its 64-bit tick count as two 32-bit halves, joined here as high << 32 | low. For
// example, high 1 and low 0 give 4294967296 ticks. A negative millisecond result is clamped to 0.
std::int64_t filetime_unix_ms(const FILETIME& ft) {
  const std::int64_t ticks =
      static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
  const std::int64_t ms = clock::filetime_to_unix_ms(ticks);
  return ms < 0 ? 0 : ms;
}

// GetProcessTimes needs all four outputs, but only the creation time is used.
SysResult<std::int64_t> creation_of(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) return win32::last_error("GetProcessTimes");
  return filetime_unix_ms(created);
}

// OpenProcess with Windows's own answer for an id that names no process: ERROR_INVALID_PARAMETER.
SysResult<HANDLE> open_raw(Pid pid, std::uint32_t access) {
  // Id 0 is answered here, without calling OpenProcess.
  if (pid == 0) return sys_error("OpenProcess", kErrorInvalidParameter);
  HANDLE h = ::OpenProcess(access, FALSE, pid);
  // The caller owns the raw handle. open_process hands it to a ProcessState; the other callers
  // close it themselves with CloseHandle.
  if (h == nullptr) return win32::last_error("OpenProcess");
  return h;
}

// Both hProcess and hThread in info are open handles that the caller must close.
struct Started {
  PROCESS_INFORMATION info{};
};

// Marks `handles` inheritable for one CreateProcessW and takes the mark off again when it goes. Every other
// start of this program inherits nothing (bInheritHandles FALSE), so the mark reaches no other program.
class InheritWindow {
 public:
  // Keeps a reference, so the vector must outlive the window. In create_process it is the local
  // `handles`, declared before the window.
  explicit InheritWindow(const std::vector<HANDLE>& handles) : handles_(handles) {}
  // Marks the handles in order and stops at the first failure. marked_ counts only the handles
  // that were marked. For example, with three handles where the second fails, marked_ is 1 and
  // only the first is unmarked later.
  bool open() {
    for (HANDLE h : handles_) {
      if (!::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) return false;
      ++marked_;
    }
    return true;
  }
  // Runs at scope end, after CreateProcessW has already made the child's copies, so clearing the
  // flag here leaves the child's handles alone.
  ~InheritWindow() {
    for (std::size_t i = 0; i < marked_; ++i) ::SetHandleInformation(handles_[i], HANDLE_FLAG_INHERIT, 0);
  }

 private:
  const std::vector<HANDLE>& handles_;
  std::size_t marked_ = 0;
};

// There are two paths. With nothing to inherit, it makes a plain CreateProcessW call with
// bInheritHandles FALSE. Otherwise it builds an extended startup info that carries a handle-list
// attribute. The command line is copied into a mutable wide string because CreateProcessW may
// write into that buffer.
SysResult<Started> create_process(const std::filesystem::path& exe, const std::string& command_line_text,
                                  const std::vector<NativeHandle>& inherit = {}) {
  std::wstring command_line = win32::wide(command_line_text);
  STARTUPINFOEXW startup{};
  // On the plain path, cb is the size of STARTUPINFOW alone; the extended path enlarges it later.
  startup.StartupInfo.cb = sizeof(startup.StartupInfo);
  Started started;
  if (inherit.empty()) {
    if (!::CreateProcessW(exe.wstring().c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                          &startup.StartupInfo, &started.info)) {
      return win32::last_error("CreateProcessW");
    }
    return started;
  }
  // The handle list keeps every other inheritable handle of this process out of the new program.
  std::vector<HANDLE> handles;
  for (const NativeHandle h : inherit) handles.push_back(reinterpret_cast<HANDLE>(h));
  InheritWindow window(handles);
  // A handle that cannot be marked is reported as an invalid handle, not as the
  // SetHandleInformation error.
  if (!window.open()) return sys_error("CreateProcessW", kErrorInvalidHandle);
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  // The attribute list lives in this byte buffer, which must stay alive until
  // DeleteProcThreadAttributeList.
  std::vector<unsigned char> buffer(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer.data());
  if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) return win32::last_error("InitializeProcThreadAttributeList");
  // Errors after the list is initialized are recorded instead of returned, so
  // DeleteProcThreadAttributeList runs on every path.
  std::optional<std::unexpected<SysError>> failure;
  if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                   handles.size() * sizeof(HANDLE), nullptr, nullptr)) {
    failure = win32::last_error("UpdateProcThreadAttribute");
  } else {
    // The full STARTUPINFOEXW size, together with EXTENDED_STARTUPINFO_PRESENT, tells
    // CreateProcessW to read lpAttributeList.
    startup.StartupInfo.cb = sizeof(startup);
    startup.lpAttributeList = list;
    // bInheritHandles must be TRUE for the handle list to apply. The list then limits inheritance
    // to exactly those handles.
    if (!::CreateProcessW(exe.wstring().c_str(), command_line.data(), nullptr, nullptr, TRUE,
                          EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &startup.StartupInfo, &started.info)) {
      failure = win32::last_error("CreateProcessW");
    }
  }
  ::DeleteProcThreadAttributeList(list);
  if (failure) return *failure;
  return started;
}

}  // namespace

// ---- this process ----

Pid current_pid() { return ::GetCurrentProcessId(); }

// The buffer starts at MAX_PATH and doubles whenever the name fills it. A return value equal to
// the buffer size means the name was cut off, so only n < size is a whole name.
SysResult<std::filesystem::path> current_exe_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return win32::last_error("GetModuleFileNameW");
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    // The sizes tried are 260, 520, …, 16640 and 33280. Once a 33280-character buffer still fills,
    // the call gives up with insufficient buffer.
    if (buffer.size() >= 32768) return sys_error("GetModuleFileNameW", kErrorInsufficientBuffer);
    buffer.resize(buffer.size() * 2);
  }
}

// Both parameters are unused; the stored list comes from command_line_args instead.
void set_args_for_process(int, char**) {
  // The C runtime's argv is in the ANSI code page; the command line itself keeps every character.
  set_args_for_testing(command_line_args());
}

std::vector<std::string> args() { return detail::args_or(&command_line_args); }

SysResult<std::int64_t> current_creation_unix_ms() { return creation_of(::GetCurrentProcess()); }

// The setting is recorded only after the call succeeds, so the record lists only changes that took
// effect.
SysResult<void> set_priority_normal() {
  if (!::SetPriorityClass(::GetCurrentProcess(), NORMAL_PRIORITY_CLASS)) return win32::last_error("SetPriorityClass");
  detail::record_settings([](ProcessSettings& s) { s.priority_normal = true; });
  return {};
}

SysResult<void> set_dpi_awareness_per_monitor_v2() {
  if (!::SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2)) {
    return win32::last_error("SetProcessDpiAwarenessContext");
  }
  detail::record_settings([](ProcessSettings& s) { s.dpi_per_monitor_v2 = true; });
  return {};
}

void ignore_broken_pipe_signal() {}  // Windows has no SIGPIPE: a write to a gone reader fails by itself.

void share_one_heap() {}  // the process heap already serves every thread

// Exit steps run first, and then every C++ and C stream is flushed, because TerminateProcess
// discards any output still buffered.
void exit_process(int code) {
  detail::run_exit_steps();
  detail::intercept_exit(code);
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // TerminateProcess rather than ExitProcess: no DLL detach code or C runtime exit handlers run while other
  // threads may still use what they would tear down.
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(code));
  // The loop keeps this function from ever returning to its caller.
  for (;;) ::Sleep(INFINITE);
}

// ---- other processes ----

SysResult<ProcessHandle> open_process(Pid pid, std::uint32_t access) {
  // The ProcessHandle takes ownership of the raw handle; its deleter closes it.
  auto h = open_raw(pid, access);
  if (!h) return std::unexpected(h.error());
  return ProcessHandle(new ProcessState{*h, pid});
}

// An empty handle gives 0, the same id that open_raw refuses.
Pid handle_pid(const ProcessHandle& handle) { return handle ? handle->pid : 0; }

// An empty ProcessHandle, or one without a kernel handle, is rejected before waiting. kInfinite
// becomes INFINITE; any other value is milliseconds. Every result other than WAIT_OBJECT_0 and
// WAIT_FAILED is reported as TimedOut.
SysResult<WaitOutcome> wait_process(const ProcessHandle& handle, std::uint32_t timeout_ms) {
  if (!handle || handle->handle == nullptr) return sys_error("WaitForSingleObject", kErrorInvalidHandle);
  const DWORD r = ::WaitForSingleObject(handle->handle, timeout_ms == kInfinite ? INFINITE : timeout_ms);
  if (r == WAIT_FAILED) return win32::last_error("WaitForSingleObject");
  return r == WAIT_OBJECT_0 ? WaitOutcome::Signalled : WaitOutcome::TimedOut;
}

// On input, size is the buffer capacity in characters; on output, it is the number of characters
// written, not counting the terminator.
SysResult<std::filesystem::path> image_path(Pid pid) {
  auto h = open_raw(pid, kProcessQueryLimitedInformation);
  if (!h) return std::unexpected(h.error());
  std::wstring buffer(32768, L'\0');
  DWORD size = static_cast<DWORD>(buffer.size());
  const BOOL ok = ::QueryFullProcessImageNameW(*h, 0, buffer.data(), &size);
  // The error is captured before CloseHandle, so that call cannot overwrite the last error.
  auto failure = ok ? std::optional<std::unexpected<SysError>>() : win32::last_error("QueryFullProcessImageNameW");
  ::CloseHandle(*h);
  if (failure) return *failure;
  buffer.resize(size);
  return std::filesystem::path(buffer);
}

// Keeps only the last path component. For example, "C:\Tools\app.exe" gives "app.exe".
SysResult<std::string> image_name(Pid pid) {
  auto path = image_path(pid);
  if (!path) return std::unexpected(path.error());
  return win32::narrow(path->filename().wstring());
}

SysResult<std::int64_t> creation_unix_ms(Pid pid) {
  auto h = open_raw(pid, kProcessQueryLimitedInformation);
  if (!h) return std::unexpected(h.error());
  // creation_of reads any error before CloseHandle runs, and its result is returned unchanged.
  auto created = creation_of(*h);
  ::CloseHandle(*h);
  return created;
}

// If the snapshot fails, the result is an empty map, which cannot be told apart from a list with
// no processes. dwSize must be set before Process32FirstW. An id seen twice keeps its last name.
std::map<Pid, std::string> process_snapshot() {
  std::map<Pid, std::string> out;
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return out;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL ok = ::Process32FirstW(snap, &entry); ok; ok = ::Process32NextW(snap, &entry)) {
    out[entry.th32ProcessID] = win32::narrow(entry.szExeFile);
  }
  ::CloseHandle(snap);
  return out;
}

// ---- starting programs ----

namespace {

// When a spawn hook is set, it takes over entirely and no process is created here. Both handles
// are closed at once, so the caller gets only the id and cannot wait on it.
SysResult<Pid> start_detached(const SpawnRequest& request) {
  if (auto hook = detail::spawn_hook()) return hook(request);
  auto started = create_process(request.exe, request.command_line, request.inherit);
  if (!started) return std::unexpected(started.error());
  ::CloseHandle(started->info.hThread);
  ::CloseHandle(started->info.hProcess);
  return started->info.dwProcessId;
}

}  // namespace

SysResult<Pid> spawn_detached(const std::filesystem::path& exe, const std::vector<std::string>& args) {
  return spawn_detached_inheriting(exe, args, {});
}

SysResult<Pid> spawn_detached_inheriting(const std::filesystem::path& exe, const std::vector<std::string>& args,
                                         const std::vector<NativeHandle>& inherit) {
  // Every handle is checked before anything starts. A 0, or any handle that GetHandleInformation
  // rejects, fails the whole spawn as an invalid handle.
  for (const NativeHandle h : inherit) {
    DWORD flags = 0;
    if (h == 0 || !::GetHandleInformation(reinterpret_cast<HANDLE>(h), &flags)) {
      return sys_error("CreateProcessW", kErrorInvalidHandle);
    }
  }
  return start_detached(SpawnRequest{exe, args, build_command_line(base::fs::path_utf8(exe), args), inherit});
}

// The tail is passed through verbatim after the program part and one space. For example, tail "-x
// 1" gives program part + " -x 1". The split args only fill the request, and no handles are
// inherited.
SysResult<Pid> spawn_detached_command_line(const std::filesystem::path& exe, std::string_view tail) {
  return start_detached(
      SpawnRequest{exe, split_command_line_tail(tail), detail::program_part(base::fs::path_utf8(exe)) + " " + std::string(tail), {}});
}

// Waits with no timeout. The thread handle is closed at once because only the process handle is
// needed.
SysResult<std::uint32_t> spawn_and_wait(const std::filesystem::path& exe, const std::vector<std::string>& args) {
  auto started = create_process(exe, build_command_line(base::fs::path_utf8(exe), args));
  if (!started) return std::unexpected(started.error());
  ::CloseHandle(started->info.hThread);
  HANDLE process = started->info.hProcess;
  DWORD code = 0;
  std::optional<std::unexpected<SysError>> failure;
  // The exit code is read only after the wait succeeds, so it is final. Errors are recorded, so
  // CloseHandle runs on each path.
  if (::WaitForSingleObject(process, INFINITE) == WAIT_FAILED) {
    failure = win32::last_error("WaitForSingleObject");
  } else if (!::GetExitCodeProcess(process, &code)) {
    failure = win32::last_error("GetExitCodeProcess");
  }
  ::CloseHandle(process);
  if (failure) return *failure;
  return code;
}

}  // namespace platform::process
