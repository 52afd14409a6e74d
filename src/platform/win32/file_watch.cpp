// File change notifications through FindFirstChangeNotificationW on the file's folder. The notification
// cannot name the file, so every change of a file in the folder is reported.
#include "platform/file_watch.h"

#include <windows.h>

#include <atomic>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/win32/win32_util.h"

namespace platform {

struct FileChangeWatch::State {
  HANDLE change = INVALID_HANDLE_VALUE;
  HANDLE stop = nullptr;  // a manual-reset event: the owner asks the thread to end
  std::function<void()> changed;
  std::atomic<bool> live{true};
  std::thread thread;

  ~State() {
    if (thread.joinable()) {
      ::SetEvent(stop);
      thread.join();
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
  try {
    FileChangeWatch::State* raw = state.get();
    state->thread = std::thread([raw] { raw->run(); });
  } catch (const std::system_error& e) {
    return std::unexpected(sys_error("CreateThread", static_cast<std::uint32_t>(e.code().value())));
  }
  return FileChangeWatch(std::move(state));
}

}  // namespace platform
