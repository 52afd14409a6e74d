/*
 * Keeps the simulated window manager's shared state: one process-wide State, created on first use
 * and never freed, holding windows, threads, processes, monitors, registrations and posted-message
 * logs. Threads are registered lazily by current_thread and tied to a generation that reset_locked
 * advances, so records from before a reset are dropped rather than reused. Windows form a tree
 * through parent/children lists and owner links; geometry helpers turn parent-relative rects into
 * screen coordinates for hit testing. Destruction is planned first (plan_destroy), then applied
 * (erase_windows), with windows of other real threads handed to those threads instead.
 */
#include "platform/sim/wm_state.h"

#include <unistd.h>

#include <algorithm>

#include "base/clock.h"
#include "base/once.h"
#include "base/text.h"
#include "base/thread.h"

namespace platform::sim::wm {

namespace {

// First handle values: deterministic, even, well away from the special values (0, 1, -1, -2, -3, 0xFFFF).
constexpr std::uintptr_t kFirstHandle = 0x20010;
constexpr std::uintptr_t kHandleStep = 0x10;
// Thread ids and simulated foreign pids both advance in steps of 4 from these starts.
constexpr std::uint32_t kFirstTid = 0x1000;
constexpr std::uint32_t kFirstForeignPid = 0x2000;

// The calling thread's record; re-registered when a reset started a new generation.
struct ThreadSlot {
  std::shared_ptr<ThreadState> ts;
  std::uint64_t generation = 0;
  // Runs when the thread ends; a record from an older generation was already cleared by the reset,
  // so only a current one is torn down.
  ~ThreadSlot() {
    if (!ts) return;
    State& s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    if (generation == s.generation) on_thread_exit(s, ts->tid);
  }
};
thread_local ThreadSlot t_slot;

// A thread of this process blocked outside a message wait answers no call on its windows meanwhile
// (wait_until_responsive). Only the thread's own counter changes: no lock, since the waiting thread may
// hold any mutex, the window manager's included.
void on_plain_wait(bool begins) {
  ThreadState* me = t_slot.ts.get();
  if (!me) return;  // a thread the window manager never met owns no window
  // Waits may nest: each begin adds one and each end removes one, so the count is nonzero while
  // any plain wait is open.
  me->plain_waits.fetch_add(begins ? 1 : -1, std::memory_order_acq_rel);
}

}  // namespace

State& state() {
  // Never destroyed: threads may still call in while the process ends.
  static State* const s = [] {
    auto* p = new State();
    // Runs before the pointer is published, so the first generation is 1 and a fresh slot's
    // generation 0 never matches, forcing current_thread to register each thread on first use.
    reset_locked(*p);
    base::clock::set_plain_wait_observer(&on_plain_wait);
    return p;
  }();
  return *s;
}

std::uint32_t our_pid() { return static_cast<std::uint32_t>(::getpid()); }

std::uint32_t allocate_foreign_pid(State& s) {
  std::uint32_t pid = s.next_foreign_pid;
  while (pid == our_pid() || s.processes.contains(pid)) pid += 4;
  s.next_foreign_pid = pid + 4;
  return pid;
}

void reset_locked(State& s) {
  ++s.generation;
  // Wake every thread still waiting so it notices the new generation.
  for (auto& [tid, t] : s.threads) {
    t->exited = true;
    t->cv.notify_all();
    // Sends still in flight to the thread fail with an invalid-handle error and their senders are
    // woken, so none blocks across the reset.
    for (auto& item : t->incoming) {
      item->done = true;
      item->error = kErrorInvalidWindowHandle;
      if (item->sender) item->sender->cv.notify_all();
    }
  }
  // Thread slots still hold their old records; the generation mismatch makes current_thread
  // register them again and keeps their destructors from touching the new tables.
  s.threads.clear();
  s.windows.clear();
  s.message_windows.clear();
  s.next_handle = kFirstHandle;
  s.forced_handle.reset();
  s.next_tid = kFirstTid;
  s.next_foreign_pid = kFirstForeignPid;
  s.processes.clear();
  s.processes[our_pid()] = Process{our_pid(), "quillmere.exe", {}};
  s.injections.clear();
  s.posted_log.clear();
  // Per-thread limit on queued posted messages, checked by enqueue_posted.
  s.queue_limit = 10000;
  s.foreground = {};
  s.foreground_lock = false;
  s.foreground_changes.clear();
  s.process_awareness = DpiAwarenessContext::PerMonitorAwareV2;
  s.process_awareness_set = false;
  s.system_dpi = 96;
  s.monitors.clear();
  s.next_monitor = 0x30001;
  s.after_enumeration = nullptr;
  // One monitor at 96 DPI covering 1920x1080, whose work area stops 40 pixels short of the bottom.
  s.monitors.push_back(MonitorRec{Hmonitor{s.next_monitor++}, {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 96, true,
                                  "\\\\.\\DISPLAY1",
                                  "\\\\?\\DISPLAY#SIM1001#5&1a2b3c4d&0&UID1#{e6f07b5f-ee97-4a90-b076-33f57bf4eaa7}",
                                  "Generic PnP Monitor"});
  s.power_registrations.clear();
  s.next_power_handle = 0x40001;
  s.display_state = 1;
  s.session_registrations.clear();
  s.redraws.clear();

  // The desktop is rebuilt on each reset; it sits in s.windows so children lists hang off it, but
  // find never returns it.
  Window desktop;
  desktop.h = Hwnd{kDesktopRaw};
  desktop.cls = "#32769";
  desktop.style = kWsVisible | kWsPopup | kWsClipChildren;
  desktop.rect = {0, 0, 1920, 1080};
  s.windows[kDesktopRaw] = std::move(desktop);
}

std::shared_ptr<ThreadState> current_thread(State& s) {
  // The cached record is reused only within the generation it was made in; otherwise a new tid is
  // taken and the slot overwritten.
  if (t_slot.ts && t_slot.generation == s.generation) return t_slot.ts;
  auto t = std::make_shared<ThreadState>();
  t->tid = s.next_tid;
  s.next_tid += 4;
  t->pid = our_pid();
  t->real = true;
  t->name = base::current_thread_name();
  s.threads[t->tid] = t;
  t_slot.ts = t;
  t_slot.generation = s.generation;
  return t;
}

bool is_desktop(Hwnd h) { return h.raw == kDesktopRaw; }

Window* find(State& s, Hwnd h) {
  // Null and desktop handles give nullptr even though the desktop has an entry.
  if (!h || is_desktop(h)) return nullptr;
  auto it = s.windows.find(h.raw);
  return it == s.windows.end() ? nullptr : &it->second;
}

std::vector<Hwnd>* sibling_list(State& s, const Window& w) {
  // Message-only windows share one list; a window with no parent is in no list and gets nullptr.
  if (w.parent == kHwndMessage) return &s.message_windows;
  if (!w.parent) return nullptr;
  auto it = s.windows.find(w.parent.raw);
  return it == s.windows.end() ? nullptr : &it->second.children;
}

void unlink(State& s, Window& w) {
  if (auto* list = sibling_list(s, w)) std::erase(*list, w.h);
  w.parent = {};
}

void link_top(State& s, Window& w, Hwnd parent) {
  // A null or desktop parent both make the window top-level under the desktop.
  w.parent = is_desktop(parent) || !parent ? Hwnd{kDesktopRaw} : parent;
  std::vector<Hwnd>* list = sibling_list(s, w);
  if (!list) return;
  auto pos = list->begin();
  // Top-level windows keep the topmost band above the others.
  if (is_desktop(w.parent) && !(w.ex_style & kWsExTopmost)) {
    while (pos != list->end()) {
      const Window* o = find(s, *pos);
      if (!o || !(o->ex_style & kWsExTopmost)) break;
      ++pos;
    }
  }
  list->insert(pos, w.h);
}

Rect frame_insets(const Window& w) {
  // Windows 10's metrics at 96 DPI: SM_CYCAPTION 23, SM_CXSIZEFRAME 4 with SM_CXPADDEDBORDER 4,
  // SM_CXDLGFRAME 3, SM_CXBORDER 1 (AdjustWindowRectEx's rules).
  const auto at_dpi = [&](int px) { return static_cast<int>((static_cast<std::int64_t>(px) * w.dpi + 48) / 96); };
  int frame = 0;
  if (w.style & kWsThickFrame) frame = at_dpi(8);
  else if (w.style & kWsDlgFrame) frame = at_dpi(3);
  else if ((w.style & kWsBorder) || !(w.style & (kWsChild | kWsPopup))) frame = 1;
  // The caption counts only when every bit of kWsCaption is set, not one alone.
  const int caption = (w.style & kWsCaption) == kWsCaption ? at_dpi(23) : 0;
  return Rect{frame, frame + caption, frame, frame};
}

Point client_origin(State& s, Hwnd h) {
  Point p;
  // Each rect is relative to its parent's client area, so the origin sums rect corner plus frame
  // insets up the chain until the desktop (find gives nullptr) or a message-only parent. A
  // thick-framed captioned top-level window at (100, 50), 96 DPI, has its client origin at (108,
  // 81).
  for (Window* w = find(s, h); w; w = find(s, w->parent)) {
    const Rect frame = frame_insets(*w);
    p.x += w->rect.left + frame.left;
    p.y += w->rect.top + frame.top;
    if (w->parent == kHwndMessage) break;
  }
  return p;
}

Rect screen_rect(State& s, const Window& w) {
  // A top-level window's parent is the desktop, whose origin is (0, 0), so its rect is already in
  // screen coordinates.
  const Point o = client_origin(s, w.parent);
  return {w.rect.left + o.x, w.rect.top + o.y, w.rect.right + o.x, w.rect.bottom + o.y};
}

std::uint32_t take_injection(State& s, std::string_view call, Hwnd hwnd) {
  // Only the first entry matching the call name and, if set, the window is used. With skip 1 and
  // remaining 2 the calls return 0, code, code, and the entry is then removed; remaining 0 never
  // expires.
  for (auto it = s.injections.begin(); it != s.injections.end(); ++it) {
    if (it->call != call) continue;
    if (it->only && it->only != hwnd) continue;
    if (it->skip > 0) {
      --it->skip;
      return 0;
    }
    const std::uint32_t code = it->code;
    if (it->remaining > 0 && --it->remaining == 0) s.injections.erase(it);
    return code;
  }
  return 0;
}

namespace {

// The lower-case partner of a UTF-16 unit in the scripts whose names users type (Latin, Greek, Cyrillic,
// Armenian, full-width Latin), the pairs Windows' own case table folds; other units are unchanged.
char16_t fold_unit(char16_t c) {
  const auto in = [c](char16_t lo, char16_t hi) { return c >= lo && c <= hi; };
  // In these blocks capitals sit on even (or, for odd_upper, odd) code units and the lower case
  // follows at +1; the other parity is already lower case and stays.
  const auto even_upper = [c] { return static_cast<char16_t>(c % 2 == 0 ? c + 1 : c); };
  const auto odd_upper = [c] { return static_cast<char16_t>(c % 2 == 1 ? c + 1 : c); };
  if (in(u'A', u'Z') || (in(0xC0, 0xDE) && c != 0xD7)) return static_cast<char16_t>(c + 0x20);
  if (in(0x100, 0x12F) || in(0x132, 0x137) || in(0x14A, 0x177)) return even_upper();
  if (in(0x139, 0x148) || in(0x179, 0x17E)) return odd_upper();
  if (c == 0x178) return 0xFF;
  if (c == 0x386) return 0x3AC;
  if (in(0x388, 0x38A)) return static_cast<char16_t>(c + 0x25);
  if (c == 0x38C) return 0x3CC;
  if (in(0x38E, 0x38F)) return static_cast<char16_t>(c + 0x3F);
  if ((in(0x391, 0x3AB) && c != 0x3A2) || in(0x410, 0x42F)) return static_cast<char16_t>(c + 0x20);
  if (in(0x400, 0x40F)) return static_cast<char16_t>(c + 0x50);
  if (in(0x460, 0x481) || in(0x48A, 0x4BF) || in(0x1E00, 0x1E95) || in(0x1EA0, 0x1EFF)) return even_upper();
  if (in(0x531, 0x556)) return static_cast<char16_t>(c + 0x30);
  if (in(0xFF21, 0xFF3A)) return static_cast<char16_t>(c + 0x20);
  return c;
}

}  // namespace

std::string lower(std::string_view s) {
  // ASCII fast path: folding touches only A-Z, with no round trip through UTF-16.
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(fold_unit(static_cast<char16_t>(c)));
    return out;
  }
  // Names are UTF-16 on Windows: bytes that are not UTF-8 read as U+FFFD there, and here.
  std::u16string units = base::text::utf8_to_utf16(s);
  for (char16_t& c : units) c = fold_unit(c);
  return base::text::utf16_to_utf8_lossy(units);
}

namespace {
// Length in bytes of the UTF-8 sequence starting with `c` (1 for a stray byte).
std::size_t seq_len(unsigned char c) {
  // Lead bytes 0xF8 and up, like continuation bytes, count as single stray bytes.
  if (c >= 0xF0 && c < 0xF8) return 4;
  if (c >= 0xE0) return c < 0xF0 ? 3 : 1;
  if (c >= 0xC0) return 2;
  return 1;
}
}  // namespace

std::string cut_utf16(std::string_view s, std::size_t units) {
  std::size_t i = 0, used = 0;
  while (i < s.size()) {
    // A sequence cut short by the end of the input counts only the bytes left.
    const std::size_t n = std::min(seq_len(static_cast<unsigned char>(s[i])), s.size() - i);
    const std::size_t u = n == 4 ? 2 : 1;
    // Four-byte sequences take two UTF-16 units. "a" followed by an emoji, cut to 2 units, gives
    // "a" plus U+FFFD; cut to 1 unit, it gives just "a".
    if (used + u > units) {
      // The first half of a surrogate pair alone: Windows' copy ends in it, read back as U+FFFD.
      if (used < units) return std::string(s.substr(0, i)) + "\xEF\xBF\xBD";
      break;
    }
    used += u;
    i += n;
  }
  return std::string(s.substr(0, i));
}

std::size_t utf16_length(std::string_view s) {
  std::size_t i = 0, used = 0;
  while (i < s.size()) {
    const std::size_t n = std::min(seq_len(static_cast<unsigned char>(s[i])), s.size() - i);
    used += n == 4 ? 2 : 1;
    i += n;
  }
  return used;
}

std::uint32_t enqueue_posted(State& s, ThreadState& t, const Msg& msg, std::shared_ptr<void> payload, bool defer_notify) {
  // Every accepted post is logged, also for simulated threads that have no queue; a rejected one
  // is removed from the log again.
  auto& log = s.posted_log[t.tid];
  log.push_back(PostedRecord{msg.hwnd, msg.message, msg.wparam, msg.lparam, base::clock::steady_ms()});
  // A simulated process takes posted messages without a queue of ours; they are only recorded.
  if (!t.real) return 0;
  if (t.posted.size() >= s.queue_limit) {
    log.pop_back();
    return kErrorNotEnoughQuota;
  }
  t.posted.push_back(QueuedMsg{msg, std::move(payload)});
  // With defer_notify the waiter is not woken here, so the caller must notify after queueing.
  if (!defer_notify) t.cv.notify_all();
  return 0;
}

void broadcast_locked(State& s, std::uint32_t message, Wparam wparam, Lparam lparam,
                      const std::function<std::shared_ptr<void>()>& make_payload) {
  auto desk = s.windows.find(kDesktopRaw);
  if (desk == s.windows.end()) return;
  // Walks a copy of the desktop's children; windows whose thread is unknown get nothing.
  const std::vector<Hwnd> tops = desk->second.children;
  for (Hwnd h : tops) {
    Window* w = find(s, h);
    if (!w) continue;
    auto t = s.threads.find(w->tid);
    if (t == s.threads.end()) continue;
    // A payload is built per window and its address replaces lparam; the queued message keeps the
    // payload alive.
    std::shared_ptr<void> payload = make_payload ? make_payload() : nullptr;
    Msg m{h, message, wparam, payload ? reinterpret_cast<Lparam>(payload.get()) : lparam,
          static_cast<std::uint32_t>(base::clock::steady_ms()), {}};
    enqueue_posted(s, *t->second, m, std::move(payload));
  }
}

void post_display_state_locked(State& s, Hwnd hwnd) {
  Window* w = find(s, hwnd);
  if (!w) return;
  auto t = s.threads.find(w->tid);
  if (t == s.threads.end()) return;
  // Carries the current display state as 4 bytes of data, kept alive by the queued message.
  auto setting = std::make_shared<PowerBroadcastSetting>();
  setting->power_setting = kGuidConsoleDisplayState;
  setting->data_length = 4;
  setting->data = s.display_state;
  const Msg m{hwnd, kWmPowerBroadcast, kPbtPowerSettingChange, reinterpret_cast<Lparam>(setting.get()),
              static_cast<std::uint32_t>(base::clock::steady_ms()), {}};
  enqueue_posted(s, *t->second, m, std::move(setting));
}

namespace {
void plan_walk(State& s, Hwnd h, std::uint32_t destroyer, std::vector<Hwnd>& out, std::vector<Hwnd>* deferred) {
  Window* w = find(s, h);
  // out is both the result and the visited set, so a window reached as both child and owned window
  // appears once.
  if (!w || std::find(out.begin(), out.end(), h) != out.end()) return;
  out.push_back(h);
  std::vector<Hwnd> below = w->children;
  for (auto& [raw, o] : s.windows) {
    if (o.owner == h) below.push_back(o.h);
  }
  for (Hwnd c : below) {
    Window* cw = find(s, c);
    if (!cw) continue;
    auto ct = s.threads.find(cw->tid);
    // Windows of simulated threads, and of the destroyer itself, are collected here; those of
    // another real thread are detached and either returned through deferred or handed over at
    // once.
    const bool other_real_thread = cw->tid != destroyer && ct != s.threads.end() && ct->second->real;
    if (other_real_thread) {
      // Its own thread finishes it at its next retrieval; until then it is an orphan.
      unlink(s, *cw);
      if (cw->owner == h) cw->owner = {};
      if (deferred) deferred->push_back(c);
      else hand_over_destroys(s, {c});
      continue;
    }
    plan_walk(s, c, destroyer, out, deferred);
  }
}
}  // namespace

std::vector<Hwnd> plan_destroy(State& s, Hwnd root, std::uint32_t destroyer, std::vector<Hwnd>* deferred) {
  std::vector<Hwnd> out;
  // Pre-order, root first; empty when root is null, the desktop or unknown.
  plan_walk(s, root, destroyer, out, deferred);
  return out;
}

void hand_over_destroys(State& s, const std::vector<Hwnd>& orphans) {
  for (Hwnd c : orphans) {
    Window* w = find(s, c);
    if (!w) continue;
    auto t = s.threads.find(w->tid);
    if (t == s.threads.end()) continue;
    // The owning thread finishes the window itself when woken.
    t->second->pending_destroys.push_back(c);
    t->second->cv.notify_all();
  }
}

void erase_windows(State& s, const std::vector<Hwnd>& doomed) {
  for (Hwnd h : doomed) {
    Window* w = find(s, h);
    // Already-erased handles are skipped, so duplicates in doomed are harmless.
    if (!w) continue;
    unlink(s, *w);
    auto t = s.threads.find(w->tid);
    if (t != s.threads.end()) {
      ThreadState& ts = *t->second;
      std::erase_if(ts.timers, [&](const Timer& tm) { return tm.hwnd == h; });
      std::erase_if(ts.posted, [&](const QueuedMsg& m) { return m.msg.hwnd == h; });
      std::erase(ts.pending_destroys, h);
      // Sends still in flight to this window fail with an invalid-handle error and wake their
      // senders.
      for (auto it = ts.incoming.begin(); it != ts.incoming.end();) {
        if ((*it)->hwnd == h) {
          (*it)->done = true;
          (*it)->error = kErrorInvalidWindowHandle;
          if ((*it)->sender) (*it)->sender->cv.notify_all();
          it = ts.incoming.erase(it);
        } else {
          ++it;
        }
      }
    }
    if (s.foreground == h) s.foreground = {};
    std::erase_if(s.power_registrations, [&](const auto& kv) { return kv.second.hwnd == h; });
    std::erase(s.session_registrations, h);
    for (auto& [raw, o] : s.windows) {
      if (o.owner == h) o.owner = {};
    }
    s.windows.erase(h.raw);
  }
}

void on_thread_exit(State& s, std::uint32_t tid) {
  auto it = s.threads.find(tid);
  if (it == s.threads.end()) return;
  std::shared_ptr<ThreadState> t = it->second;
  t->exited = true;
  // A thread that ends takes its windows with it, without messages.
  std::vector<Hwnd> mine;
  // Handles are gathered first because erasing windows changes the map being walked.
  for (auto& [raw, w] : s.windows) {
    if (w.tid == tid && !is_desktop(w.h)) mine.push_back(w.h);
  }
  for (Hwnd h : mine) {
    // An earlier destroy in this loop may already have removed this window as a child or owned
    // window.
    if (find(s, h)) erase_windows(s, plan_destroy(s, h, tid));
  }
  for (auto& item : t->incoming) {
    item->done = true;
    item->error = kErrorInvalidWindowHandle;
    if (item->sender) item->sender->cv.notify_all();
  }
  t->incoming.clear();
  // The local shared_ptr keeps the record alive until its incoming sends are failed above.
  s.threads.erase(it);
}

std::uintptr_t allocate_handle(State& s) {
  // A forced handle is used once; if it is already taken, allocation falls back to the counter.
  if (s.forced_handle) {
    const std::uintptr_t raw = *s.forced_handle;
    s.forced_handle.reset();
    if (!s.windows.contains(raw)) return raw;
  }
  while (s.windows.contains(s.next_handle)) s.next_handle += 0x10;
  const std::uintptr_t raw = s.next_handle;
  s.next_handle += 0x10;
  return raw;
}

namespace {

bool hit_candidate(State& s, const Window& w, Point p) {
  // Hidden, disabled, hit-transparent and layered-plus-transparent windows let the point through
  // to windows behind.
  if (!(w.style & kWsVisible) || (w.style & kWsDisabled) || w.hit_transparent) return false;
  if ((w.ex_style & kWsExLayered) && (w.ex_style & kWsExTransparent)) return false;
  return screen_rect(s, w).contains(p);
}

}  // namespace

Hwnd window_from_point_locked(State& s, Point p) {
  const Window* hit = nullptr;
  // Takes the frontmost top-level hit, then descends into the frontmost child hit at each level;
  // if no child is hit the deepest parent is returned, and a null handle if nothing is hit.
  for (Hwnd h : s.windows[kDesktopRaw].children) {
    const Window* w = find(s, h);
    if (w && hit_candidate(s, *w, p)) {
      hit = w;
      break;
    }
  }
  while (hit) {
    const Window* deeper = nullptr;
    for (Hwnd c : hit->children) {
      const Window* w = find(s, c);
      if (w && hit_candidate(s, *w, p)) {
        deeper = w;
        break;
      }
    }
    if (!deeper) break;
    hit = deeper;
  }
  return hit ? hit->h : Hwnd{};
}

}  // namespace platform::sim::wm
