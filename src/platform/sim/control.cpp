/*
 * The test-facing control of the simulated desktop: each call takes the window manager's lock and
 * edits the shared State directly, adding simulated processes, threads and windows, replacing
 * monitors, raising system events, queuing injected failures and copying out records. Reset and
 * display-change hooks live in their own list under a separate mutex, which is always taken inside
 * the window manager's lock and never the other way round. A display change first replaces the
 * monitors, then runs the display-change hooks, then broadcasts WM_DISPLAYCHANGE. Observation
 * calls return copies taken under the lock, so a caller can read them after other threads move on.
 */
#include "platform/sim/control.h"

#include <algorithm>

#include "base/clock.h"
#include "platform/message.h"
#include "platform/input.h"
#include "platform/sim/win_event.h"
#include "platform/sim/wm_state.h"

namespace platform::sim {

using namespace wm;

namespace {
// Reset hooks of the other simulated areas (dialogs, registry), run by reset(), and display-change hooks.
// Their own lock, taken inside the window manager's when both are held: a hook may be registered while the
// window manager's lock is held, and display-change hooks run under it.
struct Hooks {
  // Guards both hook lists; it is held only while a list is read or appended, never while a hook
  // runs.
  std::mutex mu;
  std::vector<void (*)()> list;
  std::vector<void (*)(State&)> display_change;  // the shell's
};
Hooks& hooks() {
  // Allocated once and never freed, so registered hooks stay reachable for the whole life of the
  // process.
  static auto* const h = new Hooks();
  return *h;
}
}  // namespace

void wm::add_reset_hook(void (*hook)()) {
  std::lock_guard<std::mutex> lk(hooks().mu);
  hooks().list.push_back(hook);
}

void wm::add_display_change_hook(void (*hook)(State&)) {
  std::lock_guard<std::mutex> lk(hooks().mu);
  hooks().display_change.push_back(hook);
}

void wm::run_display_change_hooks(State& s) {
  std::vector<void (*)(State&)> list;
  {
    std::lock_guard<std::mutex> lk(hooks().mu);
    // Copies the list and drops this lock before running the hooks, so a hook can register another
    // hook without taking this mutex a second time.
    list = hooks().display_change;
  }
  for (auto hook : list) hook(s);
}

void reset() {
  {
    State& s = state();
    Lock lk(s.mu);
    // The window manager's lock is released before the hooks run, because hooks such as the dialog
    // one take that lock themselves and would block on it.
    reset_locked(s);
  }
  std::vector<void (*)()> list;
  {
    std::lock_guard<std::mutex> lk(hooks().mu);
    list = hooks().list;
  }
  for (auto hook : list) hook();
}

// ---- processes and windows of other programs ----

std::uint32_t add_process(std::string exe) {
  State& s = state();
  Lock lk(s.mu);
  // The thread id is taken from the same counter add_thread uses and steps by 4: with next_tid at
  // 100 this thread gets 100 and the next one gets 104.
  const std::uint32_t pid = allocate_foreign_pid(s);
  s.processes[pid] = Process{pid, std::move(exe), {}};
  auto t = std::make_shared<ThreadState>();
  t->tid = s.next_tid;
  s.next_tid += 4;
  t->pid = pid;
  // Marks a simulated thread, as opposed to a real thread of this process; create_foreign_window
  // accepts only such threads.
  t->real = false;
  s.threads[t->tid] = t;
  return pid;
}

std::uint32_t add_thread(std::uint32_t pid) {
  State& s = state();
  Lock lk(s.mu);
  // Threads of this process are never created here, so this answers 0 for our own pid just as it
  // does for an unknown one.
  if (!s.processes.contains(pid) || pid == our_pid()) return 0;
  auto t = std::make_shared<ThreadState>();
  t->tid = s.next_tid;
  s.next_tid += 4;
  t->pid = pid;
  t->real = false;
  s.threads[t->tid] = t;
  return t->tid;
}

std::uint32_t main_thread_of(std::uint32_t pid) {
  State& s = state();
  Lock lk(s.mu);
  std::uint32_t best = 0;
  for (const auto& [tid, t] : s.threads) {
    // Thread ids only grow, so the smallest id belonging to the pid is the thread that add_process
    // created with it.
    if (t->pid == pid && (best == 0 || tid < best)) best = tid;
  }
  return best;
}

Hwnd create_foreign_window(const ForeignWindow& spec) {
  State& s = state();
  Lock lk(s.mu);
  auto t = s.threads.find(spec.thread_id);
  // Windows of real threads must come from the program itself; this answers a null handle instead.
  if (t == s.threads.end() || t->second->real) return {};
  // Both a null parent and the desktop mean top-level; a message-only parent is kept as it is; any
  // other parent must still be alive.
  Hwnd parent{kDesktopRaw};
  if (spec.parent == kHwndMessage) parent = kHwndMessage;
  else if (spec.parent && !is_desktop(spec.parent)) {
    if (!find(s, spec.parent)) return {};
    parent = spec.parent;
  }
  Window w;
  w.h = Hwnd{allocate_handle(s)};
  w.cls = spec.class_name;
  w.title = spec.title;
  w.style = spec.style;
  w.ex_style = spec.ex_style;
  w.rect = spec.rect;
  w.owner = spec.owner;
  w.tid = spec.thread_id;
  w.pid = t->second->pid;
  w.foreign_handler = spec.handler;
  w.dpi = s.system_dpi;
  const Hwnd h = w.h;
  Window& nw = s.windows.emplace(h.raw, std::move(w)).first->second;
  // link_top links the window on top of its siblings; at_bottom then moves it to the back of the
  // sibling list, which is the bottom of the z-order.
  link_top(s, nw, parent);
  if (spec.at_bottom) {
    if (auto* list = sibling_list(s, nw)) {
      std::erase(*list, h);
      list->push_back(h);
    }
  }
  // A child takes its parent's DPI; a top-level window takes the DPI of the monitor its screen
  // rectangle falls on, or the primary's, and keeps the system DPI when no monitor record matches.
  if (const Window* pw = find(s, nw.parent)) nw.dpi = pw->dpi;
  else {
    const Hmonitor m = monitor_from_rect_locked(s, screen_rect(s, nw), kMonitorDefaultToPrimary);
    for (const auto& mon : s.monitors) {
      if (mon.handle == m) nw.dpi = mon.dpi;
    }
  }
  return h;
}

void destroy_foreign_window(Hwnd hwnd) {
  State& s = state();
  Lock lk(s.mu);
  Window* w = find(s, hwnd);
  if (!w) return;
  // The subtree is planned and erased as if the window's own thread destroyed it, so the rules the
  // header states for this process's descendants apply.
  erase_windows(s, plan_destroy(s, hwnd, w->tid));
}

void set_foreign_handler(Hwnd hwnd, ForeignHandler handler) {
  State& s = state();
  Lock lk(s.mu);
  if (Window* w = find(s, hwnd)) w->foreign_handler = std::move(handler);
}

void set_thread_hung(std::uint32_t thread_id, bool hung) {
  State& s = state();
  Lock lk(s.mu);
  auto it = s.threads.find(thread_id);
  if (it == s.threads.end()) return;
  it->second->hung = hung;
  // Wakes every waiting thread so that senders and retrievers re-check the hung flag at once.
  wake_all(s);
}

// ---- handles and per-window switches ----

void force_next_handle(Hwnd hwnd) {
  State& s = state();
  Lock lk(s.mu);
  s.forced_handle = hwnd.raw;
}

namespace {
template <class F>
void with_window(Hwnd hwnd, F&& f) {
  State& s = state();
  Lock lk(s.mu);
  if (Window* w = find(s, hwnd)) f(*w);
}
}  // namespace

void set_window_dpi(Hwnd hwnd, std::uint32_t dpi) {
  with_window(hwnd, [&](Window& w) { w.dpi = dpi; });
}
void set_window_awareness(Hwnd hwnd, DpiAwarenessContext context) {
  with_window(hwnd, [&](Window& w) { w.awareness = context; });
}
void set_window_cloak(Hwnd hwnd, std::uint32_t cloak_bits) {
  with_window(hwnd, [&](Window& w) { w.cloak = cloak_bits; });
}
void set_window_cloak_query_fails(Hwnd hwnd, bool fails) {
  with_window(hwnd, [&](Window& w) { w.cloak_query_fails = fails; });
}
void set_window_hit_transparent(Hwnd hwnd, bool transparent) {
  with_window(hwnd, [&](Window& w) { w.hit_transparent = transparent; });
}

// ---- foreground and process DPI ----

void set_foreground(Hwnd hwnd) {
  State& s = state();
  Lock lk(s.mu);
  // Setting the current foreground again adds no record and raises no event.
  if (s.foreground == hwnd) return;
  s.foreground = hwnd;
  s.foreground_changes.push_back(hwnd);
  // A change to 0 is recorded but raises no EVENT_SYSTEM_FOREGROUND.
  if (hwnd) raise_win_event_locked(s, kEventSystemForeground, hwnd, kObjidWindow, kChildidSelf);
}

void set_foreground_lock(bool on) {
  State& s = state();
  Lock lk(s.mu);
  s.foreground_lock = on;
}

std::vector<Hwnd> foreground_changes() {
  State& s = state();
  Lock lk(s.mu);
  return s.foreground_changes.items();
}

void set_process_awareness(DpiAwarenessContext context) {
  State& s = state();
  Lock lk(s.mu);
  s.process_awareness = context;
}

void set_system_dpi(std::uint32_t dpi) {
  State& s = state();
  Lock lk(s.mu);
  s.system_dpi = dpi;
}

void set_queue_limit(std::size_t limit) {
  State& s = state();
  Lock lk(s.mu);
  s.queue_limit = limit;
}

// ---- monitors ----

namespace {
// Handles come from next_monitor, so they are new on each call. When no spec is marked, the first
// is primary; device names follow spec order from 1, so two specs give DISPLAY1 and DISPLAY2.
std::vector<Hmonitor> replace_monitors(State& s, const std::vector<MonitorSpec>& specs) {
  s.monitors.clear();
  std::vector<Hmonitor> handles;
  const bool any_primary = std::any_of(specs.begin(), specs.end(), [](const MonitorSpec& m) { return m.primary; });
  int n = 1;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    const MonitorSpec& spec = specs[i];
    MonitorRec rec;
    rec.handle = Hmonitor{s.next_monitor++};
    rec.rect = spec.rect;
    rec.work = spec.work.empty() ? spec.rect : spec.work;
    rec.dpi = spec.dpi;
    rec.primary = any_primary ? spec.primary : i == 0;
    rec.device = "\\\\.\\DISPLAY" + std::to_string(n);
    rec.interface_name = spec.interface_name.empty()
                             ? "\\\\?\\DISPLAY#SIM" + std::to_string(1000 + n) + "#5&1a2b3c4d&0&UID" +
                                   std::to_string(n) + "#{e6f07b5f-ee97-4a90-b076-33f57bf4eaa7}"
                             : spec.interface_name;
    rec.description = spec.description.empty() ? "Generic PnP Monitor" : spec.description;
    ++n;
    // Handles are collected in spec order before the partition below: for specs [A, B primary]
    // this answers [hA, hB] while s.monitors holds [B, A].
    handles.push_back(rec.handle);
    s.monitors.push_back(rec);
  }
  // The primary monitor comes first, as EnumDisplayMonitors gives it.
  std::stable_partition(s.monitors.begin(), s.monitors.end(), [](const MonitorRec& m) { return m.primary; });
  // The desktop window's rectangle follows the new virtual screen.
  s.windows[kDesktopRaw].rect = virtual_screen_locked(s);
  return handles;
}
}  // namespace

