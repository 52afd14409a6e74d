// The read-only link to the outside desktop organizer Corvane: one background thread finds the current
// user's Corvane server behind the named pipe "\\.\pipe\Corvane.<SID>", proves that the process behind it
// is Corvane (its image "corvane.exe", running as this user, installed in a trusted program folder), asks it
// every 2 s for its status and fences, keeps an event subscription open so a fence change is picked up in
// the next cycle, and publishes the result as the process-wide CorvaneStatus. The cursor probe reads the
// verified server's process id from it, the troubleshooting export the whole status.
//
// The link sends only status.get, fences.list and events.subscribe. Nothing a server sends reaches the log,
// the export or the cursor probe unchecked: lines are bounded (131,072 bytes), the fence list (512), ids
// (128 bytes), the version and refusal codes (64 printable ASCII bytes). Every wait is bounded in real time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace organizer {

struct CorvaneRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t w = 0;
  std::int32_t h = 0;
  friend bool operator==(const CorvaneRect&, const CorvaneRect&) = default;
};

struct FenceRecord {
  std::string id;  // 1 to 128 bytes
  CorvaneRect rect;
  bool rolled_up = false;
  friend bool operator==(const FenceRecord&, const FenceRecord&) = default;
};

struct CorvaneStatus {
  std::optional<std::uint32_t> pid;  // the verified server, also while its queries fail
  bool connected = false;
  std::optional<std::string> version;
  std::vector<FenceRecord> fences;  // empty whenever not connected
  std::optional<std::string> error;
};

// ---- the published status (any thread) ----

// A copy of the status; nullopt when an earlier holder of its lock failed while holding it.
std::optional<CorvaneStatus> corvane_status();
// The verified server's process id while one is known: what the cursor probe compares fence windows with.
// Never waits: none while another thread holds the status.
std::optional<std::uint32_t> corvane_server_pid();
// {"connected", "error", "fences": [{"id", "rect": {"h", "w", "x", "y"}, "rolled_up"}], "pid", "version"}.
json::Value corvane_status_json(const CorvaneStatus& status);

// Replaces all five fields; logs "corvane connected=<bool> pid=<None|Some(n)> error=<None|Some("...")>" when
// pid, connected or error changed (under the status lock, so the status lock comes before the log's).
// Dropped when the lock is poisoned.
void publish_corvane_status(CorvaneStatus status);

// ---- the client thread ----

// Starts the client thread once per process; later calls return at once. It ends within one cycle after
// `shutting_down` answers true.
void start_corvane_client(std::function<bool()> shutting_down);

// ---- protocol pieces (the client's own; exposed for tests) ----

inline constexpr std::size_t kMaxPipeFrameBytes = 131'072;
inline constexpr std::size_t kMaxFences = 512;
inline constexpr std::size_t kMaxFenceIdBytes = 128;
inline constexpr std::size_t kMaxServerWordBytes = 64;

// The request line (without its line feed) of "status.get", "fences.list" or "events.subscribe"; any other
// method: "read-only method required".
base::Result<std::string> corvane_request_line(std::string_view method);

// One line of the server decoded: the success form's "result" (null counts as present); "invalid pipe JSON",
// "pipe response missing result", or "Corvane request rejected: <code>" (the code bounded).
base::Result<json::Value> decode_corvane_line(std::string_view line);

// The status answer checked against the verified server: the version it carries (bounded), or "unsupported
// protocol or process mismatch".
base::Result<std::optional<std::string>> check_corvane_status(const json::Value& result, std::uint32_t server_pid);

// The usable fences of a fence answer, in order; "invalid fences list", "too many fences", "invalid fence
// id", "invalid rectangle", "invalid rectangle bounds".
base::Result<std::vector<FenceRecord>> parse_corvane_fences(const json::Value& result);

// The pipe name of the current user's server: "\\.\pipe\Corvane." and the user's SID; nullopt when the SID
// cannot be read or is not of the form "S-1-" followed by decimal parts.
std::optional<std::string> corvane_pipe_name();

// Whether the process may be taken for Corvane: its image is named "corvane.exe" (ASCII case ignored), lies
// inside a trusted program folder (%ProgramFiles%, %ProgramW6432%, %ProgramFiles(x86)%,
// %LOCALAPPDATA%\Programs), and the process runs as the current user.
bool is_trusted_corvane_process(std::uint32_t pid);

// ---- tests ----

// Runs the client's cycles on the calling thread until `stop` answers true (checked after each cycle), with
// the real 100 ms pause between cycles.
void run_corvane_client_for_testing(const std::function<bool()>& stop);
// Back to the initial status; clears a poisoned lock.
void reset_corvane_status_for_testing();

}  // namespace organizer
