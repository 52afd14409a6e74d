// The simulated desktop shell (explorer.exe): its desktop windows in the layouts the shell versions build,
// Progman's answer to 0x052C, restarts with "TaskbarCreated", other programs' desktop-layer windows, and
// the calls the program makes of the shell. All state is guarded by the window manager's lock; work the
// shell does later (late windows, a late spawn) runs on one scheduler thread "sim-shell" in clock time.
#include "platform/shell.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "base/clock.h"
#include "base/cond.h"
#include "base/thread.h"
#include "platform/message.h"
#include "platform/sim/foreign_call.h"
#include "platform/sim/shell_control.h"
#include "platform/sim/wm_state.h"

namespace platform {

using namespace sim::wm;
using sim::ShellLayout;
using sim::ShellOptions;
using sim::ShellWindows;
using sim::SpawnAnswer;
using sim::SpawnRequest;

namespace {

// Progman's window procedure acts only on this message; every other message is answered 0 without
// taking the lock.
constexpr std::uint32_t kSpawnWorkerW = 0x052C;
constexpr const char* kShellExe = "explorer.exe";

// One piece of delayed shell work. The scheduler runs the job with the smallest `due`, and only
// when `epoch` still equals the shell's epoch at that moment.
struct Job {
  std::int64_t due = 0;
  std::uint64_t epoch = 0;  // the shell that scheduled it; a job of an ended shell is dropped
  std::function<void(State&)> run;
};

// Every field is read and written under the window manager's lock. `clear()` returns it to its
// initial values. The object is created once and never deleted.
struct ShellState {
  std::uint32_t pid = 0;
  std::uint32_t tid = 0;
  // Raised on every start, end and reset: work scheduled by an earlier shell is dropped.
  std::uint64_t epoch = 0;
  // Raised on every reset: waits inside a handler end.
  std::uint64_t generation = 0;
  ShellOptions options;
  ShellWindows w;

  SpawnAnswer answer;
  // `only_lparam` and `from_request` filter requests only while no script is set. With a script,
  // `answer.spawn` alone decides.
  std::optional<Lparam> only_lparam;
  // Requests whose index is below this are answered without a spawn. With 1, every request may
  // spawn.
  int from_request = 1;
  std::function<SpawnAnswer(const SpawnRequest&)> script;
  sim::RecordLog<SpawnRequest> requests;

  // Answered by `query_user_notification_state` unless a failure is injected.
  int quns = kQunsAcceptsNotifications;

  sim::RecordLog<sim::ShellLaunch> launches;  // kept across shells, cleared by a reset

  std::vector<Job> jobs;
  // Raised whenever the job list changes or the state is reset, so that the scheduler's wait ends
  // and it looks for the earliest due again.
  std::uint64_t wake_seq = 0;
  // The scheduler thread is started on the first `schedule` call and loops forever. `clear()`
  // leaves this flag alone because the thread keeps running.
  bool scheduler_started = false;
  base::CondVar cv;  // the scheduler's wake-ups and the waits of late answers

