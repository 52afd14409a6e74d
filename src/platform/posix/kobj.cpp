// Named mutexes and events on Linux. Each object is a file in the runtime folder; every open handle holds a
// shared open-file-description lock on byte 0 of it (the object exists while any handle does), a mutex's
// owner holds an exclusive lock on byte 1, and an event keeps its state as the file's first byte. The
// kernel drops a handle's locks when its descriptor closes, also when the process dies.
#include "platform/kobj.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <string>

#include "base/clock.h"
#include "platform/posix/errno_map.h"
#include "platform/posix/runtime_dir.h"

namespace platform::kobj {

struct MutexState {
  int fd = -1;
  int owned = 0;  // recursion count of this handle's ownership
};

struct EventState {
  int fd = -1;
  std::filesystem::path path;
  std::uint32_t access = 0;
};

void MutexStateDeleter::operator()(MutexState* state) const {
  if (state->fd >= 0) ::close(state->fd);
  delete state;
}

void EventStateDeleter::operator()(EventState* state) const {
  if (state->fd >= 0) ::close(state->fd);
  delete state;
}

namespace {

using posix::fail_code;
using posix::fail_errno;

constexpr off_t kExistsByte = 0;
constexpr off_t kOwnerByte = 1;

// 0, or the errno of a failed lock call (EAGAIN: held elsewhere).
int set_lock(int fd, short type, off_t byte, bool wait) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  for (;;) {
    if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return 0;
    if (errno == EINTR) continue;
    return errno == EACCES ? EAGAIN : errno;
  }
}

SysResult<std::filesystem::path> object_path(std::string_view call, char kind, std::string_view name) {
  if (name.empty()) return fail_code(call, kErrorInvalidParameter);
  if (name.starts_with("Local\\")) name.remove_prefix(6);
  auto dir = posix::runtime_dir(call);
  if (!dir) return std::unexpected(dir.error());
  return *dir / posix::safe_file_name(std::string(1, kind) + "-", name);
}

// A creator holds byte 0 alone only while it sets the object up, which takes microseconds. A process
// that holds it longer (stopped, or not one of ours) must not hold every later opener with it: past this
// real-time limit the object counts as busy.
constexpr std::int64_t kCreatorSetUpLimitMs = 300;

// Real-time pause between polls of a lock held by another process.
void pause_ms(std::int64_t ms) { ::poll(nullptr, 0, static_cast<int>(ms)); }

// Takes this handle's share of byte 0 once the creator holding it alone is done: 0, EBUSY past the limit
// (reported as ERROR_BUSY), or the errno of a failed lock call.
int wait_out_creator(int fd) {
  const std::int64_t deadline = base::clock::real_steady_ms() + kCreatorSetUpLimitMs;
  std::int64_t step = 1;
  for (;;) {
    const int err = set_lock(fd, F_RDLCK, kExistsByte, false);
    if (err != EAGAIN) return err;
    const std::int64_t left = deadline - base::clock::real_steady_ms();
    if (left <= 0) return EBUSY;
    pause_ms(std::min(step, left));
    step = std::min<std::int64_t>(step * 2, 10);
  }
}

struct Joined {
  int fd = -1;
  bool existed = false;
};

// Opens the object's file and takes this handle's share of byte 0. Only a caller that finds no other
// handle anywhere initialises the object (`init`, run while it alone holds byte 0); `create` false makes
// that case ERROR_FILE_NOT_FOUND, since the file is left over from an object that is gone.
template <class Init>
SysResult<Joined> join_object(std::string_view call, const std::filesystem::path& path, bool create, Init init) {
  const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0);
  const int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return fail_errno(call, errno);
  int err = set_lock(fd, F_WRLCK, kExistsByte, false);
  if (err == 0) {
    if (!create) {
      ::close(fd);
      return fail_code(call, kErrorFileNotFound);
    }
    if (int init_err = init(fd); init_err != 0) {
      ::close(fd);
      return fail_errno(call, init_err);
    }
    err = set_lock(fd, F_RDLCK, kExistsByte, false);  // an atomic downgrade
    if (err != 0) {
      ::close(fd);
      return fail_errno(call, err);
    }
    return Joined{fd, false};
  }
  if (err == EAGAIN) err = wait_out_creator(fd);
  if (err != 0) {
    ::close(fd);
    return err == EBUSY ? fail_code(call, kErrorBusy) : fail_errno(call, err);
  }
  return Joined{fd, true};
}

