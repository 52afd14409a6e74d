// Simulated input: the cursor and key states, low-level mouse hooks called on their installing threads,
// WinEvent hooks, raw input to a registered window, and the input thread "sim-input" that carries injected
// mouse events through them. State is guarded by the window manager's lock.
#include "platform/input.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <map>

#include "base/clock.h"
#include "base/cond.h"
#include "base/thread.h"
#include "platform/message.h"
#include "platform/sim/input_control.h"
#include "platform/sim/win_event.h"
#include "platform/sim/wm_state.h"

namespace platform {

using namespace sim::wm;
using sim::HookReport;
using sim::InputRecord;
using sim::MouseEvent;
using sim::RawOrder;
using sim::RawVariant;

namespace {

// At most this many raw packets are kept; once there are more, the lowest handles (the oldest, as
// handles only grow) are dropped, and GetRawInputData on a dropped handle then fails with an
// invalid-handle error.
constexpr std::size_t kRawKept = 4096;
constexpr std::uint64_t kRawDevice = 0x70001;

// One low-level mouse hook: `proc` runs on the thread `tid` through that thread's incoming queue,
// and `overruns` counts its late answers against `overruns_before_removal`.
struct LlHook {
  Hhook h;
  std::uint32_t tid = 0;
  HookProc proc = nullptr;
  int overruns = 0;
};

// One WinEvent hook: events in the inclusive range [min, max] pass, then the pid and tid filters,
// then `flags`; `proc` runs on `owner_tid`, the installing thread.
struct WinHook {
  Hwineventhook h;
  std::uint32_t min = 0;
  std::uint32_t max = 0;
  WinEventProc proc = nullptr;
  std::uint32_t pid = 0;  // filter; 0 all
  std::uint32_t tid = 0;  // filter; 0 all
  std::uint32_t flags = 0;
  std::uint32_t owner_tid = 0;
};

// `bytes` is how much of `input` GetRawInputData reports and copies; the Short variant sets it
// below sizeof(RawInput).
struct RawPacket {
  RawInput input;
  std::uint32_t bytes = sizeof(RawInput);
};

// Every field is read and written under the window manager's lock. The handle counters and
// `thread_started` are left alone by clear(), so handles from before a reset are not handed out
// again and the one input thread keeps running.
struct InputState {
  Point cursor;
  std::array<bool, 256> keys{};
  std::vector<LlHook> ll_hooks;  // newest first
  std::uintptr_t next_hook = 0x50001;
  std::vector<WinHook> win_hooks;
  std::uintptr_t next_win_hook = 0x58001;
  std::optional<RawInputDevice> raw;  // the mouse registration
  std::map<std::uintptr_t, RawPacket> raw_packets;
  std::uintptr_t next_raw = 0x60001;
  Point last_raw_pt;
  RawOrder order = RawOrder::HooksFirst;
  bool raw_sees_swallowed = true;
  std::uint32_t hook_timeout_ms = 1000;
  // 1 means the first late answer removes the hook.
  int overruns_before_removal = 1;
  std::uint32_t tick_offset = 0;
  std::deque<MouseEvent> pending;
  sim::RecordLog<InputRecord> records;
  sim::RecordLog<HookReport> reports;
  // `generation` lets a delivery that waits on a hook notice a reset; `wake_seq` wakes the input
  // thread even when nothing is pending.
  std::uint64_t generation = 0;
  std::uint64_t wake_seq = 0;
  bool thread_started = false;
  base::CondVar cv;  // the input thread's wake-ups

