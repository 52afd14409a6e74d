#include "base/changed_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>

namespace base::fs {

IoResult<std::string> read_file_capped_if_changed(ChangedFileCache& cache, const Path& path, std::size_t cap) {
  timespec read_at{};
  ::clock_gettime(CLOCK_REALTIME, &read_at);  // file times are the real wall clock's, never virtual
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    cache.stamp.reset();
    return std::unexpected(io_error_from_errno(errno));
  }
  const FileStamp now{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                      static_cast<std::uint64_t>(st.st_size),
                      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                      static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
  if (cache.stamp && *cache.stamp == now && cache.path == path) return cache.bytes;
  cache.stamp.reset();
  ++cache.reads;
  auto bytes = read_file_capped(path, cap);
  if (!bytes) return bytes;
  // A change during the read gives the next stat another stamp, and so another read.
  cache.path = path;
  cache.bytes = *bytes;
  const std::int64_t read_ns = static_cast<std::int64_t>(read_at.tv_sec) * 1'000'000'000 + read_at.tv_nsec;
  if (now.modified_ns <= read_ns - kSettledFileMs * 1'000'000) cache.stamp = now;
  return bytes;
}

}  // namespace base::fs
