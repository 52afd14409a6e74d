#include "base/thread.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "base/clock_internal.h"
#include "base/cond.h"
#include "base/fatal.h"
#include "base/once.h"
#include "base/per_thread.h"

namespace base {

struct JoinHandle::State {
  std::mutex mu;
  CondVar done_cv;
  bool done = false;
  bool ok = false;
};

namespace {

// The name of the work the thread is doing, held by whoever started it for as long as it runs. A pointer, not
// a string: with MinGW's emulated thread-local storage a thread_local object's destructor runs after the
// object's storage has been freed.
thread_local const std::string* t_name = nullptr;

struct NameRegistry {
  std::mutex mu;
  std::vector<std::string> names;
};

NameRegistry& registry() {
  static NoDestructor<NameRegistry> r;
  return *r;
}

struct StartBlock {
  std::string name;
  std::move_only_function<void()> body;
  std::shared_ptr<JoinHandle::State> state;
};

void* trampoline(void* arg) {
  std::unique_ptr<StartBlock> start(static_cast<StartBlock*>(arg));
  t_name = &start->name;
  // The OS keeps at most 15 bytes of a thread name; the full name stays in t_name and the registry.
  std::string os_name = start->name.substr(0, 15);
  pthread_setname_np(pthread_self(), os_name.c_str());
  clock::detail::mark_current_thread_tracked();
  const bool ok = run_guarded(start->name, [&] { start->body(); });
  start->body = nullptr;  // release captured state on this thread
  {
    std::lock_guard<std::mutex> lk(start->state->mu);
    start->state->done = true;
    start->state->ok = ok;
    start->state->done_cv.notify_all();
  }
  clock::detail::track_thread_end();
  t_name = nullptr;  // the name goes with the start block
  return nullptr;
}

}  // namespace

JoinHandle::JoinHandle(JoinHandle&& o) noexcept
    : state_(std::move(o.state_)), native_(o.native_), joinable_(std::exchange(o.joinable_, false)) {}

JoinHandle& JoinHandle::operator=(JoinHandle&& o) noexcept {
  if (this != &o) {
    if (joinable_) detach();
    state_ = std::move(o.state_);
    native_ = o.native_;
    joinable_ = std::exchange(o.joinable_, false);
  }
  return *this;
}

JoinHandle::~JoinHandle() {
  if (joinable_) detach();
}

bool JoinHandle::join() {
  if (!joinable_) return false;
  {
    std::unique_lock<std::mutex> lk(state_->mu);
    state_->done_cv.wait(lk, [&] { return state_->done; });
  }
  pthread_join(static_cast<pthread_t>(native_), nullptr);
  joinable_ = false;
  return state_->ok;
}

void JoinHandle::detach() {
  if (!joinable_) return;
  pthread_detach(static_cast<pthread_t>(native_));
  joinable_ = false;
}

bool JoinHandle::joinable() const { return joinable_; }

Result<JoinHandle> spawn(std::string name, std::move_only_function<void()> body, SpawnOptions options) {
  {
    std::lock_guard<std::mutex> lk(registry().mu);
    registry().names.push_back(name);
  }
  auto state = std::make_shared<JoinHandle::State>();
  auto* start = new StartBlock{name, std::move(body), state};

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (options.stack_size != 0) {
    int rc = pthread_attr_setstacksize(&attr, options.stack_size);
    if (rc != 0) {
      pthread_attr_destroy(&attr);
      delete start;
      return err(std::strerror(rc));
    }
  }
  clock::detail::track_thread_start();
  pthread_t tid;
  const int rc = pthread_create(&tid, &attr, &trampoline, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    clock::detail::track_thread_end_for_failed_spawn();
    delete start;
    return err(std::strerror(rc));
  }
  JoinHandle h;
  h.state_ = std::move(state);
  h.native_ = static_cast<unsigned long>(tid);
  h.joinable_ = true;
  return h;
}

void spawn_detached(std::string name, std::move_only_function<void()> body) {
  auto h = spawn(name, std::move(body));
  if (h) {
    h->detach();
  } else {
    run_panic_hook({current_thread_name(), "spawn " + name + " failed: " + h.error(), __FILE__, __LINE__, 0});
  }
}

namespace {

struct LaterTask {
  std::string name;
  std::move_only_function<void()> body;
};

struct LaterQueue {
  std::mutex mu;
  CondVar changed;
  std::multimap<std::int64_t, LaterTask> due;  // by the moment each falls due
  bool running = false;                         // a "yib-later" thread serves the queue
};

LaterQueue& later_queue() {
  static NoDestructor<LaterQueue> q;
  return *q;
}

void later_thread() {
  LaterQueue& q = later_queue();
  std::unique_lock<std::mutex> lk(q.mu);
  for (;;) {
    if (q.due.empty()) {
      q.running = false;
      return;
    }
    const std::int64_t next = q.due.begin()->first;
    if (clock::steady_ms() < next) {
      // Ends at the moment, or early when a task due sooner arrives.
      q.changed.wait_until(lk, next, [&] { return q.due.empty() || q.due.begin()->first < next; });
      continue;
    }
    LaterTask task = std::move(q.due.begin()->second);
    q.due.erase(q.due.begin());
    lk.unlock();
    const std::string* const own_name = std::exchange(t_name, &task.name);
    (void)run_guarded(task.name, [&] { task.body(); });
    task.body = nullptr;  // release captured state before the next wait
    t_name = own_name;
    lk.lock();
  }
}

}  // namespace

void run_later(std::int64_t delay_ms, std::string name, std::move_only_function<void()> body) {
  LaterQueue& q = later_queue();
  const std::int64_t now = clock::steady_ms();
  std::int64_t at = now;
  if (delay_ms > 0) at = delay_ms >= clock::kNoDeadline - now ? clock::kNoDeadline : now + delay_ms;
  std::lock_guard<std::mutex> lk(q.mu);
  q.due.emplace(at, LaterTask{std::move(name), std::move(body)});
  if (q.running) {
    q.changed.notify_all();
    return;
  }
  auto started = spawn("yib-later", [] { later_thread(); });
  if (!started) {
    // Nothing serves the queue (it held only this task): the task is dropped, as a thread of its own that
    // failed to start would be.
    q.due.clear();
    run_panic_hook({current_thread_name(), "spawn yib-later failed: " + started.error(), __FILE__, __LINE__, 0});
    return;
  }
  started->detach();
  q.running = true;
}

namespace {

#if defined(_WIN32)
// Static initialisation runs on the process's main thread.
const std::thread::id g_main_thread = std::this_thread::get_id();
bool on_main_thread() { return std::this_thread::get_id() == g_main_thread; }
#else
// Asked at every timed wake-up of an unnamed thread: worked out once per thread, since a thread never
// becomes the main one or stops being it.
bool on_main_thread() {
  static thread_local const bool main = gettid() == getpid();
  return main;
}
#endif

}  // namespace

namespace detail {

ThreadEndKey make_thread_end_key(void (*destroy)(void*)) {
  static_assert(sizeof(pthread_key_t) <= sizeof(ThreadEndKey));
  pthread_key_t key;
  if (const int e = pthread_key_create(&key, destroy); e != 0)
    fatal("pthread_key_create failed: " + std::string(std::strerror(e)));
  return static_cast<ThreadEndKey>(key);
}

void hand_to_thread_end(ThreadEndKey key, void* value) {
  if (const int e = pthread_setspecific(static_cast<pthread_key_t>(key), value); e != 0)
    fatal("pthread_setspecific failed: " + std::string(std::strerror(e)));
}

}  // namespace detail

std::string_view current_thread_name_view() {
  if (t_name == nullptr || t_name->empty()) return on_main_thread() ? "main" : "";
  return *t_name;
}

std::string current_thread_name() { return std::string(current_thread_name_view()); }

std::vector<std::string> spawned_names_for_testing() {
  std::lock_guard<std::mutex> lk(registry().mu);
  return registry().names;
}

}  // namespace base