  // Bumping `generation` makes a delivery blocked on a hook drop its event without a record, and
  // bumping `wake_seq` makes the input loop re-check.
  void clear() {
    cursor = {};
    keys.fill(false);
    ll_hooks.clear();
    win_hooks.clear();
    raw.reset();
    raw_packets.clear();
    last_raw_pt = {};
    order = RawOrder::HooksFirst;
    raw_sees_swallowed = true;
    hook_timeout_ms = 1000;
    overruns_before_removal = 1;
    tick_offset = 0;
    pending.clear();
    records.clear();
    reports.clear();
    ++generation;
    ++wake_seq;
    cv.notify_all();
  }
};

// Created once and never freed; the reset hook it registers takes the window manager's lock before
// clearing.
InputState& input_state() {
  static InputState* const st = [] {
    auto* p = new InputState();
    add_reset_hook([] {
      State& s = state();
      Lock lk(s.mu);
      input_state().clear();
    });
    return p;
  }();
  return *st;
}

// 32-bit milliseconds that wrap, shifted by the test-set offset; an offset just below 2^32 makes
// the tick wrap within moments.
std::uint32_t tick(const InputState& st) {
  return static_cast<std::uint32_t>(base::clock::steady_ms()) + st.tick_offset;
}


// Moves and any other messages carry no button flags.
std::uint16_t raw_button_flags(const MouseEvent& ev) {
  switch (ev.message) {
    case kWmLButtonDown: return kRiMouseLeftButtonDown;
    case kWmLButtonUp: return kRiMouseLeftButtonUp;
    case kWmRButtonDown: return kRiMouseRightButtonDown;
    case kWmRButtonUp: return kRiMouseRightButtonUp;
    case kWmMouseWheel: return kRiMouseWheel;
    default: return 0;
  }
}

// Posts WM_INPUT for the event to the registered window; false when nothing was posted.
bool post_raw(State& s, InputState& st, const MouseEvent& ev, std::uint32_t time) {
  if (!st.raw) return false;
  Window* target = find(s, st.raw->target);
  if (!target) return false;
  auto t = s.threads.find(target->tid);
  if (t == s.threads.end()) return false;
  const Window* fg = find(s, s.foreground);
  const bool foreground = fg && fg->pid == our_pid();
  if (!foreground && !(st.raw->flags & kRidevInputSink)) return false;
  RawPacket packet;
  RawInput& in = packet.input;
  in.header.type = ev.raw == RawVariant::Keyboard ? kRimTypeKeyboard : kRimTypeMouse;
  in.header.device = kRawDevice;
  in.header.wparam = foreground ? kRimInput : kRimInputSink;
  in.mouse.button_flags = raw_button_flags(ev);
  // The signed delta is stored as 16 bits, so -120 becomes 65416.
  if (ev.message == kWmMouseWheel) in.mouse.button_data = static_cast<std::uint16_t>(ev.wheel_delta);
  // Normalised to 0..65535 over the first monitor. On a 1920-wide monitor at left 0, w is 1919:
  // x=1919 gives 65535 and x=960 gives 960*65535/1919 = 32784. With no monitors the 1x1 rect keeps
  // w and h at 1.
  if (ev.absolute) {
    const Rect m = s.monitors.empty() ? Rect{0, 0, 1, 1} : s.monitors.front().rect;
    const std::int64_t w = std::max(m.width() - 1, 1), h = std::max(m.height() - 1, 1);
    in.mouse.flags = kMouseMoveAbsolute;
    in.mouse.last_x = static_cast<std::int32_t>((std::int64_t{ev.pt.x} - m.left) * 65535 / w);
    in.mouse.last_y = static_cast<std::int32_t>((std::int64_t{ev.pt.y} - m.top) * 65535 / h);
  } else {
    // Relative motion is measured from the last posted point, so the first packet after a reset
    // counts from (0,0).
    in.mouse.flags = kMouseMoveRelative;
    // A jump across the whole coordinate range is reported as the largest motion a record holds.
    const auto motion = [](std::int32_t to, std::int32_t from) {
      return static_cast<std::int32_t>(std::clamp<std::int64_t>(std::int64_t{to} - from, INT32_MIN, INT32_MAX));
    };
    in.mouse.last_x = motion(ev.pt.x, st.last_raw_pt.x);
    in.mouse.last_y = motion(ev.pt.y, st.last_raw_pt.y);
  }
  st.last_raw_pt = ev.pt;
  // The Short variant reports 40 bytes, and only that prefix is copied out.
  packet.bytes = ev.raw == RawVariant::Short ? 40 : sizeof(RawInput);
  in.header.size = packet.bytes;
  const std::uintptr_t handle = st.next_raw++;
  st.raw_packets[handle] = packet;
  while (st.raw_packets.size() > kRawKept) st.raw_packets.erase(st.raw_packets.begin());
  enqueue_posted(s, *t->second,
                 Msg{st.raw->target, kWmInput, static_cast<Wparam>(in.header.wparam), static_cast<Lparam>(handle),
                     time, ev.pt});
  return true;
}

// Runs before the hooks, so GetCursorPos and GetAsyncKeyState already see the new state from
// inside a hook; only the left and right buttons are tracked.
void apply_physical(InputState& st, const MouseEvent& ev) {
  st.cursor = ev.pt;
  switch (ev.message) {
    case kWmLButtonDown: st.keys[kVkLButton] = true; break;
    case kWmLButtonUp: st.keys[kVkLButton] = false; break;
    case kWmRButtonDown: st.keys[kVkRButton] = true; break;
    case kWmRButtonUp: st.keys[kVkRButton] = false; break;
    default: break;
  }
}

// Carries one event through the hooks and raw input. Releases the lock while a hook thread answers.
void deliver(Lock& lk, State& s, InputState& st, const MouseEvent& ev) {
  // Snapshots both generations; if either changes while the lock is released, the event is
  // abandoned without a record.
  const std::uint64_t gen = st.generation;
  const std::uint64_t wm_gen = s.generation;
  auto stale = [&] { return st.generation != gen || s.generation != wm_gen; };
  const std::uint32_t time = tick(st);
  apply_physical(st, ev);
  InputRecord rec;
  rec.event = ev;
  rec.time = time;
  rec.target = window_from_point_locked(s, ev.pt);
  // With RawFirst the packet goes out before any hook, whether or not a hook later swallows the
  // event.
  if (st.order == RawOrder::RawFirst) {
    rec.raw_posted = post_raw(s, st, ev, time);
    rec.raw_before_hooks = true;
  }
  // The wheel delta sits in the high word, e.g. -120 becomes 0xFF88 << 16.
  const std::uint32_t mouse_data =
      ev.message == kWmMouseWheel ? static_cast<std::uint32_t>(static_cast<std::uint16_t>(ev.wheel_delta)) << 16 : 0;
  // A copy, because the lock is released while each hook answers and the live list can change
  // meanwhile; installed() re-checks the live list by handle before each use.
  const std::vector<LlHook> chain = st.ll_hooks;
  for (const LlHook& hook : chain) {
    auto installed = [&] {
      return std::find_if(st.ll_hooks.begin(), st.ll_hooks.end(), [&](const LlHook& x) { return x.h == hook.h; });
    };
    if (installed() == st.ll_hooks.end()) continue;
    auto t = s.threads.find(hook.tid);
    if (t == s.threads.end() || t->second->exited) {
      st.ll_hooks.erase(installed());  // its thread ended: Windows removes the hook with it
      continue;
    }
    rec.hooks_called.push_back(hook.h);
    // Shared with the call, so the struct outlives this frame even when the call is abandoned.
    auto info = std::make_shared<MsllHookStruct>(MsllHookStruct{ev.pt, mouse_data, ev.flags, time, 0});
    auto item = std::make_shared<SentItem>();
    item->call = [proc = hook.proc, message = ev.message, info]() -> Lresult {
      return proc(kHcAction, message, reinterpret_cast<Lparam>(info.get()));
    };
    // The wait uses this fresh ThreadState's condition variable, set as the item's sender.
    auto waiter = std::make_shared<ThreadState>();
    item->sender = waiter;
    std::shared_ptr<ThreadState> target = t->second;
    target->incoming.push_back(item);
    target->cv.notify_all();
    // wait_until releases the lock until the answer, a reset or the deadline.
    const std::int64_t deadline = base::clock::steady_ms() + st.hook_timeout_ms;
    waiter->cv.wait_until(lk, deadline, [&] { return item->done || stale(); });
    if (stale()) return;
    // Each late answer adds one overrun and one report; with overruns_before_removal at 2 the
    // first late answer keeps the hook and the second removes it.
    if (!item->done) {
      // Late: the event passes on, and the hook may be removed without notice.
      std::erase(target->incoming, item);
      item->abandoned = true;
      auto it = installed();
      bool removed = false;
      if (it != st.ll_hooks.end() && ++it->overruns >= st.overruns_before_removal) {
        st.ll_hooks.erase(it);
        removed = true;
      }
      st.reports.push_back(HookReport{hook.h, hook.tid, ev.message, removed});
      continue;
    }
    // A nonzero result without an error swallows the event, so the older hooks later in the chain
    // are not called.
    if (item->error == 0 && item->result != 0) {
      rec.swallowed = true;
      break;
    }
  }
  // With HooksFirst a swallowed event reaches raw input only while raw_sees_swallowed is set.
  if (st.order == RawOrder::HooksFirst && (!rec.swallowed || st.raw_sees_swallowed)) {
    rec.raw_posted = post_raw(s, st, ev, time);
  }
  st.records.push_back(std::move(rec));
}

// Holds the lock for its whole life except inside the waits; it delivers events one at a time in
// injection order.
void input_loop() {
  State& s = state();
  Lock lk(s.mu);
  InputState& st = input_state();
  for (;;) {
    if (st.pending.empty()) {
      const std::uint64_t seen = st.wake_seq;
      st.cv.wait(lk, [&] { return st.wake_seq != seen || !st.pending.empty(); });
      continue;
    }
    const MouseEvent ev = st.pending.front();
    st.pending.pop_front();
    deliver(lk, s, st, ev);
  }
}

bool win_hook_installed(const InputState& st, Hwineventhook h) {
  return std::any_of(st.win_hooks.begin(), st.win_hooks.end(), [&](const WinHook& w) { return w.h == h; });
}

}  // namespace

// Queues the call on each matching hook's owner thread without waiting for it. An unknown window
// has pid and tid 0, so a hook with a nonzero pid or tid filter skips it.
void sim::wm::raise_win_event_locked(State& s, std::uint32_t event, Hwnd hwnd, std::int32_t id_object,
                                     std::int32_t id_child) {
  InputState& st = input_state();
  if (st.win_hooks.empty()) return;
  const Window* w = find(s, hwnd);
  const std::uint32_t pid = w ? w->pid : 0;
  const std::uint32_t tid = w ? w->tid : 0;
  const std::uint32_t time = tick(st);
  for (const WinHook& hook : st.win_hooks) {
    if (event < hook.min || event > hook.max) continue;
    if ((hook.pid && hook.pid != pid) || (hook.tid && hook.tid != tid)) continue;
    if ((hook.flags & kWinEventSkipOwnProcess) && pid == our_pid()) continue;
    auto t = s.threads.find(hook.owner_tid);
    if (t == s.threads.end() || t->second->exited) continue;
    auto item = std::make_shared<SentItem>();
    // The call runs later on the owner thread, so it checks again under the lock that the hook is
    // still installed.
    item->call = [h = hook.h, proc = hook.proc, event, hwnd, id_object, id_child, tid, time]() -> Lresult {
      {
        // A hook removed after the event was queued does not see it.
        State& st = state();
        Lock lk(st.mu);
        if (!win_hook_installed(input_state(), h)) return 0;
      }
      proc(h, event, hwnd, id_object, id_child, tid, time);
      return 0;
    };
    t->second->incoming.push_back(item);
    t->second->cv.notify_all();
  }
}

// ---- cursor and keys ----

SysResult<Point> get_cursor_pos() {
  State& s = state();
  Lock lk(s.mu);
  if (auto code = take_injection(s, "GetCursorPos")) return sys_error("GetCursorPos", code);
  return input_state().cursor;
}

// Only codes 1..254 are looked up; any other code reads as up. A pressed key returns only the high
// bit, which as int16 is negative.
std::int16_t get_async_key_state(int vk) {
  if (vk < 1 || vk > 254) return 0;
  State& s = state();
  Lock lk(s.mu);
  return input_state().keys[static_cast<std::size_t>(vk)] ? static_cast<std::int16_t>(0x8000) : 0;
}

// ---- low-level mouse hook ----

SysResult<Hhook> set_windows_hook_ex(int id, HookProc proc) {
  constexpr std::string_view kCall = "SetWindowsHookExW";
  State& s = state();
  Lock lk(s.mu);
  // Taken before the injection check, so the installing thread is known even when the call then
  // fails.
  auto me = current_thread(s);
  if (auto code = take_injection(s, kCall)) return sys_error(kCall, code);
  // Only WH_MOUSE_LL is accepted.
  if (id != kWhMouseLl || !proc) return sys_error(kCall, kErrorInvalidParameter);
  InputState& st = input_state();
  const Hhook h{st.next_hook++};
  // Inserted at the front, so the newest hook is called first during delivery.
  st.ll_hooks.insert(st.ll_hooks.begin(), LlHook{h, me->tid, proc, 0});
  return h;
}

SysResult<void> unhook_windows_hook_ex(Hhook hook) {
  State& s = state();
  Lock lk(s.mu);
  InputState& st = input_state();
  if (std::erase_if(st.ll_hooks, [&](const LlHook& x) { return x.h == hook; }) == 0) {
    return sys_error("UnhookWindowsHookEx", kErrorInvalidHookHandle);
  }
  return {};
}

// Always 0; the hooks after the current one are still called by deliver itself, whatever a hook
// does with this.
Lresult call_next_hook_ex(Hhook, int, Wparam, Lparam) { return 0; }

// ---- WinEvent hooks ----

SysResult<Hwineventhook> set_win_event_hook(std::uint32_t event_min, std::uint32_t event_max, WinEventProc proc,
                                            std::uint32_t pid, std::uint32_t tid, std::uint32_t flags) {
  constexpr std::string_view kCall = "SetWinEventHook";
  State& s = state();
  Lock lk(s.mu);
  auto me = current_thread(s);
  if (auto code = take_injection(s, kCall)) return sys_error(kCall, code);
  // Equal bounds are allowed and select a single event.
  if (!proc || event_min > event_max) return sys_error(kCall, kErrorInvalidParameter);
  InputState& st = input_state();
  const Hwineventhook h{st.next_win_hook++};
  st.win_hooks.push_back(WinHook{h, event_min, event_max, proc, pid, tid, flags, me->tid});
  return h;
}

bool unhook_win_event(Hwineventhook hook) {
  State& s = state();
  Lock lk(s.mu);
  return std::erase_if(input_state().win_hooks, [&](const WinHook& w) { return w.h == hook; }) > 0;
}

// ---- raw input ----

SysResult<void> register_raw_input_devices(const std::vector<RawInputDevice>& devices) {
  constexpr std::string_view kCall = "RegisterRawInputDevices";
  State& s = state();
  Lock lk(s.mu);
  if (auto code = take_injection(s, kCall)) return sys_error(kCall, code);
  if (devices.empty()) return sys_error(kCall, kErrorInvalidParameter);
  InputState& st = input_state();
  for (const RawInputDevice& d : devices) {
    if (d.flags & kRidevRemove) continue;
    if (d.target && !find(s, d.target)) return sys_error(kCall, kErrorInvalidWindowHandle);
  }
  for (const RawInputDevice& d : devices) {
    if (d.usage_page != 1 || d.usage != 2) continue;  // only the mouse is delivered
    if (d.flags & kRidevRemove) st.raw.reset();
    else st.raw = d;
  }
  return {};
}

// A null buffer asks for the size only; a buffer smaller than the packet fails with
// ERROR_INSUFFICIENT_BUFFER and copies nothing.
SysResult<std::uint32_t> get_raw_input_data(Lparam handle, void* buffer, std::uint32_t buffer_size) {
  constexpr std::string_view kCall = "GetRawInputData";
  State& s = state();
  Lock lk(s.mu);
  if (auto code = take_injection(s, kCall)) return sys_error(kCall, code);
  const InputState& st = input_state();
  auto it = st.raw_packets.find(static_cast<std::uintptr_t>(handle));
  if (it == st.raw_packets.end()) return sys_error(kCall, kErrorInvalidHandle);
  const RawPacket& p = it->second;
  if (!buffer) return p.bytes;
  if (buffer_size < p.bytes) return sys_error(kCall, kErrorInsufficientBuffer);
  std::memcpy(buffer, &p.input, p.bytes);
  return p.bytes;
}

// ---- control ----

namespace sim {

void set_cursor_pos(Point p) {
  State& s = state();
  Lock lk(s.mu);
  input_state().cursor = p;
}

void set_key_state(int vk, bool down) {
  if (vk < 1 || vk > 254) return;
  State& s = state();
  Lock lk(s.mu);
  input_state().keys[static_cast<std::size_t>(vk)] = down;
}

void set_raw_input_order(RawOrder order) {
  State& s = state();
  Lock lk(s.mu);
  input_state().order = order;
}

void set_raw_input_sees_swallowed(bool sees) {
  State& s = state();
  Lock lk(s.mu);
  input_state().raw_sees_swallowed = sees;
}

// The input thread starts on the first injection and is never started again.
void inject_mouse(const MouseEvent& event) {
  State& s = state();
  Lock lk(s.mu);
  InputState& st = input_state();
  st.pending.push_back(event);
  ++st.wake_seq;
  st.cv.notify_all();
  if (!st.thread_started) {
    st.thread_started = true;
    base::spawn_detached("sim-input", input_loop);
  }
}

// The overrun count is raised to at least 1, so zero or a negative value acts as 1.
void set_low_level_hook_timeout(std::uint32_t timeout_ms, int overruns_before_removal) {
  State& s = state();
  Lock lk(s.mu);
  InputState& st = input_state();
  st.hook_timeout_ms = timeout_ms;
  st.overruns_before_removal = std::max(overruns_before_removal, 1);
}

std::vector<InputRecord> input_records() {
  State& s = state();
  Lock lk(s.mu);
  return input_state().records.items();
}

std::vector<InputRecord> input_records_since(std::uint64_t& seen) {
  State& s = state();
  Lock lk(s.mu);
  return input_state().records.since(seen);
}

std::size_t input_record_count() {
  State& s = state();
  Lock lk(s.mu);
  return input_state().records.total();
}

std::vector<HookReport> hook_reports() {
  State& s = state();
  Lock lk(s.mu);
  return input_state().reports.items();
}

std::vector<Hhook> low_level_hooks() {
  State& s = state();
  Lock lk(s.mu);
  std::vector<Hhook> out;
  for (const LlHook& h : input_state().ll_hooks) out.push_back(h.h);
  return out;
}

void raise_win_event(std::uint32_t event, Hwnd hwnd, std::int32_t id_object, std::int32_t id_child) {
  State& s = state();
  Lock lk(s.mu);
  raise_win_event_locked(s, event, hwnd, id_object, id_child);
}

// Shifts every later tick in input records, hook structs and WinEvent calls.
void set_tick_offset(std::uint32_t offset) {
  State& s = state();
  Lock lk(s.mu);
  input_state().tick_offset = offset;
}

}  // namespace sim
}  // namespace platform
