// The simulated window manager: classes, window records, the tree and its z-order.
#include "platform/window.h"


#include <algorithm>

#include "base/clock.h"
#include "base/text.h"
#include "platform/message.h"
#include "platform/input.h"
#include "platform/sim/win_event.h"
#include "platform/sim/wm_state.h"

namespace platform {

using namespace sim::wm;

namespace {

bool name_matches(std::optional<std::string_view> want, std::string_view have) {
  // An absent filter matches every name. Otherwise both sides are lowered, so the comparison
  // ignores case.
  return !want || lower(*want) == lower(have);
}

// `operator[]` creates the record for our process on first use.
Process& our_process(State& s) { return s.processes[our_pid()]; }

// The band rule: a top-level window's new place must stay within its band.
void insert_in_band(State& s, std::vector<Hwnd>& list, Window& w, std::size_t pos) {
  // Only top-level windows have bands. `list` holds the topmost windows first, and `w` is no
  // longer in it when this is called. A handle with no record counts as part of the topmost run.
  if (is_desktop(w.parent)) {
    std::size_t band_end = 0;  // index of the first non-topmost window
    while (band_end < list.size()) {
      const Window* o = find(s, list[band_end]);
      if (o && !(o->ex_style & kWsExTopmost)) break;
      ++band_end;
    }
    // Example: with list [T1,T2,N1] (T = topmost) and a non-topmost `w` at pos 0, band_end is 2,
    // so `w` lands between T2 and N1.
    if (w.ex_style & kWsExTopmost) pos = std::min(pos, band_end);
    else pos = std::max(pos, band_end);
  }
  // A position past the end puts the window last.
  list.insert(list.begin() + static_cast<std::ptrdiff_t>(std::min(pos, list.size())), w.h);
}

void collect_descendants(State& s, Hwnd h, std::vector<Hwnd>& out) {
  // Pre-order, depth-first: each child comes before its own children. The desktop is read from its
  // fixed record.
  const Window* w = is_desktop(h) ? &s.windows[kDesktopRaw] : find(s, h);
  if (!w) return;
  for (Hwnd c : w->children) {
    out.push_back(c);
    collect_descendants(s, c, out);
  }
}

}  // namespace

// ---- classes ----

SysResult<void> register_class(const WindowClass& cls) {
  State& s = state();
  Lock lk(s.mu);
  // An injected failure is returned before the class is even checked.
  if (auto code = take_injection(s, "RegisterClassW")) return sys_error("RegisterClassW", code);
  if (cls.name.empty() || !cls.proc) return sys_error("RegisterClassW", kErrorInvalidParameter);
  auto& classes = our_process(s).classes;
  // Classes are keyed by lowered name in our process only, so "Foo" and "FOO" collide and the
  // second fails with class-already-exists.
  if (!classes.emplace(lower(cls.name), cls).second) return sys_error("RegisterClassW", kErrorClassAlreadyExists);
  return {};
}

SysResult<void> unregister_class(std::string_view name) {
  State& s = state();
  Lock lk(s.mu);
  // The lookup lowers the name the same way registration does. Nothing erased means the class was
  // never registered.
  if (our_process(s).classes.erase(lower(name)) == 0) return sys_error("UnregisterClassW", kErrorClassDoesNotExist);
  return {};
}

// ---- create and destroy ----

SysResult<Hwnd> create_window(const CreateWindowArgs& args) {
  constexpr std::string_view kCall = "CreateWindowExW";
  State& s = state();
  Lock lk(s.mu);
  auto me = current_thread(s);
  // Injection is consumed before the class lookup, so an injected failure is reported even for a
  // valid class.
  if (auto code = take_injection(s, kCall)) return sys_error(kCall, code);
  auto& classes = our_process(s).classes;
  auto cls = classes.find(lower(args.class_name));
  // The system's own classes that every process has.
  static const WindowClass kStatic{"Static", &def_window_proc, 0};
  // A class our process registered as "Static" takes precedence over the built-in one.
  const WindowClass* found = cls != classes.end() ? &cls->second : nullptr;
  if (!found && lower(args.class_name) == "static") found = &kStatic;
  if (!found) return sys_error(kCall, kErrorCannotFindWndClass);

  Window w;
  w.cls = found->name;
  w.proc = found->proc;
  w.title = base::text::utf8_lossy(args.title);  // kept as UTF-16 by Windows
  w.style = args.style;
  // Windows gives every window that is not a child clipped siblings, and an overlapped one a caption.
  if (!(w.style & kWsChild)) w.style |= kWsClipSiblings | (w.style & kWsPopup ? 0 : kWsCaption);
  // Example: a WS_POPUP gets only WS_CLIPSIBLINGS, while a window with neither WS_CHILD nor
  // WS_POPUP also gets WS_CAPTION.
  w.ex_style = args.ex_style;
  w.rect = args.rect;
  w.tid = me->tid;
  w.pid = me->pid;
  w.awareness = s.process_awareness;
  Hwnd parent = Hwnd{kDesktopRaw};
  // A message-only window is parented to kHwndMessage, whatever its style.
  if (args.parent == kHwndMessage) {
    parent = kHwndMessage;
  } else if (args.style & kWsChild) {
    // A child needs a live parent that is not the desktop.
    if (!args.parent || is_desktop(args.parent)) return sys_error(kCall, kErrorTlwWithWsChild);
    if (!find(s, args.parent)) return sys_error(kCall, kErrorInvalidWindowHandle);
    parent = args.parent;
  } else if (args.parent && !is_desktop(args.parent)) {
    // The owner of a top-level window is always a top-level window: Windows takes the root.
    Window* o = find(s, args.parent);
    if (!o) return sys_error(kCall, kErrorInvalidWindowHandle);
    while (o && !is_desktop(o->parent) && o->parent != kHwndMessage && find(s, o->parent)) o = find(s, o->parent);
    // The climb stops at a window whose parent is the desktop, the message parent, or a handle
    // that no longer exists.
    w.owner = o->h;
  }
  // The handle is allocated and the record linked under the lock, so other threads see the window
  // before its procedure runs.
  w.h = Hwnd{allocate_handle(s)};
  const Hwnd h = w.h;
  auto [it, inserted] = s.windows.emplace(h.raw, std::move(w));
  Window& nw = it->second;
  link_top(s, nw, parent);
  // A window with a parent record takes that parent's DPI. Otherwise it takes the DPI of the
  // monitor its screen rect falls on, or the system DPI when no monitor matches.
  if (const Window* pw = find(s, parent)) {
    nw.dpi = pw->dpi;
  } else {
    const Rect r = screen_rect(s, nw);
    const Hmonitor m = monitor_from_rect_locked(s, r, kMonitorDefaultToPrimary);
    nw.dpi = s.system_dpi;
    for (const auto& mon : s.monitors) {
      if (mon.handle == m) nw.dpi = mon.dpi;
    }
  }
  const WndProc proc = nw.proc;
  CreateStruct cs{args.create_param, args.parent, args.style, args.ex_style, args.rect};
  // The lock is released before the procedure runs, so the procedure can call the functions here,
  // each of which takes `s.mu`.
  lk.unlock();

  // WM_NCCREATE must return nonzero and WM_CREATE must not return -1. WM_CREATE is not sent at all
  // when WM_NCCREATE fails.
  const bool ok = proc(h, kWmNcCreate, 0, reinterpret_cast<Lparam>(&cs)) != 0 &&
                  proc(h, kWmCreate, 0, reinterpret_cast<Lparam>(&cs)) != -1;
  if (ok) return h;
  lk.lock();
  // The procedure may already have destroyed the window, hence the check before tearing it down.
  if (find(s, h)) destroy_locked(lk, s, *me, h);
  return sys_error(kCall, kErrorInvalidWindowHandle);
}

SysResult<void> destroy_window(Hwnd hwnd) {
  constexpr std::string_view kCall = "DestroyWindow";
  State& s = state();
  Lock lk(s.mu);
  auto me = current_thread(s);
  Window* w = find(s, hwnd);
  if (!w) return sys_error(kCall, kErrorInvalidWindowHandle);
  if (auto code = take_injection(s, kCall, hwnd)) return sys_error(kCall, code);
  if (w->tid != me->tid) return sys_error(kCall, kErrorAccessDenied);  // only its own thread may
  if (w->destroying) return {};  // destroyed again from its own WM_DESTROY
  destroy_locked(lk, s, *me, hwnd);
  return {};
}

namespace sim::wm {

void destroy_locked(Lock& lk, State& s, ThreadState& me, Hwnd root) {
  std::vector<Hwnd> orphans;
  // `planned` comes from `plan_destroy` for the calling thread. Each planned window is marked
  // first, so a destroy_window from inside its WM_DESTROY returns early.
  const std::vector<Hwnd> planned = plan_destroy(s, root, me.tid, &orphans);
  for (Hwnd h : planned) {
    if (Window* w = find(s, h)) w->destroying = true;
  }
  // Only windows of the calling thread that still exist and have a procedure get notified. The
  // lock is released around each call.
  auto notify = [&](Hwnd h, std::uint32_t message) {
    Window* w = find(s, h);
    if (!w || w->tid != me.tid || !w->proc) return;
    const WndProc proc = w->proc;
    lk.unlock();
    proc(h, message, 0, 0);
    lk.lock();
  };
  // WM_DESTROY goes out in planned order, then orphans are handed over, then WM_NCDESTROY goes out
  // in reverse order.
  for (Hwnd h : planned) notify(h, kWmDestroy);
  hand_over_destroys(s, orphans);
  for (auto it = planned.rbegin(); it != planned.rend(); ++it) notify(*it, kWmNcDestroy);
  // Windows created below the doomed ones while their procedures ran go with them.
  std::vector<Hwnd> all = plan_destroy(s, root, me.tid);
  // Planned windows that no longer sit under `root` are added back, so every window that was
  // notified is erased.
  for (Hwnd h : planned) {
    if (std::find(all.begin(), all.end(), h) == all.end()) all.push_back(h);
  }
  erase_windows(s, all);
}

}  // namespace sim::wm

// ---- queries ----

Hwnd get_desktop_window() { return Hwnd{kDesktopRaw}; }

bool is_window(Hwnd hwnd) {
  State& s = state();
  Lock lk(s.mu);
  // The desktop handle counts as a window even though it has no record.
  return is_desktop(hwnd) || find(s, hwnd) != nullptr;
}

bool is_window_visible(Hwnd hwnd) {
  State& s = state();
  Lock lk(s.mu);
  const Window* w = find(s, hwnd);
  // An unknown handle is visible only if it is the desktop.
  if (!w) return is_desktop(hwnd);
  // Every ancestor up to the first parent without a record must carry WS_VISIBLE. Example: a
  // visible child of a hidden top-level window reads as hidden.
  for (; w; w = find(s, w->parent)) {
    if (!(w->style & kWsVisible)) return false;
    if (!w->parent) return false;  // orphaned while its thread has yet to finish destroying it
  }
  return true;
}

bool is_iconic(Hwnd hwnd) {
  State& s = state();
  Lock lk(s.mu);
  const Window* w = find(s, hwnd);
  return w && (w->style & kWsMinimize);
}

bool is_zoomed(Hwnd hwnd) {
  State& s = state();
  Lock lk(s.mu);
  const Window* w = find(s, hwnd);
  return w && (w->style & kWsMaximize);
}

bool is_window_enabled(Hwnd hwnd) {
  State& s = state();
  Lock lk(s.mu);
  const Window* w = find(s, hwnd);
  // An unknown handle reads as not enabled.
  return w && !(w->style & kWsDisabled);
}

bool is_child(Hwnd parent, Hwnd child) {
  State& s = state();
  Lock lk(s.mu);
  const Window* w = find(s, child);
  if (!w || !find(s, parent)) return false;
  // The walk starts at the child's parent, so a window is never its own child. Any depth of
  // nesting matches.
  for (w = find(s, w->parent); w; w = find(s, w->parent)) {
    if (w->h == parent) return true;
  }
  return false;
}

Hwnd get_parent(Hwnd hwnd) {
  State& s = state();
  Lock lk(s.mu);
  const Window* w = find(s, hwnd);
  if (!w) return {};
  // A child reports its parent while that parent exists. Any other window reports its owner, which
  // is null for an unowned top-level window.
  if (w->style & kWsChild) return find(s, w->parent) ? w->parent : Hwnd{};
  return w->owner;
}

Hwnd get_ancestor(Hwnd hwnd, unsigned flags) {
  State& s = state();
  Lock lk(s.mu);
  const Window* w = find(s, hwnd);
  if (!w) return {};
  // GA_PARENT returns the raw parent, with the message parent reported as null.
  if (flags == kGaParent) return w->parent == kHwndMessage ? Hwnd{} : w->parent;
  const Window* root = w;
  while (const Window* p = find(s, root->parent)) root = p;
  // The root is the last ancestor that has a record. GA_ROOTOWNER then climbs owners from there.
  // Any other flag answers null.
  if (flags == kGaRoot) return root->h;
  if (flags == kGaRootOwner) {
    while (const Window* o = find(s, root->owner)) root = o;
    return root->h;
  }
  return {};
}

Hwnd get_window(Hwnd hwnd, unsigned cmd) {
  State& s = state();
  Lock lk(s.mu);
  const Window* w = find(s, hwnd);
  // The desktop is handled before the record check because it has no record of its own.
  if (is_desktop(hwnd) && cmd == kGwChild) {
    const auto& c = s.windows[kDesktopRaw].children;
    return c.empty() ? Hwnd{} : c.front();
  }
  if (!w) return {};
  if (cmd == kGwChild) return w->children.empty() ? Hwnd{} : w->children.front();
  if (cmd == kGwOwner) return w->owner;
  const std::vector<Hwnd>* list = sibling_list(s, *w);
  // A window with no sibling list, or an empty one, answers null for every sibling command.
  if (!list || list->empty()) return {};
  auto pos = std::find(list->begin(), list->end(), hwnd);
  switch (cmd) {
    case kGwHwndFirst: return list->front();
    case kGwHwndLast: return list->back();
    // Next and previous are null at the ends of the list, or when the window is not in it.
    case kGwHwndNext: return pos == list->end() || pos + 1 == list->end() ? Hwnd{} : *(pos + 1);
    case kGwHwndPrev: return pos == list->begin() || pos == list->end() ? Hwnd{} : *(pos - 1);
    default: return {};
  }
}

ThreadProcessId get_window_thread_process_id(Hwnd hwnd) {
  State& s = state();
  Lock lk(s.mu);
  const Window* w = find(s, hwnd);
  // An unknown window answers zero thread and process ids.
  if (!w) return {};
  return {w->tid, w->pid};
}

SysResult<std::string> get_class_name(Hwnd hwnd, std::size_t buffer_units) {
  State& s = state();
  Lock lk(s.mu);
  // `buffer_units` counts the terminator, so one unit is left for it and a zero buffer gives an
  // empty name. Example: "Static" into 4 units gives "Sta". The desktop answers "#32769" before
  // any lookup or injection.
  if (is_desktop(hwnd)) return cut_utf16("#32769", buffer_units ? buffer_units - 1 : 0);
  const Window* w = find(s, hwnd);
  if (!w) return sys_error("GetClassNameW", kErrorInvalidWindowHandle);
  if (auto code = take_injection(s, "GetClassNameW", hwnd)) return sys_error("GetClassNameW", code);
  return cut_utf16(w->cls, buffer_units ? buffer_units - 1 : 0);
}

std::string internal_get_window_text(Hwnd hwnd, std::size_t buffer_units) {
  State& s = state();
  Lock lk(s.mu);
  const Window* w = find(s, hwnd);
  if (!w) return {};
  // Cut the same way as class names: at most `buffer_units` - 1 UTF-16 units.
  return cut_utf16(w->title, buffer_units ? buffer_units - 1 : 0);
}

// The simulation answers WM_GETTEXT from the kept text without running the window's thread.
std::string get_window_text(Hwnd hwnd, std::size_t buffer_units) { return internal_get_window_text(hwnd, buffer_units); }

std::size_t get_window_text_length(Hwnd hwnd) {
  State& s = state();
  Lock lk(s.mu);
  const Window* w = find(s, hwnd);
  // The length is counted in UTF-16 units; an unknown window gives 0.
  return w ? utf16_length(w->title) : 0;
}

SysResult<void> set_window_text(Hwnd hwnd, std::string_view text) {
  State& s = state();
  Lock lk(s.mu);
  Window* w = find(s, hwnd);
  if (!w) return sys_error("SetWindowTextW", kErrorInvalidWindowHandle);
  if (auto code = take_injection(s, "SetWindowTextW", hwnd)) return sys_error("SetWindowTextW", code);
  // Text that is not valid UTF-8 is kept lossily.
  w->title = base::text::utf8_lossy(text);
  return {};
}

SysResult<Rect> get_window_rect(Hwnd hwnd) {
  State& s = state();
  Lock lk(s.mu);
  // The desktop's rect is the whole virtual screen.
  if (is_desktop(hwnd)) return virtual_screen_locked(s);
  const Window* w = find(s, hwnd);
  if (!w) return sys_error("GetWindowRect", kErrorInvalidWindowHandle);
  if (auto code = take_injection(s, "GetWindowRect", hwnd)) return sys_error("GetWindowRect", code);
  return screen_rect(s, *w);
}

SysResult<Rect> get_client_rect(Hwnd hwnd) {
  State& s = state();
  Lock lk(s.mu);
  const Window* w = find(s, hwnd);
  if (!w) return sys_error("GetClientRect", kErrorInvalidWindowHandle);
  // The client rect always starts at 0,0 and never goes negative. Example: an 800x600 window with
  // insets 8,31,8,8 gives 784x561.
  const Rect frame = frame_insets(*w);
  return Rect{0, 0, std::max(0, w->rect.width() - frame.left - frame.right),
              std::max(0, w->rect.height() - frame.top - frame.bottom)};
}

SysResult<std::vector<Point>> map_window_points(Hwnd from, Hwnd to, std::vector<Point> points) {
  State& s = state();
  Lock lk(s.mu);
  for (Hwnd h : {from, to}) {
    // A null or desktop handle is accepted on either side.
    if (h && !is_desktop(h) && !find(s, h)) return sys_error("MapWindowPoints", kErrorInvalidWindowHandle);
  }
  if (auto code = take_injection(s, "MapWindowPoints")) return sys_error("MapWindowPoints", code);
  // Points move by the difference of the two client origins. Example: from origin (100,50) to
  // origin (0,0), point (10,10) becomes (110,60).
  const Point a = client_origin(s, from);
  const Point b = client_origin(s, to);
  for (Point& p : points) {
    p.x += a.x - b.x;
    p.y += a.y - b.y;
  }
  return points;
}

SysResult<std::intptr_t> get_window_long_ptr(Hwnd hwnd, int index) {
  State& s = state();
  Lock lk(s.mu);
  const Window* w = find(s, hwnd);
  if (!w) return sys_error("GetWindowLongPtrW", kErrorInvalidWindowHandle);
  if (auto code = take_injection(s, "GetWindowLongPtrW", hwnd)) return sys_error("GetWindowLongPtrW", code);
  switch (index) {
    // Styles are widened from 32 bits; user data and the procedure pointer come back whole.
    case kGwlStyle: return static_cast<std::intptr_t>(w->style);
    case kGwlExStyle: return static_cast<std::intptr_t>(w->ex_style);
    case kGwlpUserData: return w->user_data;
    case kGwlpWndProc: return reinterpret_cast<std::intptr_t>(w->proc);
    default: return sys_error("GetWindowLongPtrW", kErrorInvalidIndex);
  }
}

SysResult<std::intptr_t> set_window_long_ptr(Hwnd hwnd, int index, std::intptr_t value) {
  State& s = state();
  Lock lk(s.mu);
  Window* w = find(s, hwnd);
  if (!w) return sys_error("SetWindowLongPtrW", kErrorInvalidWindowHandle);
  if (auto code = take_injection(s, "SetWindowLongPtrW", hwnd)) return sys_error("SetWindowLongPtrW", code);
  // Each accepted index returns the value it had before the write.
  std::intptr_t old = 0;
  switch (index) {
    case kGwlStyle:
      old = static_cast<std::intptr_t>(w->style);
      w->style = static_cast<std::uint32_t>(value);
      return old;
    case kGwlExStyle:
      old = static_cast<std::intptr_t>(w->ex_style);
      // Only SetWindowPos moves a window in or out of the topmost band.
      w->ex_style = (static_cast<std::uint32_t>(value) & ~kWsExTopmost) | (w->ex_style & kWsExTopmost);
      return old;
    case kGwlpUserData:
      old = w->user_data;
      w->user_data = value;
      return old;
    case kGwlpWndProc:
      // The procedure can be replaced only on windows of our own process.
      if (w->pid != our_pid()) return sys_error("SetWindowLongPtrW", kErrorAccessDenied);
      old = reinterpret_cast<std::intptr_t>(w->proc);
      w->proc = reinterpret_cast<WndProc>(value);
      return old;
    default: return sys_error("SetWindowLongPtrW", kErrorInvalidIndex);
  }
}

SysResult<int> get_window_show_cmd(Hwnd hwnd) {
  State& s = state();
  Lock lk(s.mu);
  const Window* w = find(s, hwnd);
  if (!w) return sys_error("GetWindowPlacement", kErrorInvalidWindowHandle);
  // Minimize is tested before maximize, so a window carrying both flags reads as minimized.
  if (w->style & kWsMinimize) return kSwShowMinimized;
  if (w->style & kWsMaximize) return kSwShowMaximized;
  return kSwShowNormal;
}

// ---- position, z-order, visibility ----

namespace {

// WM_ACTIVATE and its WA_ACTIVE: the message, not the interface's (the program handles neither).
constexpr std::uint32_t kWmActivate = 0x0006;
// Wparam of the simulated activation sent with a show that activates.
constexpr Wparam kWaActive = 1;

// Delivers what Windows sends for a change of position or visibility: WM_SHOWWINDOW when `shown` is given,
// then WM_WINDOWPOSCHANGING, WM_ACTIVATE (WA_ACTIVE) when `activated`, and WM_WINDOWPOSCHANGED with `pos`.
// To the caller's own window during the call (the lock released around the procedure); to another thread
// of ours as sends it answers at its next retrieval; a simulated process's window gets nothing.
void notify_pos_change(Lock& lk, State& s, ThreadState& me, Hwnd hwnd, std::optional<bool> shown, WindowPos pos,
                       bool activated = false) {
  const Window* w = find(s, hwnd);
  // Windows whose thread is not real, such as a simulated process's, are skipped.
  if (!w || !w->proc) return;
  auto owner = s.threads.find(w->tid);
  if (owner == s.threads.end() || !owner->second->real) return;
  const WndProc proc = w->proc;
  // The position is held by shared ownership because queued sends can run after this function
  // returns. Each queued item keeps it alive.
  auto shared = std::make_shared<WindowPos>(pos);
  struct Note {
    std::uint32_t message;
    Wparam wparam;
  };
  std::vector<Note> notes;
  if (shown) notes.push_back({kWmShowWindow, *shown ? 1u : 0u});
  notes.push_back({kWmWindowPosChanging, 0});
  if (activated) notes.push_back({kWmActivate, kWaActive});
  notes.push_back({kWmWindowPosChanged, 0});
  const auto lparam_of = [&](const Note& n) {
    return n.message == kWmShowWindow || n.message == kWmActivate ? Lparam{0} : reinterpret_cast<Lparam>(shared.get());
  };
  if (w->tid == me.tid) {
    lk.unlock();
    for (const Note& n : notes) {
      // A message that destroys the window stops the remaining notes.
      if (!is_window(hwnd)) break;
      proc(hwnd, n.message, n.wparam, lparam_of(n));
    }
    lk.lock();
    return;
  }
  ThreadState& t = *owner->second;
  for (const Note& n : notes) {
    auto item = std::make_shared<SentItem>();
    item->hwnd = hwnd;
    item->message = n.message;
    item->wparam = n.wparam;
    item->lparam = lparam_of(n);
    // The target thread runs this later; a window destroyed by then answers 0 without calling its
    // procedure.
    item->call = [proc, hwnd, n, lp = item->lparam, shared]() -> Lresult {
      return is_window(hwnd) ? proc(hwnd, n.message, n.wparam, lp) : 0;
    };
    t.incoming.push_back(std::move(item));
  }
  // Wakes the owner thread so it retrieves the queued sends.
  t.cv.notify_all();
}

SysResult<void> set_pos_impl(std::string_view call, Hwnd hwnd, Hwnd insert_after, Rect rect, std::uint32_t flags) {
  State& s = state();
  Lock lk(s.mu);
  auto me = current_thread(s);
  if (!find(s, hwnd)) return sys_error(call, kErrorInvalidWindowHandle);
  if (auto code = take_injection(s, call, hwnd)) return sys_error(call, code);
  if (!(flags & kSwpAsyncWindowPos)) {
    // Without SWP_ASYNCWINDOWPOS the call waits for the window's thread to respond. The lock may
    // be released meanwhile, so the window is looked up again below.
    wait_until_responsive(lk, s, *me, hwnd);
  }
  Window* w = find(s, hwnd);
  if (!w) return sys_error(call, kErrorInvalidWindowHandle);
  // Inserting a window after itself leaves its z-order as it is.
  if (!(flags & kSwpNoZOrder) && insert_after != hwnd) {
    std::vector<Hwnd>* list = sibling_list(s, *w);
    Window* after = nullptr;
    const bool special = insert_after == kHwndTop || insert_after == kHwndBottom ||
                         insert_after == kHwndTopmost || insert_after == kHwndNotopmost;
    if (!special) {
      after = find(s, insert_after);
      if (!after) return sys_error(call, kErrorInvalidWindowHandle);
      // A named `insert_after` must share the window's parent.
      if (after->parent != w->parent) return sys_error(call, kErrorInvalidParameter);
    }
    if (list) {
      // The window leaves the list before `pos` is computed, so the index of `insert_after` is
      // taken in the list without it.
      std::erase(*list, hwnd);
      const bool top_level = is_desktop(w->parent);
      // The topmost flag changes only for top-level windows. HWND_BOTTOM clears it just as
      // HWND_NOTOPMOST does.
      if (top_level && insert_after == kHwndTopmost) w->ex_style |= kWsExTopmost;
      if (top_level && (insert_after == kHwndNotopmost || insert_after == kHwndBottom)) w->ex_style &= ~kWsExTopmost;
      std::size_t pos = 0;
      // HWND_TOP, HWND_TOPMOST and HWND_NOTOPMOST all start at 0 and are then clamped by band.
      // Example: HWND_NOTOPMOST becomes the first non-topmost window.
      if (insert_after == kHwndBottom) {
        pos = list->size();
      } else if (after) {
        pos = static_cast<std::size_t>(std::find(list->begin(), list->end(), insert_after) - list->begin()) + 1;
      }
      insert_in_band(s, *list, *w, pos);
    }
  }
  const Rect before = w->rect;
  // A move keeps the old size at the new top-left. A size then applies `rect`'s width and height
  // from the current top-left.
  if (!(flags & kSwpNoMove)) {
    const int wd = w->rect.width(), ht = w->rect.height();
    w->rect = {rect.left, rect.top, rect.left + wd, rect.top + ht};
  }
  if (!(flags & kSwpNoSize)) {
    w->rect.right = w->rect.left + rect.width();
    w->rect.bottom = w->rect.top + rect.height();
  }
  if (flags & kSwpShowWindow) w->style |= kWsVisible;
  if (flags & kSwpHideWindow) w->style &= ~kWsVisible;
  // WinEvents see only real changes of the rectangle.
  if (w->rect != before) raise_win_event_locked(s, kEventObjectLocationChange, hwnd, kObjidWindow, kChildidSelf);
  std::uint32_t reported = flags;
  // The reported flags also tell the procedure when the size or the position stayed the same.
  if (w->rect.width() == before.width() && w->rect.height() == before.height()) reported |= kSwpNoClientSize;
  if (w->rect.left == before.left && w->rect.top == before.top) reported |= kSwpNoClientMove;
  const WindowPos pos{hwnd, insert_after, w->rect.left, w->rect.top, w->rect.width(), w->rect.height(), reported};
  notify_pos_change(lk, s, *me, hwnd, std::nullopt, pos);
  return {};
}

SysResult<bool> show_impl(std::string_view call, Hwnd hwnd, int cmd, bool wait) {
  State& s = state();
  Lock lk(s.mu);
  auto me = current_thread(s);
  if (!find(s, hwnd)) return sys_error(call, kErrorInvalidWindowHandle);
  if (auto code = take_injection(s, call, hwnd)) return sys_error(call, code);
  if (wait) wait_until_responsive(lk, s, *me, hwnd);
  Window* w = find(s, hwnd);
  if (!w) return sys_error(call, kErrorInvalidWindowHandle);
  // The visibility before the command is what the call returns.
  const bool was_visible = w->style & kWsVisible;
  const bool was_minimized = w->style & kWsMinimize;
  switch (cmd) {
    case kSwHide: w->style &= ~kWsVisible; break;
    case kSwShowMinimized:
    case kSwMinimize:
    case 7:  // SW_SHOWMINNOACTIVE
      w->style = (w->style | kWsVisible | kWsMinimize) & ~kWsMaximize;
      break;
    case kSwShowMaximized: w->style = (w->style | kWsVisible | kWsMaximize) & ~kWsMinimize; break;
    case kSwShowNormal:
    case kSwRestore: w->style = (w->style | kWsVisible) & ~(kWsMinimize | kWsMaximize); break;
    // Any command not listed above only makes the window visible.
    default: w->style |= kWsVisible; break;
  }
  // Minimize WinEvents are raised only on a transition into or out of minimized.
  if (const bool minimized = w->style & kWsMinimize; minimized != was_minimized) {
    raise_win_event_locked(s, minimized ? kEventSystemMinimizeStart : kEventSystemMinimizeEnd, hwnd, kObjidWindow,
                           kChildidSelf);
  }
  if (const bool visible = w->style & kWsVisible; visible != was_visible) {
    // Showing a top-level window activates it, unless the command says not to (the simulation does not
    // move the foreground or focus with it).
    const bool activates = visible && is_desktop(w->parent) && cmd != kSwShowNa && cmd != kSwShowNoActivate &&
                           cmd != kSwMinimize && cmd != 7;
    // A show that activates omits SWP_NOACTIVATE. Move, size and z-order are always reported
    // unchanged.
    const std::uint32_t flags = kSwpNoSize | kSwpNoMove | kSwpNoZOrder | (activates ? 0 : kSwpNoActivate) |
                                kSwpNoClientSize | kSwpNoClientMove | (visible ? kSwpShowWindow : kSwpHideWindow);
    const WindowPos pos{hwnd, {}, w->rect.left, w->rect.top, w->rect.width(), w->rect.height(), flags};
    notify_pos_change(lk, s, *me, hwnd, visible, pos, activates);
  }
  return was_visible;
}

}  // namespace

SysResult<void> set_window_pos(Hwnd hwnd, Hwnd insert_after, Rect rect, std::uint32_t flags) {
  // Thin wrapper: every argument is passed as given under the SetWindowPos name.
  return set_pos_impl("SetWindowPos", hwnd, insert_after, rect, flags);
}

SysResult<void> move_window(Hwnd hwnd, Rect rect) {
  // MoveWindow never changes z-order or activation.
  return set_pos_impl("MoveWindow", hwnd, {}, rect, kSwpNoZOrder | kSwpNoActivate);
}

// ShowWindow waits for the window's thread; ShowWindowAsync does not.
SysResult<bool> show_window(Hwnd hwnd, int cmd) { return show_impl("ShowWindow", hwnd, cmd, true); }

SysResult<bool> show_window_async(Hwnd hwnd, int cmd) { return show_impl("ShowWindowAsync", hwnd, cmd, false); }

SysResult<bool> enable_window(Hwnd hwnd, bool enable) {
  State& s = state();
  Lock lk(s.mu);
  Window* w = find(s, hwnd);
  if (!w) return sys_error("EnableWindow", kErrorInvalidWindowHandle);
  const bool was_disabled = w->style & kWsDisabled;
  if (enable) w->style &= ~kWsDisabled;
  else w->style |= kWsDisabled;
  // The state before the change is returned: true if the window was disabled.
  return was_disabled;
}

SysResult<Hwnd> set_parent(Hwnd hwnd, Hwnd new_parent) {
  constexpr std::string_view kCall = "SetParent";
  State& s = state();
  Lock lk(s.mu);
  auto me = current_thread(s);
  Window* w = find(s, hwnd);
  if (!w) return sys_error(kCall, kErrorInvalidWindowHandle);
  // A null parent or the desktop makes the window top-level.
  const bool to_top = !new_parent || is_desktop(new_parent);
  const bool to_message = new_parent == kHwndMessage;
  Window* p = to_top || to_message ? nullptr : find(s, new_parent);
  if (!to_top && !to_message && !p) return sys_error(kCall, kErrorInvalidWindowHandle);
  // Rejects a new parent that is the window itself or one of its descendants.
  for (const Window* a = p; a; a = find(s, a->parent)) {
    if (a->h == hwnd) return sys_error(kCall, kErrorInvalidParameter);
  }
  // The window and its new parent must share a DPI awareness.
  if (p && p->awareness != w->awareness) return sys_error(kCall, kErrorInvalidState);
  if (auto code = take_injection(s, kCall, hwnd)) return sys_error(kCall, code);
  wait_until_responsive(lk, s, *me, hwnd);
  // The wait may release the lock, so the window and the new parent are looked up again.
  w = find(s, hwnd);
  if (!w) return sys_error(kCall, kErrorInvalidWindowHandle);
  if (!to_top && !to_message && !find(s, new_parent)) return sys_error(kCall, kErrorInvalidWindowHandle);
  // The message parent is reported as null, the same as in `get_ancestor`.
  const Hwnd old = w->parent == kHwndMessage ? Hwnd{} : w->parent;
  unlink(s, *w);
  link_top(s, *w, to_message ? kHwndMessage : (to_top ? Hwnd{kDesktopRaw} : new_parent));
  return old;
}

SysResult<void> set_layered_window_alpha(Hwnd hwnd, std::uint8_t alpha) {
  constexpr std::string_view kCall = "SetLayeredWindowAttributes";
  State& s = state();
  Lock lk(s.mu);
  Window* w = find(s, hwnd);
  if (!w) return sys_error(kCall, kErrorInvalidWindowHandle);
  if (auto code = take_injection(s, kCall, hwnd)) return sys_error(kCall, code);
  // Only windows with WS_EX_LAYERED take an alpha.
  if (!(w->ex_style & kWsExLayered)) return sys_error(kCall, kErrorInvalidParameter);
  w->alpha = alpha;
  return {};
}

SysResult<void> redraw_window(Hwnd hwnd, std::uint32_t flags) {
  constexpr std::string_view kCall = "RedrawWindow";
  State& s = state();
  Lock lk(s.mu);
  if (hwnd && !is_desktop(hwnd) && !find(s, hwnd)) return sys_error(kCall, kErrorInvalidWindowHandle);
  if (auto code = take_injection(s, kCall, hwnd)) return sys_error(kCall, code);
  // Each call is recorded with its flags and time; a null handle is recorded as the desktop.
  s.redraws.push_back(sim::RedrawRecord{hwnd ? hwnd : Hwnd{kDesktopRaw}, flags, base::clock::steady_ms()});
  return {};
}

// ---- enumeration and search ----

void enum_windows(const std::function<bool(Hwnd)>& callback) {
  std::vector<Hwnd> tops;
  {
    State& s = state();
    Lock lk(s.mu);
    // The top-level list is copied under the lock. Callbacks then run without it, so they can call
    // back in, and windows destroyed meanwhile are skipped.
    tops = s.windows[kDesktopRaw].children;
  }
  for (Hwnd h : tops) {
    if (!is_window(h)) continue;
    // A callback returning false ends the enumeration.
    if (!callback(h)) return;
  }
}

void enum_child_windows(Hwnd parent, const std::function<bool(Hwnd)>& callback) {
  std::vector<Hwnd> all;
  {
    State& s = state();
    Lock lk(s.mu);
    // The same snapshot scheme covers all descendants, taken in pre-order.
    collect_descendants(s, parent, all);
  }
  for (Hwnd h : all) {
    if (!is_window(h)) continue;
    if (!callback(h)) return;
  }
}

Hwnd find_window(std::optional<std::string_view> class_name, std::optional<std::string_view> title) {
  {
    State& s = state();
    Lock lk(s.mu);
    // An injected failure is stored as the last error and the search is not run.
    if (const std::uint32_t code = take_injection(s, "FindWindowW")) {
      set_last_error(code);
      return {};
    }
  }
  return find_window_ex({}, {}, class_name, title);
}

Hwnd find_window_ex(Hwnd parent, Hwnd child_after, std::optional<std::string_view> class_name,
                    std::optional<std::string_view> title) {
  State& s = state();
  Lock lk(s.mu);
  const std::vector<Hwnd>* list = nullptr;
  // A null parent or the desktop searches top-level windows; kHwndMessage searches message-only
  // windows.
  if (!parent || is_desktop(parent)) list = &s.windows[kDesktopRaw].children;
  else if (parent == kHwndMessage) list = &s.message_windows;
  else if (const Window* p = find(s, parent)) list = &p->children;
  if (!list) return {};
  auto pos = list->begin();
  // The search starts just after `child_after`, which must be in that list. Example: [A,B,C] with
  // `child_after` B tests only C.
  if (child_after) {
    pos = std::find(list->begin(), list->end(), child_after);
    if (pos == list->end()) return {};
    ++pos;
  }
  for (; pos != list->end(); ++pos) {
    const Window* w = find(s, *pos);
    // Class and title both compare ignoring case, and an absent one matches anything.
    if (w && name_matches(class_name, w->cls) && name_matches(title, w->title)) return w->h;
  }
  return {};
}

// ---- hit testing and foreground ----

Hwnd window_from_point(Point p) {
  State& s = state();
  Lock lk(s.mu);
  return window_from_point_locked(s, p);
}

Hwnd get_foreground_window() {
  State& s = state();
  Lock lk(s.mu);
  return s.foreground;
}

bool set_foreground_window(Hwnd hwnd) {
  State& s = state();
  Lock lk(s.mu);
  // A held foreground lock refuses the change, as does an unknown window.
  if (!find(s, hwnd) || s.foreground_lock) return false;
  if (take_injection(s, "SetForegroundWindow", hwnd)) return false;
  // Setting the current foreground window again succeeds without recording a change or raising an
  // event.
  if (s.foreground != hwnd) {
    s.foreground = hwnd;
    s.foreground_changes.push_back(hwnd);
    raise_win_event_locked(s, kEventSystemForeground, hwnd, kObjidWindow, kChildidSelf);
  }
  return true;
}

SysResult<std::uint32_t> get_window_cloaked(Hwnd hwnd) {
  constexpr std::string_view kCall = "DwmGetWindowAttribute";
  State& s = state();
  Lock lk(s.mu);
  const Window* w = find(s, hwnd);
  // An unknown window fails with E_INVALIDARG, and a window marked to fail the query fails with
  // E_FAIL before any injection is consumed.
  if (!w) return sys_error(kCall, kHrEInvalidArg);
  if (w->cloak_query_fails) return sys_error(kCall, kHrEFail);
  if (auto code = take_injection(s, kCall, hwnd)) return sys_error(kCall, code);
  return w->cloak;
}

// ---- DPI ----

DpiAwarenessContext get_thread_dpi_awareness_context() {
  State& s = state();
  Lock lk(s.mu);
  // Every thread reports the awareness of the process.
  return s.process_awareness;
}

SysResult<void> set_process_dpi_awareness_context(DpiAwarenessContext context) {
  State& s = state();
  Lock lk(s.mu);
  if (auto code = take_injection(s, "SetProcessDpiAwarenessContext")) {
    return sys_error("SetProcessDpiAwarenessContext", code);
  }
  // The awareness can be set once per process. Injection is checked first, so an injected failure
  // does not use up that one set.
  if (s.process_awareness_set) return sys_error("SetProcessDpiAwarenessContext", kErrorAccessDenied);
  s.process_awareness_set = true;
  s.process_awareness = context;
  return {};
}

int get_awareness_from_dpi_awareness_context(DpiAwarenessContext context) {
  switch (context) {
    case DpiAwarenessContext::Unaware:
    case DpiAwarenessContext::UnawareGdiScaled: return 0;
    case DpiAwarenessContext::SystemAware: return 1;
    case DpiAwarenessContext::PerMonitorAware:
    case DpiAwarenessContext::PerMonitorAwareV2: return 2;
  }
  // Reached only for a value outside the listed contexts.
  return -1;
}

std::uint32_t get_dpi_for_window(Hwnd hwnd) {
  State& s = state();
  Lock lk(s.mu);
  const Window* w = find(s, hwnd);
  // An unknown window reads as DPI 0.
  return w ? w->dpi : 0;
}

std::uint32_t get_dpi_for_system() {
  State& s = state();
  Lock lk(s.mu);
  return s.system_dpi;
}

}  // namespace platform
