// File change notifications through FindFirstChangeNotificationW on the file's folder. The notification
// cannot name the file, so every change of a file in the folder is reported.
#include "platform/file_watch.h"

#include <windows.h>

#include <atomic>
#include <utility>

#include "platform/win32/win32_util.h"

namespace platform {

struct FileChangeWatch::State {
  HANDLE change = INVALID_HANDLE_VALUE;
  HANDLE stop = nullptr;  // a manual-reset event: the owner asks the thread to end
  std::function<void()> changed;
  std::atomic<bool> live{true};
  HANDLE thread = nullptr;

  ~State() {
    if (thread) {
      ::SetEvent(stop);
      ::WaitForSingleObject(thread, INFINITE);
      ::CloseHandle(thread);
    }
    if (change != INVALID_HANDLE_VALUE) ::FindCloseChangeNotification(change);
    if (stop) ::CloseHandle(stop);
  }

  void run() {
    const HANDLE handles[2] = {stop, change};
    for (;;) {
      const DWORD woke = ::WaitForMultipleObjects(2, handles, FALSE, INFINITE);
      if (woke == WAIT_OBJECT_0) return;  // stopped by the owner: no notification
      if (woke != WAIT_OBJECT_0 + 1) break;
      changed();
      if (!::FindNextChangeNotification(change)) break;
    }
    live.store(false);
    changed();
  }
};

FileChangeWatch::FileChangeWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}
FileChangeWatch::FileChangeWatch(FileChangeWatch&&) noexcept = default;
FileChangeWatch& FileChangeWatch::operator=(FileChangeWatch&&) noexcept = default;
FileChangeWatch::~FileChangeWatch() = default;

bool FileChangeWatch::live() const { return state_ && state_->live.load(); }

SysResult<FileChangeWatch> watch_file_changes(const std::filesystem::path& folder, const std::string&,
                                              std::function<void()> changed) {
  auto state = std::make_unique<FileChangeWatch::State>();
  state->changed = std::move(changed);
  state->change = ::FindFirstChangeNotificationW(
      folder.c_str(), FALSE, FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE);
  if (state->change == INVALID_HANDLE_VALUE) return win32::last_error("FindFirstChangeNotificationW");
  state->stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!state->stop) return win32::last_error("CreateEventW");
  // A Win32 thread rather than std::thread, whose failure would carry the C runtime's errno value instead of
  // the Win32 code (as base::fs makes its folders with CreateDirectoryW).
  state->thread = ::CreateThread(
      nullptr, 0,
      [](void* raw) -> DWORD {
        static_cast<FileChangeWatch::State*>(raw)->run();
        return 0;
      },
      state.get(), 0, nullptr);
  if (!state->thread) return win32::last_error("CreateThread");
  return FileChangeWatch(std::move(state));
}

}  // namespace platform
