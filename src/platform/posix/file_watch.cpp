// File change notifications through inotify, on the file's folder, with the file name filtered here.
#include "platform/file_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/posix/errno_map.h"

namespace platform {

struct FileChangeWatch::State {
  int inotify = -1;
  int stop = -1;  // an eventfd: the owner asks the thread to end
  std::string file_name;
  std::function<void()> changed;
  std::atomic<bool> live{true};
  std::thread thread;

  ~State() {
    if (thread.joinable()) {
      const std::uint64_t one = 1;
      while (::write(stop, &one, sizeof one) < 0 && errno == EINTR) {
      }
      thread.join();
    }
    if (inotify >= 0) ::close(inotify);
    if (stop >= 0) ::close(stop);
  }

  // One batch of events: whether one names the file, and whether the watch of the folder ended.
  void take_events(bool& hit, bool& ended) {
    alignas(inotify_event) char buffer[4096];
    const ssize_t n = ::read(inotify, buffer, sizeof buffer);
    if (n < 0) {
      ended = errno != EINTR && errno != EAGAIN;
      return;
    }
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->mask & IN_Q_OVERFLOW) hit = true;  // events were lost: the file may have changed
      if (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) ended = true;
      if (event->len > 0 && file_name == std::string_view(event->name, ::strnlen(event->name, event->len))) hit = true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }

  void run() {
    pollfd fds[2] = {{inotify, POLLIN, 0}, {stop, POLLIN, 0}};
    bool ended = false;
    while (!ended) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0) return;  // stopped by the owner: no notification
      if (fds[0].revents == 0) continue;
      bool hit = false;
      take_events(hit, ended);
      if (hit && !ended) changed();
    }
    live.store(false);
    changed();
    // The thread stays until its owner ends the watch and joins it: a thread that ended by itself and was
    // never joined (its owner asleep when the process exits) is a leaked thread.
    while (::poll(&fds[1], 1, -1) < 0 && errno == EINTR) {
    }
  }
};

FileChangeWatch::FileChangeWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}
FileChangeWatch::FileChangeWatch(FileChangeWatch&&) noexcept = default;
FileChangeWatch& FileChangeWatch::operator=(FileChangeWatch&&) noexcept = default;
FileChangeWatch::~FileChangeWatch() = default;

bool FileChangeWatch::live() const { return state_ && state_->live.load(); }

SysResult<FileChangeWatch> watch_file_changes(const std::filesystem::path& folder, const std::string& file_name,
                                              std::function<void()> changed) {
  auto state = std::make_unique<FileChangeWatch::State>();
  state->file_name = file_name;
  state->changed = std::move(changed);
  state->inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (state->inotify < 0) return posix::fail_errno("inotify_init1", errno);
  constexpr std::uint32_t kMask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
  if (::inotify_add_watch(state->inotify, folder.c_str(), kMask) < 0) return posix::fail_errno("inotify_add_watch", errno);
  state->stop = ::eventfd(0, EFD_CLOEXEC);
  if (state->stop < 0) return posix::fail_errno("eventfd", errno);
  try {
    FileChangeWatch::State* raw = state.get();
    state->thread = std::thread([raw] { raw->run(); });
  } catch (const std::system_error& e) {
    return posix::fail_errno("pthread_create", e.code().value());
  }
  return FileChangeWatch(std::move(state));
}

}  // namespace platform