  // Raising `epoch` drops pending jobs, and raising `generation` ends handler waits. `notify_all`
  // wakes both the scheduler and any handler parked in `progman_proc` so they see the new values.
  void clear() {
    pid = tid = 0;
    ++epoch;
    ++generation;
    options = {};
    w = {};
    answer = {};
    only_lparam.reset();
    from_request = 1;
    script = nullptr;
    requests.clear();
    launches.clear();
    quns = kQunsAcceptsNotifications;
    jobs.clear();
    ++wake_seq;
    cv.notify_all();
  }
};

void fit_to_virtual_screen(State& s, ShellState& sh);

ShellState& shell_state() {
  // The hooks are registered once, on first use. The reset hook takes the lock itself. The
  // display-change hook calls `fit_to_virtual_screen`, which expects the lock already held by
  // whoever runs the hook.
  static ShellState* const sh = [] {
    auto* p = new ShellState();
    add_reset_hook([] {
      State& s = state();
      Lock lk(s.mu);
      shell_state().clear();
    });
    add_display_change_hook([](State& s) { fit_to_virtual_screen(s, shell_state()); });
    return p;
  }();
  return *sh;
}

// Declared ahead so that `build_windows` can install it as Progman's handler.
Lresult progman_proc(Hwnd hwnd, std::uint32_t message, Wparam wparam, Lparam lparam);

// ---- windows ----

Hwnd new_window(State& s, std::uint32_t tid, std::uint32_t pid, std::string cls, std::string title,
                std::uint32_t style, std::uint32_t ex_style, Rect rect, Hwnd parent, sim::ForeignHandler handler = {}) {
  // Allocates a handle, inserts the window into `s.windows` and links it under its parent. The DPI
  // is then fixed from the parent or from a monitor.
  Window w;
  w.h = Hwnd{allocate_handle(s)};
  w.cls = std::move(cls);
  w.title = std::move(title);
  w.style = style;
  w.ex_style = ex_style;
  w.rect = rect;
  w.tid = tid;
  w.pid = pid;
  w.foreign_handler = std::move(handler);
  w.dpi = s.system_dpi;
  const Hwnd h = w.h;
  Window& nw = s.windows.emplace(h.raw, std::move(w)).first->second;
  // A null parent makes a top-level window under the desktop.
  link_top(s, nw, parent ? parent : Hwnd{kDesktopRaw});
  // A child takes its parent's DPI. A top-level window takes the DPI of the monitor chosen for its
  // screen rectangle, falling back to the primary.
  if (const Window* pw = find(s, nw.parent)) {
    nw.dpi = pw->dpi;
  } else {
    const Hmonitor m = monitor_from_rect_locked(s, screen_rect(s, nw), kMonitorDefaultToPrimary);
    for (const auto& mon : s.monitors) {
      if (mon.handle == m) nw.dpi = mon.dpi;
    }
  }
  return h;
}

// Shell children belong to the shell's thread and process and are visible and clip their siblings.
Hwnd new_child(State& s, const ShellState& sh, std::string cls, std::string title, Rect rect, Hwnd parent) {
  return new_window(s, sh.tid, sh.pid, std::move(cls), std::move(title), kWsChild | kWsVisible | kWsClipSiblings,
                    0, rect, parent);
}

// Moves `h` directly above `below` among their siblings.
void place_above(State& s, Hwnd h, Hwnd below) {
  // `h` is erased first so that finding `below` sees the list without it. When `below` is not a
  // sibling, `pos` is the end, and `h` lands at the bottom.
  Window* w = find(s, h);
  if (!w) return;
  std::vector<Hwnd>* list = sibling_list(s, *w);
  if (!list) return;
  std::erase(*list, h);
  auto pos = std::find(list->begin(), list->end(), below);
  list->insert(pos, h);
}

void place_bottom(State& s, Hwnd h) {
  Window* w = find(s, h);
  if (!w) return;
  std::vector<Hwnd>* list = sibling_list(s, *w);
  if (!list) return;
  std::erase(*list, h);
  list->push_back(h);
}

// Hands back `h` only while the window still exists, else a null handle, so snapshots never report
// destroyed windows.
Hwnd alive(State& s, Hwnd h) { return find(s, h) ? h : Hwnd{}; }

// In these layouts 0x052C adds a WorkerW child inside Progman. The other layouts follow the
// classic model in `apply_spawn`.
bool raised_model(ShellLayout l) {
  return l == ShellLayout::Raised || l == ShellLayout::RaisedBeforeSpawn || l == ShellLayout::WorkerWAboveDefView ||
         l == ShellLayout::ProgmanChild;
}

// The virtual screen's size at the origin, which is the client area of a window spanning it. For
// example, a virtual screen of {-1920,0,1920,1080} gives {0,0,3840,1080}.
Rect virtual_client(State& s) {
  const Rect vs = virtual_screen_locked(s);
  return {0, 0, vs.width(), vs.height()};
}

// The icon list's place: the primary monitor's work area, in the icon view's coordinates.
Rect icon_list_rect(State& s) {
  const Rect vs = virtual_screen_locked(s);
  // With no monitors the whole virtual screen counts as the work area.
  const Rect work = s.monitors.empty() ? vs : s.monitors.front().work;
  // Shifts the work area by the virtual screen's origin. For example, with the virtual screen
  // starting at left -1920 and a primary work area of {0,0,1920,1040}, the result is
  // {1920,0,3840,1040}.
  return {work.left - vs.left, work.top - vs.top, work.right - vs.left, work.bottom - vs.top};
}

// The icon view and its list inside `parent` (a window spanning the virtual screen).
void make_defview(State& s, ShellState& sh, Hwnd parent) {
  sh.w.defview = new_child(s, sh, "SHELLDLL_DefView", "", virtual_client(s), parent);
  sh.w.list_view = new_child(s, sh, "SysListView32", "FolderView", icon_list_rect(s), sh.w.defview);
  sh.w.icons_host = parent;
}

// The shell's windows in tree order (top-level z-order, each followed by its descendants).
void collect_workerws(State& s, const ShellState& sh, Hwnd h, std::vector<Hwnd>& out) {
  // The desktop is reached through `operator[]` on the window map, and other windows through
  // `find`. The walk is depth-first and pre-order, so each WorkerW precedes the WorkerWs inside
  // it.
  const Window* w = is_desktop(h) ? &s.windows[kDesktopRaw] : find(s, h);
  if (!w) return;
  for (Hwnd c : w->children) {
    const Window* cw = find(s, c);
    if (!cw) continue;
    if (cw->pid == sh.pid && cw->cls == "WorkerW") out.push_back(c);
    collect_workerws(s, sh, c, out);
  }
}

// The shell answers a display change by fitting its desktop windows to the new virtual screen, which may
// start left of or above the primary monitor: Progman and the top-level WorkerWs cover it, the icon view
// and the WorkerWs inside Progman fill their parent, the icon list keeps to the primary's work area. Windows
// inside them keep their client positions (their owners lay them out again). Caller holds the lock.
void fit_to_virtual_screen(State& s, ShellState& sh) {
  // With no shell there is nothing to fit.
  if (sh.pid == 0) return;
  const Rect vs = virtual_screen_locked(s);
  auto fit = [&](Hwnd h, Rect r) {
    if (Window* w = find(s, h)) w->rect = r;
  };
  fit(sh.w.progman, vs);
  std::vector<Hwnd> workerws;
  collect_workerws(s, sh, Hwnd{kDesktopRaw}, workerws);
  for (Hwnd h : workerws) {
    const Window* w = find(s, h);
    // A top-level WorkerW takes the virtual screen in screen coordinates. A WorkerW inside Progman
    // fills its parent's client area.
    fit(h, w && is_desktop(w->parent) ? vs : virtual_client(s));
  }
  fit(sh.w.defview, virtual_client(s));
  fit(sh.w.list_view, icon_list_rect(s));
}

// A top-level tool window spanning the virtual screen, placed directly above `above` in the
// top-level order.
Hwnd make_top_workerw(State& s, ShellState& sh, Hwnd above) {
  const Hwnd h = new_window(s, sh.tid, sh.pid, "WorkerW", "", kWsPopup | kWsVisible | kWsClipSiblings | kWsClipChildren,
                            kWsExToolWindow, virtual_screen_locked(s), {});
  place_above(s, h, above);
  return h;
}

void build_windows(State& s, ShellState& sh) {
  const ShellLayout layout = sh.options.layout;
  // Only these three layouts give Progman WS_EX_NOREDIRECTIONBITMAP. ProgmanChild has the same
  // tree as Raised but without that style.
  const bool no_redirection = layout == ShellLayout::Raised || layout == ShellLayout::RaisedBeforeSpawn ||
                              layout == ShellLayout::WorkerWAboveDefView;
  sh.w.pid = sh.pid;
  sh.w.thread_id = sh.tid;
  sh.w.progman = new_window(s, sh.tid, sh.pid, "Progman", "Program Manager",
                            kWsPopup | kWsVisible | kWsClipSiblings | kWsClipChildren,
                            no_redirection ? kWsExNoRedirectionBitmap : 0, virtual_screen_locked(s), {}, progman_proc);
  // Progman goes to the bottom of the top-level order so that the WorkerWs made afterwards can be
  // placed above it.
  place_bottom(s, sh.w.progman);
  const Hwnd progman = sh.w.progman;
  switch (layout) {
    case ShellLayout::Raised:
    case ShellLayout::ProgmanChild:
      make_defview(s, sh, progman);
      sh.w.container = new_child(s, sh, "WorkerW", "", virtual_client(s), progman);
      // Moved to the end of Progman's children, which puts the WorkerW below the icon view.
      place_bottom(s, sh.w.container);
      break;
    case ShellLayout::RaisedBeforeSpawn:
    case ShellLayout::ClassicBeforeSpawn:
      make_defview(s, sh, progman);
      break;
    case ShellLayout::WorkerWAboveDefView:
      make_defview(s, sh, progman);
      // Left where `new_child` linked it, which gives the WorkerW-above-DefView order.
      sh.w.container = new_child(s, sh, "WorkerW", "", virtual_client(s), progman);
      break;
    case ShellLayout::Classic: {
      // The container goes directly above Progman and the icons WorkerW above the container. Top
      // first, that reads: icons WorkerW, container, Progman.
      sh.w.container = make_top_workerw(s, sh, progman);
      const Hwnd icons = make_top_workerw(s, sh, sh.w.container);
      make_defview(s, sh, icons);
      break;
    }
    case ShellLayout::DefViewWorkerWOnly: {
      // This layout has no empty WorkerW, so the icons WorkerW doubles as the container.
      const Hwnd icons = make_top_workerw(s, sh, progman);
      make_defview(s, sh, icons);
      sh.w.container = icons;
      break;
    }
  }
  if (sh.options.taskbar && !s.monitors.empty()) {
    for (const auto& mon : s.monitors) {
      // The strip of the monitor outside its work area (the bottom 40 px when the work area is whole).
      Rect strip = mon.rect;
      // For a monitor of {0,0,1920,1080} with a work-area bottom of 1040, the strip is
      // {0,1040,1920,1080}. A work area starting below the monitor's top gives a strip at the top
      // instead.
      if (mon.work.bottom < mon.rect.bottom) strip.top = mon.work.bottom;
      else if (mon.work.top > mon.rect.top) strip.bottom = mon.work.top;
      else strip.top = mon.rect.bottom - 40;
      const Hwnd tray = new_window(s, sh.tid, sh.pid, mon.primary ? "Shell_TrayWnd" : "Shell_SecondaryTrayWnd", "",
                                   kWsPopup | kWsVisible | kWsClipSiblings | kWsClipChildren,
                                   kWsExTopmost | kWsExToolWindow, strip, {});
      // Secondary trays are kept in monitor order.
      if (mon.primary) sh.w.tray = tray;
      else sh.w.secondary_trays.push_back(tray);
    }
  }
  if (sh.options.folder_window) {
    // The folder window has a fixed rectangle, whatever the monitors. Its DefView is kept apart
    // from `w.defview`, so nothing that handles the desktop's icon view touches it.
    sh.w.folder_window = new_window(s, sh.tid, sh.pid, "CabinetWClass", "Documents",
                                    kWsPopup | kWsVisible | kWsClipSiblings | kWsClipChildren, 0, {100, 100, 900, 700}, {});
    sh.w.folder_defview = new_child(s, sh, "SHELLDLL_DefView", "ShellView", {0, 0, 800, 600}, sh.w.folder_window);
  }
}

// The after-state of 0x052C: the raised model adds a WorkerW child below the icon view; the classic model
// moves the icon view out of Progman into a new top-level WorkerW with an empty one directly after it.
void apply_spawn(State& s, ShellState& sh) {
  // With Progman gone a request changes nothing.
  Window* progman = find(s, sh.w.progman);
  if (!progman) return;
  if (raised_model(sh.options.layout)) {
    // An existing WorkerW child means the after-state is already in place, so a repeated request
    // builds nothing.
    for (Hwnd c : progman->children) {
      const Window* cw = find(s, c);
      if (cw && cw->cls == "WorkerW") return;
    }
    sh.w.container = new_child(s, sh, "WorkerW", "", virtual_client(s), sh.w.progman);
    place_bottom(s, sh.w.container);
    return;
  }
  Window* defview = find(s, sh.w.defview);
  // The classic spawn happens only while the icon view is still Progman's child. After the first
  // spawn it has moved, so later requests change nothing.
  if (!defview || defview->parent != sh.w.progman) return;
  sh.w.container = make_top_workerw(s, sh, sh.w.progman);
  const Hwnd icons = make_top_workerw(s, sh, sh.w.container);
  // The icon view is unlinked and relinked under the new icons WorkerW, and its list view goes
  // with it.
  unlink(s, *defview);
  link_top(s, *defview, icons);
  sh.w.icons_host = icons;
}

// ---- the scheduler ----

void scheduler_loop() {
  State& s = state();
  // The lock is held throughout, except while waiting, so each job runs under it.
  Lock lk(s.mu);
  ShellState& sh = shell_state();
  for (;;) {
    // When several jobs share the earliest due, `min_element` returns the first one, so they run
    // in the order they were scheduled.
    auto next = std::min_element(sh.jobs.begin(), sh.jobs.end(),
                                 [](const Job& a, const Job& b) { return a.due < b.due; });
    // With no jobs the due is `kNoDeadline` and the thread sleeps until woken.
    const std::int64_t due = next == sh.jobs.end() ? base::clock::kNoDeadline : next->due;
    if (due <= base::clock::steady_ms()) {
      Job job = std::move(*next);
      sh.jobs.erase(next);
      // A job scheduled by an ended or reset shell is dropped without running.
      if (job.epoch == sh.epoch) job.run(s);
      continue;
    }
    const std::uint64_t seen = sh.wake_seq;
    // Returns at `due` or as soon as `wake_seq` changes (a new job or a reset). The loop then
    // chooses again.
    sh.cv.wait_until(lk, due, [&] { return sh.wake_seq != seen; });
  }
}

// Runs `run` at clock time `due` on the scheduler thread, unless the shell ends first.
void schedule(ShellState& sh, std::int64_t due, std::function<void(State&)> run) {
  // The job records the shell's current epoch, which a later kill, start or reset makes stale.
  sh.jobs.push_back(Job{due, sh.epoch, std::move(run)});
  ++sh.wake_seq;
  sh.cv.notify_all();
  if (!sh.scheduler_started) {
    sh.scheduler_started = true;
    // The caller holds the lock, so the new thread blocks in `scheduler_loop` until the caller
    // releases it.
    base::spawn_detached("sim-shell", scheduler_loop);
  }
}

// ---- processes ----

std::uint32_t new_process(State& s, std::string exe) {
  const std::uint32_t pid = allocate_foreign_pid(s);
  s.processes[pid] = Process{pid, std::move(exe), {}};
  return pid;
}

std::uint32_t new_thread(State& s, std::uint32_t pid) {
  auto t = std::make_shared<ThreadState>();
  // Thread ids advance in steps of 4 from `next_tid`.
  t->tid = s.next_tid;
  s.next_tid += 4;
  t->pid = pid;
  t->real = false;
  s.threads[t->tid] = t;
  return t->tid;
}

void kill_locked(State& s, ShellState& sh) {
  // Raised even when no shell runs, so jobs from a delayed start are dropped as well.
  ++sh.epoch;
  if (sh.pid == 0) return;
  std::vector<Hwnd> roots;
  // Handles are collected first because destroying windows erases from `s.windows`. Children of
  // already destroyed roots fail the `find` below and are skipped.
  for (const auto& [raw, w] : s.windows) {
    if (w.pid == sh.pid) roots.push_back(w.h);
  }
  for (Hwnd h : roots) {
    if (Window* w = find(s, h)) erase_windows(s, plan_destroy(s, h, w->tid));
  }
  std::erase_if(s.threads, [&](const auto& kv) { return kv.second->pid == sh.pid; });
  s.processes.erase(sh.pid);
  sh.pid = sh.tid = 0;
  // Only the windows are forgotten. Options, the spawn answer, the script, the filters, the
  // launches and `quns` survive the kill.
  sh.w = {};
}

// The old shell is ended first, and the request log is cleared so that request indices start again
// at 1. The windows are built by the caller.
void start_locked(State& s, ShellState& sh, const ShellOptions& options) {
  kill_locked(s, sh);
  sh.options = options;
  sh.pid = new_process(s, kShellExe);
  sh.tid = new_thread(s, sh.pid);
  sh.requests.clear();
  sh.w.pid = sh.pid;
  sh.w.thread_id = sh.tid;
}

ShellWindows snapshot_locked(State& s, ShellState& sh) {
  ShellWindows out;
  if (sh.pid == 0) return out;
  out.pid = sh.pid;
  out.thread_id = sh.tid;
  out.progman = alive(s, sh.w.progman);
  out.defview = alive(s, sh.w.defview);
  out.list_view = alive(s, sh.w.list_view);
  // `icons_host` comes from the icon view's actual parent rather than the stored field, so it
  // follows later relinks.
  if (const Window* dv = find(s, out.defview)) out.icons_host = alive(s, dv->parent);
  out.container = alive(s, sh.w.container);
  collect_workerws(s, sh, Hwnd{kDesktopRaw}, out.workerws);
  out.tray = alive(s, sh.w.tray);
  for (Hwnd h : sh.w.secondary_trays) {
    if (find(s, h)) out.secondary_trays.push_back(h);
  }
  out.folder_window = alive(s, sh.w.folder_window);
  out.folder_defview = alive(s, sh.w.folder_defview);
  return out;
}

// ---- Progman's window procedure ----

Lresult progman_proc(Hwnd, std::uint32_t message, Wparam wparam, Lparam lparam) {
  if (message != kSpawnWorkerW) return 0;
  State& s = state();
  Lock lk(s.mu);
  ShellState& sh = shell_state();
  // Captured so that a reset during any unlocked or waiting stretch can be noticed.
  const std::uint64_t gen = sh.generation;
  const std::int64_t now = base::clock::steady_ms();
  // The index is the number of requests so far plus one.
  SpawnRequest req{static_cast<int>(sh.requests.total()) + 1, wparam, lparam, now, false};
  SpawnAnswer answer = sh.answer;
  bool may_spawn = true;
  // The script is copied so that the call runs a stable function even if the script is replaced
  // while the lock is released.
  if (auto script = sh.script) {
    // Test code: called without the lock, so it may use the control API.
    lk.unlock();
    answer = script(req);
    lk.lock();
    // After a reset during the script, the request is neither recorded nor acted on.
    if (sh.generation != gen) return 0;
  } else {
    // For example, with `from_request` at 3 and no lParam filter, requests 1 and 2 are answered
    // without a spawn and request 3 may spawn.
    may_spawn = (!sh.only_lparam || *sh.only_lparam == lparam) && req.index >= sh.from_request;
  }
  // A hanging answer never spawns.
  req.honoured = may_spawn && answer.spawn && !answer.hang;
  sh.requests.push_back(req);
  if (req.honoured) {
    // Both delays are clamped at zero and summed. For example, an answer delay of 200 and a spawn
    // delay of 50 give an answer at now+200 and the after-state at now+250. With a total of 0 the
    // after-state exists before the answer returns.
    const std::int64_t delay = std::max<std::int64_t>(answer.answer_delay_ms, 0) + std::max<std::int64_t>(answer.spawn_delay_ms, 0);
    if (delay == 0) apply_spawn(s, sh);
    else schedule(sh, now + delay, [](State& st) { apply_spawn(st, shell_state()); });
  }
  ForeignCall* call = t_foreign_call;
  // Without a sending call there is no deadline, so a hang waits until a reset.
  const std::int64_t deadline = call ? call->deadline : base::clock::kNoDeadline;
  if (answer.hang) {
    // Ends only at the deadline or on a reset. In both cases the call is marked timed out.
    sh.cv.wait_until(lk, deadline, [&] { return sh.generation != gen; });
    if (call) call->timed_out = true;
    return 0;
  }
  // For example, with an answer delay of 500 and the sender's deadline at now+300, the wait ends
  // at now+300 and the call times out. The spawn scheduled above still happens at now+500.
  if (answer.answer_delay_ms > 0) {
    const std::int64_t until = now + answer.answer_delay_ms;
    sh.cv.wait_until(lk, std::min(until, deadline), [&] { return sh.generation != gen; });
    // An answer that falls exactly on the deadline is still delivered.
    if (until > deadline) {
      if (call) call->timed_out = true;
      return 0;
    }
  }
  return answer.result;
}

}  // namespace

// ---- interface ----

Hwnd get_shell_window() {
  State& s = state();
  Lock lk(s.mu);
  // Null once the shell is killed or Progman is destroyed.
  return alive(s, shell_state().w.progman);
}

SysResult<int> query_user_notification_state() {
  constexpr std::string_view kCall = "SHQueryUserNotificationState";
  State& s = state();
  Lock lk(s.mu);
  // An injected failure for this call is taken before the stored state is read.
  if (auto code = take_injection(s, kCall)) return sys_error(kCall, code);
  return shell_state().quns;
}

// ---- control ----

namespace sim {

ShellWindows start_shell(const ShellOptions& options) {
  // Registered outside the lock: the registration takes it.
  const std::uint32_t taskbar_created =
      options.taskbar_created_ms ? register_window_message("TaskbarCreated").value_or(0) : 0;
  State& s = state();
  Lock lk(s.mu);
  ShellState& sh = shell_state();
  start_locked(s, sh, options);
  const std::int64_t now = base::clock::steady_ms();
  // With a windows delay, the snapshot returned below carries the pid and thread but no windows.
  if (options.windows_delay_ms > 0) {
    schedule(sh, now + options.windows_delay_ms, [](State& st) { build_windows(st, shell_state()); });
  } else {
    build_windows(s, sh);
  }
  if (options.taskbar_created_ms) {
    auto broadcast = [taskbar_created](State& st) { broadcast_locked(st, taskbar_created, 0, 0); };
    if (*options.taskbar_created_ms > 0) schedule(sh, now + *options.taskbar_created_ms, broadcast);
    else broadcast(s);
  }
  return snapshot_locked(s, sh);
}

ShellWindows raised() { return start_shell({ShellLayout::Raised}); }
ShellWindows raised_before_spawn() { return start_shell({ShellLayout::RaisedBeforeSpawn}); }
ShellWindows workerw_above_defview() { return start_shell({ShellLayout::WorkerWAboveDefView}); }
ShellWindows progman_child() { return start_shell({ShellLayout::ProgmanChild}); }
ShellWindows classic() { return start_shell({ShellLayout::Classic}); }
ShellWindows classic_before_spawn() { return start_shell({ShellLayout::ClassicBeforeSpawn}); }
ShellWindows defview_workerw_only() { return start_shell({ShellLayout::DefViewWorkerWOnly}); }

ShellWindows shell_windows() {
  State& s = state();
  Lock lk(s.mu);
  return snapshot_locked(s, shell_state());
}

void script_spawn_answer(SpawnAnswer answer) {
  State& s = state();
  Lock lk(s.mu);
  ShellState& sh = shell_state();
  sh.answer = answer;
  // Clearing the script makes this fixed answer, together with the filters, apply again.
  sh.script = nullptr;
}

void spawn_only_for_lparam(std::optional<Lparam> lparam) {
  State& s = state();
  Lock lk(s.mu);
  shell_state().only_lparam = lparam;
}

void spawn_from_request(int k) {
  State& s = state();
  Lock lk(s.mu);
  shell_state().from_request = k;
}

void script_spawn(std::function<SpawnAnswer(const SpawnRequest&)> script) {
  State& s = state();
  Lock lk(s.mu);
  // While set, the script decides every request, and the fixed answer and filters are ignored.
  shell_state().script = std::move(script);
}

std::vector<SpawnRequest> spawn_requests() {
  State& s = state();
  Lock lk(s.mu);
  return shell_state().requests.items();
}

void restart_shell(const RestartOptions& options) {
  // Registered outside the lock: the registration takes it.
  const std::uint32_t taskbar_created = register_window_message("TaskbarCreated").value_or(0);
  State& s = state();
  Lock lk(s.mu);
  ShellState& sh = shell_state();
  ShellOptions next = sh.options;
  if (options.layout) next.layout = *options.layout;
  // The last start's windows delay and broadcast timing are dropped, so only the restart options
  // decide the timing.
  next.windows_delay_ms = 0;
  next.taskbar_created_ms.reset();
  start_locked(s, sh, next);
  const bool twice = options.broadcast_twice;
  auto broadcast = [taskbar_created, twice](State& st) {
    broadcast_locked(st, taskbar_created, 0, 0);
    if (twice) broadcast_locked(st, taskbar_created, 0, 0);
  };
  const bool own_moment = options.taskbar_created_ms.has_value();
  auto rebuild = [broadcast, own_moment](State& st) {
    build_windows(st, shell_state());
    // Without its own moment, the broadcast follows the new windows inside the same job.
    if (!own_moment) broadcast(st);
  };
  const std::int64_t now = base::clock::steady_ms();
  // Jobs due at the same moment run in the order they were scheduled: the windows first.
  if (options.delay_ms > 0) schedule(sh, now + options.delay_ms, rebuild);
  else rebuild(s);
  if (own_moment) {
    if (*options.taskbar_created_ms > 0) schedule(sh, now + *options.taskbar_created_ms, broadcast);
    else broadcast(s);
  }
}

void kill_shell() {
  State& s = state();
  Lock lk(s.mu);
  kill_locked(s, shell_state());
}

ShellWindows rebuild_shell_windows(bool new_container, bool new_defview, bool keep_ours) {
  State& s = state();
  Lock lk(s.mu);
  ShellState& sh = shell_state();
  if (new_defview) {
    if (const Window* old = find(s, sh.w.defview)) {
      const Hwnd old_h = old->h;
      const Hwnd parent = old->parent;
      // The new icon view and list view are made in the old one's parent, and `icons_host` is
      // reset to that parent.
      make_defview(s, sh, parent);
      place_above(s, sh.w.defview, old_h);
      // Destroying the old icon view removes its list view with it.
      erase_windows(s, plan_destroy(s, old_h, sh.tid));
    }
  }
  if (new_container) {
    if (const Window* old = find(s, sh.w.container)) {
      const Hwnd old_h = old->h;
      const bool top_level = is_desktop(old->parent);
      // Copied because relinking the windows below changes `old->children`.
      const std::vector<Hwnd> kids = old->children;
      const Hwnd fresh = top_level ? make_top_workerw(s, sh, old_h)
                                   : new_child(s, sh, "WorkerW", "", virtual_client(s), old->parent);
      place_above(s, fresh, old_h);
      if (keep_ours) {
        // Going from bottom to top while linking each window at the top keeps their original order
        // in the new container.
        for (auto it = kids.rbegin(); it != kids.rend(); ++it) {
          Window* k = find(s, *it);
          // Only this program's windows move. Any other children are destroyed with the old
          // container.
          if (!k || k->pid != our_pid()) continue;
          unlink(s, *k);
          link_top(s, *k, fresh);
        }
      }
      sh.w.container = fresh;
      erase_windows(s, plan_destroy(s, old_h, sh.tid));
    }
  }
  return snapshot_locked(s, sh);
}

void shell_relink_above_icons(Hwnd window) {
  State& s = state();
  Lock lk(s.mu);
  ShellState& sh = shell_state();
  Window* w = find(s, window);
  const Window* dv = find(s, sh.w.defview);
  // Nothing happens when the window, the icon view or the icon view's parent is missing.
  if (!w || !dv || !find(s, dv->parent)) return;
  const Hwnd host = dv->parent;
  unlink(s, *w);
  link_top(s, *w, host);
}

DesktopLayerResult add_desktop_layer_window(const DesktopLayerWindow& spec) {
  State& s = state();
  Lock lk(s.mu);
  ShellState& sh = shell_state();
  std::uint32_t pid = 0;
  for (const auto& [p, proc] : s.processes) {
    // A process of the same executable, compared ignoring case, is reused unless it is this
    // program or the shell. The last match in iteration order wins.
    if (p != our_pid() && p != sh.pid && lower(proc.exe) == lower(spec.exe)) pid = p;
  }
  if (pid == 0) pid = new_process(s, spec.exe);
  std::uint32_t tid = 0;
  for (const auto& [t, ts] : s.threads) {
    // Picks the process's lowest thread id.
    if (ts->pid == pid && (tid == 0 || t < tid)) tid = t;
  }
  if (tid == 0) tid = new_thread(s, pid);
  const bool child = spec.parent && !is_desktop(spec.parent);
  // With a missing parent the process still exists, and its pid is returned with a null handle.
  if (child && !find(s, spec.parent)) return {pid, {}};
  const std::uint32_t style = (child ? kWsChild : kWsPopup) | (spec.visible ? kWsVisible : 0);
  const Hwnd h = new_window(s, tid, pid, spec.class_name, spec.title, style, child ? 0 : kWsExToolWindow, spec.rect,
                            child ? spec.parent : Hwnd{});
  if (!child) {
    // Directly above the highest of the shell's desktop windows, else at the bottom.
    Hwnd lowest_above;
    // The first shell Progman or WorkerW met in top-down order is the highest one. The new window
    // goes directly above it, or to the bottom when no shell runs.
    for (Hwnd t : s.windows[kDesktopRaw].children) {
      const Window* tw = find(s, t);
      if (tw && tw->pid == sh.pid && sh.pid != 0 && (tw->cls == "Progman" || tw->cls == "WorkerW")) {
        lowest_above = t;
        break;
      }
    }
    if (lowest_above) place_above(s, h, lowest_above);
    else place_bottom(s, h);
  }
  return {pid, h};
}

namespace {

// What follows the program path of a command line: the path ends at its closing quote when it starts with
// one, else at the first blank or tab.
std::string_view command_line_tail(std::string_view line) {
  std::size_t at = 0;
  if (line.starts_with('"')) {
    const std::size_t close = line.find('"', 1);
    // An unclosed opening quote makes the whole line the path, leaving an empty tail.
    at = close == std::string_view::npos ? line.size() : close + 1;
  } else {
    // For example, `"C:\a b\explorer.exe"  /select,x` yields `/select,x`, and `explorer` alone
    // yields an empty tail.
    at = std::min(line.find_first_of(" \t"), line.size());
  }
  const std::size_t rest = line.find_first_not_of(" \t", at);
  return rest == std::string_view::npos ? std::string_view() : line.substr(rest);
}

std::string trim_blanks(std::string_view s) {
  const std::size_t first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return std::string(s.substr(first, s.find_last_not_of(" \t") - first + 1));
}

}  // namespace

ExplorerTarget explorer_target(std::string_view tail) {
  std::vector<std::string> items;
  std::string item;
  bool quoted = false;
  // Quotes only toggle the comma rule and are dropped. For example, `/select,"C:\a,b\f.txt"` gives
  // the items `/select` and `C:\a,b\f.txt`.
  for (const char c : tail) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      items.push_back(trim_blanks(std::exchange(item, {})));
    } else {
      item.push_back(c);
    }
  }
  // The last item is always pushed, so an empty tail yields one empty item, which the loop below
  // skips.
  items.push_back(trim_blanks(item));

