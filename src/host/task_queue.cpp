#include "host/task_queue.h"

#include <algorithm>

#include "base/once.h"

namespace host {
namespace {

// A later task of the kind supersedes these, and their posters already accept a silent drop.
bool is_replaceable(const HostTask& task) {
  return std::holds_alternative<HostToPage>(task) || std::holds_alternative<GeometryRefeed>(task) ||
         std::holds_alternative<FleetRelayout>(task);
}

// Few by nature (one per state change) and never to be lost: the page's visible state depends on them.
bool is_control(const HostTask& task) {
  return std::holds_alternative<SetUnavailable>(task) || std::holds_alternative<PauseReason>(task) ||
         std::holds_alternative<SetVisible>(task) || std::holds_alternative<Teardown>(task);
}

}  // namespace

std::string_view host_task_kind(const HostTask& task) {
  static constexpr std::string_view kNames[] = {"host_to_page",    "env_sync",     "game_command",
                                                "transfer_request", "fleet_relayout", "set_unavailable",
                                                "pause_reason",    "geometry_refeed", "set_visible",
                                                "teardown"};
  static_assert(std::size(kNames) == std::variant_size_v<HostTask>);
  return kNames[task.index()];
}

PushOutcome push_host_task(HostTaskQueue& queue, HostTask task, std::size_t capacity) {
  auto& tasks = queue.tasks;
  if (const auto* pause = std::get_if<PauseReason>(&task)) {
    auto same = std::find_if(tasks.begin(), tasks.end(), [&](const HostTask& queued) {
      const auto* p = std::get_if<PauseReason>(&queued);
      return p && p->reason == pause->reason;
    });
    if (same != tasks.end()) {
      tasks.erase(same);
      tasks.push_back(std::move(task));
      return {PushOutcome::Kind::Replaced, {}, false};
    }
  }
  if (tasks.size() < capacity || is_control(task)) {
    tasks.push_back(std::move(task));
    return {};
  }

  PushOutcome out;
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
  out.log_now = !queue.full_logged;
  queue.full_logged = true;
  return out;
}

std::optional<HostTask> take_host_task(std::map<InstanceKey, HostTaskQueue>& queues, InstanceKey key) {
  auto it = queues.find(key);
  if (it == queues.end()) return std::nullopt;
  HostTaskQueue& queue = it->second;
  if (queue.tasks.empty()) {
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
  const std::size_t dropped = it->second.tasks.size();
  queues.erase(it);
  return dropped;
}

HostTaskQueues& host_task_queues() {
  static base::NoDestructor<HostTaskQueues> queues;
  return *queues;
}

}  // namespace host
