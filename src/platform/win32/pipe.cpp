// Named pipes over kernel32: byte-mode duplex instances made by CreateNamedPipeW, overlapped I/O so that
// every wait has a limit (CancelIoEx when it passes). The server keeps one listening instance; each accepted
// client takes it and a fresh one listens in its place.
#include <windows.h>

#include <algorithm>

#include "platform/pipe.h"
#include "platform/win32/win32_util.h"

namespace platform::pipe {

// The name is kept to create each later instance; listening is the instance waiting for the next
// client.
struct ServerState {
  std::wstring name;
  HANDLE listening = INVALID_HANDLE_VALUE;
};

struct ConnState {
  HANDLE handle = INVALID_HANDLE_VALUE;
};

void ServerStateDeleter::operator()(ServerState* state) const {
  if (state->listening != INVALID_HANDLE_VALUE) ::CloseHandle(state->listening);
  delete state;
}

void ConnStateDeleter::operator()(ConnState* state) const {
  if (state->handle != INVALID_HANDLE_VALUE) ::CloseHandle(state->handle);
  delete state;
}

namespace {

// Size of the in and out buffers asked for on each instance.
constexpr DWORD kBufferBytes = 64 * 1024;

bool valid_name(std::string_view name) {
  constexpr std::string_view kPrefix = "\\\\.\\pipe\\";
  // At least one character must follow the prefix, so the bare prefix itself is refused.
  if (name.size() <= kPrefix.size()) return false;
  for (std::size_t i = 0; i < kPrefix.size(); ++i) {
    // ASCII upper case is folded by adding 32, so "\\.\PIPE\x" passes as well.
    const char c = name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] + 32) : name[i];
    if (c != kPrefix[i]) return false;
  }
  return true;
}

HANDLE new_instance(const std::wstring& name, bool first) {
  // The first-instance flag makes creation fail when any instance of the name already exists, so
  // create_server cannot join a pipe another process made.
  const DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  return ::CreateNamedPipeW(name.c_str(), open_mode,
                            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                            PIPE_UNLIMITED_INSTANCES, kBufferBytes, kBufferBytes, 0, nullptr);
}

// An event for one overlapped call, closed at scope exit.
struct Overlapped {
  OVERLAPPED ov{};
  // Manual-reset, unnamed and unsignalled, as an overlapped call expects.
  Overlapped() { ov.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr); }
  ~Overlapped() {
    if (ov.hEvent) ::CloseHandle(ov.hEvent);
  }
};

// Waits for an overlapped call that answered ERROR_IO_PENDING, at most `timeout_ms`; on time-out cancels it
// and waits for the cancellation, so the OVERLAPPED may go. Answers the bytes moved, or the call's error
// (ERROR_TIMEOUT when it was cancelled).
SysResult<DWORD> finish(std::string_view call, HANDLE handle, Overlapped& o, std::uint32_t timeout_ms) {
  DWORD n = 0;
  // Any result other than signalled, a timeout included, takes the cancel path.
  if (::WaitForSingleObject(o.ov.hEvent, timeout_ms) != WAIT_OBJECT_0) {
    ::CancelIoEx(handle, &o.ov);
    // Waiting here, with bWait TRUE, lets the cancelled call finish, so the system no longer
    // writes into o.ov or the caller's buffer once they go.
    if (!::GetOverlappedResult(handle, &o.ov, &n, TRUE)) {
      const DWORD code = ::GetLastError();
      // Only an abort caused by this cancellation is reported as timeout.
      return sys_error(call, code == ERROR_OPERATION_ABORTED ? kErrorTimeout : code);
    }
    return n;  // it completed while being cancelled
  }
  // The event is already set, so the result is fetched without waiting.
  if (!::GetOverlappedResult(handle, &o.ov, &n, FALSE)) return win32::last_error(call);
  return n;
}

}  // namespace

SysResult<PipeServer> create_server(std::string_view name) {
  if (!valid_name(name)) return sys_error("CreateNamedPipeW", kErrorInvalidName);
  auto server = PipeServer(new ServerState{win32::wide(name), INVALID_HANDLE_VALUE});
  server->listening = new_instance(server->name, true);
  if (server->listening == INVALID_HANDLE_VALUE) return win32::last_error("CreateNamedPipeW");
  return server;
}

