#include "base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "base/once.h"
#include "base/text.h"

namespace base::fs {
namespace {

std::unexpected<IoError> fail(int err) { return std::unexpected(io_error_from_errno(err)); }

std::unexpected<IoError> too_large(std::size_t cap) {
  return std::unexpected(IoError{"FileTooLarge", 0, "file is larger than " + std::to_string(cap) + " bytes"});
}

// Closes the descriptor on scope exit unless released; close errors there are ignored (error paths only).
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Closes now and reports the result (close can report a deferred write error, e.g. on NFS).
  IoResult<void> close() {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) return fail(errno);
    return {};
  }

 private:
  int fd_;
};

int open_retry(const char* path, int flags, mode_t mode = 0666) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

IoResult<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Reads until end of file or until `limit` bytes are in `out`.
IoResult<void> read_up_to(int fd, std::string& out, std::size_t limit) {
  char buf[64 * 1024];
  while (out.size() < limit) {
    const std::size_t want = std::min(sizeof buf, limit - out.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return {};
}

// Opens a regular file for reading; a folder is IsADirectory (Linux would open it and fail the read).
IoResult<int> open_for_read(const Path& path, std::uint64_t* size) {
  const int fd = open_retry(path.c_str(), O_RDONLY);
  if (fd < 0) return fail(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return fail(e);
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return fail(EISDIR);
  }
  if (size) *size = static_cast<std::uint64_t>(st.st_size);
  return fd;
}

std::int64_t mtime_ms(const struct stat& st) {
  const std::int64_t ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
  return ms < 0 ? 0 : ms;
}

// Creates `tmp` exclusively. A temporary of our own name that already exists was left by a killed process
// that had our process id (writes of one path in this process are serialized, see path_lock), so it is
// removed and the create tried once more.
int create_temp(const Path& tmp, mode_t mode = 0666) {
  int fd = open_retry(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
  if (fd < 0 && errno == EEXIST && ::unlink(tmp.c_str()) == 0) {
    fd = open_retry(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
  }
  return fd;
}

// Writers of one target path in this process take turns, so their temporaries (named by process id) never
// meet. Striped: unrelated paths rarely share a lock, and a write holds its stripe only for its own I/O.
std::mutex& path_lock(const Path& path) {
  static NoDestructor<std::array<std::mutex, 64>> locks;
  return (*locks)[std::hash<std::string>{}(path.native()) % 64];
}

IoResult<std::uint64_t> copy_via_temp(const Path& from, const Path& tmp, const Path& to, bool flush = false,
                                      bool exclusive = false);

// Keeps the document at `path` as its backup `bak` without copying it: a second name for the same file
// through `tmp`, renamed over the old backup. The document itself is replaced by a rename afterwards, so the
// backup keeps the old bytes. Where the file system has no hard links the bytes are copied instead.
IoResult<void> keep_as_backup(const Path& path, const Path& tmp, const Path& bak) {
  ::unlink(tmp.c_str());  // a temporary of our own name left by a killed process with our id
  if (::link(path.c_str(), tmp.c_str()) != 0) {
    const int err = errno;
    if (err == ENOENT) return fail(err);
    if (err != EPERM && err != EOPNOTSUPP && err != EXDEV && err != EMLINK) return fail(err);
    auto copied = copy_via_temp(path, tmp, bak);
    if (!copied) return std::unexpected(copied.error());
    return {};
  }
  const int renamed = ::rename(tmp.c_str(), bak.c_str());
  const int err = errno;
  // A backup that already is this file (a write cut after its backup step) makes the rename a no-op that
  // leaves the second name behind.
  ::unlink(tmp.c_str());
  if (renamed != 0) return fail(err);
  return {};
}

IoResult<void> fsync_folder(const Path& folder) {
  Fd fd(open_retry(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY));
  if (!fd.ok()) return fail(errno);
  if (::fsync(fd.get()) != 0) return fail(errno);
  return {};
}

// The process id in a temporary's name "<prefix><pid>.tmp", or 0 when `name` is not one.
long temp_owner(std::string_view name, std::string_view prefix) {
  constexpr std::string_view kSuffix = ".tmp";
  if (!name.starts_with(prefix) || !name.ends_with(kSuffix)) return 0;
  const std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - kSuffix.size());
  if (digits.empty() || digits.size() > 10) return 0;
  long pid = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return 0;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

// The process id in a write stamp "<unix ms>-<pid>-<counter>" (three runs of digits), or 0 when `stamp` is
// not one.
long stamp_owner(std::string_view stamp) {
  const auto first = stamp.find('-');
  const auto second = first == std::string_view::npos ? first : stamp.find('-', first + 1);
  if (second == std::string_view::npos) return 0;
  const auto digits = [](std::string_view run) {
    return !run.empty() && run.size() <= 20 && run.find_first_not_of("0123456789") == std::string_view::npos;
  };
  const std::string_view pid = stamp.substr(first + 1, second - first - 1);
  if (!digits(stamp.substr(0, first)) || !digits(stamp.substr(second + 1)) || !digits(pid) || pid.size() > 10) {
    return 0;
  }
  long out = 0;
  for (const char c : pid) out = out * 10 + (c - '0');
  return out;
}

// A temporary may be removed only when the process that named it is gone. A live process, or one we may
// not signal, keeps its file: a reused id only delays the clean-up.
bool owner_gone(long pid) {
  if (pid <= 0 || pid == static_cast<long>(::getpid()) || pid > 0x7fffffffL) return false;
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Removes in `folder` the temporaries whose owner is gone and whose name `matches` accepts.
template <class Match>
std::size_t sweep_temporaries(const Path& folder, const Match& matches) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return 0;
  std::size_t removed = 0;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    const long pid = matches(name);
    if (pid != 0 && owner_gone(pid) && ::unlinkat(::dirfd(dir), e->d_name, 0) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

// The first write of a document in this process clears the temporaries that killed writers left of it
// (its own and its backup's); later writes need not look again.
void sweep_document_temporaries_once(const Path& path) {
  static NoDestructor<std::mutex> lock;
  static NoDestructor<std::set<std::string>> swept;
  {
    std::lock_guard guard(*lock);
    if (!swept->insert(path.native()).second) return;
  }
  const std::string name = path.filename().native();
  const std::string own = name + ".";
  const std::string bak = name + ".bak.";
  sweep_temporaries(path.parent_path().empty() ? Path(".") : path.parent_path(), [&](std::string_view entry) {
    if (const long pid = temp_owner(entry, bak)) return pid;
    return temp_owner(entry, own);
  });
}

// Copies `from` into the new file `tmp`, then renames it over `to`. `tmp` is removed on failure. With
// `exclusive` an existing `tmp` fails the copy instead of being replaced.
IoResult<std::uint64_t> copy_via_temp(const Path& from, const Path& tmp, const Path& to, bool flush,
                                      bool exclusive) {
  auto src_fd = open_for_read(from, nullptr);
  if (!src_fd) return std::unexpected(src_fd.error());
  Fd src(*src_fd);
  Fd dst(exclusive ? open_retry(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL) : create_temp(tmp));
  if (!dst.ok()) return fail(errno);
  std::uint64_t total = 0;
  auto result = [&]() -> IoResult<void> {
    std::string chunk;
    for (;;) {
      chunk.clear();
      if (auto r = read_up_to(src.get(), chunk, 256 * 1024); !r) return r;
      if (chunk.empty()) break;
      if (auto w = write_all(dst.get(), chunk); !w) return w;
      total += chunk.size();
    }
    if (flush && ::fsync(dst.get()) != 0) return fail(errno);
    if (auto c = dst.close(); !c) return c;
    if (::rename(tmp.c_str(), to.c_str()) != 0) return fail(errno);
    return {};
  }();
  if (!result) {
    ::unlink(tmp.c_str());
    return std::unexpected(result.error());
  }
  return total;
}

struct Injection {
  std::mutex mu;
  std::optional<WriteStep> step;
  IoError error;
};

Injection& injection() {
  static NoDestructor<Injection> inj;
  return *inj;
}

// The injected failure for `step`, consumed; nullopt when none is armed for it.
std::optional<IoError> take_injected(WriteStep step) {
  Injection& inj = injection();
  std::lock_guard lock(inj.mu);
  if (inj.step != step) return std::nullopt;
  inj.step.reset();
  return inj.error;
}

}  // namespace

std::string IoError::text() const {
  if (code == 0) return message;
  return message + " (os error " + std::to_string(code) + ")";
}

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

// ---- plain file operations ----

IoResult<std::string> read_file(const Path& path) {
  std::uint64_t size = 0;
  auto fd = open_for_read(path, &size);
  if (!fd) return std::unexpected(fd.error());
  Fd f(*fd);
  std::string out;
  out.reserve(size);
  if (auto r = read_up_to(f.get(), out, SIZE_MAX); !r) return std::unexpected(r.error());
  return out;
}

IoResult<std::string> read_file_capped(const Path& path, std::size_t cap) {
  std::uint64_t size = 0;
  auto fd = open_for_read(path, &size);
  if (!fd) return std::unexpected(fd.error());
  Fd f(*fd);
  if (size > cap) return too_large(cap);
  std::string out;
  out.reserve(size);
  // The size may change between fstat and the reads: read one byte past the cap to see it.
  const std::size_t limit = cap == SIZE_MAX ? cap : cap + 1;
  if (auto r = read_up_to(f.get(), out, limit); !r) return std::unexpected(r.error());
  if (out.size() > cap) return too_large(cap);
  return out;
}

IoResult<void> write_file(const Path& path, std::string_view bytes) {
  Fd f(open_retry(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC));
  if (!f.ok()) return fail(errno);
  if (auto w = write_all(f.get(), bytes); !w) return w;
  return f.close();
}

IoResult<void> create_new_file(const Path& path, std::string_view bytes, bool flush) {
  Fd f(open_retry(path.c_str(), O_WRONLY | O_CREAT | O_EXCL));
  if (!f.ok()) return fail(errno);
  auto result = [&]() -> IoResult<void> {
    if (auto w = write_all(f.get(), bytes); !w) return w;
    if (flush && ::fsync(f.get()) != 0) return fail(errno);
    return f.close();
  }();
  // We created it: a half-written file would pass for a complete one, and block the next try.
  if (!result) ::unlink(path.c_str());
  return result;
}

IoResult<void> append_file(const Path& path, std::string_view bytes) {
  Fd f(open_retry(path.c_str(), O_WRONLY | O_CREAT | O_APPEND));
  if (!f.ok()) return fail(errno);
  if (auto w = write_all(f.get(), bytes); !w) return w;
  return f.close();
}

IoResult<void> create_dir_all(const Path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return fail(ec.value());
  return {};
}

IoResult<void> remove_file(const Path& path) {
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

IoResult<std::uint64_t> copy_file(const Path& from, const Path& to) {
  std::lock_guard lock(path_lock(to));
  return copy_via_temp(from, temp_path_for(to), to);
}

IoResult<void> read_in_pieces(const Path& path, std::size_t piece, const std::function<void(std::string_view)>& sink) {
  auto fd = open_for_read(path, nullptr);
  if (!fd) return std::unexpected(fd.error());
  Fd f(*fd);
  std::string chunk;
  for (;;) {
    chunk.clear();
    if (auto r = read_up_to(f.get(), chunk, std::max<std::size_t>(piece, 1)); !r) return r;
    if (chunk.empty()) return {};
    sink(chunk);
  }
}

IoResult<std::uint64_t> write_in_pieces(const Path& to, const std::function<IoResult<void>(const PieceWriter&)>& fill) {
  std::lock_guard lock(path_lock(to));
  const Path tmp = temp_path_for(to);
  Fd dst(create_temp(tmp));
  if (!dst.ok()) return fail(errno);
  std::uint64_t total = 0;
  const PieceWriter write = [&](std::string_view bytes) -> IoResult<void> {
    if (auto w = write_all(dst.get(), bytes); !w) return w;
    total += bytes.size();
    return {};
  };
  auto result = [&]() -> IoResult<void> {
    if (auto filled = fill(write); !filled) return filled;
    if (auto c = dst.close(); !c) return c;
    if (::rename(tmp.c_str(), to.c_str()) != 0) return fail(errno);
    return {};
  }();
  if (!result) {
    ::unlink(tmp.c_str());
    return std::unexpected(result.error());
  }
  return total;
}

IoResult<void> fsync_file(const Path& path) {
  Fd f(open_retry(path.c_str(), O_RDONLY));
  if (!f.ok()) return fail(errno);
  if (::fsync(f.get()) != 0) return fail(errno);
  return f.close();
}

IoResult<void> restrict_to_owner(const Path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(errno);
  if ((st.st_mode & 077) == 0) return {};
  if (::chmod(path.c_str(), st.st_mode & 0700) != 0) return fail(errno);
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

bool exists(const Path& path) { return metadata(path).has_value(); }

bool is_file(const Path& path) {
  auto m = metadata(path);
  return m && m->is_file;
}

bool is_dir(const Path& path) {
  auto m = metadata(path);
  return m && m->is_dir;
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
    out.push_back(DirEntry{text::utf8_lossy(name), path / std::string(name), mtime_ms(st)});
  }
}

// ---- document writes ----

std::string_view write_step_name(WriteStep step) {
  switch (step) {
    case WriteStep::CreateTemp: return "create_temp";
    case WriteStep::WriteTemp: return "write_temp";
    case WriteStep::FlushTemp: return "flush_temp";
    case WriteStep::CloseTemp: return "close_temp";
    case WriteStep::VerifyTemp: return "verify_temp";
    case WriteStep::Backup: return "backup";
    case WriteStep::Rename: return "rename";
  }
  return "unknown";
}

std::string WriteError::text() const { return std::string(write_step_name(step)) + ": " + io.text(); }

Path temp_path_for(const Path& path) {
  Path tmp = path;
  tmp += "." + std::to_string(::getpid()) + ".tmp";
  return tmp;
}

std::size_t remove_stale_temporaries(const Path& folder) {
  return sweep_temporaries(folder, [](std::string_view name) -> long {
    // "<document>.<pid>.tmp": the id is the last dotted part before ".tmp".
    if (!name.ends_with(".tmp")) return 0;
    std::string_view stem = name.substr(0, name.size() - 4);
    auto dot = stem.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return 0;
    if (const long pid = temp_owner(name, name.substr(0, dot + 1))) return pid;
    // "<document>.<stamp>.tmp" and "<document>.<stamp>.bak.tmp", the stamp "<unix ms>-<pid>-<counter>".
    if (stem.ends_with(".bak")) {
      stem.remove_suffix(4);
      dot = stem.rfind('.');
      if (dot == std::string_view::npos || dot == 0) return 0;
    }
    return stamp_owner(stem.substr(dot + 1));
  });
}

Path backup_path_for(const Path& path) {
  Path bak = path;
  bak += ".bak";
  return bak;
}

std::expected<WriteOutcome, WriteError> write_document(const Path& path, std::string_view bytes,
                                                       const WriteOptions& options) {
  std::lock_guard lock(path_lock(path));
  sweep_document_temporaries_once(path);
  const Path tmp = options.temp_path.value_or(temp_path_for(path));
  WriteOutcome outcome;
  bool temp_exists = false;

  // Runs one step: an armed injection for it wins over the real operation.
  const auto step = [&](WriteStep s, const auto& op) -> std::optional<WriteError> {
    std::optional<IoError> error = take_injected(s);
    if (!error) {
      if (auto r = op(); !r) error = r.error();
    }
    if (!error) return std::nullopt;
    return WriteError{s, *error};
  };
  const auto abandon = [&](WriteError e) -> std::unexpected<WriteError> {
    if (temp_exists) ::unlink(tmp.c_str());
    return std::unexpected(std::move(e));
  };

  Fd fd(-1);
  if (auto e = step(WriteStep::CreateTemp, [&]() -> IoResult<void> {
        const mode_t mode = options.owner_only ? 0600 : 0666;
        Fd created(options.temp_path ? open_retry(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode) : create_temp(tmp, mode));
        if (!created.ok()) return fail(errno);
        temp_exists = true;
        fd = std::move(created);
        return {};
      })) {
    return abandon(*e);
  }
  if (auto e = step(WriteStep::WriteTemp, [&] { return write_all(fd.get(), bytes); })) return abandon(*e);
  if (auto e = step(WriteStep::FlushTemp, [&]() -> IoResult<void> {
        if (::fsync(fd.get()) != 0) return fail(errno);
        return {};
      })) {
    return abandon(*e);
  }
  if (auto e = step(WriteStep::CloseTemp, [&] { return fd.close(); })) return abandon(*e);
  if (options.verify) {
    if (auto e = step(WriteStep::VerifyTemp, [&]() -> IoResult<void> {
          // One byte past the expected length is enough to see a longer file.
          auto back = read_file_capped(tmp, bytes.size());
          if (!back && back.error().kind != "FileTooLarge") return std::unexpected(back.error());
          if (!back || *back != bytes) {
            return std::unexpected(IoError{"InvalidData", 0, "the temporary did not read back as written"});
          }
          return {};
        })) {
      return abandon(*e);
    }
  }

  if (options.backup != BackupMode::None) {
    // Both modes copy: the document stays in place until the final rename, so a reader never finds it
    // missing. The copy goes through a temporary, so the old backup stays whole until it is replaced.
    const Path bak = backup_path_for(path);
    if (auto e = step(WriteStep::Backup, [&]() -> IoResult<void> {
          if (options.backup_if && !options.backup_if(path)) return {};
          // A writer that names the backup's temporary gets a flushed copy through it.
          if (options.backup_temp_path) {
            auto copied = copy_via_temp(path, *options.backup_temp_path, bak, options.flush_backup, true);
            if (!copied && !copied.error().not_found()) return std::unexpected(copied.error());
            return {};
          }
          auto kept = keep_as_backup(path, temp_path_for(bak), bak);
          if (!kept && !kept.error().not_found()) return std::unexpected(kept.error());
          return {};  // no previous document: nothing to keep
        })) {
      if (options.backup_required) return abandon(*e);
      outcome.backup_warning = e->io;
    }
  }

  if (auto e = step(WriteStep::Rename, [&] {
        return options.no_replace ? rename_noreplace(tmp, path) : rename_replace(tmp, path);
      })) {
    return abandon(*e);
  }
  // The rename is only durable once the folder's entry is on the disk: an acknowledged write must survive
  // a power cut. A folder that cannot be flushed (some file systems refuse) leaves the write done.
  (void)fsync_folder(path.parent_path());
  return outcome;
}

IoResult<ReadOutcome> read_with_backup(const Path& path, std::size_t cap,
                                       const std::function<bool(std::string_view)>& valid) {
  const auto accepted = [&](const std::string& bytes) { return !valid || valid(bytes); };
  ReadOutcome out;
  auto main = read_file_capped(path, cap);
  if (main && accepted(*main)) {
    out.bytes = std::move(*main);
    return out;
  }
  if (!main) out.main_error = main.error();
  auto bak = read_file_capped(backup_path_for(path), cap);
  if (bak && accepted(*bak)) {
    out.bytes = std::move(*bak);
    out.from_backup = true;
    return out;
  }
  // Neither is usable: the main file's reason is the one callers act on (NotFound means a fresh start).
  if (out.main_error) return std::unexpected(*out.main_error);
  return std::unexpected(IoError{"InvalidData", 0, "the document and its backup are not valid"});
}

// ---- test seam ----

void fail_next_write_for_testing(std::optional<WriteStep> step, IoError error) {
  Injection& inj = injection();
  std::lock_guard lock(inj.mu);
  inj.step = step;
  inj.error = std::move(error);
}

}  // namespace base::fs
