// The file calls of base/fs over POSIX.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/fs_os.h"
#include "base/text.h"

namespace base::fs {

Path path_from_utf8(std::string_view utf8) { return Path(std::string(utf8)); }

std::string path_utf8(const Path& path) { return path.native(); }

IoError io_error_from_errno(int err) {
  const char* kind;
  switch (err) {
    case ENOENT: kind = "NotFound"; break;
    case EACCES:
    case EPERM: kind = "PermissionDenied"; break;
    case EEXIST: kind = "AlreadyExists"; break;
    case EISDIR: kind = "IsADirectory"; break;
    case ENOTDIR: kind = "NotADirectory"; break;
    case ENOTEMPTY: kind = "DirectoryNotEmpty"; break;
    case EINVAL: kind = "InvalidInput"; break;
    case EINTR: kind = "Interrupted"; break;
    case ENOSPC: kind = "StorageFull"; break;
    case EDQUOT: kind = "FilesystemQuotaExceeded"; break;
    case EROFS: kind = "ReadOnlyFilesystem"; break;
    case EFBIG: kind = "FileTooLarge"; break;
    case ENAMETOOLONG: kind = "InvalidFilename"; break;
    case EXDEV: kind = "CrossesDevices"; break;
    case EBUSY: kind = "ResourceBusy"; break;
    case ETXTBSY: kind = "ExecutableFileBusy"; break;
    case ELOOP: kind = "FilesystemLoop"; break;
    case EMLINK: kind = "TooManyLinks"; break;
    case ESPIPE: kind = "NotSeekable"; break;
    case ESTALE: kind = "StaleNetworkFileHandle"; break;
    case EAGAIN: kind = "WouldBlock"; break;
    case ETIMEDOUT: kind = "TimedOut"; break;
    case EPIPE: kind = "BrokenPipe"; break;
    case ENOMEM: kind = "OutOfMemory"; break;
    case EDEADLK: kind = "Deadlock"; break;
    case ENOSYS:
    case EOPNOTSUPP: kind = "Unsupported"; break;
    default: kind = "Other"; break;
  }
  char buf[256];
  const char* msg = ::strerror_r(err, buf, sizeof buf);  // GNU form: returns the text
  return IoError{kind, err, msg};
}

namespace os {
namespace {

std::unexpected<IoError> fail(int err) { return std::unexpected(io_error_from_errno(err)); }

int fd_of(std::intptr_t handle) { return static_cast<int>(handle); }

int open_retry(const char* path, int flags, mode_t mode = 0666) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

std::int64_t mtime_ms(const struct stat& st) {
  const std::int64_t ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
  return ms < 0 ? 0 : ms;
}

}  // namespace

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (ok()) ::close(fd_of(handle_));
    handle_ = other.release();
  }
  return *this;
}

File::~File() {
  if (ok()) ::close(fd_of(handle_));
}

IoResult<void> File::close() {
  const int fd = fd_of(release());
  if (::close(fd) != 0 && errno != EINTR) return fail(errno);
  return {};
}

IoResult<void> File::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_of(handle_), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

IoResult<void> File::read_up_to(std::string& out, std::size_t limit, std::size_t known_size) {
  // Straight into the string: with a known size, the whole file and one byte more (a file that grew shows)
  // in one read; beyond it, or without it, 64 KiB at a time.
  constexpr std::size_t kChunk = 64 * 1024;
  while (out.size() < limit) {
    const std::size_t used = out.size();
    const std::size_t ahead = known_size != SIZE_MAX && used <= known_size ? known_size - used + 1 : kChunk;
    const std::size_t want = std::min(ahead, limit - used);
    out.resize_and_overwrite(used + want, [](char*, std::size_t n) { return n; });
    const ssize_t n = ::read(fd_of(handle_), out.data() + used, want);
    out.resize(used + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) break;
    if (static_cast<std::size_t>(n) < want && out.size() == known_size) break;
  }
  return {};
}

IoResult<void> File::flush() {
  if (::fsync(fd_of(handle_)) != 0) return fail(errno);
  return {};
}