  ExplorerTarget target;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::string word = lower(items[i]);
    if (word == "/select") {
      // A trailing `/select` ends the scan with nothing selected.
      if (i + 1 >= items.size()) break;
      target.selected = items[++i];
      const std::size_t cut = target.selected.find_last_of("\\/");
      // For `C:\a,b\f.txt` the opened folder is `C:\a,b`. A selection without a separator leaves
      // it empty.
      target.opened = cut == std::string::npos ? std::string() : target.selected.substr(0, cut);
      break;
    }
    if (word == "/root") {
      // Skips the item after `/root` as well.
      ++i;
      continue;
    }
    if (word.empty() || word == "/e" || word == "/n" || word == "/separate") continue;
    // Only the first plain item is kept. A later `/select` overrides it with the selection's
    // folder.
    if (target.opened.empty()) target.opened = items[i];
  }
  return target;
}

std::function<SysResult<std::uint32_t>(const process::SpawnRequest&)> shell_spawn_hook() {
  return [](const process::SpawnRequest& req) -> SysResult<std::uint32_t> {
    // The file name after the last separator of either kind (Windows paths reach us as they are).
    std::string name = req.exe.string();
    if (const auto cut = name.find_last_of("\\/"); cut != std::string::npos) name = name.substr(cut + 1);
    const std::string program = lower(name);
    bool shell_running = false;
    std::uint32_t shell_pid = 0;
    {
      State& s = state();
      Lock lk(s.mu);
      ShellState& sh = shell_state();
      ShellLaunch launch{name, req.args, base::clock::steady_ms(), req.command_line, std::nullopt};
      // Explorer's target is read from the raw command line, not from `args`.
      if (program == kShellExe || program == "explorer") launch.explorer = explorer_target(command_line_tail(req.command_line));
      sh.launches.push_back(std::move(launch));
      shell_running = sh.pid != 0;
      shell_pid = sh.pid;
    }
    auto names_explorer = [&] {
      return std::any_of(req.args.begin(), req.args.end(), [](const std::string& a) { return lower(a) == kShellExe; });
    };
    // "/pid <n>": only that process ends; the shell when n is its process.
    auto names_shell_pid = [&] {
      for (std::size_t i = 0; i + 1 < req.args.size(); ++i) {
        // `/pid` is matched ignoring case, but the number must equal the shell pid's decimal text.
        // For example, a shell pid of 1234 matches the arguments `/pid 1234`.
        if (lower(req.args[i]) == "/pid" && shell_pid != 0 && req.args[i + 1] == std::to_string(shell_pid)) return true;
      }
      return false;
    };
    if (program == "taskkill.exe" || program == "taskkill") {
      if (names_explorer() || names_shell_pid()) kill_shell();
      // Answers 0 whether or not anything ended.
      return 0u;
    }
    if (program == kShellExe || program == "explorer") {
      // With arguments, or while a shell runs, nothing is started and 0 is answered.
      if (req.args.empty() && !shell_running) {
        restart_shell();
        return shell_windows().pid;
      }
      return 0u;
    }
    // Every other program fails as not found.
    return std::unexpected(SysError{"CreateProcessW", kErrorFileNotFound, system_message(kErrorFileNotFound)});
  };
}

std::vector<ShellLaunch> shell_launches() {
  State& s = state();
  Lock lk(s.mu);
  return shell_state().launches.items();
}

void set_user_notification_state(int quns) {
  State& s = state();
  Lock lk(s.mu);
  // Stored as given, without a range check.
  shell_state().quns = quns;
}

}  // namespace sim
}  // namespace platform
