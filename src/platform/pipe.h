// Named pipes (kernel32): a byte-mode duplex pipe "\\.\pipe\<name>" with a server that accepts clients
// and clients that open it, read and write with limits, and learn the other end's process id. Linux: a
// Unix-domain stream socket in the per-user runtime folder, its file name derived from the pipe name
// (compared without regard to ASCII case, as Windows compares pipe names); peer ids come from SO_PEERCRED.
// Every limit is real time, even under the virtual clock: the other end lives in real time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/sys_result.h"

namespace platform::pipe {

// ERROR_INVALID_NAME: a pipe name that does not begin with "\\.\pipe\", or has nothing after it.
inline constexpr std::uint32_t kErrorInvalidName = 123;

struct ServerState;
struct ServerStateDeleter {
  void operator()(ServerState* state) const;  // CloseHandle; the name is free again
};
using PipeServer = std::unique_ptr<ServerState, ServerStateDeleter>;

struct ConnState;
struct ConnStateDeleter {
  void operator()(ConnState* state) const;  // CloseHandle (the other end then reads the end of the pipe)
};
using PipeConn = std::unique_ptr<ConnState, ConnStateDeleter>;

// ---- server ----

// CreateNamedPipeW(name, PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE, PIPE_TYPE_BYTE, ...).
// Fails with ERROR_ACCESS_DENIED (5) while another server serves the name, 123 for a bad name.
SysResult<PipeServer> create_server(std::string_view name);

// ConnectNamedPipe, waited for at most `timeout_ms`: the next client's connection. Fails with
// ERROR_TIMEOUT (1460) when no client came in time.
SysResult<PipeConn> accept_client(PipeServer& server, std::uint32_t timeout_ms);

// ---- client ----

// CreateFileW(name, GENERIC_READ | GENERIC_WRITE, share all, OPEN_EXISTING, FILE_FLAG_OVERLAPPED).
// Fails with ERROR_FILE_NOT_FOUND (2) when no server serves the name, ERROR_PIPE_BUSY (231) when the
// server accepts no more clients now, 123 for a bad name.
SysResult<PipeConn> open_client(std::string_view name);

// GetNamedPipeServerProcessId: the id of the process that created the server.
SysResult<std::uint32_t> server_process_id(const PipeConn& conn);
// GetNamedPipeClientProcessId: the id of the process that opened the client end.
SysResult<std::uint32_t> client_process_id(const PipeConn& conn);

// ---- both ends ----

// PeekNamedPipe(lpTotalBytesAvail): the bytes waiting to be read, without waiting. Fails with
// ERROR_BROKEN_PIPE (109) once the other end has closed and nothing is left to read.
SysResult<std::size_t> peek_available(const PipeConn& conn);

// ReadFile, overlapped and waited for at most `timeout_ms` (then CancelIoEx): at least one byte and at
// most buffer.size(). Fails with ERROR_TIMEOUT (1460) when nothing came in time, ERROR_BROKEN_PIPE (109)
// at the end of the pipe.
SysResult<std::size_t> read(PipeConn& conn, std::span<char> buffer, std::uint32_t timeout_ms);

// WriteFile, overlapped and waited for at most `timeout_ms`: the bytes written, at least one unless
// `bytes` is empty. Fails with ERROR_TIMEOUT (1460) when the other end reads nothing for that long,
// ERROR_NO_DATA (232) when it has closed.
SysResult<std::size_t> write(PipeConn& conn, std::string_view bytes, std::uint32_t timeout_ms);

// ---- line helpers (one message per line, ended by a line feed) ----

// Writes `line` and a line feed, looping over partial writes, each write within `timeout_ms`.
SysResult<void> write_line(PipeConn& conn, std::string_view line, std::uint32_t timeout_ms);

// The next whole line (without its line feed) from `pending` and the pipe, reading until one is there or
// `timeout_ms` has passed in all. Bytes after the line stay in `pending` for the next call. Fails with
// ERROR_TIMEOUT (1460) when no whole line came in time (the partial line stays in `pending`), 109 at the
// end of the pipe, ERROR_INSUFFICIENT_BUFFER (122) when more than `max_line` bytes come without a line feed.
SysResult<std::string> read_line(PipeConn& conn, std::string& pending, std::uint32_t timeout_ms,
                                 std::size_t max_line = 131072);

}  // namespace platform::pipe