SysResult<PipeConn> accept_client(PipeServer& server, std::uint32_t timeout_ms) {
  constexpr std::string_view kCall = "ConnectNamedPipe";
  if (!server || server->listening == INVALID_HANDLE_VALUE) return sys_error(kCall, kErrorInvalidHandle);
  Overlapped o;
  // On an overlapped handle a connect usually returns FALSE, with the real state in the error
  // code.
  if (!::ConnectNamedPipe(server->listening, &o.ov)) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_IO_PENDING) {
      auto waited = finish(kCall, server->listening, o, timeout_ms);
      if (!waited) return std::unexpected(waited.error());
    } else if (code != ERROR_PIPE_CONNECTED) {
      return sys_error(kCall, code);
    }
  }
  // The connected instance becomes the client's connection and the new one listens in its place,
  // so the next accept waits on a fresh instance.
  HANDLE next = new_instance(server->name, false);
  if (next == INVALID_HANDLE_VALUE) return win32::last_error("CreateNamedPipeW");
  PipeConn conn(new ConnState{server->listening});
  server->listening = next;
  return conn;
}

SysResult<PipeConn> open_client(std::string_view name) {
  if (!valid_name(name)) return sys_error("CreateFileW", kErrorInvalidName);
  const std::wstring wname = win32::wide(name);
  // Overlapped so read and write can time out through finish; OPEN_EXISTING fails when no instance
  // of the name exists or all are busy.
  HANDLE h = ::CreateFileW(wname.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (h == INVALID_HANDLE_VALUE) return win32::last_error("CreateFileW");
  return PipeConn(new ConnState{h});
}

SysResult<std::uint32_t> server_process_id(const PipeConn& conn) {
  ULONG pid = 0;
  if (!conn || !::GetNamedPipeServerProcessId(conn->handle, &pid)) {
    return win32::last_error("GetNamedPipeServerProcessId");
  }
  return pid;
}

SysResult<std::uint32_t> client_process_id(const PipeConn& conn) {
  ULONG pid = 0;
  if (!conn || !::GetNamedPipeClientProcessId(conn->handle, &pid)) {
    return win32::last_error("GetNamedPipeClientProcessId");
  }
  return pid;
}

SysResult<std::size_t> peek_available(const PipeConn& conn) {
  DWORD available = 0;
  // Counts waiting bytes without removing them; 0 when none.
  if (!conn || !::PeekNamedPipe(conn->handle, nullptr, 0, nullptr, &available, nullptr)) {
    return win32::last_error("PeekNamedPipe");
  }
  return available;
}

SysResult<std::size_t> read(PipeConn& conn, std::span<char> buffer, std::uint32_t timeout_ms) {
  constexpr std::string_view kCall = "ReadFile";
  if (!conn) return sys_error(kCall, kErrorInvalidHandle);
  Overlapped o;
  DWORD n = 0;
  // Capped at 1 GiB (1 << 30) to fit a DWORD; a 3 GiB buffer asks for 1073741824 bytes.
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
  // Completed at once: the count is already in n.
  if (::ReadFile(conn->handle, buffer.data(), want, &n, &o.ov)) return n;
  const DWORD code = ::GetLastError();
  if (code != ERROR_IO_PENDING) return sys_error(kCall, code);
  auto done = finish(kCall, conn->handle, o, timeout_ms);
  if (!done) return std::unexpected(done.error());
  return *done;
}

SysResult<std::size_t> write(PipeConn& conn, std::string_view bytes, std::uint32_t timeout_ms) {
  constexpr std::string_view kCall = "WriteFile";
  if (!conn) return sys_error(kCall, kErrorInvalidHandle);
  // An empty write answers 0 without starting any I/O.
  if (bytes.empty()) return std::size_t{0};
  Overlapped o;
  DWORD n = 0;
  // Same 1 GiB cap as read; a larger string is written in part and the count says how much.
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
  if (::WriteFile(conn->handle, bytes.data(), want, &n, &o.ov)) return n;
  const DWORD code = ::GetLastError();
  if (code != ERROR_IO_PENDING) return sys_error(kCall, code);
  auto done = finish(kCall, conn->handle, o, timeout_ms);
  if (!done) return std::unexpected(done.error());
  return *done;
}

}  // namespace platform::pipe
