/*
 * Keeps each host thread's page lifecycle. Navigation events advance the document epoch, clear
 * readiness and restart the ready gate. The gate timer polls the page until it answers.
 * host_page_ready then marks the instance ready in the registry, takes the lease for an owner and
 * flushes the EnvSync scripts held meanwhile. Pause reasons are a per-thread set, and a change
 * reaches a ready display pond as a numbered "yib-pond-pause" event. Only the document-change
 * listener is shared across threads: it sits behind a mutex as a shared_ptr, so it is called after
 * the lock is released.
 */
#include "host/host_page_state.h"

#include <fmt/format.h>

#include <limits>
#include <memory>
#include <mutex>

#include "base/clock.h"
#include "base/json.h"
#include "base/once.h"
#include "base/per_thread.h"
#include "base/text.h"
#include "host/host_log.h"
#include "host/host_webview.h"
#include "host/host_window.h"
#include "platform/webview.h"

namespace host {

namespace wv = platform::webview;

namespace {

// At the maximum the value stays put instead of wrapping to 0, so an epoch or sequence never
// returns to a value an older document or event already used.
std::uint64_t saturating_next(std::uint64_t n) { return n == std::numeric_limits<std::uint64_t>::max() ? n : n + 1; }

struct ListenerCell {
  std::mutex mu;
  // A pointer to a const function lets callers copy it under the lock and call it afterwards;
  // replacing the listener meanwhile does not destroy a function that is running.
  std::shared_ptr<const std::function<void(InstanceKey, std::uint64_t)>> listener;
};
ListenerCell& listener_cell() {
  static base::NoDestructor<ListenerCell> cell;
  return *cell;
}
std::shared_ptr<const std::function<void(InstanceKey, std::uint64_t)>> document_change_listener() {
  std::lock_guard<std::mutex> lk(listener_cell().mu);
  return listener_cell().listener;
}

// Without a web view the script is dropped, not kept.
void run_in_page(SharedScript script, std::string_view tag) {
  if (auto web_view = host_web_view()) run_page_script(*web_view, std::move(script), tag);
}

}  // namespace

HostPageState& host_page_state() {
  // One instance per calling thread, so each host thread's window procedure sees only its own
  // page.
  return base::PerThread<HostPageState>::get();
}

PauseSet& host_pause_set() {
  return base::PerThread<PauseSet>::get();
}

std::uint64_t current_document_epoch() { return host_page_state().document_epoch; }
bool host_page_is_ready() { return host_page_state().ready; }

void set_document_change_listener(std::function<void(InstanceKey, std::uint64_t)> listener) {
  std::lock_guard<std::mutex> lk(listener_cell().mu);
  listener_cell().listener =
      listener ? std::make_shared<const std::function<void(InstanceKey, std::uint64_t)>>(std::move(listener)) : nullptr;
}

bool document_change_listener_installed() {
  auto listener = document_change_listener();
  return listener && *listener;
}

void reset_host_page_state_for_testing() {
  host_page_state() = HostPageState{};
  host_pause_set() = PauseSet{};
  set_document_change_listener({});
}

void host_navigation_changed() {
  const std::optional<InstanceKey> key = host_instance_key();
  if (key) {
    // The registry is locked only inside this block and is released before the listener below
    // runs.
    if (auto registry = lock_host_registry()) (void)mark_instance_gone(**registry, *key);
  }
  HostPageState& state = host_page_state();
  state.ready = false;
  // Each navigation moves the epoch on twice, e.g. 4 to 5 at the start and 6 at completion; a
  // ready check sent at epoch 5 that answers after completion no longer matches and is ignored.
  state.document_epoch = saturating_next(state.document_epoch);
  state.gate_started = base::clock::steady_ms();
  if (key) {
    // The listener is called with no lock held, because document_change_listener hands back a copy
    // of the pointer.
    if (auto listener = document_change_listener()) (*listener)(*key, state.document_epoch);
  }
}

void host_page_ready() {
  // The exchange reads and clears the flag in one step, so the "reconfigure" reason ends only once
  // per recovery reload.
  if (std::exchange(host_page_state().end_reconfigure_when_ready, false)) {
    // Quietly: the pause event below carries the pond's reasons without it.
    host_pause_set().reasons.erase(std::string("reconfigure"));
  }
  // This sends the pause event on every call, even for a page already ready, with the reasons as
  // they now stand.
  dispatch_pond_pause();
  host_stage("wallpaper_page_ready");
  const HostWindowContext& ctx = host_window_context();
  // An unavailable or unregistered window touches no registry; a failing ready mark or lease
  // acquisition is ignored here.
  if (!ctx.unavailable && ctx.key) {
    if (auto registry = lock_host_registry()) {
      (void)mark_instance_ready(**registry, *ctx.key);
      // Only an instance whose role is owner asks for the game lease.
      if (auto inst = lookup_instance(**registry, *ctx.key); inst && inst->role == kRoleOwner) {
        (void)acquire_game_lease(**registry, *ctx.key);
      }
    }
  }
  HostPageState& state = host_page_state();
  // A second ready answer for the same document stops here, so the held scripts are flushed once
  // per document; a navigation clears `ready` again.
  if (state.ready) return;
  state.ready = true;
  // The back-off state pushed at the navigation's end may have changed since: the page hears it now.
  if (auto web_view = host_web_view()) push_host_display_state(*web_view);
  // The queue is moved out and its counters reset before the scripts run, so the next overflow is
  // logged afresh.
  const std::deque<SharedScript> held = std::exchange(state.queued_env_sync, {});
  state.queued_env_sync_bytes = 0;
  state.env_sync_dropped = 0;
  for (const SharedScript& script : held) run_in_page(script, "env_sync_reflush");
}

void reload_after_recovery() {
  // The flag is set even without a web view, so whichever document next becomes ready ends
  // "reconfigure".
  host_page_state().end_reconfigure_when_ready = true;
  auto web_view = host_web_view();
  if (!web_view) return;
  if (auto r = wv::reload(*web_view); !r) host_line("error host reload err=" + r.error().message);
}

void hold_env_sync(SharedScript script) {
  HostPageState& state = host_page_state();
  // The script is added first and the oldest are dropped after, so the newest always stays. With
  // 256 queued, the 257th drops the oldest. A lone script over 16 MiB is kept, because the loop
  // needs more than one entry.
  state.queued_env_sync_bytes += script->size();
  state.queued_env_sync.push_back(std::move(script));
  std::uint64_t dropped = 0;
  while (state.queued_env_sync.size() > 1 && (state.queued_env_sync.size() > kMaxQueuedEnvSync ||
                                               state.queued_env_sync_bytes > kMaxQueuedEnvSyncBytes)) {
    state.queued_env_sync_bytes -= state.queued_env_sync.front()->size();
    state.queued_env_sync.pop_front();
    ++dropped;
  }
  if (dropped == 0) return;
  // Only the first drop since the last flush is logged; later drops only add to the counter.
  if (state.env_sync_dropped == 0) {
    host_line(fmt::format("warn host env_sync_dropped queued={} bytes={} action=drop_oldest",
                          state.queued_env_sync.size(), state.queued_env_sync_bytes));
  }
  state.env_sync_dropped += dropped;
}

void set_pause_reason(std::string_view reason, bool on) {
  PauseSet& set = host_pause_set();
  if (on) {
    // A reason already present makes no change, and no event is sent.
    if (!set.reasons.emplace(reason).second) return;
  } else {
    auto it = set.reasons.find(reason);
    if (it == set.reasons.end()) return;
    set.reasons.erase(it);
  }
  // A change before the page is ready stays in the set and reaches the page through
  // host_page_ready's dispatch.
  if (host_page_is_ready()) dispatch_pond_pause();
}

// The reasons go out in the set's byte-wise order. instanceId is "host:<handle>:<generation>",
// e.g. handle 7 and generation 2 give "host:7:2".
std::string pond_pause_script(InstanceKey key, std::uint64_t sequence, const std::set<std::string, std::less<>>& reasons) {
  json::Array list;
  for (const std::string& r : reasons) list.emplace_back(r);
  json::Object detail;
  detail["generation"] = json::Value::unsigned_integer(key.generation);
  detail["instanceId"] = "host:" + std::to_string(key.handle) + ":" + std::to_string(key.generation);
  detail["reasons"] = std::move(list);
  detail["sequence"] = json::Value::unsigned_integer(sequence);
  return "window.dispatchEvent(new CustomEvent('yib-pond-pause',{detail:" + json::write_compact(detail) +
         "}));void 0";
}

void dispatch_pond_pause() {
  if (!host_display_id()) return;  // the main pond applies its own settings instead
  const std::optional<InstanceKey> key = host_instance_key();
  if (!key) return;
  PauseSet& set = host_pause_set();
  // The sequence moves on only when an event is actually sent, after both early returns, so the
  // page sees consecutive numbers.
  set.sequence = saturating_next(set.sequence);
  run_in_page(std::make_shared<const std::string>(pond_pause_script(*key, set.sequence, set.reasons)), "pond_pause");
}

void ready_gate_step(platform::Hwnd window) {
  (void)window;
  HostPageState& state = host_page_state();
  if (state.ready) return;
  // The fallback applies only to the main host, once a navigation event started the gate. Example:
  // gate started at 1000 ms and now is 7000 ms, so 6000 ≥ 6000 and the page counts as ready
  // without an answer.
  if (!host_display_id() && state.gate_started &&
      base::clock::steady_ms() - *state.gate_started >= kReadyGateFallbackMs) {
    host_line(fmt::format("page ready_gate timeout_ms={} action=fallback", kReadyGateFallbackMs));
    host_stage("wallpaper_ready_fallback");
    host_page_ready();
    return;
  }
  auto web_view = host_web_view();
  if (!web_view) return;
  // The completion carries the epoch of the document asked, so ready_gate_done can tell a replaced
  // document.
  const std::uint64_t epoch = state.document_epoch;
  // A failed call is left to the next tick; checks already in flight are not awaited.
  (void)wv::execute_script(*web_view, kReadyGateScript, [epoch](std::uint32_t hr, std::string result) {
    ready_gate_done(epoch, hr, result);
  });
}

void ready_gate_done(std::uint64_t epoch, std::uint32_t hr, std::string_view result_json) {
  // An answer from a document that has been replaced meanwhile never marks the new one ready.
  if (epoch != current_document_epoch() || hr != wv::kSOk) return;
  // The result is the script's value as JSON text; only "true" (blanks trimmed, any letter case)
  // counts as ready.
  if (!base::text::iequals_ascii(base::text::trim_ws(result_json), "true")) return;
  host_line("page ready_gate flag=ok");
  host_page_ready();
}

}  // namespace host