std::int64_t deadline_after(std::uint32_t timeout_ms) { return base::clock::real_steady_ms() + timeout_ms; }

int poll_wait_ms(std::uint32_t timeout_ms, std::int64_t deadline, int cap) {
  if (timeout_ms == kInfinite) return cap;
  const std::int64_t left = deadline - base::clock::real_steady_ms();
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, cap));
}

}  // namespace

// ---- mutexes ----

SysResult<CreatedMutex> create_named_mutex(std::string_view name, bool initial_owner) {
  constexpr std::string_view kCall = "CreateMutexW";
  auto path = object_path(kCall, 'm', name);
  if (!path) return std::unexpected(path.error());
  bool owns = false;
  auto joined = join_object(kCall, *path, true, [&](int fd) {
    if (!initial_owner) return 0;
    const int err = set_lock(fd, F_WRLCK, kOwnerByte, false);
    owns = err == 0;
    return err;
  });
  if (!joined) return std::unexpected(joined.error());
  return CreatedMutex{MutexHandle(new MutexState{joined->fd, owns ? 1 : 0}), joined->existed};
}

SysResult<WaitOutcome> wait_mutex(MutexHandle& handle, std::uint32_t timeout_ms) {
  constexpr std::string_view kCall = "WaitForSingleObject";
  if (!handle || handle->fd < 0) return fail_code(kCall, kErrorInvalidHandle);
  if (handle->owned > 0) {
    ++handle->owned;
    return WaitOutcome::Acquired;
  }
  if (timeout_ms == kInfinite) {
    if (int err = set_lock(handle->fd, F_WRLCK, kOwnerByte, true); err != 0) return fail_errno(kCall, err);
    handle->owned = 1;
    return WaitOutcome::Acquired;
  }
  const std::int64_t deadline = deadline_after(timeout_ms);
  std::int64_t step = 1;
  for (;;) {
    const int err = set_lock(handle->fd, F_WRLCK, kOwnerByte, false);
    if (err == 0) {
      handle->owned = 1;
      return WaitOutcome::Acquired;
    }
    if (err != EAGAIN) return fail_errno(kCall, err);
    const std::int64_t left = deadline - base::clock::real_steady_ms();
    if (left <= 0) return WaitOutcome::TimedOut;
    pause_ms(std::min(step, left));
    step = std::min<std::int64_t>(step * 2, 20);
  }
}

SysResult<void> release_mutex(MutexHandle& handle) {
  constexpr std::string_view kCall = "ReleaseMutex";
  if (!handle || handle->fd < 0) return fail_code(kCall, kErrorInvalidHandle);
  if (handle->owned == 0) return fail_code(kCall, kErrorNotOwner);
  if (--handle->owned == 0) {
    if (int err = set_lock(handle->fd, F_UNLCK, kOwnerByte, false); err != 0) return fail_errno(kCall, err);
  }
  return {};
}

std::uintptr_t mutex_native_handle(const MutexHandle& handle) { return static_cast<std::uintptr_t>(handle->fd); }

namespace {

// Whether the open file description behind `fd` holds the owner's byte. A lock test through `fd` itself
// skips that description's own locks, so a second description tells a lock of ours from none at all.
bool holds_owner_byte(int fd, const std::filesystem::path& path) {
  const int probe = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (probe < 0) return false;
  struct flock anyone {};
  anyone.l_type = F_WRLCK;
  anyone.l_whence = SEEK_SET;
  anyone.l_start = kOwnerByte;
  anyone.l_len = 1;
  const bool held = ::fcntl(probe, F_OFD_GETLK, &anyone) == 0 && anyone.l_type != F_UNLCK;
  ::close(probe);
  if (!held) return false;
  struct flock others {};
  others.l_type = F_WRLCK;
  others.l_whence = SEEK_SET;
  others.l_start = kOwnerByte;
  others.l_len = 1;
  return ::fcntl(fd, F_OFD_GETLK, &others) == 0 && others.l_type == F_UNLCK;
}

}  // namespace