void File::start_flush() {
#ifdef __linux__
  // A hint: a failure here shows again in the flush that follows.
  (void)::sync_file_range(fd_of(handle_), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
}

// A folder is IsADirectory (Linux would open it and fail the read). A named pipe is InvalidInput: it is opened
// without waiting, since a pipe with no writer would hold the open (and the reader's locks) for ever.
IoResult<File> open_for_read(const Path& path, std::uint64_t* size) {
  File f(open_retry(path.c_str(), O_RDONLY | O_NONBLOCK));
  if (!f.ok()) return fail(errno);
  struct stat st {};
  if (::fstat(fd_of(f.native()), &st) != 0) return fail(errno);
  if (S_ISDIR(st.st_mode)) return fail(EISDIR);
  if (S_ISFIFO(st.st_mode)) return fail(EINVAL);
  if (size) *size = static_cast<std::uint64_t>(st.st_size);
  return f;
}

IoResult<File> open_for_write(const Path& path, OpenMode mode, bool owner_only) {
  int flags = O_WRONLY | O_CREAT;
  // An existing name may be a named pipe: opened without waiting (a pipe with no reader refuses at once) and
  // refused, as for a read.
  if (mode == OpenMode::Truncate) flags |= O_TRUNC | O_NONBLOCK;
  if (mode == OpenMode::Append) flags |= O_APPEND | O_NONBLOCK;
  if (mode == OpenMode::CreateNew) flags |= O_EXCL;
  File f(open_retry(path.c_str(), flags, owner_only ? 0600 : 0666));
  if (!f.ok()) return fail(errno);
  struct stat st {};
  if (::fstat(fd_of(f.native()), &st) != 0) return fail(errno);
  if (S_ISFIFO(st.st_mode)) return fail(EINVAL);
  return f;
}

IoResult<void> remove(const Path& path) {
  if (::unlink(path.c_str()) != 0) return fail(errno);
  return {};
}

IoResult<void> rename_replace(const Path& from, const Path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(errno);
  return {};
}

IoResult<void> rename_noreplace(const Path& from, const Path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  const int e = errno;
  if (e != EINVAL && e != ENOSYS && e != EOPNOTSUPP) return fail(e);
  // The file system has no RENAME_NOREPLACE: a hard link refuses an existing target just the same.
  if (::link(from.c_str(), to.c_str()) != 0) return fail(errno);
  if (::unlink(from.c_str()) != 0) return fail(errno);
  return {};
}

IoResult<void> hard_link(const Path& existing, const Path& link) {
  if (::link(existing.c_str(), link.c_str()) != 0) return fail(errno);
  return {};
}

bool no_hard_links(const IoError& error) {
  return error.code == EPERM || error.code == EOPNOTSUPP || error.code == EXDEV || error.code == EMLINK;
}

IoResult<void> flush_folder(const Path& folder) {
  File fd(open_retry(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY));
  if (!fd.ok()) return fail(errno);
  if (auto r = fd.flush(); !r) return r;
  return {};
}

IoResult<void> create_dir_all(const Path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return fail(ec.value());
  return {};
}

IoResult<Metadata> metadata(const Path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(errno);
  Metadata m;
  m.is_file = S_ISREG(st.st_mode);
  m.is_dir = S_ISDIR(st.st_mode);
  m.length = static_cast<std::uint64_t>(st.st_size);
  m.modified_unix_ms = mtime_ms(st);
  return m;
}

IoResult<std::vector<DirEntry>> list_dir(const Path& path) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return fail(errno);
  std::vector<DirEntry> out;
  for (;;) {
    errno = 0;
    const dirent* ent = ::readdir(dir);
    if (!ent) {
      const int e = errno;
      ::closedir(dir);
      if (e != 0) return fail(e);
      return out;
    }
    const std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), ent->d_name, &st, 0) != 0) continue;  // vanished or unreadable: skipped
    out.push_back(DirEntry{text::utf8_lossy(name), path / path_from_utf8(name), mtime_ms(st)});
  }
}

IoResult<void> restrict_to_owner(const Path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(errno);
  if ((st.st_mode & 077) == 0) return {};
  if (::chmod(path.c_str(), st.st_mode & 0700) != 0) return fail(errno);
  return {};
}

long current_pid() { return static_cast<long>(::getpid()); }

// A process that ended but was not reaped yet (a zombie, or one being torn down) still answers kill(pid, 0).
// Like an ended process whose handle someone still holds on Windows, it is gone: it never writes again. A
// killed program's parent often dies with it, so nobody may reap it before the next start sweeps.
bool process_gone(long pid) {
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return errno == ESRCH;
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[512];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  // "<pid> (<name>) <state> ...": the name may hold ") ", so the state follows the last one.
  const std::string_view stat(buf, static_cast<std::size_t>(n));
  const std::size_t close = stat.rfind(") ");
  if (close == std::string_view::npos || close + 2 >= stat.size()) return false;
  const char state = stat[close + 2];
  return state == 'Z' || state == 'X';
}

}  // namespace os
}  // namespace base::fs