std::vector<Hmonitor> set_monitors(const std::vector<MonitorSpec>& monitors) {
  State& s = state();
  Lock lk(s.mu);
  return replace_monitors(s, monitors);
}

namespace {
std::vector<Hmonitor> display_change_locked(State& s, const std::vector<MonitorSpec>& monitors) {
  auto handles = replace_monitors(s, monitors);
  // The shell's desktop windows follow the new virtual screen before anyone hears of the change.
  run_display_change_hooks(s);
  // With no monitors the size sent below is 0 by 0.
  const Rect primary = s.monitors.empty() ? Rect{} : s.monitors.front().rect;
  // WM_DISPLAYCHANGE: wParam the bit depth, lParam the primary's width and height.
  const Lparam size = static_cast<Lparam>((static_cast<std::uint32_t>(primary.height()) << 16) |
                                          (static_cast<std::uint32_t>(primary.width()) & 0xFFFF));
  broadcast_locked(s, kWmDisplayChange, 32, size);
  return handles;
}
}  // namespace

std::vector<Hmonitor> display_change(const std::vector<MonitorSpec>& monitors) {
  State& s = state();
  Lock lk(s.mu);
  return display_change_locked(s, monitors);
}

void display_change_after_next_enumeration(std::vector<MonitorSpec> monitors) {
  State& s = state();
  Lock lk(s.mu);
  // The handles the change produces are dropped, because nobody is waiting for them when the
  // stored callback runs.
  s.after_enumeration = [monitors = std::move(monitors)](State& st) { (void)display_change_locked(st, monitors); };
}

