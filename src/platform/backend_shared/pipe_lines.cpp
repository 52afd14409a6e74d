// The line helpers over any backend's pipe reads and writes.
#include <algorithm>
#include <cstdint>

#include "base/clock.h"
#include "platform/pipe.h"

namespace platform::pipe {

// Appends the newline, then loops because a write may take only part of the bytes; each write gets
// the full timeout_ms again.
SysResult<void> write_line(PipeConn& conn, std::string_view line, std::uint32_t timeout_ms) {
  std::string bytes(line);
  bytes.push_back('\n');
  std::string_view rest = bytes;
  while (!rest.empty()) {
    auto n = write(conn, rest, timeout_ms);
    if (!n) return std::unexpected(n.error());
    // For example, a 5-byte line is sent as 6 bytes, and a write of 4 leaves 2 for the next pass.
    rest.remove_prefix(*n);
  }
  return {};
}

// Bytes read past the newline stay in pending for the next call, and the line comes back without
// its newline.
SysResult<std::string> read_line(PipeConn& conn, std::string& pending, std::uint32_t timeout_ms,
                                 std::size_t max_line) {
  const std::int64_t deadline = base::clock::real_steady_ms() + timeout_ms;
  char buf[8192];
  for (;;) {
    if (const std::size_t end = pending.find('\n'); end != std::string::npos) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      return line;
    }
    if (pending.size() > max_line) return sys_error("ReadFile", kErrorInsufficientBuffer);
    // One deadline spans all the reads, and once it has passed each further read gets a timeout of
    // 0.
    const std::int64_t left = std::max<std::int64_t>(deadline - base::clock::real_steady_ms(), 0);
    auto n = read(conn, buf, static_cast<std::uint32_t>(std::min<std::int64_t>(left, UINT32_MAX - 1)));
    if (!n) return std::unexpected(n.error());
    pending.append(buf, *n);
  }
}

}  // namespace platform::pipe
