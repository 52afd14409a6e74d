// A file read again only when it changed, for polls that look at a small file every second or so. The
// stamp (device, inode, size, modification and change times) is taken before each read; while a later stat
// shows the same stamp, the bytes of the last read are answered without opening the file. File times move
// in ticks of the kernel's coarse clock (or whole seconds on some file systems), so a rewrite in place of the
// same size within one tick keeps the stamp: a file modified less than kSettledFileMs before its read is
// read again at every poll until it has settled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/fs.h"

namespace base::fs {

inline constexpr std::int64_t kSettledFileMs = 2'000;

struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

struct ChangedFileCache {
  Path path;
  std::optional<FileStamp> stamp;  // of `bytes`; none: nothing kept (also while the file is settling)
  std::string bytes;
  std::uint64_t reads = 0;  // times the file itself was read
};

// The file's stamp now; the error of looking at it ("NotFound" when it is missing).
IoResult<FileStamp> file_stamp(const Path& path);
// Whether a rewrite in place would change the stamp: the file was last modified kSettledFileMs or more
// before now (by the wall clock, which file times follow, never a virtual one).
bool stamp_settled(const FileStamp& stamp);

// read_file_capped through the cache: one stat when nothing changed. Errors are not kept.
IoResult<std::string> read_file_capped_if_changed(ChangedFileCache& cache, const Path& path, std::size_t cap);

}  // namespace base::fs
