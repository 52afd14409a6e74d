// The page state of a host thread: whether its pond page is ready to be talked to (the ready gate), which
// document is loaded (the document epoch), the environment scripts held back until the page is ready, and
// the pause reasons of a display pond with the page event "yib-pond-pause" that carries them.
//
// Everything here is thread-local to one host thread and touched only by its window procedure and its
// WebView2 handlers and completions. Other threads change the pause set only through host tasks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "host/coordinator.h"
#include "host/task_queue.h"
#include "platform/types.h"

namespace host {

// Asks the page whether it is ready: it set __yibReady, or it finished loading and __yibBasket exists.
inline constexpr std::string_view kReadyGateScript =
    "(function(){try{return (window.__yibReady===true)||(document.readyState==='complete'&&typeof "
    "window.__yibBasket!=='undefined')}catch(e){return false}})()";
// The main host treats its page as ready this long after the last navigation event, answered or not.
inline constexpr std::int64_t kReadyGateFallbackMs = 6000;

// A page that never becomes ready holds at most this many EnvSync scripts, of at most this many bytes in
// all; the oldest go first (a later sync of the same keys supersedes them).
inline constexpr std::size_t kMaxQueuedEnvSync = 256;
inline constexpr std::size_t kMaxQueuedEnvSyncBytes = 16 * 1024 * 1024;

struct HostPageState {
  std::deque<SharedScript> queued_env_sync;  // EnvSync scripts that arrived before ready, in order
  std::size_t queued_env_sync_bytes = 0;
  std::uint64_t env_sync_dropped = 0;       // scripts dropped from the queue since it was last flushed
  std::optional<std::int64_t> gate_started;  // steady ms of the last navigation event
  std::uint64_t document_epoch = 0;          // +1 at every navigation start and completion, saturating
  bool ready = false;
  bool end_reconfigure_when_ready = false;  // a recovery reloaded the page
};

struct PauseSet {
  std::set<std::string, std::less<>> reasons;  // byte-wise ascending
  std::uint64_t sequence = 0;     // +1 for every pause event sent, saturating
};

// The calling thread's state, made on first use.
HostPageState& host_page_state();
PauseSet& host_pause_set();

// The calling host thread's document epoch. Work bound to a document (transfer calls, bridge replies,
// ready checks) compares it to tell a replaced document.
std::uint64_t current_document_epoch();
bool host_page_is_ready();

// A navigation started or completed: the instance is no longer ready (a lease it holds is released), the
// epoch moves on, the gate restarts, and the instance's pending transfer calls are failed.
void host_navigation_changed();
// The page answered the ready gate (or the main host's fallback fired): the pond learns its pause reasons,
// the instance becomes ready (a role-2 pond takes the lease) unless it is unavailable, and the first time
// per document the held environment scripts run in order.
void host_page_ready();
// A transfer recovery reloads the page: the next ready document ends the pond's "reconfigure" pause.
void reload_after_recovery();
// Keeps an EnvSync script until the page is ready, within kMaxQueuedEnvSync and kMaxQueuedEnvSyncBytes
// (the oldest dropped; the first drop per flush logged "warn host env_sync_dropped ...").
void hold_env_sync(SharedScript script);
// Adds or removes one pause reason; a change on a ready page sends the pause event.
void set_pause_reason(std::string_view reason, bool on);
// Sends the pause event to a display pond's page (nothing on the main host or before registration).
void dispatch_pond_pause();
// The pause event script with its detail, as the page receives it.
std::string pond_pause_script(InstanceKey key, std::uint64_t sequence, const std::set<std::string, std::less<>>& reasons);

// One step of the ready gate (timer 2): the main host's fallback, else a ready check of the current
// document. The window procedure kills the timer once the page is ready.
void ready_gate_step(platform::Hwnd window);
// The completion of a ready check sent while the document epoch was `epoch`.
void ready_gate_done(std::uint64_t epoch, std::uint32_t hr, std::string_view result_json);

// The transfer call table's side of a document change: called by host_navigation_changed with the
// instance and its new epoch, on the host thread. The table fails the instance's pending calls with
// "TRANSFER_NAVIGATION_CHANGED" unless it already holds this epoch for the key. Unset: nothing.
void set_document_change_listener(std::function<void(InstanceKey key, std::uint64_t epoch)> listener);
// Whether a listener is installed.
bool document_change_listener_installed();

// Clears the calling thread's page state and pause set, and the listener.
void reset_host_page_state_for_testing();

}  // namespace host
