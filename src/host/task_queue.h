// The host task queue: how other threads get work done in a pond page. A host thread owns its window and
// web view; everyone else queues a `HostTask` for the instance with `post_host_task`, which wakes the thread
// with one posted window message (WM_APP + 1). The thread's window procedure drains the queue one task at a
// time (host_window.h).
//
// Queues are bounded. A pause-reason task replaces a queued one with the same reason (the newer value wins,
// at the newer place). When a queue is full the oldest replaceable task goes to make room (page scripts
// whose result nobody awaits, geometry refeeds, relayouts: a later one of the kind supersedes them, and their
// callers already accept a silent drop); the first drop of a full spell is logged. Control tasks (pause
// reason, availability, visibility, teardown, work of other layers) are always queued. A full queue with
// nothing replaceable refuses other tasks with TASK_QUEUE_FULL.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/mutex.h"
#include "base/result.h"
#include "host/coordinator.h"

namespace host {

// ---- tasks ----

// Runs the script in the page when the thread has a web view.
struct HostToPage {
  std::string script;
};
// A page script that several pages receive: one immutable text shared by all of them (the settings event
// carries the whole settings document), never copied per page or while it waits for a page.
using SharedScript = std::shared_ptr<const std::string>;

// Runs the script once the page is ready (kept until then).
struct EnvSync {
  SharedScript script;
  EnvSync(std::string text) : script(std::make_shared<const std::string>(std::move(text))) {}
  explicit EnvSync(SharedScript shared) : script(std::move(shared)) {}
};
// Runs only for the valid lease holder with this writer epoch, once its page is ready.
struct GameCommand {
  std::string script;
  std::uint64_t epoch = 0;
};
// Runs only while the transfer call table still holds the request for this instance and document.
struct TransferRequest {
  std::string request_id;
  std::string script;
};
// Re-places the window and refreshes a display pond's instance context.
struct FleetRelayout {};
struct SetUnavailable {
  bool on = false;
};
// One of the fixed pause reasons ("covered", "locked", "sleep", "displayOff", "reconfigure").
struct PauseReason {
  std::string reason;
  bool on = false;
};
struct GeometryRefeed {
  std::int32_t width = 0;
  std::int32_t height = 0;
};
struct SetVisible {
  bool visible = true;
};
// Closes the web view and destroys the window.
struct Teardown {};
// Reloads the page after a transfer recovery; the pond's "reconfigure" pause ends when the new document is
// ready.
struct ReloadAfterRecovery {};
// Work of another layer that must run on the window's own thread (the desktop layer's repairs of a host
// window). Its poster waits for it with a limit, so it is never dropped for room.
struct RunOnHostThread {
  std::function<void()> work;
};

using HostTask = std::variant<HostToPage, EnvSync, GameCommand, TransferRequest, FleetRelayout, SetUnavailable,
                              PauseReason, GeometryRefeed, SetVisible, Teardown, ReloadAfterRecovery,
                              RunOnHostThread>;

// The kind's log word: "host_to_page", "env_sync", "game_command", "transfer_request", "fleet_relayout",
// "set_unavailable", "pause_reason", "geometry_refeed", "set_visible", "teardown", "reload_after_recovery",
// "run_on_host_thread".
std::string_view host_task_kind(const HostTask& task);

// ---- bounded queues (plain state; callers hold the queue map's lock) ----

inline constexpr std::size_t kHostTaskQueueCapacity = 256;
inline constexpr std::string_view kTaskQueueUnavailable = "TASK_QUEUE_UNAVAILABLE";
inline constexpr std::string_view kTaskQueueFull = "TASK_QUEUE_FULL";

struct HostTaskQueue {
  std::deque<HostTask> tasks;
  bool full_logged = false;  // a drop of this full spell was logged; cleared when the queue runs empty
};

struct PushOutcome {
  enum class Kind { Queued, Replaced, DroppedOldest, Refused };
  Kind kind = Kind::Queued;
  // DroppedOldest / Refused: the kind of the task that was lost.
  std::string_view lost_kind;
  // The first loss since the queue last ran empty: the caller logs it.
  bool log_now = false;
};

// Appends one task under the rules above. Refused: the task was not queued.
PushOutcome push_host_task(HostTaskQueue& queue, HostTask task, std::size_t capacity = kHostTaskQueueCapacity);
// Takes the first task of the key's queue, if any.
std::optional<HostTask> take_host_task(std::map<InstanceKey, HostTaskQueue>& queues, InstanceKey key);
// Removes the key's queue with every task in it; answers how many tasks were dropped.
std::size_t drop_host_task_queue(std::map<InstanceKey, HostTaskQueue>& queues, InstanceKey key);

using HostTaskQueues = base::Mutex<std::map<InstanceKey, HostTaskQueue>>;
// The process-wide queue map, created empty at first use. Taken after the registry, never before.
HostTaskQueues& host_task_queues();

// ---- posting ----

// WM_APP + 1, posted to a host window when tasks are queued for it (wParam and lParam 0).
inline constexpr std::uint32_t kWmHostTask = 0x8001;

// Queues the task for that instance and wakes its thread. Errors: REGISTRY_UNAVAILABLE, INSTANCE_STALE,
// TASK_QUEUE_UNAVAILABLE, TASK_QUEUE_FULL (the task is dropped), or the system text of a failed
// PostMessageW (the task stays queued and runs with the next wake). Takes the registry, then the queue map;
// holds neither while posting. Callable from any thread.
base::Result<void> post_host_task(InstanceKey key, HostTask task);

// The main wallpaper host's window handle, 0 when there is none.
std::int64_t main_host_window();
void set_main_host_window(std::int64_t hwnd);
// Clears the cell only when it still holds `hwnd` (one compare-and-exchange).
void clear_main_host_window(std::int64_t hwnd);

// Posts to the registered instance of the main host; dropped without one (or with a poisoned registry);
// errors are dropped.
void post_task_to_active_host(HostTask task);
void post_env_sync_to_active_host(std::string_view script);
void post_env_sync_to_active_host(SharedScript script);
void post_script_to_active_host(std::string_view script);

// ---- pond retirement (the pond fleet) ----

// true: marks the instance gone under the registry (its error, such as INSTANCE_STALE, is returned and
// nothing queued); either value then queues SetUnavailable and answers the posting result.
base::Result<void> set_pond_unavailable(InstanceKey key, bool unavailable);
// Marks the instance gone (errors returned, nothing queued), then queues Teardown.
base::Result<void> teardown_pond(InstanceKey key);

// Empties the queue map and clears its poison and the main host cell. Only while no host thread runs.
void reset_host_task_queues_for_testing();

}  // namespace host