void work_area_change(Hmonitor monitor, Rect work) {
  State& s = state();
  Lock lk(s.mu);
  for (auto& rec : s.monitors) {
    if (rec.handle == monitor) rec.work = work;
  }
  // Only the named monitor's work area changes, but every top-level window hears of it, with
  // lParam 0.
  broadcast_locked(s, kWmSettingChange, kSpiSetWorkArea, 0);
}

namespace {
// Recurses through all descendants, so children take the new DPI without getting WM_DPICHANGED.
void set_subtree_dpi(State& s, Window& w, std::uint32_t dpi) {
  w.dpi = dpi;
  for (Hwnd c : w.children) {
    if (Window* cw = find(s, c)) set_subtree_dpi(s, *cw, dpi);
  }
}
}  // namespace

void dpi_change(Hmonitor monitor, std::uint32_t dpi) {
  State& s = state();
  Lock lk(s.mu);
  for (auto& rec : s.monitors) {
    if (rec.handle == monitor) rec.dpi = dpi;
  }
  const std::vector<Hwnd> tops = s.windows[kDesktopRaw].children;
  for (Hwnd h : tops) {
    Window* w = find(s, h);
    // Windows styled WS_CHILD are skipped even when linked under the desktop, and a window counts
    // as on the monitor when the monitor nearest its rectangle is that monitor.
    if (!w || (w->style & kWsChild)) continue;
    const Rect r = screen_rect(s, *w);
    if (monitor_from_rect_locked(s, r, kMonitorDefaultToNearest) != monitor) continue;
    set_subtree_dpi(s, *w, dpi);
    auto t = s.threads.find(w->tid);
    // A window whose thread record is gone still gets the new DPI but no message.
    if (t == s.threads.end()) continue;
    // lParam points at the suggested rectangle; the simulation suggests the current one.
    auto suggested = std::make_shared<Rect>(r);
    // The new DPI fills both words of wParam (144 gives 0x00900090); the rectangle's shared owner
    // travels with the queued message, so the pointer in lParam stays valid until the message is
    // handled.
    const Msg m{h, kWmDpiChanged, static_cast<Wparam>((dpi << 16) | dpi), reinterpret_cast<Lparam>(suggested.get()),
                static_cast<std::uint32_t>(base::clock::steady_ms()), {}};
    enqueue_posted(s, *t->second, m, std::move(suggested));
  }
}

