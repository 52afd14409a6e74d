/*
 * Drains pointer events into the pond pages on one long-lived pump thread. mouse_input_thread
 * chooses raw mode (a shared event queue filled by the raw-input thread and the capture hook) or
 * polling mode, then loops turns forever, each turn acting on at most one event.
 * process_pointer_event classifies each new press with classify_press and keeps that press's flags
 * in PumpState until release. It asks route_target for a target; route_target keeps the press
 * owner in the host registry. It then posts a __yibMouse script to that target, and sends a reset
 * script to the previous target when the target changes. The installed services are copied afresh
 * for every event, and the stuck-button repair shares the capture flags with the pointer-capture
 * hook.
 */
#include "desktop/mouse_pump.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/once.h"
#include "base/thread.h"
#include "core/attach_log.h"
#include "desktop/pointer_capture.h"
#include "desktop/pointer_regions.h"
#include "desktop/raw_input.h"
#include "host/task_queue.h"
#include "platform/input.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "platform/window.h"
#include "stores/displays.h"
#include "stores/settings_store.h"
#include "stores/store_mirror.h"

namespace desktop {

using platform::Hwnd;

namespace {

// Cap for each of the three per-state log counters (dequeue, route, route-none), so each kind logs
// only its first 20 occurrences.
constexpr int kFirstLogs = 20;
// Sent to a pond that stops being the target: a point far outside any display, button up, no feed,
// verdict 'none', so that page sees the pointer leave.
constexpr std::string_view kResetScript = "window.__yibMouse&&window.__yibMouse(-1e9,-1e9,false,false,'none');void 0";
// Root-window classes that make a press on another process's window worth a desktop-conflict
// report; matched exactly against the root class of the window under the press.
constexpr std::array<std::string_view, 6> kConflictRootClasses = {"Progman",        "WorkerW",   "TXMiniSkin",
                                                                  "_cls_desk_",     "360DirectUICls",
                                                                  "SHELLDLL_DefView"};

// Process-wide services cell, never destroyed; pump_services returns a copy taken under the lock
// so that services run without the lock held.
base::Mutex<MousePumpServices>& pump_services_cell() {
  static base::NoDestructor<base::Mutex<MousePumpServices>> cell;
  return *cell;
}
MousePumpServices pump_services() { return *pump_services_cell().lock(); }

// Counts each return from a raw-mode wait and each polling sleep; read by pump_wakeups.
std::atomic<std::uint64_t>& wakeups() {
  static std::atomic<std::uint64_t> n{0};
  return n;
}

// Displays from the last enumeration and the steady time of that refresh; an empty `refreshed`
// forces enumeration on next use.
struct DisplayCache {
  std::optional<std::int64_t> refreshed;
  std::vector<stores::DisplayInfo> displays;
};
base::Mutex<DisplayCache>& display_cache() {
  static base::NoDestructor<base::Mutex<DisplayCache>> cache;
  return *cache;
}

Hwnd to_hwnd(std::int64_t handle) { return Hwnd{static_cast<std::uintptr_t>(handle)}; }

// Half-open test: right and bottom are outside, e.g. a rect spanning 0..1920 holds x=1919 but not
// x=1920.
bool contains(const platform::Rect& r, std::int32_t x, std::int32_t y) {
  return x >= r.left && x < r.right && y >= r.top && y < r.bottom;
}

// Renders an optional key as "None" or "Some(Caller { handle, generation })" for the route log
// lines.
std::string caller_text(const std::optional<host::InstanceKey>& key) {
  if (!key) return "None";
  return fmt::format("Some(Caller {{ handle: {}, generation: {} }})", key->handle, key->generation);
}

// The feeding mode of the pages' settings in the store mirror: off only for "feedingClickMode" written as
// the integer 0; anything missing or unreadable leaves it on.
bool feeding_mode_on(const MousePumpServices& s) {
  const auto dir = s.data_folder ? s.data_folder() : std::nullopt;
  if (!dir) return true;
  auto text = stores::read_store_mirror(*dir);
  if (!text || !*text) return true;
  auto mirror = json::parse(**text);
  if (!mirror) return true;
  const json::Value* keys = mirror->find("keys");
  // The settings are a JSON text stored as a string under keys/"yib.settings.v1", so they are
  // parsed a second time below.
  const json::Value* legacy = keys ? keys->find("yib.settings.v1") : nullptr;
  const std::string* legacy_text = legacy ? legacy->as_string() : nullptr;
  if (!legacy_text) return true;
  auto settings = json::parse(*legacy_text);
  if (!settings) return true;
  const json::Value* mode = settings->find("feedingClickMode");
  const json::Number* n = mode ? mode->as_number() : nullptr;
  // Only an integer-form 0 turns feeding off; a missing key, a string "0" or any other number
  // keeps it on.
  return !(n && n->is_integer_form() && n->as_i64() == 0);
}

// Class of the root ancestor; empty for a null window or an unreadable class.
std::string root_class_of(Hwnd window) {
  if (!window) return {};
  return platform::get_class_name(platform::get_ancestor(window, platform::kGaRoot)).value_or("");
}

// True only when both the window under the point and the foreground window have desktop-layer
// roots, and no rect from own_window_rects(nullopt) holds the point.
bool desktop_foreground_at(std::int32_t x, std::int32_t y) {
  const Hwnd under = platform::window_from_point({x, y});
  const Hwnd fg = platform::get_foreground_window();
  if (!under || !fg) return false;
  if (!is_desktop_layer_class(root_class_of(under)) || !is_desktop_layer_class(root_class_of(fg))) return false;
  for (const platform::Rect& r : own_window_rects(std::nullopt)) {
    if (contains(r, x, y)) return false;
  }
  return true;
}

// Reports only for Unknown, Ours and Interactive verdicts, and only when the window under the
// point belongs to a process other than the shell window's and this one, and its root class is
// listed.
void maybe_report_conflict(const MousePumpServices& s, CursorVerdict verdict, std::int32_t x, std::int32_t y) {
  if (!s.desktop_click_report) return;
  if (verdict != CursorVerdict::Unknown && verdict != CursorVerdict::Ours && verdict != CursorVerdict::Interactive) {
    return;
  }
  const Hwnd under = platform::window_from_point({x, y});
  if (!under) return;
  const std::uint32_t pid = platform::get_window_thread_process_id(under).process_id;
  const Hwnd shell = platform::get_shell_window();
  // With no shell window shell_pid is 0, which cannot match because pid 0 already returns on the
  // next line.
  const std::uint32_t shell_pid = shell ? platform::get_window_thread_process_id(shell).process_id : 0;
  if (pid == 0 || pid == shell_pid || pid == platform::process::current_pid()) return;
  const std::string root = root_class_of(under);
  if (std::find(kConflictRootClasses.begin(), kConflictRootClasses.end(), root) == kConflictRootClasses.end()) return;
  DesktopClickReport report;
  report.window_class = platform::get_class_name(under).value_or("");
  report.root_class = root;
  report.t_ms = base::clock::steady_ms();
  report.hwnd = under;
  report.x = x;
  report.y = y;
  report.pid = pid;
  report.unclassified = verdict == CursorVerdict::Unknown;
  s.desktop_click_report(report);
}

// Fills p's per-press fields. A captured press is Ours and never feeds. Otherwise
// probe_cursor_target decides feed and verdict against the pond under the press, else the
// wallpaper window. A non-feeding press is printed every time but reaches the attach log at most
// every kFeedLogIntervalMs.
void classify_press(PumpState& p, const MousePumpServices& s, const PointerEvent& ev, bool captured_press) {
  if (captured_press) {
    // The region widget of the page owns the press: it does not feed the fish.
    p.explanation = "局部控件接管";
    p.verdict = CursorVerdict::Ours;
    p.feed = false;
    p.captured = true;
    p.desktop_foreground = false;
  } else {
    // Stays empty when no pond lies under the press and no wallpaper_window service is installed;
    // the probe then runs without a target.
    std::optional<Hwnd> target;
    if (auto candidate = pond_instance_at(ev.x, ev.y)) {
      target = to_hwnd(candidate->handle);
    } else if (s.wallpaper_window) {
      target = s.wallpaper_window();
    }
    CursorProbe probe = probe_cursor_target(ev.x, ev.y, target);
    p.explanation = std::move(probe.explanation);
    p.feed = probe.pond_gets_it;
    p.verdict = probe.verdict;
    p.captured = false;
    p.desktop_foreground = desktop_foreground_at(ev.x, ev.y);
  }
  // The store mirror is read again on every classified press, so a settings change applies to the
  // next press.
  if (feeding_mode_on(s)) maybe_report_conflict(s, p.verdict, ev.x, ev.y);
  if (!p.feed) {
    const std::int64_t now = base::clock::steady_ms();
    // Throttle: with a log at t=0, a press at 3000 is not logged and one at 5000 is.
    if (!p.last_feed_log || base::clock::elapsed_ms(*p.last_feed_log, now) >= kFeedLogIntervalMs) {
      p.last_feed_log = now;
      app::attach_log("mouse feed=0 reason=" + p.explanation);
    }
    std::fputs(("[yib] 这一下不喂鱼:" + p.explanation + "\n").c_str(), stdout);
    std::fflush(stdout);
  }
}

// Verdicts that let the first press of a gesture take ownership of a pond; None, Other, Panel,
// Unknown and Interactive cannot.
bool routable(CursorVerdict v) {
  return v != CursorVerdict::None && v != CursorVerdict::Other && v != CursorVerdict::Panel &&
         v != CursorVerdict::Unknown && v != CursorVerdict::Interactive;
}

// The pond instance that gets this event's page call, keeping the press owner in the registry.
std::optional<host::InstanceKey> route_target(const PumpState& p, const PointerEvent& ev, bool desktop_arg,
                                              bool captured_arg, std::optional<host::InstanceKey> candidate) {
  // A failed registry lock gives no target, so this event is not posted to any pond.
  auto registry = host::lock_host_registry();
  if (!registry) return std::nullopt;
  host::Coordinator& c = **registry;
  auto ready = [&](const std::optional<host::InstanceKey>& key) {
    if (!key) return false;
    auto inst = host::lookup_instance(c, *key);
    return inst && inst->ready;
  };
  const bool may_own = desktop_arg || routable(p.verdict);
  if (ev.down) {
    // `first` is the up-to-down edge as the registry saw it; while the button stays down, only a
    // captured event may still claim an owner.
    const bool first = !c.pointer_down;
    c.pointer_down = true;
    // Once the owner was lost mid-press, every event until release goes nowhere.
    if (c.press_owner_lost) return std::nullopt;
    // The owner is set at most once per press, and only to a ready candidate.
    if ((first ? may_own : captured_arg) && !c.press_owner && ready(candidate)) c.press_owner = candidate;
    return c.press_owner;
  }
  // A release clears pointer_down and, through exchange, takes the owner out, so the release
  // reaches the owner and the next press starts fresh.
  c.pointer_down = false;
  if (c.press_owner_lost) {
    c.press_owner_lost = false;
    return std::nullopt;
  }
  std::optional<host::InstanceKey> owner = std::exchange(c.press_owner, std::nullopt);
  if (owner) return owner;
  // Movement with the button up follows the pond under the cursor, whatever the verdict.
  return ready(candidate) ? candidate : std::nullopt;
}

// A captured press is the hook's to end. Its release may be on its way to the hook while the button already
// reads up, and ending the capture here would let that release through to the desktop: the pump takes the
// capture's release to be lost only when the button has read up for a whole stuck-check interval, all along
// for the same press.
bool capture_release_lost(PumpState& p, bool button_up, std::int64_t now) {
  const PointerCaptureState& s = pointer_capture_state();
  // Any reading with the button down, or with no live capture, restarts the wait.
  if (!button_up || !s.captured.load()) {
    p.capture_up.reset();
    return false;
  }
  const std::uint64_t press = s.hook_downs.load();
  // A different press count (hook_downs) means a newer press: its wait starts now. E.g. press 7
  // seen up at 1000 and still up at 1100 gives 100 >= kStuckCheckMs, so the release counts as
  // lost.
  if (!p.capture_up || p.capture_up->press != press) {
    p.capture_up = PumpState::CaptureUp{press, now};
    return false;
  }
  return base::clock::elapsed_ms(p.capture_up->since_ms, now) >= kStuckCheckMs;
}

// A release the system never delivered, or a capture the hook never ended: the button is up now.
bool stuck_check(PumpState& p, PointerQueueState& q) {
  auto cursor = platform::get_cursor_pos();
  if (!cursor) return false;
  // A non-negative key state means the high (down) bit is clear, so the button reads up.
  const bool up = platform::get_async_key_state(platform::kVkLButton) >= 0;
  // Runs before the up test so that a down reading resets the capture wait.
  const bool capture_lost = capture_release_lost(p, up, base::clock::steady_ms());
  if (!up) return false;
  PointerCaptureState& s = pointer_capture_state();
  // With a capture, repair only once its release counts as lost; without one, repair only if the
  // queue still holds the button down.
  if (s.captured.load() ? !capture_lost : !q.down) return false;
  p.capture_up.reset();
  // A release is queued only when the queue believes the button is down; the capture flags are
  // cleared either way.
  if (q.down) push_pointer_event(q, cursor->x, cursor->y, kPointerRelease);
  s.pressed.store(false);
  s.captured.store(false);
  app::attach_log("mouse state_fix left=up source=resend_raw_input_up");
  return true;
}

}  // namespace

void set_mouse_pump_services(MousePumpServices s) { *pump_services_cell().lock() = std::move(s); }

MousePumpServices mouse_pump_services() { return pump_services(); }

std::uint64_t pump_wakeups() { return wakeups().load(); }

std::optional<host::InstanceKey> pond_instance_at(std::int32_t x, std::int32_t y) {
  std::vector<host::HostInstance> instances;
  {
    auto registry = host::lock_host_registry();
    if (!registry) return std::nullopt;
    // While a press owner is set it is returned whatever the point, so a held press stays with its
    // pond.
    if ((**registry).press_owner) return (**registry).press_owner;
    // Instances are copied and the registry released before display enumeration.
    instances = host::list_instances(**registry);
  }
  std::vector<stores::DisplayInfo> displays;
  {
    auto cache = display_cache().lock();
    // A poisoned cache gives no instance.
    if (cache.poisoned()) return std::nullopt;
    const std::int64_t now = base::clock::steady_ms();
    // Re-enumerates at most once per kDisplayCacheMs: refreshed at 5000, a call at 5999 reuses the
    // list, one at 6000 enumerates again.
    if (!cache->refreshed || base::clock::elapsed_ms(*cache->refreshed, now) >= kDisplayCacheMs) {
      cache->displays = stores::enumerate_displays();
      cache->refreshed = now;
    }
    displays = cache->displays;
  }
  // Each ready instance is matched to the display with its instance_id; the first such display
  // decides, hence the break.
  for (const host::HostInstance& inst : instances) {
    if (!inst.ready) continue;
    for (const stores::DisplayInfo& d : displays) {
      if (d.id != inst.instance_id) continue;
      if (contains(d.rect, x, y)) return inst.key();
      break;
    }
  }
  // Fallback for the main pond: only the first ready legacy instance is checked, against its
  // window rect.
  for (const host::HostInstance& inst : instances) {
    if (!inst.ready || inst.instance_id != host::kLegacyInstanceId) continue;
    auto rect = platform::get_window_rect(to_hwnd(inst.handle));
    return rect && contains(*rect, x, y) ? std::optional<host::InstanceKey>(inst.key()) : std::nullopt;
  }
  return std::nullopt;
}

void process_pointer_event(PumpState& p, const PointerEvent& ev) {
  const MousePumpServices s = pump_services();
  // Captured presses come from the hook, or from polling while a capture is live.
  const bool captured_press = ev.kind == kPointerCapturedPress;
  bool classify;
  if (captured_press) {
    if (p.dequeue_logs < kFirstLogs) {
      ++p.dequeue_logs;
      app::attach_log(fmt::format("input_capture dequeue point={},{} down={} previous=({}, {}, {}) live_capture={}", ev.x,
                                  ev.y, ev.down, p.prev_x, p.prev_y, p.prev_down,
                                  pointer_capture_state().captured.load()));
    }
    // Captured presses classify while down, except when the press held so far was already a
    // captured Ours press; repeated captured events of one press (one per poll turn) therefore
    // keep their first classification.
    classify = ev.down && !(p.prev_down && p.press_captured && p.verdict == CursorVerdict::Ours);
  } else {
    // Other events classify only on the up-to-down edge.
    classify = ev.down && !p.prev_down;
  }
  // Drops an exact repeat of the last event unless it must be classified.
  if (!classify && ev.x == p.prev_x && ev.y == p.prev_y && ev.down == p.prev_down) return;
  p.prev_x = ev.x;
  p.prev_y = ev.y;
  p.prev_down = ev.down;

  bool feed_arg, desktop_arg, captured_arg;
  if (classify) {
    classify_press(p, s, ev, captured_press);
    feed_arg = p.feed;
    desktop_arg = p.desktop_foreground;
    captured_arg = p.captured;
  } else {
    // Later events reuse the press's flags; feed and desktop go false on release, while captured
    // still travels with the release event.
    feed_arg = ev.down && p.press_feed;
    desktop_arg = ev.down && p.press_desktop;
    captured_arg = p.press_captured;
  }
  // The press flags are cleared after the release event has taken its values.
  if (ev.down) {
    p.press_feed = feed_arg;
    p.press_desktop = desktop_arg;
    p.press_captured = captured_arg;
  } else {
    p.press_feed = p.press_desktop = p.press_captured = false;
  }

  // Ctrl and Shift are sampled when the script is built, not when the event happened.
  auto b = [](bool v) { return v ? "true" : "false"; };
  const std::string script = fmt::format(
      "window.__yibPointerCtrl={};window.__yibPointerShift={};window.__yibMouse&&window.__yibMouse({},{},{},{},\"{}\",{},{});void 0",
      b(platform::get_async_key_state(platform::kVkControl) < 0), b(platform::get_async_key_state(platform::kVkShift) < 0),
      ev.x, ev.y, b(ev.down), b(feed_arg), verdict_word(p.verdict), b(desktop_arg), b(captured_arg));

  const std::optional<host::InstanceKey> candidate = pond_instance_at(ev.x, ev.y);
  const std::optional<host::InstanceKey> target = route_target(p, ev, desktop_arg, captured_arg, candidate);
  // The previous target gets the reset script when routing moves to another pond or to none.
  if (target != p.last_target && p.last_target) (void)host::post_host_task(*p.last_target, host::HostToPage{std::string(kResetScript)});
  p.last_target = target;

  // The route logs cover only held Ours events.
  const bool ours_down = ev.down && p.verdict == CursorVerdict::Ours;
  if (target) {
    auto posted = host::post_host_task(*target, host::HostToPage{script});
    if (ours_down && p.route_logs < kFirstLogs) {
      ++p.route_logs;
      app::host_log(fmt::format("input_capture route point={},{} candidate={} target={} post={}", ev.x, ev.y,
                                caller_text(candidate), caller_text(target),
                                posted ? std::string("Ok(())") : fmt::format("Err({:?})", posted.error())));
    }
  } else if (ours_down && p.route_none_logs < kFirstLogs) {
    ++p.route_none_logs;
    app::host_log(fmt::format("input_capture route point={},{} candidate={} target=none", ev.x, ev.y, caller_text(candidate)));
  }
  // The script also goes to the wallpaper page whenever the self-hosted host is not active, in
  // addition to any post above.
  if (!(s.host_active && s.host_active()) && s.eval_in_wallpaper) s.eval_in_wallpaper(script);
}

bool pump_raw_turn(PumpState& p) {
  PointerEventQueue* q = pointer_event_queue();
  if (!q) return false;
  std::unique_lock<std::mutex> lk(q->mu);
  PointerQueueState& st = q->st;
  // Queued events come first; the lock is released before processing so producers are not held up.
  if (!st.events.empty()) {
    const PointerEvent ev = st.events.front();
    st.events.pop_front();
    lk.unlock();
    process_pointer_event(p, ev);
    return true;
  }
  const std::int64_t now = base::clock::steady_ms();
  // The stuck check runs at most every kStuckCheckMs, and only when the queue is empty.
  if (base::clock::elapsed_ms(st.last_stuck_check, now) >= kStuckCheckMs) {
    st.last_stuck_check = now;
    if (stuck_check(p, st)) return false;  // the repair queued a release: start the turn again
  }
  // The wake counter is taken under the lock, so any producer bump after this ends the wait below.
  const std::uint32_t seen = st.wake;
  auto woken = [&] { return st.wake != seen; };
  // Only a press in progress can get stuck: with none, the pump sleeps until a producer wakes it (a press
  // comes through the queue, and a captured one sets the flag before it is queued).
  const bool press_open = st.down || pointer_capture_state().captured.load();
  // The wait lasts until the next stuck check, at least 1 ms: 95 ms since the last check gives 5
  // ms. With no press open there is no deadline.
  const std::int64_t to_stuck =
      press_open ? std::max<std::int64_t>(kStuckCheckMs - base::clock::elapsed_ms(st.last_stuck_check, now), 1)
                 : base::clock::kNoDeadline;
  // State 2 marks the pending move as already sent; the pump then only waits.
  if (st.pending_move.state == 2) {
    q->cv.wait_for(lk, to_stuck, woken);
    wakeups().fetch_add(1);
    return false;
  }
  const std::int64_t since_move = base::clock::elapsed_ms(st.last_move_sent, now);
  // One move per kMoveIntervalMs: last sent at 100, now at 110, the wait is min(6, to_stuck).
  if (since_move >= kMoveIntervalMs) {
    st.last_move_sent = now;
    const PendingMove m = st.pending_move;
    st.pending_move.state = 2;
    lk.unlock();
    // State 1 carries the button down with the move.
    process_pointer_event(p, {m.x, m.y, kPointerMove, m.state == 1});
    return true;
  }
  q->cv.wait_for(lk, std::min(kMoveIntervalMs - since_move, to_stuck), woken);
  wakeups().fetch_add(1);
  return false;
}

void pump_poll_turn(PumpState& p) {
  base::clock::sleep_ms(kMoveIntervalMs);
  wakeups().fetch_add(1);
  PointerCaptureState& s = pointer_capture_state();
  // A negative key state means the left button is down.
  const bool button = platform::get_async_key_state(platform::kVkLButton) < 0;
  // Repairs a capture whose release the hook never saw, using the same interval rule as raw mode.
  if (capture_release_lost(p, !button, base::clock::steady_ms())) {
    // The hook never saw this capture's release: polling repairs it as raw mode does.
    p.capture_up.reset();
    s.captured.store(false);
    s.pressed.store(false);
    app::attach_log("mouse state_fix left=up source=poll_captured_release");
  }
  auto cursor = platform::get_cursor_pos();
  if (!cursor) return;
  const bool captured = s.captured.load();
  // While captured, a captured press with down=true is sent, so the press stays classified as the
  // hook's.
  process_pointer_event(p, {cursor->x, cursor->y, captured ? kPointerCapturedPress : kPointerMove, captured || button});
}

namespace {
// Set only when the spawned raw-input thread reported a successful start; cleared by the test
// reset.
std::atomic<bool>& raw_input_active() {
  static std::atomic<bool> v{false};
  return v;
}
}  // namespace

void mouse_input_thread() {
  PumpState p;
  // When publishing the queue succeeds, raw mode is used without starting a raw-input thread here.
  if (publish_pointer_event_queue()) {
    app::attach_log("mouse input=raw_input+capture");
  } else {
    // Waits up to kRawInputWaitMs for the raw-input thread's start result; a timeout, a closed
    // channel or an error falls back to polling and logs the reason.
    auto [tx, rx] = base::oneshot<base::Result<void>>();
    base::spawn_detached("yib-raw-input", [tx = std::move(tx)]() mutable { raw_input_thread(std::move(tx)); });
    auto report = rx.recv_timeout(kRawInputWaitMs);
    if (report && *report) {
      raw_input_active().store(true);
      app::attach_log("mouse input=raw_input+capture");
    } else {
      const std::string why = report ? report->error() : std::string(base::recv_error_text(report.error()));
      app::attach_log("error raw_input init_failed fallback=polling err=" + why);
      p.polling = true;
    }
  }
  // Services are copied once for the shortcut poll; a later set_mouse_pump_services does not reach
  // that thread.
  const MousePumpServices s = pump_services();
  ShortcutPollServices shortcut{s.eval_in_wallpaper, s.fishing_shortcut, {}};
  if (s.data_folder) {
    // The settings path is derived from the data folder at each call, so a folder that becomes
    // readable later is picked up.
    shortcut.settings_file = [folder = s.data_folder]() -> std::optional<std::filesystem::path> {
      auto dir = folder();
      if (!dir) return std::nullopt;
      return *dir / std::string(stores::kSettingsFileName);
    };
  }
  base::spawn_detached("yib-shortcut-poll", [poll = std::move(shortcut)] {
    shortcut_state_poll(poll);
  });
  for (;;) {
    if (p.polling) {
      pump_poll_turn(p);
    } else {
      (void)pump_raw_turn(p);
    }
  }
}

void reset_mouse_pump_for_testing() {
  *display_cache().lock() = DisplayCache{};
  // Clears the poison as well so later locks succeed.
  display_cache().clear_poison();
  wakeups().store(0);
  raw_input_active().store(false);
  set_mouse_pump_services({});
}

}  // namespace desktop