SysResult<MutexHandle> adopt_inherited_mutex(std::string_view name, std::uintptr_t value) {
  constexpr std::string_view kCall = "CompareObjectHandles";
  auto path = object_path(kCall, 'm', name);
  if (!path) return std::unexpected(path.error());
  if (value > static_cast<std::uintptr_t>(INT_MAX)) return fail_code(kCall, kErrorInvalidHandle);
  const int fd = static_cast<int>(value);
  // The descriptor must be the object's file: the inherited one shares the parent's open file description
  // and with it the parent's share of byte 0, which is what keeps the name taken.
  struct stat held {};
  struct stat named {};
  if (::fstat(fd, &held) != 0 || ::lstat(path->c_str(), &named) != 0 || held.st_dev != named.st_dev ||
      held.st_ino != named.st_ino) {
    return fail_code(kCall, kErrorInvalidHandle);
  }
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return fail_errno(kCall, errno);
  // Taken again through this description, which held it already: a no-op that makes sure of the share.
  if (int err = set_lock(fd, F_RDLCK, kExistsByte, false); err != 0) return fail_errno(kCall, err);
  return MutexHandle(new MutexState{fd, holds_owner_byte(fd, *path) ? 1 : 0});
}

// ---- events ----

namespace {

bool event_is_set(int fd) {
  char state = 0;
  return ::pread(fd, &state, 1, 0) == 1 && state == '1';
}

}  // namespace

SysResult<CreatedEvent> create_named_event(std::string_view name, bool initial_state) {
  constexpr std::string_view kCall = "CreateEventW";
  auto path = object_path(kCall, 'e', name);
  if (!path) return std::unexpected(path.error());
  auto joined = join_object(kCall, *path, true, [&](int fd) {
    const char state = initial_state ? '1' : '0';
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, &state, 1, 0) != 1) return errno;
    return 0;
  });
  if (!joined) return std::unexpected(joined.error());
  return CreatedEvent{EventHandle(new EventState{joined->fd, *path, kEventAllAccess}), joined->existed};
}

SysResult<EventHandle> open_named_event(std::string_view name, std::uint32_t access) {
  constexpr std::string_view kCall = "OpenEventW";
  auto path = object_path(kCall, 'e', name);
  if (!path) return std::unexpected(path.error());
  auto joined = join_object(kCall, *path, false, [](int) { return 0; });
  if (!joined) return std::unexpected(joined.error());
  return EventHandle(new EventState{joined->fd, *path, access});
}

SysResult<void> set_event(EventHandle& handle) {
  constexpr std::string_view kCall = "SetEvent";
  if (!handle || handle->fd < 0) return fail_code(kCall, kErrorInvalidHandle);
  if ((handle->access & kEventModifyState) == 0) return fail_code(kCall, kErrorAccessDenied);
  const char state = '1';
  if (::pwrite(handle->fd, &state, 1, 0) != 1) return fail_errno(kCall, errno);
  return {};
}

SysResult<bool> wait_event(EventHandle& handle, std::uint32_t timeout_ms) {
  constexpr std::string_view kCall = "WaitForSingleObject";
  if (!handle || handle->fd < 0) return fail_code(kCall, kErrorInvalidHandle);
  if ((handle->access & kSynchronize) == 0) return fail_code(kCall, kErrorAccessDenied);
  if (event_is_set(handle->fd)) return true;
  const std::int64_t deadline = deadline_after(timeout_ms);
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch < 0) return fail_errno(kCall, errno);
  ::inotify_add_watch(watch, handle->path.c_str(), IN_MODIFY);
  for (;;) {
    // Checked after the watch exists, so a set between the first check and the watch is not missed; the
    // poll is also capped, in case the watch could not be added.
    if (event_is_set(handle->fd)) {
      ::close(watch);
      return true;
    }
    const int wait_ms = poll_wait_ms(timeout_ms, deadline, 50);
    if (timeout_ms != kInfinite && wait_ms == 0 && base::clock::real_steady_ms() >= deadline) {
      ::close(watch);
      return false;
    }
    pollfd pfd{watch, POLLIN, 0};
    if (::poll(&pfd, 1, wait_ms) > 0) {
      char drain[4096];
      while (::read(watch, drain, sizeof drain) > 0) {
      }
    }
  }
}

}  // namespace platform::kobj
