// The Windows framework's tray icon: across a restart of the shell (the new shell knows no icons and
// broadcasts "TaskbarCreated"; the loop's window must add its icons again), its menu as the user opens
// it and picks an item, and its end when the process ends by its exit call, not only when the loop returns
// (Windows keeps a dead process's icon until the pointer passes over it).
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/thread.h"

#include "platform/framework.h"
#include "platform/process.h"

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

fw::Context test_context() {
  fw::Context context;
  context.identity.product_name = "Quillmere";
  context.identity.version = "0.1.80";
  context.identity.identifier = "com.tarnwick.wallpaper";
  return context;
}

TEST(Win32FrameworkTray, IconIsAddedAgainWhenTheShellRestarts) {
  auto app = fw::build({}, test_context());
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

// One item of an open menu as the user sees it.
struct SeenItem {
  std::wstring text;  // empty for a separator
  bool separator = false;
  bool grayed = false;
};

// The open menu of this process (class "#32768"), or nullptr.
HWND open_menu_of_this_process() {
  HWND w = nullptr;
  while ((w = ::FindWindowExW(nullptr, w, L"#32768", nullptr)) != nullptr) {
    DWORD pid = 0;
    ::GetWindowThreadProcessId(w, &pid);
    if (pid == ::GetCurrentProcessId() && ::IsWindowVisible(w)) return w;
  }
  return nullptr;
}

// What the user thread and the loop share; the user thread may outlive the test's frame.
struct MenuRun {
  std::vector<SeenItem> items;  // written before the menu is answered
  std::atomic<bool> picked_any{false};
};

// The user, on a thread of their own: a right click on the icon, then, once the menu is open, a look at its
// items and the first item picked with the keyboard. A menu that does not open or answer ends the loop.
void user_picks_first_item(fw::App app, HWND loop, std::shared_ptr<MenuRun> run) {
  ::PostMessageW(loop, WM_APP + 2, 1, WM_RBUTTONUP);
  const auto wait = [](const auto& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  };
  HWND menu = nullptr;
  if (wait([&] { return (menu = open_menu_of_this_process()) != nullptr; })) {
    const auto hmenu = reinterpret_cast<HMENU>(::SendMessageW(menu, 0x01E1 /* MN_GETHMENU */, 0, 0));
    for (int i = 0; hmenu && i < ::GetMenuItemCount(hmenu); ++i) {
      wchar_t text[128] = {};
      ::GetMenuStringW(hmenu, static_cast<UINT>(i), text, 128, MF_BYPOSITION);
      const UINT state = ::GetMenuState(hmenu, static_cast<UINT>(i), MF_BYPOSITION);
      run->items.push_back({text, (state & MF_SEPARATOR) != 0, (state & MF_GRAYED) != 0});
    }
    ::PostMessageW(menu, WM_KEYDOWN, VK_DOWN, 0);
    ::PostMessageW(menu, WM_KEYDOWN, VK_RETURN, 0);
    if (wait([&] { return run->picked_any.load(); })) return;
    ::PostMessageW(menu, WM_KEYDOWN, VK_ESCAPE, 0);
  }
  fw::exit(app, 9);
}

TEST(Win32FrameworkTray, MenuShowsItsItemsAndHandsThePickedOneToTheHandler) {
  auto run = std::make_shared<MenuRun>();
  std::string picked;
  fw::Builder builder;
  builder.setup = [&picked, run](const fw::App& app) -> base::Result<void> {
    fw::TrayBuilder tray;
    tray.id = "main";
    tray.icon = fw::Icon{16, 16, std::vector<std::uint8_t>(16 * 16 * 4, 0x80)};
    tray.tooltip = "Quillmere";
    tray.menu = {fw::MenuItem::item("show", "Open the pond \u2713"), fw::MenuItem::make_separator(),
                 fw::MenuItem{"pause", "Paused", false, false}, fw::MenuItem::item("quit", "Quit")};
    tray.on_menu_event = [&picked, run](const fw::App& a, std::string_view id) {
      picked = std::string(id);
      run->picked_any = true;
      fw::exit(a, 0);
    };
    auto made = fw::build_tray(app, std::move(tray));
    if (!made) return base::err(made.error());
    base::spawn_detached("tray-user", [app, loop = loop_window_of_this_thread(), run] {
      user_picks_first_item(app, loop, run);
    });
    return {};
  };
  auto app = fw::build(std::move(builder), test_context());
  ASSERT_TRUE(app.has_value()) << app.error();
  EXPECT_EQ(fw::run(*app, [](const fw::App&, fw::RunEvent&) {}), 0);
  EXPECT_EQ(picked, "show");
  ASSERT_EQ(run->items.size(), 4u);
  EXPECT_EQ(run->items[0].text, L"Open the pond \u2713");
  EXPECT_FALSE(run->items[0].grayed);
  EXPECT_TRUE(run->items[1].separator);
  EXPECT_EQ(run->items[2].text, L"Paused");
  EXPECT_TRUE(run->items[2].grayed) << "a disabled item is shown grayed";
  EXPECT_EQ(run->items[3].text, L"Quit");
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

// The exit may come from any thread while the loop's thread does not pump; the shell is asked at that moment
// whether it still holds the icon.
TEST(Win32FrameworkTray, ProcessExitFromAnotherThreadDeletesTheIconWhileTheLoopDoesNotPump) {
  namespace process = platform::process;
  auto app = fw::build({}, test_context());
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
