// Named pipes on Linux: Unix-domain stream sockets in the runtime folder. A server also holds an
// exclusive lock on a lock file beside its socket for its whole life, so a second server of the same name
// is refused and a socket file left by a dead server is replaced without a race.
#include "platform/pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "base/clock.h"
#include "platform/posix/errno_map.h"
#include "platform/posix/runtime_dir.h"

namespace platform::pipe {

struct ServerState {
  int fd = -1;
  int lock_fd = -1;
  std::filesystem::path socket_path;
  ino_t socket_inode = 0;
};

struct ConnState {
  int fd = -1;
  bool server_end = false;
};

void ServerStateDeleter::operator()(ServerState* state) const {
  // Remove the socket file only while it is still ours; the lock goes last, so no new server can bind the
  // name before the file is gone.
  struct stat st {};
  if (state->socket_inode != 0 && ::stat(state->socket_path.c_str(), &st) == 0 && st.st_ino == state->socket_inode) {
    ::unlink(state->socket_path.c_str());
  }
  if (state->fd >= 0) ::close(state->fd);
  if (state->lock_fd >= 0) ::close(state->lock_fd);
  delete state;
}

void ConnStateDeleter::operator()(ConnState* state) const {
  if (state->fd >= 0) ::close(state->fd);
  delete state;
}

namespace {

using posix::fail_code;
using posix::fail_errno;

constexpr std::string_view kPrefix = "\\\\.\\pipe\\";

bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

// The socket path of one pipe name in one runtime folder.
std::string socket_path_in(const std::string& dir, std::string_view name) {
  std::string lower(name.substr(kPrefix.size()));
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string path = dir + "/" + posix::safe_file_name("p-", lower);
  if (path.size() >= sizeof(sockaddr_un::sun_path)) path = dir + fmt::format("/p~{:016x}", fnv1a64(lower));
  return path;
}

// The socket's path: the runtime folder and the lower-cased name after "\\.\pipe\", made safe; a hash of
// it when the whole path would not fit a socket address.
SysResult<std::string> socket_path(std::string_view call, std::string_view name) {
  if (!starts_with_ascii_nocase(name, kPrefix) || name.size() == kPrefix.size()) {
    return fail_code(call, kErrorInvalidName);
  }
  auto dir = posix::runtime_dir_text(call);
  if (!dir) return std::unexpected(dir.error());
  std::string path = socket_path_in(*dir, name);
  if (path.size() >= sizeof(sockaddr_un::sun_path)) return fail_code(call, kErrorInvalidName);
  return path;
}

sockaddr_un socket_address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

std::int64_t deadline_after(std::uint32_t timeout_ms) { return base::clock::real_steady_ms() + timeout_ms; }

// Waits in real time until `fd` is ready for `events` or the deadline passes. 1: ready, 0: timed out,
// -1: failed (errno).
int wait_ready(int fd, short events, std::int64_t deadline) {
  for (;;) {
    const std::int64_t left = std::max<std::int64_t>(deadline - base::clock::real_steady_ms(), 0);
    pollfd pfd{fd, events, 0};
    const int n = ::poll(&pfd, 1, static_cast<int>(std::min<std::int64_t>(left, INT_MAX)));
    if (n > 0) return 1;
    if (n == 0) {
      if (left == 0) return 0;
      continue;
    }
    if (errno != EINTR) return -1;
  }
}

SysResult<std::uint32_t> peer_pid(const ConnState& conn, std::string_view call) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(conn.fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return fail_errno(call, errno);
  if (cred.pid <= 0) return fail_code(call, kErrorPipeNotConnected);
  return static_cast<std::uint32_t>(cred.pid);
}

}  // namespace

// ---- server ----

SysResult<PipeServer> create_server(std::string_view name) {
  constexpr std::string_view kCall = "CreateNamedPipeW";
  auto path = socket_path(kCall, name);
  if (!path) return std::unexpected(path.error());
  PipeServer server(new ServerState{});
  server->socket_path = *path;
  const std::string lock_path = *path + ".lock";
  server->lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (server->lock_fd < 0) return fail_errno(kCall, errno);
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_len = 1;
  if (::fcntl(server->lock_fd, F_OFD_SETLK, &fl) != 0) {
    if (errno == EAGAIN || errno == EACCES) return fail_code(kCall, kErrorAccessDenied);
    return fail_errno(kCall, errno);
  }
  ::unlink(path->c_str());  // a dead server's socket file
  server->fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (server->fd < 0) return fail_errno(kCall, errno);
  const sockaddr_un addr = socket_address(*path);
  if (::bind(server->fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return fail_errno(kCall, errno);
  struct stat st {};
  if (::stat(path->c_str(), &st) == 0) server->socket_inode = st.st_ino;
  if (::listen(server->fd, 16) != 0) return fail_errno(kCall, errno);
  return server;
}

SysResult<PipeConn> accept_client(PipeServer& server, std::uint32_t timeout_ms) {
  constexpr std::string_view kCall = "ConnectNamedPipe";
  if (!server || server->fd < 0) return fail_code(kCall, kErrorInvalidHandle);
  const std::int64_t deadline = deadline_after(timeout_ms);
  for (;;) {
    const int fd = ::accept4(server->fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) return PipeConn(new ConnState{fd, true});
    if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) return fail_errno(kCall, errno);
    const int ready = wait_ready(server->fd, POLLIN, deadline);
    if (ready == 0) return fail_code(kCall, kErrorTimeout);
    if (ready < 0) return fail_errno(kCall, errno);
  }
}

// ---- client ----

SysResult<PipeConn> open_client(std::string_view name) {
  constexpr std::string_view kCall = "CreateFileW";
  auto path = socket_path(kCall, name);
  if (!path) return std::unexpected(path.error());
  // No socket file, no server: answered without making a socket (what connect would say, ENOENT).
  struct stat st {};
  if (::lstat(path->c_str(), &st) != 0 && errno == ENOENT) return fail_code(kCall, kErrorFileNotFound);
  PipeConn conn(new ConnState{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0), false});
  if (conn->fd < 0) return fail_errno(kCall, errno);
  const sockaddr_un addr = socket_address(*path);
  if (::connect(conn->fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    switch (errno) {
      case ENOENT:
      case ECONNREFUSED: return fail_code(kCall, kErrorFileNotFound);  // no server, or a dead one's file
      case EAGAIN: return fail_code(kCall, kErrorPipeBusy);            // the server's backlog is full
      default: return fail_errno(kCall, errno);
    }
  }
  return conn;
}

SysResult<std::uint32_t> server_process_id(const PipeConn& conn) {
  constexpr std::string_view kCall = "GetNamedPipeServerProcessId";
  if (!conn || conn->fd < 0) return fail_code(kCall, kErrorInvalidHandle);
  if (conn->server_end) return static_cast<std::uint32_t>(::getpid());
  return peer_pid(*conn, kCall);
}

SysResult<std::uint32_t> client_process_id(const PipeConn& conn) {
  constexpr std::string_view kCall = "GetNamedPipeClientProcessId";
  if (!conn || conn->fd < 0) return fail_code(kCall, kErrorInvalidHandle);
  if (!conn->server_end) return static_cast<std::uint32_t>(::getpid());
  return peer_pid(*conn, kCall);
}

// ---- both ends ----

SysResult<std::size_t> peek_available(const PipeConn& conn) {
  constexpr std::string_view kCall = "PeekNamedPipe";
  if (!conn || conn->fd < 0) return fail_code(kCall, kErrorInvalidHandle);
  int available = 0;
  if (::ioctl(conn->fd, FIONREAD, &available) != 0) return fail_errno(kCall, errno);
  if (available > 0) return static_cast<std::size_t>(available);
  pollfd pfd{conn->fd, POLLIN, 0};
  // Readable with nothing to read: the other end has closed.
  if (::poll(&pfd, 1, 0) > 0) return fail_code(kCall, kErrorBrokenPipe);
  return std::size_t{0};
}

SysResult<std::size_t> read(PipeConn& conn, std::span<char> buffer, std::uint32_t timeout_ms) {
  constexpr std::string_view kCall = "ReadFile";
  if (!conn || conn->fd < 0) return fail_code(kCall, kErrorInvalidHandle);
  if (buffer.empty()) return fail_code(kCall, kErrorInvalidParameter);
  const std::int64_t deadline = deadline_after(timeout_ms);
  for (;;) {
    const ssize_t n = ::recv(conn->fd, buffer.data(), buffer.size(), 0);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) return fail_code(kCall, kErrorBrokenPipe);
    if (errno == ECONNRESET) return fail_code(kCall, kErrorBrokenPipe);
    if (errno != EAGAIN && errno != EINTR) return fail_errno(kCall, errno);
    const int ready = wait_ready(conn->fd, POLLIN, deadline);
    if (ready == 0) return fail_code(kCall, kErrorTimeout);
    if (ready < 0) return fail_errno(kCall, errno);
  }
}

SysResult<std::size_t> write(PipeConn& conn, std::string_view bytes, std::uint32_t timeout_ms) {
  constexpr std::string_view kCall = "WriteFile";
  if (!conn || conn->fd < 0) return fail_code(kCall, kErrorInvalidHandle);
  if (bytes.empty()) return std::size_t{0};
  const std::int64_t deadline = deadline_after(timeout_ms);
  for (;;) {
    const ssize_t n = ::send(conn->fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) return fail_code(kCall, kErrorNoData);
    if (n < 0 && errno != EAGAIN && errno != EINTR) return fail_errno(kCall, errno);
    const int ready = wait_ready(conn->fd, POLLOUT, deadline);
    if (ready == 0) return fail_code(kCall, kErrorTimeout);
    if (ready < 0) return fail_errno(kCall, errno);
  }
}

}  // namespace platform::pipe
