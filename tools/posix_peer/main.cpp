// A second process for the tests of the POSIX kernel services: it holds mutexes, sets events, serves a pipe,
// sleeps or exits as told, so the tests can watch named objects and pipes across real processes.
//
//   posix_peer exit CODE [FILE]          writes "bye" to FILE through stdio (never closed), then exit_process
//   posix_peer sleep MS                  sleeps, exits 0
//   posix_peer try-mutex NAME            creates NAME owned: exit 0 new, 183 already existed, else the error code
//   posix_peer hold-mutex NAME EVENT     creates NAME owned, sets EVENT, sleeps a minute (tests kill it)
//   posix_peer set-event NAME            opens NAME with EVENT_MODIFY_STATE and sets it: exit 0, else the code
//   posix_peer wait-event NAME           opens NAME with SYNCHRONIZE, waits for it (a minute at most), exits 0
//   posix_peer pipe-server NAME EVENT    serves NAME, sets EVENT, answers one client's lines (see serve_client)
//   posix_peer echo-args FILE ARGS...    writes ARGS to FILE, each followed by a NUL byte
//   posix_peer stall-object KIND NAME    holds the object file of NAME (KIND m for a mutex, e for an event)
//                                        as a creator does in the middle of its set-up, writes the line
//                                        {"ready":true} to standard output, sleeps a minute (tests kill it)
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "platform/kobj.h"
#include "platform/pipe.h"
#include "platform/posix/runtime_dir.h"
#include "platform/process.h"

namespace {

namespace kobj = platform::kobj;
namespace pipe = platform::pipe;
namespace process = platform::process;

int code_of(const platform::SysError& e) {
  std::fprintf(stderr, "posix_peer: %s\n", e.full_text().c_str());
  return static_cast<int>(e.code & 0xFF);
}

int set_event(const std::string& name) {
  auto event = kobj::open_named_event(name, kobj::kEventModifyState);
  if (!event) return code_of(event.error());
  auto set = kobj::set_event(*event);
  return set ? 0 : code_of(set.error());
}

int wait_event(const std::string& name) {
  auto event = kobj::open_named_event(name, kobj::kSynchronize);
  if (!event) return code_of(event.error());
  auto set = kobj::wait_event(*event, 60'000);
  if (!set) return code_of(set.error());
  return *set ? 0 : 1;
}

int try_mutex(const std::string& name) {
  auto created = kobj::create_named_mutex(name, true);
  if (!created) return code_of(created.error());
  return created->already_existed ? 183 : 0;
}

int hold_mutex(const std::string& name, const std::string& ready) {
  auto created = kobj::create_named_mutex(name, true);
  if (!created) return code_of(created.error());
  if (created->already_existed) return 183;
  if (int rc = set_event(ready); rc != 0) return rc;
  base::clock::sleep_ms(60'000);
  return 0;
}

// Answers each request line: "pid" with this process's id; "two" with the lines "one" and "two" in one
// write; "partial" with "partial" written in two pieces 100 ms apart; "silent" with nothing; "bye" ends.
int serve_client(pipe::PipeConn& conn) {
  std::string pending;
  for (;;) {
    auto line = pipe::read_line(conn, pending, 30'000);
    if (!line) return line.error().code == platform::kErrorBrokenPipe ? 0 : code_of(line.error());
    platform::SysResult<void> sent;
    if (*line == "pid") {
      sent = pipe::write_line(conn, std::to_string(process::current_pid()), 5'000);
    } else if (*line == "two") {
      sent = pipe::write_line(conn, "one\ntwo", 5'000);
    } else if (*line == "partial") {
      if (auto n = pipe::write(conn, "par", 5'000); !n) return code_of(n.error());
      base::clock::sleep_ms(100);
      sent = pipe::write_line(conn, "tial", 5'000);
    } else if (*line == "bye") {
      return 0;
    }
    if (!sent) return code_of(sent.error());
  }
}

int pipe_server(const std::string& name, const std::string& ready) {
  auto server = pipe::create_server(name);
  if (!server) return code_of(server.error());
  if (int rc = set_event(ready); rc != 0) return rc;
  auto conn = pipe::accept_client(*server, 30'000);
  if (!conn) return code_of(conn.error());
  return serve_client(*conn);
}

int echo_args(const std::string& file, const std::vector<std::string>& args) {
  std::ofstream out(file, std::ios::binary);
  for (const std::string& arg : args) out << arg << '\0';
  return out ? 0 : 1;
}

// The state a creator holds the object in while it sets it up (platform/posix/kobj.cpp): byte 0 of its
// file locked alone.
int stall_object(const std::string& kind, const std::string& name) {
  std::string_view bare = name;
  if (bare.starts_with("Local\\")) bare.remove_prefix(6);
  auto dir = platform::posix::runtime_dir("stall-object");
  if (!dir) return code_of(dir.error());
  const std::filesystem::path file = *dir / platform::posix::safe_file_name(kind + "-", bare);
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return 1;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) return 3;
  std::fputs("{\"ready\":true}\n", stdout);
  std::fflush(stdout);
  base::clock::sleep_ms(60'000);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  process::ignore_broken_pipe_signal();
  process::set_args_for_process(argc, argv);
  const std::vector<std::string> args = process::args();
  const std::string_view mode = args.size() > 1 ? std::string_view(args[1]) : "";
  const auto arg = [&](std::size_t i) { return i < args.size() ? args[i] : std::string(); };
  if (mode == "exit") {
    if (args.size() > 3) {
      std::FILE* f = std::fopen(args[3].c_str(), "w");
      if (f != nullptr) std::fputs("bye", f);  // left open: exit_process must flush it
    }
    process::exit_process(std::atoi(arg(2).c_str()));
  }
  if (mode == "sleep") {
    base::clock::sleep_ms(std::atoll(arg(2).c_str()));
    return 0;
  }
  if (mode == "try-mutex") return try_mutex(arg(2));
  if (mode == "hold-mutex") return hold_mutex(arg(2), arg(3));
  if (mode == "set-event") return set_event(arg(2));
  if (mode == "wait-event") return wait_event(arg(2));
  if (mode == "pipe-server") return pipe_server(arg(2), arg(3));
  if (mode == "stall-object") return stall_object(arg(2), arg(3));
  if (mode == "echo-args" && args.size() >= 3) {
    return echo_args(args[2], std::vector<std::string>(args.begin() + 3, args.end()));
  }
  std::fprintf(stderr, "posix_peer: unknown mode\n");
  return 2;
}
