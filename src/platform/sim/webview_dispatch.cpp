// Delivery of WebView2 completions and events to their owner thread. Work waits in the owner's queue
// until that thread retrieves messages; delayed work waits on the process clock in one scheduler thread.

#include <map>

#include "base/clock.h"
#include "base/cond.h"
#include "base/once.h"
#include "base/thread.h"
#include "platform/sim/webview_internal.h"

namespace platform::sim::webview_detail {

struct Owner {
  std::thread::id thread;
  std::mutex mu;
  std::deque<std::function<void()>> queue;
};

namespace {

struct Registry {
  std::mutex mu;
  std::map<std::thread::id, std::shared_ptr<Owner>> owners;
};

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
  Registry& r = registry();
  std::lock_guard<std::mutex> lk(r.mu);
  auto& slot = r.owners[std::this_thread::get_id()];
  if (!slot) {
    slot = std::make_shared<Owner>();
    slot->thread = std::this_thread::get_id();
  }
  return slot;
}

void deliver(const std::shared_ptr<Owner>& owner, std::function<void()> fn) {
  std::lock_guard<std::mutex> lk(owner->mu);
  owner->queue.push_back(std::move(fn));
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

int run_queued_here() {
  std::shared_ptr<Owner> owner = owner_of_this_thread();
  int ran = 0;
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> lk(owner->mu);
      if (owner->queue.empty()) return ran;
      fn = std::move(owner->queue.front());
      owner->queue.pop_front();
    }
    fn();
    ++ran;
  }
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
  for (auto& [tid, owner] : r.owners) {
    std::lock_guard<std::mutex> olk(owner->mu);
    owner->queue.clear();
  }
}

}  // namespace platform::sim::webview_detail
