// Control of the simulated desktop, for tests and tools: build scenes (monitors, windows of other processes,
// foreground, hung threads), raise system events, inject failures, observe what the program did.
// Only tests and tools include this header; the system's modules never do.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/monitor.h"
#include "platform/types.h"
#include "platform/window.h"

namespace platform::sim {

// Back to a fresh desktop: no windows but the desktop window, no classes, threads, timers, registrations,
// injections or records; one 1920x1080 primary monitor at 96 DPI; per-monitor v2 awareness; message boxes
// answered by their default button; the registry folder back to its default. Registered window messages
// survive (their ids are fixed for the process's life). Call it while no simulated thread is running.
void reset();

// ---- processes and windows of other programs ----

// A window procedure of a simulated process. It runs on the thread that sends to the window, as if the
// other program answered at once; posted messages are only recorded.
using ForeignHandler = std::function<Lresult(Hwnd, std::uint32_t, Wparam, Lparam)>;

// A simulated process with one thread; answers its process id. `exe` is its executable name.
std::uint32_t add_process(std::string exe);
// A further thread of a simulated process; answers its thread id. 0 for an unknown process.
std::uint32_t add_thread(std::uint32_t pid);
// The first thread of a simulated process (0 for an unknown one).
std::uint32_t main_thread_of(std::uint32_t pid);

struct ForeignWindow {
  std::uint32_t thread_id = 0;  // a thread from add_process/add_thread
  std::string class_name;
  std::string title;
  std::uint32_t style = 0;  // as the window has it: the caption Windows adds to overlapped windows is not
                            // added here, and a style without WS_POPUP or WS_CHILD has a thin frame
  std::uint32_t ex_style = 0;
  Rect rect;     // parent-client coordinates, left/top/right/bottom
  Hwnd parent;   // 0: top-level; may be a window of this process
  Hwnd owner;
  ForeignHandler handler;
  bool at_bottom = false;  // link below its siblings instead of on top
};
// Creates a window of a simulated process. Fails (0) for an unknown thread or a dead parent.
Hwnd create_foreign_window(const ForeignWindow& w);
// Destroys a window as its own (simulated) thread would: its subtree goes at once, and windows of this
// process below it receive WM_DESTROY at their thread's next message retrieval.
void destroy_foreign_window(Hwnd hwnd);
// Replaces the handler of a simulated window.
void set_foreign_handler(Hwnd hwnd, ForeignHandler handler);

// A hung thread retrieves nothing (a thread of this process) or answers no send (a simulated thread):
// sends to it wait or time out. Clearing it lets the thread go on.
void set_thread_hung(std::uint32_t thread_id, bool hung);

// ---- handles and per-window switches ----

// The next created window gets this handle value (it must not be live): tests of handle reuse.
void force_next_handle(Hwnd hwnd);
void set_window_dpi(Hwnd hwnd, std::uint32_t dpi);
void set_window_awareness(Hwnd hwnd, DpiAwarenessContext context);
void set_window_cloak(Hwnd hwnd, std::uint32_t cloak_bits);
void set_window_cloak_query_fails(Hwnd hwnd, bool fails);
// Hit testing passes through the window, like WS_EX_LAYERED | WS_EX_TRANSPARENT.
void set_window_hit_transparent(Hwnd hwnd, bool transparent);

// ---- foreground and process DPI ----

// Sets the foreground window (0 allowed) as the user would.
void set_foreground(Hwnd hwnd);
// While on, SetForegroundWindow from the program is refused.
void set_foreground_lock(bool on);
// Every foreground change so far, in order (each raised EVENT_SYSTEM_FOREGROUND).
std::vector<Hwnd> foreground_changes();
// The process's awareness as if set before start (without counting as set by the program).
void set_process_awareness(DpiAwarenessContext context);
void set_system_dpi(std::uint32_t dpi);
// The posted-message limit of every queue (default 10,000).
void set_queue_limit(std::size_t limit);

// ---- monitors ----

struct MonitorSpec {
  Rect rect;
  Rect work;  // empty: the whole rectangle
  std::uint32_t dpi = 96;
  bool primary = false;  // none marked: the first is primary
  // What EnumDisplayDevicesW answers for the monitor. An empty interface name gives a generated one
  // ("\\?\DISPLAY#SIM<n>#..."); an empty description gives "Generic PnP Monitor".
  std::string interface_name;
  std::string description;
};
// Replaces the monitors without telling anyone; answers their handles in the given order (new handles
// each time). An empty list is the "no monitors" case.
std::vector<Hmonitor> set_monitors(const std::vector<MonitorSpec>& monitors);
// Replaces the monitors (as set_monitors) and broadcasts WM_DISPLAYCHANGE.
std::vector<Hmonitor> display_change(const std::vector<MonitorSpec>& monitors);
// The display change (as display_change) happens inside the next EnumDisplayMonitors, just after it took
// the handles it answers: its caller reads monitors that are gone, as when Windows reconfigures the displays
// between the enumeration and the reads that follow it.
void display_change_after_next_enumeration(std::vector<MonitorSpec> monitors);
// Changes a monitor's work area and broadcasts WM_SETTINGCHANGE(SPI_SETWORKAREA).
void work_area_change(Hmonitor monitor, Rect work);
// Changes a monitor's DPI; the top-level windows on it get their new DPI and WM_DPICHANGED (child windows
// never get it).
void dpi_change(Hmonitor monitor, std::uint32_t dpi);

// ---- system events ----

// The console display state (0 off, 1 on, 2 dimmed), told to every power-setting registration.
void set_display_state(std::uint32_t state);
// WM_POWERBROADCAST(PBT_APMSUSPEND) to every top-level window.
void suspend();
// WM_POWERBROADCAST(PBT_APMRESUMEAUTOMATIC), then PBT_APMRESUMESUSPEND when asked.
void resume(bool with_resume_suspend = true);
// WM_WTSSESSION_CHANGE(WTS_SESSION_LOCK / UNLOCK) to every registered window.
void lock_session();
void unlock_session();
// Posts a message to every top-level window that is not message-only (a registered message such as
// "TaskbarCreated", say).
void broadcast(std::uint32_t message, Wparam wparam = 0, Lparam lparam = 0);

// ---- message boxes ----

struct MessageBoxRecord {
  int id = 0;
  Hwnd owner;
  std::string text;
  std::string caption;
  std::uint32_t flags = 0;
  std::uint32_t thread_id = 0;
  bool open = false;
  std::optional<int> answer;
  std::int64_t shown_ms = 0;  // clock steady ms
};
// Answers for the next boxes, in order (kIdYes, kIdNo ...). A box without a scripted answer takes its
// default button at once, or waits for answer_message_box while holding is on.
void script_message_box_answers(std::vector<int> answers);
void hold_message_boxes(bool hold);
// Every box shown since the reset, in order, open ones included.
std::vector<MessageBoxRecord> message_boxes();
// Closes an open box with `button`; false when there is no such open box.
bool answer_message_box(int id, int button);

// ---- registry and the simulation's folder ----

// The folder that holds the simulation's files (the registry hive "registry.hive"). Default: a folder
// "quillmere-sim-<pid>" under the temporary folder. Setting it loads the hive found there; a folder without
// one starts from the default values (Windows build, display adapter, WebView2 runtime, machine GUID, an
// empty Run key).
void set_sim_folder(const std::filesystem::path& folder);
std::filesystem::path sim_folder();

// ---- failure injection ----

struct FailOptions {
  int skip = 0;   // calls let through first
  int times = 1;  // failing calls; < 0 for every call from then on
  Hwnd only;      // only calls on this window (0: any)
};
// The named Win32 call ("SetWindowPos", "PostMessageW", "GetMessageW", "GetMonitorInfoW", "MessageBoxW",
// "RegGetValueW" ...) fails with `code` (a Win32 error or an HRESULT).
void fail_call(std::string_view call, std::uint32_t code, FailOptions options = {});
void clear_failures();

// ---- observation ----

struct WindowSnapshot {
  Hwnd hwnd;
  int depth = 0;  // 0 for top-level and message-only windows
  Hwnd parent;    // 0 for top-level windows
  Hwnd owner;
  std::string class_name;
  std::string title;
  std::uint32_t style = 0;
  std::uint32_t ex_style = 0;
  Rect rect;  // screen coordinates
  std::uint32_t thread_id = 0;
  std::uint32_t process_id = 0;
  bool visible = false;  // IsWindowVisible
  bool message_only = false;
  std::uint32_t dpi = 0;
  std::uint32_t cloak = 0;
};
// Every window: top-level windows in z-order, each followed by its descendants depth first, then the
// message-only windows.
std::vector<WindowSnapshot> window_tree();

struct PostedRecord {
  Hwnd hwnd;  // 0 for a thread message
  std::uint32_t message = 0;
  Wparam wparam = 0;
  Lparam lparam = 0;
  std::int64_t time_ms = 0;  // clock steady ms
};
// Every message posted to a thread (retrieved or not), in order. Sends are not recorded.
std::vector<PostedRecord> posted_messages(std::uint32_t thread_id);
// Messages posted to one window, in order.
std::vector<PostedRecord> posted_messages_to(Hwnd hwnd);
struct RedrawRecord {
  Hwnd hwnd;  // the desktop window for RedrawWindow(NULL, ...)
  std::uint32_t flags = 0;
  std::int64_t time_ms = 0;
};
// Every RedrawWindow request, in order.
std::vector<RedrawRecord> redraws();
// A window's layered alpha (255 when never set).
std::uint8_t layered_alpha(Hwnd hwnd);

// The thread id that owns a window (0 for a dead one).
std::uint32_t thread_of(Hwnd hwnd);
// Whether a thread is waiting for messages with nothing to do (for tests driving real threads).
bool thread_waiting(std::uint32_t thread_id);

}  // namespace platform::sim
