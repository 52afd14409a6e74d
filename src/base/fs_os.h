// The operating system's file calls under base/fs: POSIX in fs_posix.cpp, Win32 in fs_win32.cpp. Only
// base/fs uses this header; each function reports the system's error as an IoError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.h"

namespace base::fs::os {

// An open file, closed when dropped (errors then ignored: error paths only) unless close() ran.
class File {
 public:
  File() = default;
  explicit File(std::intptr_t handle) : handle_(handle) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  File(File&& other) noexcept : handle_(other.release()) {}
  File& operator=(File&& other) noexcept;
  ~File();
  bool ok() const { return handle_ != kNone; }
  std::intptr_t native() const { return handle_; }
  // Closes now and reports the result (a close can report a deferred write error).
  IoResult<void> close();
  IoResult<void> write_all(std::string_view bytes);
  // Reads until the end of the file or until `out` holds `limit` bytes. `known_size` is the length the file
  // had when it was opened: a read that comes back short once `out` holds exactly that many bytes is taken
  // as the end (a file reads short only there), which saves the last read that would return nothing.
  IoResult<void> read_up_to(std::string& out, std::size_t limit, std::size_t known_size = SIZE_MAX);
  // fsync / FlushFileBuffers.
  IoResult<void> flush();
  // Starts writing the file's changed pages to the disk without waiting for them, so that work done before
  // the flush overlaps the disk's; the flush still waits for all of them. Where the system offers no such
  // call this does nothing.
  void start_flush();

 private:
  static constexpr std::intptr_t kNone = -1;
  std::intptr_t release() {
    const std::intptr_t h = handle_;
    handle_ = kNone;
    return h;
  }
  std::intptr_t handle_ = kNone;
};

// A regular file for reading; a folder is IsADirectory. `size`, when given, receives the current length.
IoResult<File> open_for_read(const Path& path, std::uint64_t* size);

enum class OpenMode {
  Truncate,   // create or truncate
  Append,     // create or append; each write goes to the end
  CreateNew,  // exclusive create: AlreadyExists when the file exists
};
// A file for writing that others may read, write, rename and delete meanwhile. `owner_only`: a new file is
// readable and writable by its owner alone.
IoResult<File> open_for_write(const Path& path, OpenMode mode, bool owner_only = false);

IoResult<void> remove(const Path& path);
IoResult<void> rename_replace(const Path& from, const Path& to);
// Never replaces: AlreadyExists when `to` exists.
IoResult<void> rename_noreplace(const Path& from, const Path& to);
// A second name `link` for the file `existing`.
IoResult<void> hard_link(const Path& existing, const Path& link);
// Whether a failed hard_link means the file system keeps no second names there (copy instead).
bool no_hard_links(const IoError& error);
// Makes the folder's entries durable (a rename in it survives a power cut).
IoResult<void> flush_folder(const Path& folder);
IoResult<void> create_dir_all(const Path& path);
IoResult<Metadata> metadata(const Path& path);
// The folder's entries without "." and ".."; an entry that cannot be read is skipped.
IoResult<std::vector<DirEntry>> list_dir(const Path& path);
IoResult<void> restrict_to_owner(const Path& path);

long current_pid();
// True only when no process with this id runs (a process we may not query counts as running).
bool process_gone(long pid);

}  // namespace base::fs::os
