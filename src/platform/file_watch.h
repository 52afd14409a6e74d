// Change notifications for one file, for a thread that would otherwise read the file every second to see
// whether another process wrote it. Linux: inotify on the file's folder, reporting the file closed after
// writing or renamed into place. Windows: FindFirstChangeNotificationW on the folder, reporting any file of
// the folder created, renamed, resized or written (the caller reads the file to see what changed).
//
// The notification runs on a thread of the watch's own that waits in the kernel. That thread is not one
// the process clock tracks: under a virtual clock the program counts as idle while it waits, and a
// notification is an outside event, like a message from another process.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/sys_result.h"

namespace platform {

class FileChangeWatch {
 public:
  struct State;

  explicit FileChangeWatch(std::unique_ptr<State> state);
  FileChangeWatch(FileChangeWatch&&) noexcept;
  FileChangeWatch& operator=(FileChangeWatch&&) noexcept;
  ~FileChangeWatch();  // stops the watch's thread (no notification after it returns) and closes its handles

  // False once the watch ended by itself (its folder was deleted or moved away, or the kernel's wait
  // failed); no notification follows the one that said so.
  bool live() const;

 private:
  std::unique_ptr<State> state_;
};

// Watches `folder` for changes of the file `file_name` in it. `changed` runs on the watch's thread for
// each change (several changes may come as one call) and once more when the watch ends by itself; it must
// only wake a waiting thread. Fails with the system's error when the folder cannot be watched (missing,
// not a folder, no watches left).
SysResult<FileChangeWatch> watch_file_changes(const std::filesystem::path& folder, const std::string& file_name,
                                              std::function<void()> changed);

}  // namespace platform