// ---- system events ----

void set_display_state(std::uint32_t display_state) {
  State& s = state();
  Lock lk(s.mu);
  s.display_state = display_state;
  for (const auto& [handle, reg] : s.power_registrations) {
    // Each registration for the console display state gets its own post, so a window registered
    // twice hears it twice.
    if (reg.setting == kGuidConsoleDisplayState) post_display_state_locked(s, reg.hwnd);
  }
}

void suspend() {
  State& s = state();
  Lock lk(s.mu);
  broadcast_locked(s, kWmPowerBroadcast, kPbtApmSuspend, 0);
}

void resume(bool with_resume_suspend) {
  State& s = state();
  Lock lk(s.mu);
  broadcast_locked(s, kWmPowerBroadcast, kPbtApmResumeAutomatic, 0);
  // The automatic resume always comes first, as Windows sends it before PBT_APMRESUMESUSPEND.
  if (with_resume_suspend) broadcast_locked(s, kWmPowerBroadcast, kPbtApmResumeSuspend, 0);
}

namespace {
void session_event(Wparam code) {
  State& s = state();
  Lock lk(s.mu);
  // Registrations whose window or thread is gone are skipped but left in the list.
  for (Hwnd h : s.session_registrations) {
    Window* w = find(s, h);
    if (!w) continue;
    auto t = s.threads.find(w->tid);
    if (t == s.threads.end()) continue;
    // lParam is the session id; the simulation runs in session 1.
    enqueue_posted(s, *t->second, Msg{h, kWmWtsSessionChange, code, 1, static_cast<std::uint32_t>(base::clock::steady_ms()), {}});
  }
}
}  // namespace

void lock_session() { session_event(kWtsSessionLock); }
void unlock_session() { session_event(kWtsSessionUnlock); }

