// The simulated thread message queues: posted and sent messages, retrieval order, timers, quit.
#include "platform/message.h"

#include <algorithm>
#include <map>
#include <optional>

#include "base/clock.h"
#include "platform/sim/foreign_call.h"
#include "platform/sim/wm_state.h"

namespace platform {

using namespace sim::wm;

namespace {

// Windows clamps timer intervals below USER_TIMER_MINIMUM to it.
constexpr std::uint32_t kUserTimerMinimum = 10;
// How often a call waiting for a thread blocked outside a message wait looks again (clock ms).
constexpr std::int64_t kPlainWaitPollMs = 10;

// The message time stamp is the clock's steady ms cut to 32 bits, so it wraps after 2^32 ms: a
// clock at 4,294,967,396 ms stamps 100.
std::uint32_t msg_time() { return static_cast<std::uint32_t>(base::clock::steady_ms()); }

// As with GetMessage, min and max both zero means no range filter; otherwise both bounds are
// inclusive, and a min above max matches nothing.
bool in_range(std::uint32_t message, std::uint32_t min, std::uint32_t max) {
  return (min == 0 && max == 0) || (message >= min && message <= max);
}

// A null filter takes any message, thread messages with a null hwnd included; a non-null filter
// never matches a thread message.
bool matches(const Msg& m, Hwnd filter, std::uint32_t min, std::uint32_t max) {
  return (!filter || m.hwnd == filter) && in_range(m.message, min, max);
}

// Only timers already due at `now` qualify, and the one due earliest wins; on a tie the first in
// the vector stays because the comparison is strict. The pointer points into t.timers and holds
// only while that vector is unchanged.
const Timer* due_timer(const ThreadState& t, Hwnd filter, std::uint32_t min, std::uint32_t max, std::int64_t now) {
  if (!in_range(kWmTimer, min, max)) return nullptr;
  const Timer* best = nullptr;
  for (const Timer& tm : t.timers) {
    if (filter && tm.hwnd != filter) continue;
    if (tm.due <= now && (!best || tm.due < best->due)) best = &tm;
  }
  return best;
}

// Unlike due_timer, this looks at every matching timer, due or not, and ignores the message range;
// it gives kNoDeadline when there is none, which the waits use as their wake-up deadline.
std::int64_t next_timer_due(const ThreadState& t, Hwnd filter) {
  std::int64_t next = base::clock::kNoDeadline;
  for (const Timer& tm : t.timers) {
    if (!filter || tm.hwnd == filter) next = std::min(next, tm.due);
  }
  return next;
}

// Declared ahead because thread_has_work below calls it before its definition.
bool has_work(const ThreadState& t, Hwnd filter, std::uint32_t min, std::uint32_t max);

// A pending quit is ready whatever the filter or range; hung is not checked here, so callers check
// it first.
bool has_ready(const ThreadState& t, Hwnd filter, std::uint32_t min, std::uint32_t max) {
  if (t.quit) return true;
  for (const QueuedMsg& q : t.posted) {
    if (matches(q.msg, filter, min, max)) return true;
  }
  return due_timer(t, filter, min, max, base::clock::steady_ms()) != nullptr;
}

}  // namespace

// The unfiltered form: any sent message, pending destroy, posted message, quit or due timer, and
// never anything while the thread is hung.
bool sim::wm::thread_has_work(const ThreadState& t) { return has_work(t, {}, 0, 0); }
std::int64_t sim::wm::next_timer_deadline(const ThreadState& t) { return next_timer_due(t, {}); }

namespace {

// A hung thread reports no work, so its waits end only on exit or a timer epoch change. Sends and
// pending destroys ignore the filter because they are served before any filtered retrieval.
bool has_work(const ThreadState& t, Hwnd filter, std::uint32_t min, std::uint32_t max) {
  if (t.hung) return false;
  return !t.incoming.empty() || !t.pending_destroys.empty() || has_ready(t, filter, min, max);
}

// The next message by retrieval order: posted (in order), WM_QUIT, then a due WM_TIMER.
std::optional<QueuedMsg> take_next(ThreadState& t, Hwnd filter, std::uint32_t min, std::uint32_t max, bool remove) {
  // The first posted message that passes the filter wins, so a filtered retrieval can take a later
  // message and leave earlier non-matching ones queued. With remove false the caller gets a copy
  // and the queue is unchanged.
  for (auto it = t.posted.begin(); it != t.posted.end(); ++it) {
    if (!matches(it->msg, filter, min, max)) continue;
    QueuedMsg q = *it;
    if (remove) t.posted.erase(it);
    return q;
  }
  // WM_QUIT comes only once no posted message matches, ignores the filter, and is cleared by
  // removal, so it is returned once; a peek without removal leaves it pending.
  if (t.quit) {
    if (remove) t.quit = false;
    return QueuedMsg{Msg{{}, kWmQuit, static_cast<Wparam>(t.quit_code), 0, msg_time(), {}}, nullptr};
  }
  const std::int64_t now = base::clock::steady_ms();
  if (const Timer* tm = due_timer(t, filter, min, max, now)) {
    Msg m{tm->hwnd, kWmTimer, tm->id, 0, msg_time(), {}};
    // Coalesced: however late, one WM_TIMER per timer, the next one a full interval from now.
    if (remove) const_cast<Timer*>(tm)->due = now + tm->interval;
    return QueuedMsg{m, nullptr};
  }
  return std::nullopt;
}

// Three paths: a window of the calling thread has its proc called directly; one of a simulated
// process runs its foreign handler on the caller's thread; a real thread gets a SentItem in its
// incoming queue and the caller waits until it is answered, the deadline passes or the generation
// changes.
SysResult<Lresult> send_impl(std::string_view call, Hwnd hwnd, std::uint32_t message, Wparam wparam, Lparam lparam,
                             std::uint32_t flags, std::optional<std::uint32_t> timeout_ms) {
  State& s = state();
  Lock lk(s.mu);
  auto me = current_thread(s);
  Window* w = find(s, hwnd);
  if (!w) return sys_error(call, kErrorInvalidWindowHandle);
  // An invalid handle is reported before any injected failure is taken, so an injection aimed at a
  // dead window stays pending.
  if (auto code = take_injection(s, call, hwnd)) return sys_error(call, code);
  // A same-thread send calls the proc with the lock released, so the proc may send or post again.
  // No timeout or hung check applies here, and a null proc answers 0.
  if (w->tid == me->tid) {
    const WndProc proc = w->proc;
    lk.unlock();
    return proc ? proc(hwnd, message, wparam, lparam) : 0;
  }
  auto it = s.threads.find(w->tid);
  if (it == s.threads.end()) return sys_error(call, kErrorInvalidWindowHandle);
  std::shared_ptr<ThreadState> target = it->second;
  // The deadline is an absolute clock time: a 500 ms timeout started at 10,000 ms ends at 10,500.
  const std::int64_t deadline =
      timeout_ms ? base::clock::steady_ms() + static_cast<std::int64_t>(*timeout_ms) : base::clock::kNoDeadline;
  // With SMTO_ABORTIFHUNG a hung target fails at once; without it, the caller waits for it until
  // the deadline.
  if (target->hung && (flags & kSmtoAbortIfHung)) return sys_error(call, kErrorTimeout);
  // A change of s.generation during any wait below ends that wait early.
  const std::uint64_t gen = s.generation;
  // Waiting in a send answers the sends of others, except with SMTO_BLOCK.
  std::optional<base::clock::MessageWaitScope> pumping;
  if (!(flags & kSmtoBlock)) pumping.emplace();

  // The caller waits on its own condition variable until the target is no longer hung or the
  // generation changes; the wait releases the lock.
  if (!target->real) {
    // A simulated process answers at once, unless it is hung.
    me->cv.wait_until(lk, deadline, [&] { return !target->hung || s.generation != gen; });
    if (target->hung) return sys_error(call, kErrorTimeout);
    // The window is looked up again because the lock was released during the wait and it may be
    // gone.
    w = find(s, hwnd);
    if (!w) return sys_error(call, kErrorInvalidWindowHandle);
    sim::ForeignHandler handler = w->foreign_handler;
    lk.unlock();
    if (!handler) return 0;
    ForeignCall foreign{deadline};
    ForeignCallScope scope(foreign);
    const Lresult r = handler(hwnd, message, wparam, lparam);
    if (foreign.timed_out) return sys_error(call, kErrorTimeout);
    return r;
  }

  // Shared ownership keeps the item alive while it sits in the target's queue, while the target
  // runs it unlocked, and after a sender that timed out has returned.
  auto item = std::make_shared<SentItem>();
  item->hwnd = hwnd;
  item->message = message;
  item->wparam = wparam;
  item->lparam = lparam;
  item->sender = me;
  // Sends join the back of the target's queue, so the target answers them first in, first out.
  target->incoming.push_back(item);
  target->cv.notify_all();
  const bool serve = !(flags & kSmtoBlock);
  while (!item->done) {
    // A thread waiting in a send answers sends to itself meanwhile, so two threads sending to each other
    // do not deadlock.
    if (serve && serve_incoming(lk, s, *me)) continue;
    // Besides completion and a generation change, the wait ends when a send or a pending destroy
    // arrives for the caller, so that it can answer it; with SMTO_BLOCK that condition is off.
    const bool woke = me->cv.wait_until(lk, deadline, [&] {
      return item->done || s.generation != gen || (serve && !me->hung && (!me->incoming.empty() || !me->pending_destroys.empty()));
    });
    if (s.generation != gen && !item->done) return sys_error(call, kErrorInvalidWindowHandle);
    // If the target has already taken the item, erase finds nothing and the target still runs it;
    // the caller returns the timeout either way.
    if (!woke && !item->done) {
      std::erase(target->incoming, item);
      item->abandoned = true;
      return sys_error(call, kErrorTimeout);
    }
  }
  // The error is set when the window was gone by the time the target took the item.
  if (item->error) return sys_error(call, item->error);
  return item->result;
}

}  // namespace

namespace sim::wm {

// Runs until the queue is empty, pending destroys always before sends. A hung or exited thread
// serves nothing. Each send runs with the lock released, and the result is stored under the lock
// before the sender is woken. Returns whether anything was done, so callers can look at their
// queue again.
bool serve_incoming(Lock& lk, State& s, ThreadState& me) {
  bool did = false;
  while (!me.hung && !me.exited) {
    if (!me.pending_destroys.empty()) {
      const Hwnd h = me.pending_destroys.front();
      me.pending_destroys.pop_front();
      // A handle that was destroyed in the meantime is skipped but still counts as work done.
      if (find(s, h)) destroy_locked(lk, s, me, h);
      did = true;
      continue;
    }
    if (me.incoming.empty()) break;
    std::shared_ptr<SentItem> item = me.incoming.front();
    me.incoming.pop_front();
    did = true;
    const std::function<Lresult()> call = item->call;
    // An item carrying a call needs no window; one without a call whose window is gone fails with
    // kErrorInvalidWindowHandle.
    Window* w = call ? nullptr : find(s, item->hwnd);
    if (!call && !w) {
      item->done = true;
      item->error = kErrorInvalidWindowHandle;
      if (item->sender) item->sender->cv.notify_all();
      continue;
    }
    const WndProc proc = w ? w->proc : nullptr;
    // The lock is released around the proc so it can send, post or destroy; the item stays alive
    // because this function holds its shared_ptr.
    lk.unlock();
    const Lresult r = call ? call() : proc ? proc(item->hwnd, item->message, item->wparam, item->lparam) : 0;
    lk.lock();
    item->done = true;
    item->result = r;
    if (item->sender) item->sender->cv.notify_all();
  }
  return did;
}

// Returns as soon as the target window is gone, belongs to this thread, has no known owner thread,
// or the generation changed. Otherwise it blocks while the owner is hung, or while a real owner is
// blocked in a plain wait.
void wait_until_responsive(Lock& lk, State& s, ThreadState& me, Hwnd target) {
  // The caller is in a call that sends to the owner: it counts as waiting for messages itself.
  const base::clock::MessageWaitScope in_send;
  const std::uint64_t gen = s.generation;
  // The owner's thread, when it cannot answer now; null when the call may go ahead.
  const auto unresponsive_owner = [&]() -> ThreadState* {
    Window* w = find(s, target);
    if (!w || w->tid == me.tid || s.generation != gen) return nullptr;
    auto it = s.threads.find(w->tid);
    if (it == s.threads.end()) return nullptr;
    ThreadState& owner = *it->second;
    // A plain wait counts only for real threads; the counter is atomic, so it is read with acquire
    // ordering.
    const bool plain = owner.real && owner.plain_waits.load(std::memory_order_acquire) > 0;
    return owner.hung || plain ? &owner : nullptr;
  };
  while (ThreadState* owner = unresponsive_owner()) {
    // A hung owner is waited for with no deadline: this thread looks again only when its own
    // condition variable is notified.
    if (owner->hung) {
      me.cv.wait(lk, [&] {
        ThreadState* o = unresponsive_owner();
        return !o || !o->hung;
      });
      continue;
    }
    // A wait that ends tells no one: look again after a short while of clock time.
    me.cv.wait_until(lk, base::clock::steady_ms() + kPlainWaitPollMs, [&] { return unresponsive_owner() == nullptr; });
  }
}

// Wakes every thread so that each waiting predicate is evaluated again against the changed state.
void wake_all(State& s) {
  for (auto& [tid, t] : s.threads) t->cv.notify_all();
}

}  // namespace sim::wm

std::uint32_t current_thread_id() {
  State& s = state();
  Lock lk(s.mu);
  return current_thread(s)->tid;
}

// ---- posting and sending ----

SysResult<void> post_message(Hwnd hwnd, std::uint32_t message, Wparam wparam, Lparam lparam) {
  constexpr std::string_view kCall = "PostMessageW";
  State& s = state();
  Lock lk(s.mu);
  auto me = current_thread(s);
  if (auto code = take_injection(s, kCall, hwnd)) return sys_error(kCall, code);
  // A broadcast goes through broadcast_locked and reports success whatever the individual queues
  // do.
  if (hwnd == kHwndBroadcast) {
    broadcast_locked(s, message, wparam, lparam);
    return {};
  }
  // A null hwnd posts a thread message to the caller's own queue, so no other thread needs waking.
  if (!hwnd) {
    if (auto code = enqueue_posted(s, *me, Msg{{}, message, wparam, lparam, msg_time(), {}})) return sys_error(kCall, code);
    return {};
  }
  Window* w = find(s, hwnd);
  if (!w) return sys_error(kCall, kErrorInvalidWindowHandle);
  auto it = s.threads.find(w->tid);
  if (it == s.threads.end()) return sys_error(kCall, kErrorInvalidWindowHandle);
  std::shared_ptr<ThreadState> target = it->second;
  if (auto code = enqueue_posted(s, *target, Msg{hwnd, message, wparam, lparam, msg_time(), {}}, {}, true)) {
    return sys_error(kCall, code);
  }
  target->cv.notify_all_and_unlock(lk);  // the thread wakes to a free lock
  return {};
}

SysResult<void> post_thread_message(std::uint32_t thread_id, std::uint32_t message, Wparam wparam, Lparam lparam) {
  constexpr std::string_view kCall = "PostThreadMessageW";
  State& s = state();
  Lock lk(s.mu);
  current_thread(s);
  if (auto code = take_injection(s, kCall)) return sys_error(kCall, code);
  auto it = s.threads.find(thread_id);
  // An unknown thread id fails with kErrorInvalidThreadId rather than an invalid window.
  if (it == s.threads.end()) return sys_error(kCall, kErrorInvalidThreadId);
  std::shared_ptr<ThreadState> target = it->second;
  if (auto code = enqueue_posted(s, *target, Msg{{}, message, wparam, lparam, msg_time(), {}}, {}, true)) {
    return sys_error(kCall, code);
  }
  target->cv.notify_all_and_unlock(lk);  // the thread wakes to a free lock
  return {};
}

// Quit is a flag, not a queued message: calling again keeps one WM_QUIT with the latest code, and
// take_next returns it only after the posted messages.
void post_quit_message(int exit_code) {
  State& s = state();
  Lock lk(s.mu);
  auto me = current_thread(s);
  me->quit = true;
  me->quit_code = exit_code;
}

// No timeout and normal flags: the caller may wait forever, answering sends to itself while it
// does.
SysResult<Lresult> send_message(Hwnd hwnd, std::uint32_t message, Wparam wparam, Lparam lparam) {
  return send_impl("SendMessageW", hwnd, message, wparam, lparam, kSmtoNormal, std::nullopt);
}

SysResult<Lresult> send_message_timeout(Hwnd hwnd, std::uint32_t message, Wparam wparam, Lparam lparam,
                                        std::uint32_t flags, std::uint32_t timeout_ms) {
  return send_impl("SendMessageTimeoutW", hwnd, message, wparam, lparam, flags, timeout_ms);
}

// ---- retrieving ----

GetMessageResult get_message(Hwnd filter, std::uint32_t min, std::uint32_t max) {
  State& s = state();
  Lock lk(s.mu);
  auto me = current_thread(s);
  // An injected failure returns -1, as GetMessage does on error.
  if (take_injection(s, "GetMessageW")) return {-1, {}};
  for (;;) {
    // An exited thread gets -1 even while messages remain queued.
    if (me->exited) return {-1, {}};
    if (serve_incoming(lk, s, *me)) continue;
    if (!me->hung) {
      if (auto q = take_next(*me, filter, min, max, true)) {
        me->current_payload = std::move(q->payload);
        // WM_QUIT gives 0 and anything else 1; the payload replaces the one from the previous
        // retrieval.
        return {q->msg.message == kWmQuit ? 0 : 1, q->msg};
      }
    }
    // The wait ends when the earliest timer for the filter comes due; a hung thread has no
    // deadline.
    const std::int64_t deadline = me->hung ? base::clock::kNoDeadline : next_timer_due(*me, filter);
    // set_timer from another thread bumps timer_epoch, which ends this wait so that the deadline
    // is worked out again from the new timer.
    const std::uint64_t epoch = me->timer_epoch;
    me->waiting = true;
    const base::clock::MessageWaitScope retrieving;
    me->cv.wait_until(lk, deadline, [&] {
      return me->exited || me->timer_epoch != epoch || has_work(*me, filter, min, max);
    });
    me->waiting = false;
  }
}

std::optional<Msg> peek_message(Hwnd filter, std::uint32_t min, std::uint32_t max, std::uint32_t remove) {
  State& s = state();
  Lock lk(s.mu);
  auto me = current_thread(s);
  // Pending sends are answered once before the look, even for a hung thread, since serve_incoming
  // checks hung itself.
  serve_incoming(lk, s, *me);
  if (me->hung) return std::nullopt;
  auto q = take_next(*me, filter, min, max, (remove & kPmRemove) != 0);
  if (!q) return std::nullopt;
  // The payload is taken over only on removal; a peek without PM_REMOVE leaves the current payload
  // as it was.
  if (remove & kPmRemove) me->current_payload = std::move(q->payload);
  return q->msg;
}

bool wait_message(std::uint32_t timeout_ms) {
  State& s = state();
  Lock lk(s.mu);
  auto me = current_thread(s);
  // kInfiniteWait means no deadline; otherwise the timeout counts from now in clock ms.
  const std::int64_t deadline =
      timeout_ms == kInfiniteWait ? base::clock::kNoDeadline : base::clock::steady_ms() + timeout_ms;
  // Sends already waiting are answered first, as Windows' look into the queue does; one that arrives
  // during the wait ends it (true), though it leaves no message to retrieve.
  while (serve_incoming(lk, s, *me)) {
  }
  for (;;) {
    if (me->exited) return false;
    if (serve_incoming(lk, s, *me)) return true;
    // Readiness is checked with no filter: any posted message, quit or due timer ends the wait.
    if (!me->hung && has_ready(*me, {}, 0, 0)) return true;
    if (base::clock::steady_ms() >= deadline) return false;
    // The sleep ends at the earlier of the caller's deadline and the next timer, so a timer
    // falling due is noticed in time.
    const std::int64_t until = me->hung ? deadline : std::min(deadline, next_timer_due(*me, {}));
    const std::uint64_t epoch = me->timer_epoch;
    me->waiting = true;
    const base::clock::MessageWaitScope retrieving;
    me->cv.wait_until(lk, until, [&] { return me->exited || me->timer_epoch != epoch || has_work(*me, {}, 0, 0); });
    me->waiting = false;
  }
}

// Does nothing here: no character messages are generated.
void translate_message(const Msg&) {}

Lresult dispatch_message(const Msg& msg) {
  // Thread messages (null hwnd) go to no proc and give 0; a window proc is called after the lock
  // is released.
  if (!msg.hwnd) return 0;
  WndProc proc = nullptr;
  {
    State& s = state();
    Lock lk(s.mu);
    const Window* w = find(s, msg.hwnd);
    if (!w) return 0;
    proc = w->proc;
  }
  return proc ? proc(msg.hwnd, msg.message, msg.wparam, msg.lparam) : 0;
}

// Handles only close, text length, position change and hit test, plus WM_NCCREATE answered 1; any
// other message gives 0.
Lresult def_window_proc(Hwnd hwnd, std::uint32_t message, Wparam, Lparam lparam) {
  switch (message) {
    case kWmNcCreate: return 1;
    case kWmClose: (void)destroy_window(hwnd); return 0;
    case kWmGetTextLength: return static_cast<Lresult>(get_window_text_length(hwnd));
    // Turns the new frame rectangle into client-area WM_MOVE and WM_SIZE. With x=100, y=50,
    // cx=300, cy=200 and insets 8, 31, 8, 8 (left, top, right, bottom), WM_MOVE carries (108, 81)
    // and WM_SIZE carries (284, 161).
    case kWmWindowPosChanged: {
      const auto* pos = reinterpret_cast<const WindowPos*>(lparam);
      // The low word holds lo and the high word hi, each cut to 16 bits: pack(-1, 2) is
      // 0x0002FFFF.
      const auto pack = [](std::int32_t lo, std::int32_t hi) {
        return static_cast<Lparam>((static_cast<std::uint32_t>(hi & 0xFFFF) << 16) | static_cast<std::uint32_t>(lo & 0xFFFF));
      };
      if (!pos) return 0;
      // Both name the client area: its origin in the parent's client space and its size.
      Rect frame;
      {
        State& s = state();
        Lock lk(s.mu);
        if (const Window* w = find(s, hwnd)) frame = frame_insets(*w);
      }
      if (!(pos->flags & kSwpNoClientMove)) {
        (void)send_message(hwnd, kWmMove, 0, pack(pos->x + frame.left, pos->y + frame.top));
      }
      if (!(pos->flags & kSwpNoClientSize)) {
        (void)send_message(hwnd, kWmSize, 0,
                           pack(std::max(0, pos->cx - frame.left - frame.right),
                                std::max(0, pos->cy - frame.top - frame.bottom)));
      }
      return 0;
    }
    case kWmNcHitTest: {
      // GET_X_LPARAM / GET_Y_LPARAM: signed 16-bit screen coordinates.
      const Point p{static_cast<std::int16_t>(lparam & 0xFFFF), static_cast<std::int16_t>((lparam >> 16) & 0xFFFF)};
      State& s = state();
      Lock lk(s.mu);
      const Window* w = find(s, hwnd);
      // Any point inside the window's screen rectangle, frame included, is HTCLIENT.
      return w && screen_rect(s, *w).contains(p) ? kHtClient : kHtNowhere;
    }
    default: return 0;
  }
}

// ---- timers ----

SysResult<std::uintptr_t> set_timer(Hwnd hwnd, std::uintptr_t id, std::uint32_t interval_ms) {
  constexpr std::string_view kCall = "SetTimer";
  State& s = state();
  Lock lk(s.mu);
  auto me = current_thread(s);
  const Window* w = find(s, hwnd);
  // The window is checked before the injection, so a bad handle never uses one up.
  if (!w) return sys_error(kCall, kErrorInvalidWindowHandle);
  if (auto code = take_injection(s, kCall, hwnd)) return sys_error(kCall, code);
  // A window of another process is refused; one of another thread of ours gets its timer on that thread,
  // whose queue delivers WM_TIMER, as Windows does.
  if (w->pid != our_pid()) return sys_error(kCall, kErrorAccessDenied);
  auto owner = s.threads.find(w->tid);
  if (owner == s.threads.end()) return sys_error(kCall, kErrorInvalidWindowHandle);
  ThreadState& t = *owner->second;
  // Intervals below the minimum are raised to it: 0 or 5 ms become 10.
  const std::uint32_t interval = std::max(interval_ms, kUserTimerMinimum);
  const std::int64_t due = base::clock::steady_ms() + interval;
  bool found = false;
  // Setting an existing hwnd and id pair again resets its interval and due time instead of adding
  // a second timer.
  for (Timer& tm : t.timers) {
    if (tm.hwnd == hwnd && tm.id == id) {
      tm.interval = interval;
      tm.due = due;
      found = true;
    }
  }
  if (!found) t.timers.push_back(Timer{hwnd, id, interval, due});
  // Another thread's wait is woken to work out its deadline again; the calling thread is not
  // waiting, so it needs no wake.
  if (&t != me.get()) {
    ++t.timer_epoch;
    t.cv.notify_all();
  }
  return id;
}

SysResult<void> kill_timer(Hwnd hwnd, std::uintptr_t id) {
  constexpr std::string_view kCall = "KillTimer";
  State& s = state();
  Lock lk(s.mu);
  const Window* w = find(s, hwnd);
  if (!w) return sys_error(kCall, kErrorInvalidWindowHandle);
  auto it = s.threads.find(w->tid);
  if (it == s.threads.end()) return sys_error(kCall, kErrorInvalidWindowHandle);
  auto& timers = it->second->timers;
  const auto n = std::erase_if(timers, [&](const Timer& tm) { return tm.hwnd == hwnd && tm.id == id; });
  // Killing a timer that does not exist fails with kErrorInvalidParameter.
  if (n == 0) return sys_error(kCall, kErrorInvalidParameter);
  return {};
}

// ---- registered messages ----

SysResult<std::uint32_t> register_window_message(std::string_view name) {
  constexpr std::string_view kCall = "RegisterWindowMessageW";
  // Kept apart from the window manager's state: ids hold for the process's life, across scene resets.
  static std::mutex mu;
  // Allocated and never freed, so the map outlives static destruction.
  static auto* const ids = new std::map<std::string, std::uint32_t>();
  {
    State& s = state();
    Lock lk(s.mu);
    // The state lock is released before `mu` is taken, so the two locks are never held together.
    if (auto code = take_injection(s, kCall)) return sys_error(kCall, code);
  }
  if (name.empty()) return sys_error(kCall, kErrorInvalidParameter);
  std::lock_guard<std::mutex> lk(mu);
  // Names are compared after lowering, so any casing of a name gets the same id.
  auto [it, inserted] = ids->emplace(sim::wm::lower(name), 0);
  // Ids run from 0xC000 in the order names first appear: the first is 0xC000, the second 0xC001.
  if (inserted) it->second = 0xC000 + static_cast<std::uint32_t>(ids->size() - 1);
  return it->second;
}

// ---- power and session notifications ----

SysResult<PowerNotifyHandle> register_power_setting_notification(Hwnd hwnd, const Guid& setting) {
  constexpr std::string_view kCall = "RegisterPowerSettingNotification";
  State& s = state();
  Lock lk(s.mu);
  current_thread(s);
  if (auto code = take_injection(s, kCall, hwnd)) return sys_error(kCall, code);
  Window* w = find(s, hwnd);
  if (!w) return sys_error(kCall, kErrorInvalidWindowHandle);
  // Any setting is accepted, as Windows does; only the ones the simulation knows are ever sent.
  const std::uintptr_t handle = s.next_power_handle++;
  s.power_registrations[handle] = {hwnd, setting};
  // A console display state registration gets the current state posted right away.
  if (setting == kGuidConsoleDisplayState) post_display_state_locked(s, hwnd);
  return PowerNotifyHandle{handle};
}

SysResult<void> unregister_power_setting_notification(PowerNotifyHandle handle) {
  State& s = state();
  Lock lk(s.mu);
  // An unknown or already unregistered handle fails with kErrorInvalidHandle.
  if (s.power_registrations.erase(handle.raw) == 0) {
    return sys_error("UnregisterPowerSettingNotification", kErrorInvalidHandle);
  }
  return {};
}

SysResult<void> wts_register_session_notification(Hwnd hwnd, std::uint32_t) {
  constexpr std::string_view kCall = "WTSRegisterSessionNotification";
  State& s = state();
  Lock lk(s.mu);
  if (auto code = take_injection(s, kCall, hwnd)) return sys_error(kCall, code);
  if (!find(s, hwnd)) return sys_error(kCall, kErrorInvalidWindowHandle);
  // Registering the same window twice keeps a single entry.
  if (std::find(s.session_registrations.begin(), s.session_registrations.end(), hwnd) == s.session_registrations.end()) {
    s.session_registrations.push_back(hwnd);
  }
  return {};
}

SysResult<void> wts_unregister_session_notification(Hwnd hwnd) {
  State& s = state();
  Lock lk(s.mu);
  // Always succeeds, even for a window that was never registered.
  std::erase(s.session_registrations, hwnd);
  return {};
}

}  // namespace platform
