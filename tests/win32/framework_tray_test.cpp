// The Windows framework's tray icon across a restart of the shell: the new shell knows no icons and
// broadcasts "TaskbarCreated"; the loop's window must add its icons again.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include "platform/framework.h"

namespace {

namespace fw = platform::framework;

// The framework's loop window made by this thread.
HWND loop_window_of_this_thread() {
  HWND w = nullptr;
  while ((w = ::FindWindowExW(nullptr, w, L"QuillmereFrameworkLoop", nullptr)) != nullptr) {
    if (::GetWindowThreadProcessId(w, nullptr) == ::GetCurrentThreadId()) return w;
  }
  return nullptr;
}

TEST(Win32FrameworkTray, IconIsAddedAgainWhenTheShellRestarts) {
  fw::Context context;
  context.identity.product_name = "Quillmere";
  context.identity.version = "0.1.80";
  context.identity.identifier = "com.tarnwick.wallpaper";
  auto app = fw::build({}, std::move(context));
  ASSERT_TRUE(app.has_value()) << app.error();
  fw::TrayBuilder builder;
  builder.id = "main";
  builder.icon = fw::Icon{16, 16, std::vector<std::uint8_t>(16 * 16 * 4, 0x80)};
  builder.tooltip = "Quillmere";
  auto tray = fw::build_tray(*app, std::move(builder));
  ASSERT_TRUE(tray.has_value()) << tray.error();
  const HWND loop = loop_window_of_this_thread();
  ASSERT_NE(loop, nullptr);

  // The shell went away with the icon (the first tray of an application has id 1).
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof(nid);
  nid.hWnd = loop;
  nid.uID = 1;
  ASSERT_TRUE(::Shell_NotifyIconW(NIM_DELETE, &nid));
  ASSERT_FALSE(fw::set_tooltip(*tray, "gone").has_value()) << "the icon is gone";

  ::SendMessageW(loop, ::RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  auto again = fw::set_tooltip(*tray, "Quillmere again");
  EXPECT_TRUE(again.has_value()) << again.error();

  ::Shell_NotifyIconW(NIM_DELETE, &nid);
  ::DestroyWindow(loop);
}

}  // namespace
