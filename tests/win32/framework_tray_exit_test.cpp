// The Windows framework's tray icon leaves the shell when the process ends by its exit call, not only when
// the loop returns: Windows keeps a dead process's icon until the pointer passes over it. The exit may come
// from any thread while the loop's thread does not pump; the shell is asked at that moment whether it still
// holds the icon (a change to an icon it does not hold fails).
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

#include "platform/framework.h"
#include "platform/process.h"

namespace {

namespace fw = platform::framework;
namespace process = platform::process;

HWND loop_window_of_this_thread() {
  HWND w = nullptr;
  while ((w = ::FindWindowExW(nullptr, w, L"QuillmereFrameworkLoop", nullptr)) != nullptr) {
    if (::GetWindowThreadProcessId(w, nullptr) == ::GetCurrentThreadId()) return w;
  }
  return nullptr;
}

// Whether the shell holds the icon: it accepts a new tooltip only for an icon it has.
bool shell_holds(HWND window, UINT uid) {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof(nid);
  nid.hWnd = window;
  nid.uID = uid;
  nid.uFlags = NIF_TIP;
  return ::Shell_NotifyIconW(NIM_MODIFY, &nid) != FALSE;
}

TEST(Win32FrameworkTray, ProcessExitFromAnotherThreadDeletesTheIconWhileTheLoopDoesNotPump) {
  fw::Context context;
  context.identity.product_name = "Quillmere";
  context.identity.version = "0.1.80";
  context.identity.identifier = "com.tarnwick.wallpaper";
  auto app = fw::build({}, std::move(context));
  ASSERT_TRUE(app.has_value()) << app.error();
  auto tray = fw::build_tray(*app, fw::TrayBuilder{"yib-tray", fw::Icon{16, 16, std::vector<std::uint8_t>(16 * 16 * 4, 0x80)},
                                                   "Quillmere"});
  ASSERT_TRUE(tray.has_value()) << tray.error();
  const HWND loop = loop_window_of_this_thread();
  ASSERT_NE(loop, nullptr);
  ASSERT_TRUE(shell_holds(loop, 1));  // the first tray of an application has id 1

  std::optional<bool> held_at_exit;
  process::set_exit_hook_for_testing([&](int) { held_at_exit = shell_holds(loop, 1); });
  std::thread ending([] {
    try {
      process::exit_process(0);
    } catch (const process::ExitInterceptedForTesting&) {
    }
  });
  ending.join();
  process::set_exit_hook_for_testing({});
  ASSERT_TRUE(held_at_exit.has_value());
  EXPECT_FALSE(*held_at_exit) << "the ended process's icon stays in the tray";

  ::DestroyWindow(loop);
}

}  // namespace
