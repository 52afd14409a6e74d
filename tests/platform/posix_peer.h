// Shared by the POSIX kernel-service tests: the peer program, a private runtime folder per test, unique
// object names, and a scope that ends a peer the test started.
#pragma once

#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "platform/env.h"
#include "platform/process.h"

namespace posix_test {

inline std::filesystem::path peer_path() { return std::filesystem::path(YIB_BINARY_DIR) / "posix_peer"; }

// Points XDG_RUNTIME_DIR at a fresh folder (short, so socket paths fit) for the named objects and pipes of
// one test and of the peers it starts; puts everything back afterwards.
class RuntimeDirScope {
 public:
  RuntimeDirScope() {
    char templ[] = "/tmp/qmt-XXXXXX";
    dir_ = ::mkdtemp(templ);
    previous_ = platform::env::get_value("XDG_RUNTIME_DIR");
    platform::env::set("XDG_RUNTIME_DIR", dir_.string());
  }
  ~RuntimeDirScope() {
    if (previous_) {
      platform::env::set("XDG_RUNTIME_DIR", *previous_);
    } else {
      platform::env::remove("XDG_RUNTIME_DIR");
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  std::optional<std::string> previous_;
};

inline std::string unique_name(std::string_view stem) {
  static std::atomic<int> counter{0};
  return fmt::format("{}-{}-{}", stem, platform::process::current_pid(), counter++);
}

// Kills the peer when the test ends, whatever the test's outcome. The handle pins the pid: while the
// handle says the process has not ended, the pid cannot have been given to another process.
class PeerScope {
 public:
  explicit PeerScope(platform::process::Pid pid)
      : pid_(pid), handle_(platform::process::open_process(pid, platform::process::kSynchronize).value_or(nullptr)) {}
  ~PeerScope() { kill(); }
  void kill() {
    if (handle_ && platform::process::wait_process(handle_, 0) == platform::process::WaitOutcome::TimedOut) {
      ::kill(static_cast<pid_t>(pid_), SIGKILL);
    }
  }
  const platform::process::ProcessHandle& handle() const { return handle_; }

 private:
  platform::process::Pid pid_;
  platform::process::ProcessHandle handle_;
};

}  // namespace posix_test
