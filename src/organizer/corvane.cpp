/*
 * Runs the read-only client of the Corvane pipe server on one detached thread and keeps the
 * process-wide status that other threads read. Each cycle may re-check which process serves the
 * user's pipe, then queries status.get and fences.list over fresh connections, publishes the
 * outcome, and reads an events.subscribe connection that stays open between cycles. A changed
 * server identity, a failed query or a lost subscription resets the connection state and publishes
 * a disconnected status. Every answer line is bounded and decoded by the protocol functions at the
 * end before any value reaches the status.
 */
#include "organizer/corvane.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <system_error>

#include "base/fs.h"
#include "base/clock.h"
#include "base/mutex.h"
#include "base/once.h"
#include "base/text.h"
#include "base/thread.h"
#include "core/attach_log.h"
#include "platform/env.h"
#include "platform/pipe.h"
#include "platform/process.h"
#include "platform/system.h"

namespace organizer {

namespace {

namespace pipe = platform::pipe;
namespace stdfs = std::filesystem;

// The pause between cycles while a subscription is open, and the shortest sleep client_wait_ms
// ever returns.
constexpr std::int64_t kCycleMs = 100;
constexpr std::int64_t kIdentityEveryMs = 2000;
constexpr std::int64_t kQueryEveryMs = 2000;
// A subscription with no line, heartbeat included, for longer than this counts as lost in
// read_subscription.
constexpr std::int64_t kSubscriptionSilenceMs = 40'000;
constexpr std::uint32_t kIoTimeoutMs = 1200;
// The total wait for one answer line, measured on the real clock in await_pipe_response.
constexpr std::int64_t kAnswerTimeoutMs = 1200;
constexpr std::size_t kReadPiece = 8192;
// A subscription that floods lines cannot hold the thread: the rest waits for the next cycle.
constexpr int kMaxLinesPerCycle = 64;

// corvane_pipe_name appends the user's SID to this prefix.
constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\Corvane.";

// ---- the status ----

base::Mutex<CorvaneStatus>& status_cell() {
  // One status for the whole process, shared by the client thread and every reader.
  static base::NoDestructor<base::Mutex<CorvaneStatus>> cell;
  return *cell;
}

// Renders an optional for the log line, e.g. "Some(1234)" or "None".
std::string some_or_none(const std::optional<std::string>& shown) { return shown ? "Some(" + *shown + ")" : "None"; }


// A word the server chose (a refusal code, its version), cut to 64 bytes of printable ASCII.
std::string bounded_word(std::string_view word) {
  std::string out;
  for (char c : word) {
    // Stops at kMaxServerWordBytes (64) bytes of output, so a longer word is cut rather than
    // refused.
    if (out.size() >= kMaxServerWordBytes) break;
    // Each byte outside 0x20..0x7E becomes '?', e.g. "v1\n" gives "v1?"; bytes of a multi-byte
    // character each become '?'.
    out += (c >= 0x20 && c < 0x7F) ? c : '?';
  }
  return out;
}

// ---- one connection ----

struct Connection {
  pipe::PipeConn conn;
  // Bytes read from the pipe but not yet taken as a whole line; it may hold the start of the next
  // line.
  std::string buffer;
};

struct Server {
  std::string pipe_name;
  std::uint32_t pid = 0;
  // Both the pipe name and the verified process id must match; client_cycle compares servers with
  // this to notice a change.
  friend bool operator==(const Server&, const Server&) = default;
};

std::string io_error(const platform::SysError& e) {
  // Only the error code is kept, so no system text reaches the status.
  return e.code == platform::kErrorTimeout ? "pipe I/O timeout" : "pipe I/O failed";
}

struct Opened {
  pipe::PipeConn conn;
  std::uint32_t pid = 0;
};

base::Result<Opened> open_corvane_pipe(const std::string& name) {
  auto conn = pipe::open_client(name);
  if (!conn) return base::err(std::string("Corvane pipe unavailable"));
  // The pid is the process at the other end of this handle, which is_trusted_corvane_process and
  // connect_corvane_pipe compare.
  auto pid = pipe::server_process_id(*conn);
  if (!pid) return base::err(std::string("pipe server identity unavailable"));
  return Opened{std::move(*conn), *pid};
}

base::Result<Connection> connect_corvane_pipe(const Server& server) {
  auto opened = open_corvane_pipe(server.pipe_name);
  if (!opened) return base::err(std::move(opened.error()));
  // A connection that reaches any process other than the one verified by identity_check is
  // refused.
  if (opened->pid != server.pid) return base::err(std::string("pipe server process mismatch"));
  return Connection{std::move(opened->conn), {}};
}

base::Result<void> send_pipe_request(Connection& c, std::string_view method) {
  auto line = corvane_request_line(method);
  if (!line) return base::err(std::move(line.error()));
  std::string bytes = *line + "\n";
  std::string_view rest = bytes;
  while (!rest.empty()) {
    // A write may take only part of the line; the loop continues from where it stopped until the
    // whole line and its line feed are sent.
    auto n = pipe::write(c.conn, rest, kIoTimeoutMs);
    if (!n) return base::err(io_error(n.error()));
    if (*n == 0) return base::err(std::string("pipe closed during request"));
    rest.remove_prefix(*n);
  }
  return {};
}

base::Result<void> append_pipe_bytes(Connection& c, std::string_view bytes) {
  // Checked before appending, so the buffer never exceeds 131,072 bytes; e.g. 130,000 buffered
  // plus an 8,192-byte piece fails.
  if (c.buffer.size() + bytes.size() > kMaxPipeFrameBytes) return base::err(std::string("pipe frame too large"));
  c.buffer.append(bytes);
  return {};
}

// The first whole line of the buffer, decoded; nullopt when no line feed has come.
base::Result<std::optional<json::Value>> take_pipe_line(Connection& c) {
  const auto end = c.buffer.find('\n');
  if (end == std::string::npos) return std::optional<json::Value>();
  std::string line = c.buffer.substr(0, end);
  c.buffer.erase(0, end + 1);
  // Accepts CRLF endings as well as LF.
  if (line.ends_with('\r')) line.pop_back();
  auto decoded = decode_corvane_line(line);
  if (!decoded) return base::err(std::move(decoded.error()));
  return std::optional<json::Value>(std::move(*decoded));
}

// Reads what waits in the pipe without waiting for more: a decoded line or nothing yet.
base::Result<std::optional<json::Value>> read_pipe_response(Connection& c) {
  // A whole line already buffered is answered before the pipe is touched.
  if (c.buffer.find('\n') != std::string::npos) return take_pipe_line(c);
  auto waiting = pipe::peek_available(c.conn);
  if (!waiting) return base::err(std::string("pipe disconnected"));
  // Nothing waiting is not an error: the caller gets nullopt and decides whether to wait.
  if (*waiting == 0) return std::optional<json::Value>();
  std::array<char, kReadPiece> piece;
  // Reads at most what the peek reported (capped at 8,192), so this read does not block for more.
  auto n = pipe::read(c.conn, std::span<char>(piece.data(), std::min(*waiting, piece.size())), kIoTimeoutMs);
  if (!n) return base::err(n.error().code == platform::kErrorBrokenPipe ? "pipe disconnected" : io_error(n.error()));
  if (*n == 0) return base::err(std::string("pipe disconnected"));
  if (auto added = append_pipe_bytes(c, std::string_view(piece.data(), *n)); !added) return base::err(added.error());
  return take_pipe_line(c);
}

// One decoded line within 1.2 s of real time (the server lives in real time, whatever the process clock).
base::Result<json::Value> await_pipe_response(Connection& c) {
  // The real clock is used here because the server answers in real time, whatever
  // base::clock::steady_ms reports.
  const std::int64_t deadline = base::clock::real_steady_ms() + kAnswerTimeoutMs;
  for (;;) {
    auto got = read_pipe_response(c);
    if (!got) return base::err(std::move(got.error()));
    if (*got) return std::move(**got);
    const std::int64_t left = deadline - base::clock::real_steady_ms();
    // Checked before each blocking read, so a stream of partial bytes without a line feed still
    // ends at the deadline.
    if (left <= 0) return base::err(std::string("pipe response timeout"));
    // Nothing waits: block for the next bytes, at most until the deadline.
    std::array<char, kReadPiece> piece;
    auto n = pipe::read(c.conn, piece, static_cast<std::uint32_t>(left));
    if (!n) {
      // A timed-out read goes round again; the next pass finds the deadline passed and reports the
      // response timeout.
      if (n.error().code == platform::kErrorTimeout) continue;
      return base::err(n.error().code == platform::kErrorBrokenPipe ? "pipe disconnected" : io_error(n.error()));
    }
    if (auto added = append_pipe_bytes(c, std::string_view(piece.data(), *n)); !added) return base::err(added.error());
  }
}

base::Result<json::Value> corvane_query(const Server& server, std::string_view method) {
  // Only the two query methods are allowed here; events.subscribe goes through open_subscription,
  // which keeps its connection.
  if (method != "status.get" && method != "fences.list") return base::err(std::string("read-only query required"));
  // Each query opens its own connection, which ends when `c` goes out of scope.
  auto c = connect_corvane_pipe(server);
  if (!c) return base::err(std::move(c.error()));
  if (auto sent = send_pipe_request(*c, method); !sent) return base::err(std::move(sent.error()));
  return await_pipe_response(*c);
}

// ---- identity ----

bool sid_well_formed(std::string_view sid) {
  if (!sid.starts_with("S-1-")) return false;
  // Starts at the "1" after "S-", so every part from there must be non-empty decimal digits.
  std::size_t start = 2;  // after "S-"
  while (start <= sid.size()) {
    const auto end = sid.find('-', start);
    const std::string_view part = sid.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // An empty part fails, e.g. "S-1-5-" (trailing dash) or "S-1--5".
    if (part.empty()) return false;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return true;
}

// The user and so the pipe name stay the same for the life of the process: worked out until it is known once.
std::optional<std::string> own_pipe_name() {
  static base::NoDestructor<base::Mutex<std::optional<std::string>>> known;
  auto held = known->lock();
  // Only a found name is kept: after nullopt the name is worked out again on the next call, and
  // with a poisoned lock on every call.
  if (!held.poisoned() && *held) return *held;
  std::optional<std::string> name = corvane_pipe_name();
  if (!held.poisoned()) *held = name;
  return name;
}

std::optional<Server> identity_check() {
  const std::optional<std::string> name = own_pipe_name();
  if (!name) return std::nullopt;
  auto opened = open_corvane_pipe(*name);
  if (!opened) return std::nullopt;
  const std::uint32_t pid = opened->pid;
  // The identity probe's connection is closed before the process checks run; queries open their
  // own.
  opened->conn.reset();
  if (!is_trusted_corvane_process(pid)) return std::nullopt;
  return Server{*name, pid};
}

bool iequal_components(const stdfs::path& inner, const stdfs::path& root) {
  auto i = inner.begin();
  // Root components are compared against the leading components of `inner`, ASCII case ignored;
  // empty root components such as a trailing separator are skipped.
  for (auto r = root.begin(); r != root.end(); ++r, ++i) {
    if (r->empty()) continue;
    if (i == inner.end() || !base::text::iequals_ascii(base::fs::path_utf8(*i), base::fs::path_utf8(*r))) return false;
  }
  return true;
}

std::vector<stdfs::path> trusted_program_folders() {
  std::vector<stdfs::path> roots;
  auto add = [&](std::optional<std::string> value, std::string_view below = {}) {
    if (!value || value->empty()) return;
    stdfs::path p = base::fs::path_from_utf8(*value);
    if (!below.empty()) p /= std::string(below);
    // A missing, empty or relative variable, or one whose folder cannot be canonicalised, adds no
    // folder.
    if (!p.is_absolute()) return;
    std::error_code ec;
    stdfs::path c = stdfs::canonical(p, ec);
    if (!ec) roots.push_back(std::move(c));
  };
  add(platform::env::get_value("ProgramFiles"));
  add(platform::env::get_value("ProgramW6432"));
  add(platform::env::get_value("ProgramFiles(x86)"));
  // Adds %LOCALAPPDATA%\Programs, not %LOCALAPPDATA% itself.
  add(platform::env::get_value("LOCALAPPDATA"), "Programs");
  return roots;
}

// ---- the client's cycles ----

struct ClientState {
  // The server that passed identity_check, if any.
  std::optional<Server> current;
  std::int64_t next_identity = 0;
  std::int64_t next_query = 0;
  // The version from the last status.get that passed check_corvane_status.
  std::optional<std::string> version;
  std::optional<Connection> subscription;
  // When the subscription last delivered a line, in base::clock::steady_ms time.
  std::int64_t last_line = 0;
};

void publish(const ClientState& s, bool connected, std::vector<FenceRecord> fences, std::optional<std::string> error) {
  CorvaneStatus status;
  // The pid stays published while the server is known, even when its queries fail.
  if (s.current) status.pid = s.current->pid;
  status.connected = connected;
  status.version = s.version;
  status.fences = std::move(fences);
  status.error = std::move(error);
  publish_corvane_status(std::move(status));
}

base::Result<std::vector<FenceRecord>> query_pair(ClientState& s) {
  // status.get comes first: its protocol and pid must match the verified server before the fence
  // list is asked for.
  auto status = corvane_query(*s.current, "status.get");
  if (!status) return base::err(std::move(status.error()));
  auto version = check_corvane_status(*status, s.current->pid);
  if (!version) return base::err(std::move(version.error()));
  // Kept even if the fence query that follows fails.
  s.version = std::move(*version);
  auto fences = corvane_query(*s.current, "fences.list");
  if (!fences) return base::err(std::move(fences.error()));
  return parse_corvane_fences(*fences);
}

// Any failure, a refusal included, leaves no trace: the next successful pair tries again.
void open_subscription(ClientState& s) {
  auto c = connect_corvane_pipe(*s.current);
  if (!c) return;
  if (!send_pipe_request(*c, "events.subscribe")) return;
  auto answer = await_pipe_response(*c);
  if (!answer) return;
  // Only an answer with "subscribed" exactly true opens the subscription; anything else drops the
  // connection.
  const json::Value* subscribed = answer->find("subscribed");
  if (!subscribed || *subscribed != json::Value(true)) return;
  s.subscription = std::move(*c);
  // Silence is counted from the opening, not from the first event.
  s.last_line = base::clock::steady_ms();
}

void subscription_lost(ClientState& s) {
  s.subscription.reset();
  publish(s, false, {}, std::string("subscription disconnected"));
  // The next query waits a full interval after a lost subscription instead of running at once.
  s.next_query = base::clock::steady_ms() + kQueryEveryMs;
}

void read_subscription(ClientState& s) {
  // At most 64 lines per cycle; the remainder stays in the pipe for the next cycle.
  for (int lines = 0; lines < kMaxLinesPerCycle; ++lines) {
    auto line = read_pipe_response(*s.subscription);
    if (!line) return subscription_lost(s);
    const std::int64_t now = base::clock::steady_ms();
    if (*line) s.last_line = now;
    // Checked even when no line came, so a silent subscription is noticed on an idle read.
    if (now - s.last_line > kSubscriptionSilenceMs) return subscription_lost(s);
    if (!*line) return;
    const json::Value* event = (*line)->find("event");
    // Any line other than a heartbeat, one without "event" included, makes the query due now, so
    // the next cycle re-reads the fences.
    if (!event || *event != json::Value("heartbeat")) s.next_query = now;
  }
}

void client_cycle(ClientState& s) {
  const std::int64_t now = base::clock::steady_ms();
  if (now >= s.next_identity) {
    std::optional<Server> found = identity_check();
    // Set after the check, so a slow check does not make the next one come early.
    s.next_identity = now + kIdentityEveryMs;
    // Covers a new server, a server gone (nullopt) and a first server found; each drops the old
    // subscription and version and asks for a query at once.
    if (found != s.current) {
      s.current = std::move(found);
      s.subscription.reset();
      s.version.reset();
      publish(s, false, {}, std::nullopt);
      s.next_query = now;
    }
  }
  if (!s.current) return;
  if (now >= s.next_query) {
    auto fences = query_pair(s);
    if (!fences) {
      s.subscription.reset();
      publish(s, false, {}, std::move(fences.error()));
      // Scheduled from the clock after the queries, not from `now`, so the time the queries took
      // does not shorten the interval.
      s.next_query = base::clock::steady_ms() + kQueryEveryMs;
      return;
    }
    publish(s, true, std::move(*fences), std::nullopt);
    // A subscription is attempted only after a successful query pair.
    if (!s.subscription) open_subscription(s);
    s.next_query = base::clock::steady_ms() + kQueryEveryMs;
  }
  // A subscription opened in this cycle is already read here.
  if (s.subscription) read_subscription(s);
}

// How long the client may sleep after a cycle: an open subscription is read every cycle; without one the
// next due identity check or query is the only work (every 2 s), so an absent Corvane costs one wake-up
// per identity check instead of ten a second.
std::int64_t client_wait_ms(const ClientState& s, std::int64_t now) {
  // With a subscription the client wakes every 100 ms to read it.
  if (s.subscription) return kCycleMs;
  std::int64_t next = s.next_identity;
  if (s.current) next = std::min(next, s.next_query);
  // E.g. next_identity 1,500 ms ahead and no server: sleep 1,500; a due time 30 ms ahead or
  // already past: 100; never more than 2,000.
  return std::clamp<std::int64_t>(next - now, kCycleMs, kIdentityEveryMs);
}

void run_client(const std::function<bool()>& stop) {
  ClientState state;
  while (!stop()) {
    client_cycle(state);
    // Checked again after the cycle, so a stop request does not cost one more sleep.
    if (stop()) break;
    base::clock::sleep_ms(client_wait_ms(state, base::clock::steady_ms()));
  }
}

// Integer form within the signed 32-bit range.
std::optional<std::int32_t> int32_of(const json::Value& v) {
  const json::Number* n = v.as_number();
  if (!n || !n->is_integer_form()) return std::nullopt;
  auto i = n->as_i64();
  // Values outside the 32-bit range fail, e.g. 2147483648 gives nullopt.
  if (!i || *i < INT32_MIN || *i > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(*i);
}

std::optional<CorvaneRect> rect_of(const json::Value& v) {
  std::array<const json::Value*, 4> parts{};
  if (const json::Array* a = v.as_array()) {
    // An array must have exactly four entries, read as x, y, w, h.
    if (a->size() != 4) return std::nullopt;
    for (std::size_t i = 0; i < 4; ++i) parts[i] = &(*a)[i];
  } else if (v.is_object()) {
    // A member given twice is kept once by the reader; the raw text is gone by now, so each name is
    // looked up once.
    const char* names[4] = {"x", "y", "w", "h"};
    for (std::size_t i = 0; i < 4; ++i) {
      parts[i] = v.find(names[i]);
      if (!parts[i]) return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  std::array<std::int32_t, 4> values{};
  for (std::size_t i = 0; i < 4; ++i) {
    auto n = int32_of(*parts[i]);
    // One non-integer or out-of-range part fails the whole rectangle.
    if (!n) return std::nullopt;
    values[i] = *n;
  }
  return CorvaneRect{values[0], values[1], values[2], values[3]};
}

struct ClientCell {
  std::once_flag started;
};

}  // namespace

// ---- the published status ----

std::optional<CorvaneStatus> corvane_status() {
  auto g = status_cell().lock();
  // A poisoned lock yields nullopt rather than a status that may be half written.
  if (g.poisoned()) return std::nullopt;
  return *g;
}

std::optional<std::uint32_t> corvane_server_pid() {
  // The cursor probe asks from the pointer path: a busy status is no server rather than a wait.
  auto attempt = status_cell().try_lock();
  // Busy or poisoned both give nullopt, so the caller never blocks.
  if (attempt.status != base::Mutex<CorvaneStatus>::TryStatus::Acquired) return std::nullopt;
  return (**attempt.guard).pid;
}

json::Value corvane_status_json(const CorvaneStatus& s) {
  json::Array fences;
  for (const FenceRecord& f : s.fences) {
    json::Object rect{{"x", json::Value::integer(f.rect.x)},
                      {"y", json::Value::integer(f.rect.y)},
                      {"w", json::Value::integer(f.rect.w)},
                      {"h", json::Value::integer(f.rect.h)}};
    fences.push_back(json::Object{{"id", json::Value(f.id)}, {"rect", std::move(rect)}, {"rolled_up", f.rolled_up}});
  }
  json::Object out;
  out["connected"] = s.connected;
  out["error"] = s.error ? json::Value(*s.error) : json::Value();
  out["fences"] = std::move(fences);
  // Missing optionals are written as JSON null, so every key is always present.
  out["pid"] = s.pid ? json::Value::unsigned_integer(*s.pid) : json::Value();
  out["version"] = s.version ? json::Value(*s.version) : json::Value();
  return json::Value(std::move(out));
}

void publish_corvane_status(CorvaneStatus status) {
  auto g = status_cell().lock();
  if (g.poisoned()) return;
  // Only pid, connected and error changes are logged; fence or version changes alone write no log
  // line.
  if (g->pid != status.pid || g->connected != status.connected || g->error != status.error) {
    const std::optional<std::string> pid = status.pid ? std::optional<std::string>(std::to_string(*status.pid)) : std::nullopt;
    const std::optional<std::string> error =
        status.error ? std::optional<std::string>(base::text::debug_quoted(*status.error)) : std::nullopt;
    app::attach_log(fmt::format("corvane connected={} pid={} error={}", status.connected, some_or_none(pid),
                                some_or_none(error)));
  }
  *g = std::move(status);
}

// ---- the client thread ----

void start_corvane_client(std::function<bool()> shutting_down) {
  static base::NoDestructor<ClientCell> cell;
  // Later calls do nothing, and their `shutting_down` is dropped.
  std::call_once(cell->started, [&] {
    base::spawn_detached("yib-corvane", [stop = std::move(shutting_down)] {
      // An empty stop function makes the loop run for the life of the process.
      run_client([&] { return stop && stop(); });
    });
  });
}

// ---- protocol pieces ----

base::Result<std::string> corvane_request_line(std::string_view method) {
  if (method != "status.get" && method != "fences.list" && method != "events.subscribe") {
    return base::err(std::string("read-only method required"));
  }
  json::Writer w;
  w.begin_object().key("method").string(method);
  // Only events.subscribe carries params, asking for the three fence events.
  if (method == "events.subscribe") {
    w.key("params").begin_object().key("events").begin_array();
    for (std::string_view e : {"fence.created", "fence.deleted", "fence.changed"}) w.string(e);
    w.end_array().end_object();
  }
  // Every request ends with protocol 1 and timeoutMs 500.
  w.key("protocol").integer(1).key("timeoutMs").integer(500).end_object();
  return w.take();
}

base::Result<json::Value> decode_corvane_line(std::string_view line) {
  auto value = json::parse(line);
  if (!value) return base::err(std::string("invalid pipe JSON"));
  // A success needs "ok" to be exactly true; a present "result" is returned even when null.
  if (const json::Value* ok = value->find("ok"); value->is_object() && ok && *ok == json::Value(true)) {
    const json::Value* result = value->find("result");
    if (!result) return base::err(std::string("pipe response missing result"));
    return *result;
  }
  // Any failure without a string error.code, including a non-object answer, reports
  // "invalid_response".
  std::string code = "invalid_response";
  if (const json::Value* error = value->is_object() ? value->find("error") : nullptr) {
    if (const json::Value* c = error->is_object() ? error->find("code") : nullptr; c && c->is_string()) {
      code = *c->as_string();
    }
  }
  return base::err("Corvane request rejected: " + bounded_word(code));
}

base::Result<std::optional<std::string>> check_corvane_status(const json::Value& result, std::uint32_t server_pid) {
  // Integers only: a string, a fraction or an exponent never equals.
  auto integer_is = [&](std::string_view name, std::uint64_t want) {
    const json::Value* v = result.find(name);
    const json::Number* n = v ? v->as_number() : nullptr;
    // as_u64 must equal the wanted value, so a negative number or a string like "1" fails the
    // check.
    return n && n->is_integer_form() && n->as_u64() == std::optional<std::uint64_t>(want);
  };
  if (!result.is_object() || !integer_is("protocol", 1) || !integer_is("pid", server_pid)) {
    return base::err(std::string("unsupported protocol or process mismatch"));
  }
  const json::Value* version = result.find("appVersion");
  const std::string* text = version ? version->as_string() : nullptr;
  // A version that would not fit a log line as it is counts as none.
  if (!text || text->empty() || bounded_word(*text) != *text) return std::optional<std::string>();
  return std::optional<std::string>(*text);
}

base::Result<std::vector<FenceRecord>> parse_corvane_fences(const json::Value& result) {
  const json::Array* list = result.as_array();
  if (!list) return base::err(std::string("invalid fences list"));
  if (list->size() > kMaxFences) return base::err(std::string("too many fences"));
  std::vector<FenceRecord> out;
  for (const json::Value& e : *list) {
    // Entries that are not objects, are off a connected monitor, sit in a tab host or lack a
    // window rectangle are skipped silently.
    if (!e.is_object()) continue;
    const json::Value* monitor = e.find("monitorConnected");
    const json::Value* tab_host = e.find("tabHost");
    const json::Value* window_rect = e.find("windowRect");
    if (!monitor || *monitor != json::Value(true) || (tab_host && !tab_host->is_null()) || !window_rect ||
        window_rect->is_null()) {
      continue;
    }
    const json::Value* id = e.find("id");
    const std::string* id_text = id ? id->as_string() : nullptr;
    // A bad id or rectangle in a usable entry fails the whole list, not just that entry.
    if (!id_text || id_text->empty() || id_text->size() > kMaxFenceIdBytes) {
      return base::err(std::string("invalid fence id"));
    }
    auto rect = rect_of(*window_rect);
    if (!rect) return base::err(std::string("invalid rectangle"));
    // The sums are taken in 64 bits; e.g. x 2147483000 with w 1000 exceeds INT32_MAX and fails.
    if (rect->w < 1 || rect->h < 1 || static_cast<std::int64_t>(rect->x) + rect->w > INT32_MAX ||
        static_cast<std::int64_t>(rect->y) + rect->h > INT32_MAX) {
      return base::err(std::string("invalid rectangle bounds"));
    }
    const json::Value* rolled = e.find("rolledUp");
    // rolled_up is true only for a boolean true; a missing or non-boolean value gives false.
    out.push_back(FenceRecord{*id_text, *rect, rolled && rolled->as_bool() && *rolled->as_bool()});
  }
  return out;
}

std::optional<std::string> corvane_pipe_name() {
  auto sid = platform::system::user_sid_string();
  if (!sid || !sid_well_formed(*sid)) return std::nullopt;
  return std::string(kPipePrefix) + *sid;
}

bool is_trusted_corvane_process(std::uint32_t pid) {
  auto image = platform::process::image_path(pid);
  // The image name is checked first, before the path is canonicalised or the folders are read.
  if (!image || !base::text::iequals_ascii(base::fs::path_utf8(image->filename()), "corvane.exe")) return false;
  std::error_code ec;
  const stdfs::path real = stdfs::canonical(*image, ec);
  if (ec) return false;
  bool trusted = false;
  // The image must lie under at least one folder returned by trusted_program_folders.
  for (const stdfs::path& root : trusted_program_folders()) trusted = trusted || iequal_components(real, root);
  if (!trusted) return false;
  auto owner = platform::system::process_user_sid_string(pid);
  auto self = platform::system::user_sid_string();
  // The process's owner SID must equal the caller's; failing to read either refuses the process.
  return owner && self && *owner == *self;
}

void run_corvane_client_for_testing(const std::function<bool()>& stop) { run_client(stop); }

void reset_corvane_status_for_testing() {
  // The poison is cleared before the lock is taken, so the reset also works after a panicking
  // holder.
  status_cell().clear_poison();
  *status_cell().lock() = CorvaneStatus{};
}

}  // namespace organizer
