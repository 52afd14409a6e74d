/*
 * Implements the per-instance bounded task queues and the path that posts into them.
 * push_host_task applies the replace, capacity and drop rules to one queue. take_host_task pops
 * from the front and ends a full spell when the queue runs empty. post_host_task ties these to the
 * registry and the process-wide queue map, then wakes the window. The active-host helpers first
 * resolve the main window from an atomic cell, and the retirement helpers mark an instance gone
 * before posting its last task.
 */
#include "host/task_queue.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/once.h"
#include "host/host_log.h"
#include "platform/message.h"

namespace host {
namespace {

// A later task of the kind supersedes these, and their posters already accept a silent drop.
bool is_replaceable(const HostTask& task) {
  return std::holds_alternative<HostToPage>(task) || std::holds_alternative<GeometryRefeed>(task) ||
         std::holds_alternative<FleetRelayout>(task);
}

// Few by nature (one per state change) and never to be lost: the page's visible state depends on them.
bool is_control(const HostTask& task) {
  // These skip the capacity check, so a queue can grow beyond capacity by control tasks alone.
  return std::holds_alternative<SetUnavailable>(task) || std::holds_alternative<PauseReason>(task) ||
         std::holds_alternative<SetVisible>(task) || std::holds_alternative<Teardown>(task) ||
         std::holds_alternative<ReloadAfterRecovery>(task) || std::holds_alternative<RunOnHostThread>(task);
}

}  // namespace

std::string_view host_task_kind(const HostTask& task) {
  static constexpr std::string_view kNames[] = {"host_to_page",    "env_sync",     "game_command",
                                                "transfer_request", "fleet_relayout", "set_unavailable",
                                                "pause_reason",    "geometry_refeed", "set_visible",
                                                "teardown",        "reload_after_recovery", "run_on_host_thread"};
  // The names must follow the variant's alternative order, because index() picks the name; the
  // assert catches only a count mismatch.
  static_assert(std::size(kNames) == std::variant_size_v<HostTask>);
  return kNames[task.index()];
}

PushOutcome push_host_task(HostTaskQueue& queue, HostTask task, std::size_t capacity) {
  auto& tasks = queue.tasks;
  // Replacement runs before the capacity check, so it never grows the queue, even a full one. For
  // example, [PauseReason{locked,on}, X] plus PauseReason{locked,off} becomes [X,
  // PauseReason{locked,off}].
  if (const auto* pause = std::get_if<PauseReason>(&task)) {
    auto same = std::find_if(tasks.begin(), tasks.end(), [&](const HostTask& queued) {
      const auto* p = std::get_if<PauseReason>(&queued);
      return p && p->reason == pause->reason;
    });
    if (same != tasks.end()) {
      tasks.erase(same);
      tasks.push_back(std::move(task));
      // A replacement loses nothing, so the full-spell flag is left alone.
      return {PushOutcome::Kind::Replaced, {}, false};
    }
  }
  if (tasks.size() < capacity || is_control(task)) {
    tasks.push_back(std::move(task));
    return {};
  }

  PushOutcome out;
  // Searches from the front, so the oldest replaceable task goes and any non-replaceable tasks
  // ahead of it stay in place.
  auto oldest = std::find_if(tasks.begin(), tasks.end(), is_replaceable);
  if (oldest != tasks.end()) {
    out.kind = PushOutcome::Kind::DroppedOldest;
    out.lost_kind = host_task_kind(*oldest);
    tasks.erase(oldest);
    tasks.push_back(std::move(task));
  } else {
    out.kind = PushOutcome::Kind::Refused;
    out.lost_kind = host_task_kind(task);
  }
  // Only the first loss of a spell asks for a log line. With 256 queued tasks and a HostToPage at
  // the front, pushing a GameCommand drops "host_to_page" with log_now true. Later losses give
  // false until take_host_task empties the queue.
  out.log_now = !queue.full_logged;
  queue.full_logged = true;
  return out;
}

std::optional<HostTask> take_host_task(std::map<InstanceKey, HostTaskQueue>& queues, InstanceKey key) {
  auto it = queues.find(key);
  if (it == queues.end()) return std::nullopt;
  HostTaskQueue& queue = it->second;
  if (queue.tasks.empty()) {
    // Taking from an empty queue also ends the spell, so the next loss is logged again.
    queue.full_logged = false;
    return std::nullopt;
  }
  HostTask task = std::move(queue.tasks.front());
  queue.tasks.pop_front();
  if (queue.tasks.empty()) queue.full_logged = false;
  return task;
}

std::size_t drop_host_task_queue(std::map<InstanceKey, HostTaskQueue>& queues, InstanceKey key) {
  auto it = queues.find(key);
  if (it == queues.end()) return 0;
  // Counted before the erase, which destroys the tasks.
  const std::size_t dropped = it->second.tasks.size();
  queues.erase(it);
  return dropped;
}

HostTaskQueues& host_task_queues() {
  static base::NoDestructor<HostTaskQueues> queues;
  return *queues;
}

// ---- posting ----

namespace {

std::atomic<std::int64_t>& main_host_cell() {
  static std::atomic<std::int64_t> cell{0};
  return cell;
}

}  // namespace

base::Result<void> post_host_task(InstanceKey key, HostTask task) {
  {
    auto registry = lock_host_registry();
    if (!registry) return base::err(registry.error());
    // A stale or unknown key is rejected before anything is queued.
    if (auto found = lookup_instance(**registry, key); !found) return base::err(found.error());
    auto queues = host_task_queues().lock();
    if (queues.poisoned()) return base::err(std::string(kTaskQueueUnavailable));
    // operator[] creates an empty queue the first time a key is seen.
    const PushOutcome out = push_host_task((*queues)[key], std::move(task));
    if (out.log_now) {
      // Logging never takes the registry or the queue map, so it may run under both.
      host_line(fmt::format("warn host task_queue_full hwnd=0x{:x} generation={} cap={} lost={} action={}",
                            static_cast<std::uint64_t>(key.handle), key.generation, kHostTaskQueueCapacity,
                            out.lost_kind,
                            out.kind == PushOutcome::Kind::Refused ? "refuse_new" : "drop_oldest"));
    }
    // Both locks are released at the end of this block, before the window message is posted,
    // whether or not the task was queued.
    if (out.kind == PushOutcome::Kind::Refused) return base::err(std::string(kTaskQueueFull));
  }
  const platform::Hwnd hwnd{static_cast<std::uintptr_t>(key.handle)};
  // A failed post leaves the task queued; it runs when some later post wakes the thread.
  if (auto posted = platform::post_message(hwnd, kWmHostTask, 0, 0); !posted) return base::err(posted.error().message);
  return {};
}

std::int64_t main_host_window() { return main_host_cell().load(); }
void set_main_host_window(std::int64_t hwnd) { main_host_cell().store(hwnd); }
void clear_main_host_window(std::int64_t hwnd) {
  std::int64_t expected = hwnd;
  // Clears only a matching value, e.g. with the cell holding 0x20, clear_main_host_window(0x10)
  // leaves 0x20, so a window that closes late cannot erase its successor.
  main_host_cell().compare_exchange_strong(expected, 0);
}

void post_task_to_active_host(HostTask task) {
  const std::int64_t hwnd = main_host_window();
  if (hwnd == 0) return;
  std::optional<InstanceKey> key;
  {
    auto registry = lock_host_registry();
    if (!registry) return;
    auto it = (**registry).instances.find(hwnd);
    if (it == (**registry).instances.end()) return;
    // Only the key leaves this block, because post_host_task takes the registry itself, and this
    // lookup's lock must be released before that call.
    key = it->second.key();
  }
  (void)post_host_task(*key, std::move(task));
}

void post_env_sync_to_active_host(std::string_view script) { post_task_to_active_host(EnvSync{std::string(script)}); }
void post_env_sync_to_active_host(SharedScript script) { post_task_to_active_host(EnvSync{std::move(script)}); }
void post_script_to_active_host(std::string_view script) { post_task_to_active_host(HostToPage{std::string(script)}); }

// ---- pond retirement ----

namespace {
base::Result<void> mark_gone_under_registry(InstanceKey key) {
  auto registry = lock_host_registry();
  if (!registry) return base::err(registry.error());
  return mark_instance_gone(**registry, key);
}
}  // namespace

base::Result<void> set_pond_unavailable(InstanceKey key, bool unavailable) {
  if (unavailable) {
    // Passing false skips the marking and only queues the task.
    if (auto r = mark_gone_under_registry(key); !r) return r;
  }
  return post_host_task(key, SetUnavailable{unavailable});
}

base::Result<void> teardown_pond(InstanceKey key) {
  if (auto r = mark_gone_under_registry(key); !r) return r;
  return post_host_task(key, Teardown{});
}

void reset_host_task_queues_for_testing() {
  HostTaskQueues& queues = host_task_queues();
  // Poison is cleared before lock(), so a map poisoned by an earlier test can still be emptied.
  queues.clear_poison();
  auto guard = queues.lock();
  guard->clear();
  main_host_cell().store(0);
}

}  // namespace host
