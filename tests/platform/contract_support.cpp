// The backend-specific half of the contract tests' helpers: the simulation's control API on Linux, Win32
// calls (as another program or the user would make them) on Windows.
#include "contract.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/clock.h"
#include "base/thread.h"
#include "platform/process.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include "platform/sim/control.h"
#include "platform/sim/input_control.h"
#endif

namespace contract {
namespace {

// Shared by every unique_name call in the process; fetch_add hands each call its own number even
// when tests create names from several threads at once.
std::atomic<int> g_counter{0};

// Polls `done` every 10 ms of real time for at most 20 s: the box or event lives outside the test's clock.
bool poll_real(const std::function<bool()>& done) {
  // The deadline is taken once, so the 20 s bound holds however long each call of `done` takes.
  const std::int64_t deadline = base::clock::real_steady_ms() + 20'000;
  while (base::clock::real_steady_ms() < deadline) {
    // `done` is checked before each sleep, so a condition that already holds returns at once;
    // after the deadline the loop ends with false without a last check.
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

#if !defined(_WIN32)
// Kept between SetUp and TearDown so that TearDown removes the very folder that SetUp handed to
// the simulation.
std::filesystem::path g_sim_folder;
#endif

}  // namespace

// The process id keeps names apart between test processes running at the same time, the counter
// between calls in one process: with pid 4321, the third call with "quillmere-watch" gives
// "quillmere-watch-4321-2", and an empty prefix gives "-4321-2".
std::string unique_name(std::string_view prefix) {
  return std::string(prefix) + "-" + std::to_string(platform::process::current_pid()) + "-" +
         std::to_string(g_counter.fetch_add(1));
}

#if defined(_WIN32)

Backend backend() {
  // Static, so the lookup runs once per process; Wine is told apart by its ntdll exporting
  // wine_get_version, which Windows' ntdll does not.
  static const bool wine =
      ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  return wine ? Backend::Wine : Backend::Windows;
}

// On Windows no per-test state is set up or cleaned up here.
void ContractTest::SetUp() {}
void ContractTest::TearDown() {}

std::function<bool()> answer_next_message_box(int button) {
  // Shared by the detached helper and the returned checker, so the state outlives this call and
  // the helper's thread.
  auto answered = std::make_shared<std::atomic<int>>(0);  // 0 running, 1 answered, -1 gave up
  const DWORD pid = ::GetCurrentProcessId();
  base::spawn_detached("contract-box-user", [answered, pid, button] {
    HWND box = nullptr;
    const bool found = poll_real([&] {
      // Reset on each poll so that every search starts again from the first top-level window.
      box = nullptr;
      // "#32770" is the window class of standard dialogs, which message boxes use; each step
      // continues the search after the last window found.
      while ((box = ::FindWindowExW(nullptr, box, L"#32770", nullptr)) != nullptr) {
        DWORD owner = 0;
        ::GetWindowThreadProcessId(box, &owner);
        // Only a visible dialog owned by this process counts, so dialogs of other programs are
        // never clicked.
        if (owner == pid && ::IsWindowVisible(box)) return true;
      }
      return false;
    });
    // A posted WM_COMMAND with BN_CLICKED and the button's id acts as a press of that button, and
    // posting keeps the helper from waiting on the box's thread.
    if (found) ::PostMessageW(box, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED), 0);
    // Stored after the post, so a checker that reads 1 knows the click has been sent.
    answered->store(found ? 1 : -1);
  });
  // The checker waits up to 20 s for the helper to end and is true only if the helper found and
  // answered a box.
  return [answered] { return poll_real([&] { return answered->load() != 0; }) && answered->load() == 1; };
}

void inject_mouse_move(platform::Point p) {
  INPUT input{};
  input.type = INPUT_MOUSE;
  const int w = ::GetSystemMetrics(SM_CXSCREEN), h = ::GetSystemMetrics(SM_CYSCREEN);
  // Absolute SendInput coordinates run from 0 to 65535 across the screen, so pixel w-1 maps to
  // 65535: with w = 1920, x = 100 gives 6553500 / 1919 = 3415. The 64-bit product keeps the
  // multiplication in range, and max(1, ...) keeps a zero or one-pixel metric from dividing by
  // zero.
  input.mi.dx = static_cast<LONG>((p.x * 65535LL) / std::max(1, w - 1));
  input.mi.dy = static_cast<LONG>((p.y * 65535LL) / std::max(1, h - 1));
  // MOVEEVENTF_ABSOLUTE makes dx and dy a position on the screen rather than a relative step.
  input.mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;
  ::SendInput(1, &input, sizeof(input));
}

#else

Backend backend() { return Backend::Simulation; }

void ContractTest::SetUp() {
  // Each case starts from a fresh simulation, so windows, boxes or input from an earlier case
  // cannot reach it.
  platform::sim::reset();
  g_sim_folder = std::filesystem::temp_directory_path() / unique_name("quillmere-contract");
  // Cleared first, so the simulation starts from an empty folder even if one of the same name
  // remains.
  std::filesystem::remove_all(g_sim_folder);
  platform::sim::set_sim_folder(g_sim_folder);
}

void ContractTest::TearDown() {
  // The simulation is reset before its folder is removed.
  platform::sim::reset();
  std::filesystem::remove_all(g_sim_folder);
}

std::function<bool()> answer_next_message_box(int button) {
  // Set before the helper starts, ahead of the box the test opens next.
  platform::sim::hold_message_boxes(true);
  auto answered = std::make_shared<std::atomic<int>>(0);
  base::spawn_detached("contract-box-user", [answered, button] {
    int id = -1;
    const bool found = poll_real([&] {
      // The first box the simulation lists as open is the one answered.
      for (const auto& box : platform::sim::message_boxes()) {
        if (box.open) {
          id = box.id;
          return true;
        }
      }
      return false;
    });
    // 1 only when a box was found within 20 s and the simulation accepted the answer; otherwise
    // -1, which the checker reports as false.
    answered->store(found && platform::sim::answer_message_box(id, button) ? 1 : -1);
  });
  return [answered] { return poll_real([&] { return answered->load() != 0; }) && answered->load() == 1; };
}

void inject_mouse_move(platform::Point p) {
  platform::sim::MouseEvent event;
  event.pt = p;
  // The event is marked injected, so the hook test's check of the injected flag holds on the
  // simulation as it does for SendInput on Windows.
  event.flags = platform::kLlmhfInjected;
  platform::sim::inject_mouse(event);
}

#endif

// The text reported when a case is skipped on Wine; a value outside the switch gives "unknown".
std::string_view wine_gap_reason(WineGap gap) {
  switch (gap) {
    case WineGap::FirstPipeInstance:
      return "Wine 8 ignores FILE_FLAG_FIRST_PIPE_INSTANCE, so a second server of a pipe name is not refused";
    case WineGap::MissingWindowErrorCodes:
      return "Wine 8 answers 1411 instead of 1407 for CreateWindowExW of an unknown class, 5 instead of 1400 for "
             "DestroyWindow of a destroyed window and 6 instead of 1400 for SetTimer on one";
    case WineGap::FileOperation:
      return "Wine 8's shell file operation object (CLSID_FileOperation) is created, but answers E_NOTIMPL from "
             "SetOperationFlags on";
    case WineGap::WatchedFolderRemoval:
      return "under Wine 8 a folder removed while a change notification (FindFirstChangeNotificationW) is open "
             "on it stays pending deletion and the notification is never signalled, so the watch never learns "
             "that its folder went";
    case WineGap::UiAutomation:
      return "Wine 8 registers no CUIAutomation class (its uiautomationcore has no class object), so "
             "CoCreateInstance in a COM apartment answers REGDB_E_CLASSNOTREG";
    case WineGap::ConcurrentAppends:
      return "Wine 8 does not append atomically through separate FILE_APPEND_DATA handles: a line written by "
             "one thread is lost now and then under another's";
  }
  return "unknown";
}

// The text reported for a case that the Windows backend does not build; any other value gives
// "unknown".
std::string_view not_built_reason(NotBuiltOnWindows what) {
  switch (what) {
    case NotBuiltOnWindows::WebView:
      return "the Windows backend has no WebView2 binding: every web view call, and so every framework window, "
             "answers the runtime-unavailable error without asking the system";
  }
  return "unknown";
}

}  // namespace contract
