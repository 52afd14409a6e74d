/*
 * Reads a polled file again only when its stamp changes. On Windows the stamp comes from a handle
 * opened for attributes only (volume serial, file index, size, last-write and change times);
 * elsewhere it comes from stat. read_file_capped_if_changed compares a fresh stamp with the
 * cache's, and keeps the new bytes' stamp only when the file had settled before the read began.
 */
#include "base/changed_file.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#endif

namespace base::fs {
namespace {

#if defined(_WIN32)
// 100 ns units since 1601 as nanoseconds since 1970.
std::int64_t unix_ns(std::int64_t filetime) { return (filetime - 116'444'736'000'000'000) * 100; }

std::int64_t now_ns() {
  FILETIME ft{};
  ::GetSystemTimePreciseAsFileTime(&ft);
  return unix_ns(static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime));
}

// The volume and file index, size, last write and change times of the file.
IoResult<FileStamp> stamp_of(const Path& path) {
  // FILE_FLAG_BACKUP_SEMANTICS lets CreateFileW open a directory as well as a file.
  HANDLE h = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    return std::unexpected(IoError{code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? "NotFound" : "Other",
                                   static_cast<int>(code), "the file cannot be opened"});
  }
  BY_HANDLE_FILE_INFORMATION info{};
  FILE_BASIC_INFO basic{};
  const bool ok = ::GetFileInformationByHandle(h, &info) &&
                  ::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof(basic));
  // The code is taken before CloseHandle, so the error reported is the failed query's.
  const DWORD code = ::GetLastError();
  ::CloseHandle(h);
  if (!ok) return std::unexpected(IoError{"Other", static_cast<int>(code), "the file's times cannot be read"});
  return FileStamp{info.dwVolumeSerialNumber,
                   (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow,
                   (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow,
                   unix_ns(basic.LastWriteTime.QuadPart), unix_ns(basic.ChangeTime.QuadPart)};
}
#else
std::int64_t now_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

IoResult<FileStamp> stamp_of(const Path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(io_error_from_errno(errno));
  return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::uint64_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                   static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}
#endif

}  // namespace

IoResult<FileStamp> file_stamp(const Path& path) { return stamp_of(path); }

// Example: with 2000 ms, a file modified 1500 ms ago is not settled; one modified 2000 ms ago is.
bool stamp_settled(const FileStamp& stamp) { return stamp.modified_ns <= now_ns() - kSettledFileMs * 1'000'000; }

IoResult<std::string> read_file_capped_if_changed(ChangedFileCache& cache, const Path& path, std::size_t cap) {
  // Taken before the stat, so a write between stat and read cannot make a recent stamp look
  // settled.
  const std::int64_t read_ns = now_ns();  // file times are the real wall clock's, never virtual
  auto stamp = stamp_of(path);
  if (!stamp) {
    // A failed stat drops the kept stamp: the next successful poll reads again, and errors are
    // never answered from the cache.
    cache.stamp.reset();
    return std::unexpected(stamp.error());
  }
  const FileStamp now = *stamp;
  // The path is compared as well, since one cache may be pointed at another file.
  if (cache.stamp && *cache.stamp == now && cache.path == path) return cache.bytes;
  // Cleared before reading, so a failed read leaves nothing stale to answer from.
  cache.stamp.reset();
  ++cache.reads;
  auto bytes = read_file_capped(path, cap);
  if (!bytes) return bytes;
  // A change during the read gives the next stat another stamp, and so another read.
  cache.path = path;
  cache.bytes = *bytes;
  // Example: a file modified 500 ms before the read keeps no stamp, so every poll rereads it until
  // 2000 ms have passed.
  if (now.modified_ns <= read_ns - kSettledFileMs * 1'000'000) cache.stamp = now;
  return bytes;
}

}  // namespace base::fs