void broadcast(std::uint32_t message, Wparam wparam, Lparam lparam) {
  State& s = state();
  Lock lk(s.mu);
  broadcast_locked(s, message, wparam, lparam);
}

// ---- failure injection ----

void fail_call(std::string_view call, std::uint32_t code, FailOptions options) {
  State& s = state();
  Lock lk(s.mu);
  // Injections are appended in call order; take_injection reads them with their skip, times and
  // only-window settings.
  s.injections.push_back(Injection{std::string(call), code, options.skip, options.times, options.only});
}

void clear_failures() {
  State& s = state();
  Lock lk(s.mu);
  s.injections.clear();
}

// ---- observation ----

namespace {
bool visible_chain(State& s, const Window& w) {
  // Visible only when the window and every ancestor that find still resolves carry WS_VISIBLE.
  for (const Window* x = &w; x; x = find(s, x->parent)) {
    if (!(x->style & kWsVisible)) return false;
  }
  return true;
}

void snapshot_subtree(State& s, Hwnd h, int depth, bool message_only, std::vector<WindowSnapshot>& out) {
  Window* w = find(s, h);
  if (!w) return;
  WindowSnapshot snap;
  snap.hwnd = h;
  snap.depth = depth;
  // A top-level or message-only window reports parent 0.
  snap.parent = is_desktop(w->parent) || w->parent == kHwndMessage ? Hwnd{} : w->parent;
  snap.owner = w->owner;
  snap.class_name = w->cls;
  snap.title = w->title;
  snap.style = w->style;
  snap.ex_style = w->ex_style;
  snap.rect = screen_rect(s, *w);
  snap.thread_id = w->tid;
  snap.process_id = w->pid;
  snap.visible = visible_chain(s, *w);
  snap.message_only = message_only;
  snap.dpi = w->dpi;
  snap.cloak = w->cloak;
  out.push_back(std::move(snap));
  // Iterates over a copy of the children list.
  for (Hwnd c : std::vector<Hwnd>(w->children)) snapshot_subtree(s, c, depth + 1, message_only, out);
}
}  // namespace

std::vector<WindowSnapshot> window_tree() {
  State& s = state();
  Lock lk(s.mu);
  std::vector<WindowSnapshot> out;
  // Top-level windows come in sibling-list order, each followed depth first by its subtree, then
  // the message-only windows at depth 0.
  for (Hwnd h : std::vector<Hwnd>(s.windows[kDesktopRaw].children)) snapshot_subtree(s, h, 0, false, out);
  for (Hwnd h : std::vector<Hwnd>(s.message_windows)) snapshot_subtree(s, h, 0, true, out);
  return out;
}

std::vector<PostedRecord> posted_messages(std::uint32_t thread_id) {
  State& s = state();
  Lock lk(s.mu);
  auto it = s.posted_log.find(thread_id);
  // An unknown thread, or one that never had a post, answers an empty list.
  return it == s.posted_log.end() ? std::vector<PostedRecord>{} : it->second.items();
}

std::vector<PostedRecord> posted_messages_to(Hwnd hwnd) {
  State& s = state();
  Lock lk(s.mu);
  std::vector<PostedRecord> out;
  for (const auto& [tid, log] : s.posted_log) {
    for (const auto& r : log) {
      if (r.hwnd == hwnd) out.push_back(r);
    }
  }
  // Messages to one window may come from several thread logs; a stable sort by time merges them
  // while keeping each log's order for equal times.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.time_ms < b.time_ms; });
  return out;
}

std::vector<RedrawRecord> redraws() {
  State& s = state();
  Lock lk(s.mu);
  return s.redraws.items();
}

std::uint8_t layered_alpha(Hwnd hwnd) {
  State& s = state();
  Lock lk(s.mu);
  const Window* w = find(s, hwnd);
  // A dead window also answers 255.
  return w ? w->alpha : 255;
}

std::uint32_t thread_of(Hwnd hwnd) {
  State& s = state();
  Lock lk(s.mu);
  const Window* w = find(s, hwnd);
  return w ? w->tid : 0;
}

bool thread_waiting(std::uint32_t thread_id) {
  State& s = state();
  Lock lk(s.mu);
  auto it = s.threads.find(thread_id);
  // An unknown thread counts as not waiting.
  return it != s.threads.end() && it->second->waiting;
}

}  // namespace platform::sim
