// The simulated window manager's state, shared by the sim sources only (window, message, monitor, control).
// One lock guards it all; window procedures and handlers are always called with it released.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cond.h"
#include "platform/message.h"
#include "platform/monitor.h"
#include "platform/sim/control.h"
#include "platform/sim/record_log.h"
#include "platform/window.h"

namespace platform::sim::wm {

using Lock = std::unique_lock<std::mutex>;

struct QueuedMsg {
  Msg msg;
  std::shared_ptr<void> payload;  // what lparam points at, kept alive until the next retrieval
};

struct ThreadState;

// A send waiting for the target thread to answer.
struct SentItem {
  Hwnd hwnd;
  std::uint32_t message = 0;
  Wparam wparam = 0;
  Lparam lparam = 0;
  std::shared_ptr<ThreadState> sender;  // may be null: nobody waits for the answer
  // Run in place of the window procedure (a hook callback the thread receives as it retrieves messages).
  std::function<Lresult()> call;
  bool done = false;
  bool abandoned = false;  // the sender stopped waiting
  std::uint32_t error = 0;
  Lresult result = 0;
};

struct Timer {
  Hwnd hwnd;
  std::uintptr_t id = 0;
  std::uint32_t interval = 0;
  std::int64_t due = 0;
};

struct ThreadState {
  std::uint32_t tid = 0;
  std::uint32_t pid = 0;
  bool real = true;  // a thread of this process; false for a thread of a simulated process
  bool hung = false;
  bool exited = false;
  bool waiting = false;  // blocked in a retrieval with nothing to do
  // Blocked in a wait that retrieves no messages (a lock, a sleep): calls on its windows wait meanwhile.
  std::atomic<int> plain_waits{0};
  std::string name;
  std::deque<QueuedMsg> posted;
  std::deque<std::shared_ptr<SentItem>> incoming;
  std::deque<Hwnd> pending_destroys;  // windows another thread's destroy left for this thread to finish
  std::vector<Timer> timers;
  std::uint64_t timer_epoch = 0;  // counts timers another thread set, so a wait timed by the old ones ends
  bool quit = false;
  int quit_code = 0;
  std::shared_ptr<void> current_payload;
  base::CondVar cv;  // signalled whenever something arrives for this thread or a send of it completes
};

struct Window {
  Hwnd h;
  std::string cls;
  std::string title;
  std::uint32_t style = 0;
  std::uint32_t ex_style = 0;
  Hwnd parent;  // the desktop window for top-level, kHwndMessage for message-only, 0 while orphaned
  Hwnd owner;
  std::vector<Hwnd> children;  // z-order, top first
  std::uint32_t tid = 0;
  std::uint32_t pid = 0;
  Rect rect;  // parent-client coordinates
  WndProc proc = nullptr;
  std::intptr_t user_data = 0;
  ForeignHandler foreign_handler;
  std::uint32_t dpi = 96;
  DpiAwarenessContext awareness = DpiAwarenessContext::PerMonitorAwareV2;
  std::uint32_t cloak = 0;
  bool cloak_query_fails = false;
  bool hit_transparent = false;
  bool destroying = false;
  std::uint8_t alpha = 255;
};

struct Process {
  std::uint32_t pid = 0;
  std::string exe;
  std::map<std::string, WindowClass> classes;  // by lower-case name
};

struct Injection {
  std::string call;
  std::uint32_t code = 0;
  int skip = 0;
  int remaining = 1;  // < 0: every call
  Hwnd only;          // 0: any window
};

struct MonitorRec {
  Hmonitor handle;
  Rect rect;
  Rect work;
  std::uint32_t dpi = 96;
  bool primary = false;
  std::string device;
  std::string interface_name;
  std::string description;
};

struct State {
  std::mutex mu;
  std::uint64_t generation = 1;
  std::uintptr_t next_handle = 0;
  std::optional<std::uintptr_t> forced_handle;
  std::map<std::uintptr_t, Window> windows;  // the desktop window included
  std::vector<Hwnd> message_windows;         // top first
  std::map<std::uint32_t, std::shared_ptr<ThreadState>> threads;
  std::uint32_t next_tid = 0;
  std::uint32_t next_foreign_pid = 0;
  std::map<std::uint32_t, Process> processes;
  std::vector<Injection> injections;
  std::map<std::uint32_t, RecordLog<PostedRecord>> posted_log;
  std::size_t queue_limit = 10000;
  Hwnd foreground;
  bool foreground_lock = false;
  RecordLog<Hwnd> foreground_changes;
  DpiAwarenessContext process_awareness = DpiAwarenessContext::PerMonitorAwareV2;
  bool process_awareness_set = false;
  std::uint32_t system_dpi = 96;
  std::vector<MonitorRec> monitors;  // primary first
  std::uintptr_t next_monitor = 0;
  // Run by the next EnumDisplayMonitors after it took its handles (a display change in the middle of it).
  std::function<void(State&)> after_enumeration;
  // Power and session notifications.
  struct PowerRegistration {
    Hwnd hwnd;
    Guid setting;
  };
  std::map<std::uintptr_t, PowerRegistration> power_registrations;
  std::uintptr_t next_power_handle = 0;
  std::uint32_t display_state = 1;
  std::vector<Hwnd> session_registrations;
  RecordLog<RedrawRecord> redraws;
};

inline constexpr std::uintptr_t kDesktopRaw = 0x10010;

State& state();
// Registers a function that sim::reset() runs after the window manager's reset (dialogs, registry).
void add_reset_hook(void (*hook)());
// Registers a function that every display change runs under the lock, once the monitors are replaced and
// before WM_DISPLAYCHANGE goes out (the shell fits its desktop windows to the new virtual screen there).
void add_display_change_hook(void (*hook)(State&));
// Runs the display-change hooks. Caller holds the lock.
void run_display_change_hooks(State& s);
// Sets the state to its fresh scene (one primary monitor, the desktop window). Caller holds the lock.
void reset_locked(State& s);

// The calling thread's record, registering the thread on first use (and again after a reset).
std::shared_ptr<ThreadState> current_thread(State& s);
std::uint32_t our_pid();
// The id for a new process of another program: never this process's own (a real id, which can fall among
// the simulated ones) nor one in use.
std::uint32_t allocate_foreign_pid(State& s);

Window* find(State& s, Hwnd h);  // live windows only; never the desktop unless asked for it
bool is_desktop(Hwnd h);
// The list that holds `w` in z-order (its parent's children, the message-only list), or nullptr.
std::vector<Hwnd>* sibling_list(State& s, const Window& w);
void unlink(State& s, Window& w);
// Links `w` under `parent` (desktop, kHwndMessage or a window) at the top of its band.
void link_top(State& s, Window& w, Hwnd parent);
Rect screen_rect(State& s, const Window& w);
// The non-client area's widths (left, top, right, bottom) that the window's style asks for, as Windows 10
// measures them at the window's DPI: a caption, then a sizing, dialog or thin frame. 0 for none.
Rect frame_insets(const Window& w);
// A fresh handle value: the forced one when a test set it and it is free, else the next unused one.
std::uintptr_t allocate_handle(State& s);
// WindowFromPoint under the lock: the deepest visible, enabled, hit-testable window at the point.
Hwnd window_from_point_locked(State& s, Point p);
Point client_origin(State& s, Hwnd h);  // screen position of the client origin; 0,0 for the desktop/0

// An injected failure for `call` (on `hwnd` when the injection names one), consumed; 0 when none.
std::uint32_t take_injection(State& s, std::string_view call, Hwnd hwnd = {});

std::string lower(std::string_view s);
// The prefix of a UTF-8 text that fits `units` UTF-16 units.
std::string cut_utf16(std::string_view s, std::size_t units);
std::size_t utf16_length(std::string_view s);

// Appends a posted message to its thread's queue (and the observation log) and wakes the thread, unless
// `defer_notify`: then the caller wakes it. Caller holds the lock. Returns 0 or the error code (1816 at the
// limit).
std::uint32_t enqueue_posted(State& s, ThreadState& t, const Msg& msg, std::shared_ptr<void> payload = {},
                             bool defer_notify = false);
// Posts to every top-level window that is not message-only.
void broadcast_locked(State& s, std::uint32_t message, Wparam wparam, Lparam lparam,
                      const std::function<std::shared_ptr<void>()>& make_payload = {});

// Posts the console display state to a registered window (WM_POWERBROADCAST, PBT_POWERSETTINGCHANGE).
void post_display_state_locked(State& s, Hwnd hwnd);

// Tears down the windows of a thread that ended (no messages go to it).
void on_thread_exit(State& s, std::uint32_t tid);

// The windows that a destroy of `root` by thread `destroyer` removes now, preorder (descendants and owned
// windows). Windows of other threads of this process are unlinked instead and handed to their thread's
// pending destroys, to be finished at its next retrieval: at once, or through `deferred` when given (so the
// destroyer's own WM_DESTROY runs first, as in Windows).
std::vector<Hwnd> plan_destroy(State& s, Hwnd root, std::uint32_t destroyer, std::vector<Hwnd>* deferred = nullptr);
void hand_over_destroys(State& s, const std::vector<Hwnd>& orphans);
// Destroys `root` on its owning thread `me`: WM_DESTROY preorder, WM_NCDESTROY children first, then the
// records go. Releases the lock around every procedure call.
void destroy_locked(Lock& lk, State& s, ThreadState& me, Hwnd root);
// Waits while the thread owning `target` is hung, or (a thread of this process) blocked in a wait that
// retrieves no messages, and is not the caller: calls that Windows completes only when the owner pumps. A
// thread blocked for good on something the caller holds is a deadlock here as it is in Windows.
void wait_until_responsive(Lock& lk, State& s, ThreadState& me, Hwnd target);
// Answers incoming sends and finishes pending destroys of `me`. True when it did anything.
bool serve_incoming(Lock& lk, State& s, ThreadState& me);
// Whether a retrieval by the thread would find something now (sends, destroys, posted, quit, a due timer).
bool thread_has_work(const ThreadState& t);
// The earliest timer deadline of the thread, or base::clock::kNoDeadline.
std::int64_t next_timer_deadline(const ThreadState& t);
// Wakes every thread so it re-checks what it waits for (a hung flag changed, a reset).
void wake_all(State& s);

Hmonitor monitor_from_rect_locked(const State& s, Rect r, std::uint32_t flags);
// The union of the monitors (the desktop window's rectangle); empty without monitors.
Rect virtual_screen_locked(const State& s);

// Removes windows with their timers, queued messages, pending sends (failed with 1400) and registrations.
void erase_windows(State& s, const std::vector<Hwnd>& doomed);

}  // namespace platform::sim::wm
