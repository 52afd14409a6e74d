// A stand-in for the outside organizer's pipe server, for the tests of the read-only client: it serves the
// line protocol on a real named pipe, one thread per connection, so the client meets a real second process.
//
//   corvane_test_server PIPE DIR [long] [slow] [nobody]
//
// DIR holds what the test controls: "fences.json" (the fence list answered, [] when missing) and "event"
// (when it appears, each subscriber gets one fence.changed event and the file is removed). Once serving,
// the server writes DIR/ready with its process id. "long" answers status.get with a line longer than the
// client accepts; "slow" answers every query after 1.3 s; "nobody" runs as the user nobody once the pipe is
// made. Heartbeats go to subscribers every second. The server ends after two minutes.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "platform/pipe.h"
#include "platform/process.h"

namespace {

namespace pipe = platform::pipe;
namespace fs = std::filesystem;

struct Options {
  fs::path dir;
  bool long_line = false;
  bool slow = false;
};

std::string read_file(const fs::path& p, std::string fallback) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return fallback;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool send(pipe::PipeConn& conn, const std::string& line) { return pipe::write_line(conn, line, 5'000).has_value(); }

std::string ok(const std::string& result) { return R"({"ok":true,"result":)" + result + "}"; }

void subscriber(pipe::PipeConn& conn, const Options& o) {
  if (!send(conn, ok(R"({"subscribed":true})"))) return;
  auto last_beat = std::chrono::steady_clock::now();
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::error_code ec;
    if (fs::remove(o.dir / "event", ec) && !send(conn, ok(R"({"event":"fence.changed","fenceId":"f1"})"))) return;
    if (std::chrono::steady_clock::now() - last_beat > std::chrono::seconds(1)) {
      last_beat = std::chrono::steady_clock::now();
      if (!send(conn, ok(R"({"event":"heartbeat"})"))) return;
    }
  }
}

void serve(pipe::PipeConn conn, Options o) {
  std::string pending;
  for (;;) {
    auto line = pipe::read_line(conn, pending, 30'000);
    if (!line) return;
    auto request = json::parse(*line);
    const json::Value* method = request ? request->find("method") : nullptr;
    const std::string name = method && method->is_string() ? *method->as_string() : "";
    if (o.slow) std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    if (name == "status.get") {
      if (o.long_line) {
        send(conn, ok(R"({"protocol":1,"pid":)" + std::to_string(::getpid()) + R"(,"appVersion":")" +
                      std::string(200'000, 'x') + "\"}"));
      } else {
        send(conn, ok(R"({"protocol":1,"pid":)" + std::to_string(::getpid()) + R"(,"appVersion":"3.2.1"})"));
      }
    } else if (name == "fences.list") {
      send(conn, ok(read_file(o.dir / "fences.json", "[]")));
    } else if (name == "events.subscribe") {
      return subscriber(conn, o);
    } else {
      send(conn, R"({"ok":false,"error":{"code":"unknown_method"}})");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  platform::process::ignore_broken_pipe_signal();
  if (argc < 3) {
    std::fprintf(stderr, "usage: corvane_test_server PIPE DIR [long] [slow] [nobody]\n");
    return 2;
  }
  Options o;
  o.dir = argv[2];
  bool nobody = false;
  for (int i = 3; i < argc; ++i) {
    const std::string flag = argv[i];
    o.long_line = o.long_line || flag == "long";
    o.slow = o.slow || flag == "slow";
    nobody = nobody || flag == "nobody";
  }
  auto server = pipe::create_server(argv[1]);
  if (!server) {
    std::fprintf(stderr, "corvane_test_server: %s\n", server.error().full_text().c_str());
    return 3;
  }
  if (nobody && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 4;
  std::ofstream(o.dir / "ready.tmp") << ::getpid();
  fs::rename(o.dir / "ready.tmp", o.dir / "ready");
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (std::chrono::steady_clock::now() < end) {
    auto conn = pipe::accept_client(*server, 1'000);
    if (!conn) continue;
    std::thread(serve, std::move(*conn), o).detach();
  }
  return 0;
}
