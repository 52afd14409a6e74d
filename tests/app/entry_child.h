// The built program as a real child process: its own profile folder (USERPROFILE), runtime folder for the
// named kernel objects and temporary folder, the tiny page folder of the fixtures, and the run switch that
// ends the simulated run after set-up. Output is read through pipes with real-time limits (the child lives
// in real time).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace entrytest {

namespace stdfs = std::filesystem;

inline constexpr int kChildLimitMs = 60'000;
// An argument written this way becomes the child's own process id (filled in after the fork).
inline constexpr const char* kOwnPidPlaceholder = "{pid}";

class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0 && !exit_code_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    close_fds();
  }

  // Starts `exe` with `args` (program path not included) and exactly the environment `env`.
  bool start(const std::string& exe, const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    std::vector<std::string> argv_s{exe};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<std::string> env_s;
    for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
    // Everything the child touches before exec is made here: after a fork of a threaded process only
    // async-signal-safe calls are allowed.
    std::vector<std::vector<char>> argv_buf;
    int pid_slot = -1;
    for (std::size_t i = 0; i < argv_s.size(); ++i) {
      const std::string& a = argv_s[i];
      const auto at = a.find(kOwnPidPlaceholder);
      std::vector<char> buf(a.begin(), a.end());
      if (at != std::string::npos) {
        buf.assign(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(at));
        pid_slot = static_cast<int>(i);
        pid_prefix_len_ = at;
        buf.resize(at + 24, '\0');
      }
      buf.push_back('\0');
      argv_buf.push_back(std::move(buf));
    }
    std::vector<char*> argv;
    for (auto& b : argv_buf) argv.push_back(b.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return false;
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      if (pid_slot >= 0) {
        char* p = argv_buf[static_cast<std::size_t>(pid_slot)].data() + pid_prefix_len_;
        char digits[24];
        int n = 0;
        for (unsigned long v = static_cast<unsigned long>(::getpid()); v > 0 || n == 0; v /= 10) digits[n++] = char('0' + v % 10);
        while (n > 0) *p++ = digits[--n];
        *p = '\0';
      }
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
    return true;
  }

  int pid() const { return pid_; }

  // Reads output until standard output holds `text` (true) or the limit passes / the child closes it.
  bool wait_for_stdout(const std::string& text, int limit_ms = kChildLimitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (out_.find(text) == std::string::npos) {
      if (!pump(deadline)) return out_.find(text) != std::string::npos;
    }
    return true;
  }

  // Reads everything until both pipes close, then reaps the child. nullopt when the limit passed (the
  // child is then killed), else the exit code (128 + signal for a signalled child).
  std::optional<int> wait_exit(int limit_ms = kChildLimitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (pump(deadline)) {
    }
    if (out_fd_ >= 0 || err_fd_ >= 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      exit_code_ = -1;
      return std::nullopt;
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return exit_code_;
  }

  // Reads output for up to `limit_ms`; true when the child closed its output (ended) by then. The child is
  // left alone either way.
  bool exits_within(int limit_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (pump(deadline)) {
    }
    return out_fd_ < 0 && err_fd_ < 0;
  }

  void kill_now() {
    if (pid_ > 0 && !exit_code_) ::kill(pid_, SIGKILL);
  }

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  // One poll round; false when both pipes are closed or the deadline passed.
  bool pump(std::chrono::steady_clock::time_point deadline) {
    std::vector<pollfd> fds;
    if (out_fd_ >= 0) fds.push_back({out_fd_, POLLIN, 0});
    if (err_fd_ >= 0) fds.push_back({err_fd_, POLLIN, 0});
    if (fds.empty()) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (::poll(fds.data(), fds.size(), static_cast<int>(left.count())) <= 0) return false;
    for (const pollfd& p : fds) {
      if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t n = ::read(p.fd, buf, sizeof buf);
      std::string& sink = p.fd == out_fd_ ? out_ : err_;
      if (n > 0) {
        sink.append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(p.fd);
        (p.fd == out_fd_ ? out_fd_ : err_fd_) = -1;
      }
    }
    return true;
  }
  void close_fds() {
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
    out_fd_ = err_fd_ = -1;
  }

  int pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::size_t pid_prefix_len_ = 0;
  std::optional<int> exit_code_;
  std::string out_;
  std::string err_;
};

// A profile of its own per test, removed afterwards.
struct ChildProfile {
  stdfs::path root;
  explicit ChildProfile(const std::string& name) {
    root = stdfs::temp_directory_path() / ("yib-entry-" + std::to_string(::getpid()) + "-" + name);
    stdfs::remove_all(root);
    stdfs::create_directories(root / "run");
    stdfs::create_directories(root / "tmp");
    ::chmod((root / "run").c_str(), 0700);
  }
  ~ChildProfile() { stdfs::remove_all(root); }
  stdfs::path data() const { return root / ".quillmere"; }
  stdfs::path runtime() const { return root / "run"; }

  // The environment of a run that ends right after set-up.
  std::map<std::string, std::string> env(int exit_after_ms = 0) const {
    std::map<std::string, std::string> e{
        {"PATH", "/usr/bin:/bin"},
        {"HOME", root.string()},
        {"USERPROFILE", root.string()},
        {"XDG_RUNTIME_DIR", runtime().string()},
        {"TMPDIR", (root / "tmp").string()},
        {"YIB_DIST_DIR", std::string(YIB_SOURCE_DIR) + "/tests/fixtures/dist"},
        {"YIB_LANG", "en"},
        {"YIB_SIM_EXIT_AFTER_MS", std::to_string(exit_after_ms)},
    };
    for (const char* pass : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* v = std::getenv(pass)) e[pass] = v;
    }
    return e;
  }
};

inline std::string program() { return std::string(YIB_BINARY_DIR) + "/quillmere"; }

inline std::string read_text(const stdfs::path& p) {
  std::string s;
  if (FILE* f = std::fopen(p.c_str(), "rb")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    std::fclose(f);
  }
  return s;
}

}  // namespace entrytest
