// Delivery of WebView2 completions and events to their owner thread, as the runtime does it: each owner
// thread has a hidden message-only window, and every piece of work posts one message to it, so the work runs
// when that thread retrieves its messages (nested loops included), in order with its other posted messages.
// Delayed work waits on the process clock in one scheduler thread.

#include <map>

#include "base/clock.h"
#include "base/cond.h"
#include "base/once.h"
#include "base/thread.h"
#include "platform/message.h"
#include "platform/sim/webview_internal.h"
#include "platform/window.h"

namespace platform::sim::webview_detail {

struct Owner {
  std::thread::id thread;
  std::mutex mu;
  std::deque<std::function<void()>> queue;
  Hwnd sink;  // made and replaced on the owner thread only
};

namespace {

constexpr std::string_view kSinkClass = "QuillmereWebView2Sink";
// Posted to a sink once per queued piece of work.
constexpr std::uint32_t kMsgDeliver = kWmApp + 0x3F00;

Lresult sink_proc(Hwnd hwnd, std::uint32_t message, Wparam wparam, Lparam lparam) {
  if (message != kMsgDeliver) return def_window_proc(hwnd, message, wparam, lparam);
  std::shared_ptr<Owner> owner = owner_of_this_thread();
  std::function<void()> fn;
  {
    std::lock_guard<std::mutex> lk(owner->mu);
    if (owner->queue.empty()) return 0;
    fn = std::move(owner->queue.front());
    owner->queue.pop_front();
  }
  fn();
  return 0;
}

// On the owner thread: a live sink window (the simulated desktop may have been reset since the last one).
void ensure_sink(Owner& owner) {
  Hwnd sink;
  {
    std::lock_guard<std::mutex> lk(owner.mu);
    sink = owner.sink;
  }
  // Handle values are reused after the desktop is reset: a live sink has our class and thread.
  if (sink && is_window(sink) && get_window_thread_process_id(sink).thread_id == current_thread_id()) {
    auto cls = get_class_name(sink);
    if (cls && *cls == kSinkClass) return;
  }
  (void)register_class(WindowClass{std::string(kSinkClass), sink_proc, 0});  // 1410 when already there
  CreateWindowArgs args;
  args.class_name = std::string(kSinkClass);
  args.parent = kHwndMessage;
  auto made = create_window(args);
  std::size_t pending = 0;
  {
    std::lock_guard<std::mutex> lk(owner.mu);
    owner.sink = made ? *made : Hwnd{};
    pending = owner.queue.size();
  }
  // Work queued while there was no sink gets its messages now.
  for (std::size_t i = 0; made && i < pending; ++i) (void)post_message(*made, kMsgDeliver);
}

// Every owner made so far (a thread's own slot is thread-local, so an ended thread's id reused by a new
// thread never finds the old queue).
struct Registry {
  std::mutex mu;
  std::vector<std::weak_ptr<Owner>> owners;
};

thread_local std::shared_ptr<Owner> t_owner;

Registry& registry() {
  static base::NoDestructor<Registry> r;
  return *r;
}

struct Scheduled {
  std::shared_ptr<Owner> owner;
  std::function<void()> fn;
};

struct Scheduler {
  std::mutex mu;
  base::CondVar changed;
  std::multimap<std::int64_t, Scheduled> items;  // due time -> work, in order of scheduling per due time
  bool started = false;
};

Scheduler& scheduler() {
  static base::NoDestructor<Scheduler> s;
  return *s;
}

void scheduler_loop() {
  Scheduler& s = scheduler();
  std::unique_lock<std::mutex> lk(s.mu);
  for (;;) {
    const std::int64_t next = s.items.empty() ? base::clock::kNoDeadline : s.items.begin()->first;
    if (next != base::clock::kNoDeadline && next <= base::clock::steady_ms()) {
      Scheduled item = std::move(s.items.begin()->second);
      s.items.erase(s.items.begin());
      lk.unlock();
      deliver(item.owner, std::move(item.fn));
      lk.lock();
      continue;
    }
    const std::size_t count = s.items.size();
    s.changed.wait_until(lk, next, [&] {
      return s.items.size() != count || (!s.items.empty() && s.items.begin()->first < next);
    });
  }
}

}  // namespace

std::shared_ptr<Owner> owner_of_this_thread() {
  if (!t_owner) {
    t_owner = std::make_shared<Owner>();
    t_owner->thread = std::this_thread::get_id();
    Registry& r = registry();
    std::lock_guard<std::mutex> lk(r.mu);
    std::erase_if(r.owners, [](const std::weak_ptr<Owner>& o) { return o.expired(); });
    r.owners.push_back(t_owner);
  }
  return t_owner;
}

void prepare_owner(const std::shared_ptr<Owner>& owner) { ensure_sink(*owner); }

void deliver(const std::shared_ptr<Owner>& owner, std::function<void()> fn) {
  Hwnd sink;
  {
    std::lock_guard<std::mutex> lk(owner->mu);
    owner->queue.push_back(std::move(fn));
    sink = owner->sink;
  }
  // A lost message (sink gone, queue full) leaves the work queued; the next message runs it.
  if (sink) (void)post_message(sink, kMsgDeliver);
}

void deliver_at(const std::shared_ptr<Owner>& owner, std::int64_t due_ms, std::function<void()> fn) {
  if (due_ms <= base::clock::steady_ms()) {
    deliver(owner, std::move(fn));
    return;
  }
  Scheduler& s = scheduler();
  bool start = false;
  {
    std::lock_guard<std::mutex> lk(s.mu);
    s.items.emplace(due_ms, Scheduled{owner, std::move(fn)});
    start = !std::exchange(s.started, true);
  }
  s.changed.notify_all();
  if (start) base::spawn_detached("sim-webview-timer", scheduler_loop);
}

void drop_all_deliveries() {
  {
    Scheduler& s = scheduler();
    std::lock_guard<std::mutex> lk(s.mu);
    s.items.clear();
  }
  scheduler().changed.notify_all();
  Registry& r = registry();
  std::lock_guard<std::mutex> lk(r.mu);
  for (const auto& weak : r.owners) {
    if (std::shared_ptr<Owner> owner = weak.lock()) {
      std::lock_guard<std::mutex> olk(owner->mu);
      owner->queue.clear();
    }
  }
}

}  // namespace platform::sim::webview_detail
