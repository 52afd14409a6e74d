/*
 * Works out whether a full-screen or maximized window covers the display the wallpaper serves, and
 * pushes that state to the wallpaper page. The back-off thread waits on a one-slot wake channel
 * for as long as backoff_wait_ms allows, computes the state with backoff_state_for, lets
 * backoff_decide apply the hold and the re-push, and push_backoff_state writes both flag pairs
 * before it runs the page script. A separate hook thread owns two WinEvent hooks; their procedure
 * wakes the loop and reports window moves to a listener kept behind a mutex as a shared pointer.
 * Process-wide cells hold the flag bytes, the published sender, the hook thread's handle and id,
 * and the stop request that tests use.
 */
#include "desktop/backoff.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

#include "core/attach_log.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/mutex.h"
#include "base/once.h"
#include "base/thread.h"
#include "desktop/fullscreen.h"
#include "stores/display_layout.h"
#include "platform/input.h"
#include "platform/message.h"
#include "platform/monitor.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/window.h"

namespace desktop {

using platform::Hwnd;
using platform::Rect;

namespace {

// Process-wide cells. Each flag pair is one atomic state byte, so a reader never sees both flags set.
struct Cells {
  // The framework pair, stored as the BackoffState value (0 is None); host_state below is the host
  // pair in the same form.
  std::atomic<std::uint8_t> display_state{0};
  std::atomic<std::uint8_t> host_state{0};
  // The sending side of the back-off thread's wake channel, published for the WinEvent procedure. Held
  // only to copy or to try a send, never across a wait.
  std::mutex wake_mu;
  // Empty until the back-off thread publishes its channel, and again after it withdraws it;
  // wake_backoff_thread sends nothing while this is empty.
  std::optional<base::Sender<BackoffWake>> wake;
  // The hook thread (tests end it through its queue).
  std::mutex hook_mu;
  std::optional<base::JoinHandle> hook;
  // Zero until the hook thread is running; stop_backoff_for_testing swaps it back to 0, so WM_QUIT
  // is posted at most once for each stored id.
  std::atomic<std::uint32_t> hook_thread_id{0};
  // Both WinEvent hooks are set: every foreground, minimize and foreground-move change wakes the thread.
  std::atomic<bool> hooks_live{false};
  // Read before and after every wait of the loop, so a stop request that arrives with its wake
  // ends the loop without one more push.
  std::atomic<bool> stopping{false};
};

// Created on first use, so every function in this file shares one set of cells.
Cells& cells() {
  static base::NoDestructor<Cells> c;
  return *c;
}

BackoffFlags flags_of_byte(std::uint8_t b) { return backoff_flags_of(static_cast<BackoffState>(b)); }

void set_display_pair(BackoffState s) { cells().display_state.store(static_cast<std::uint8_t>(s)); }
void set_host_pair(BackoffState s) { cells().host_state.store(static_cast<std::uint8_t>(s)); }

// The page's printer wins when one is set; otherwise the prefixed line goes out in a single fwrite
// and is flushed at once, so it is not left waiting in the stdout buffer.
void print_line(const BackoffPage& page, std::string_view text) {
  if (page.print) {
    page.print(text);
    return;
  }
  std::string line = "[yib] ";
  line += text;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// With no evaluator set, the script is dropped without a sign.
void eval(const BackoffPage& page, std::string_view script) {
  if (page.eval_in_wallpaper) page.eval_in_wallpaper(script);
}

// The foreground window's own state, for the change line: judged against its nearest monitor alone.
BackoffState foreground_window_state() {
  const Hwnd fg = platform::get_foreground_window();
  // Windows that are not back-off candidates are reported as None, whatever their size.
  if (!is_backoff_candidate(fg)) return BackoffState::None;
  auto rect = platform::get_window_rect(fg);
  if (!rect) return BackoffState::None;
  auto info = platform::get_monitor_info(platform::monitor_from_window(fg, platform::kMonitorDefaultToNearest));
  if (!info) return BackoffState::None;
  // The whole-monitor test comes before the work-area test, so a window that passes both is
  // reported as Fullscreen.
  if (covers_with_slack(*rect, info->rect)) return BackoffState::Fullscreen;
  if (covers_with_slack(*rect, info->work)) return BackoffState::Maximized;
  return BackoffState::None;
}

// nullopt stands for the union of all displays; every caller passes it on to the scan and to the
// foreground test.
std::optional<Rect> target_rect(const stores::DisplaySelection& selection) {
  if (selection.display) return selection.display->rect;
  return std::nullopt;
}

}  // namespace

// Any value outside the three named states also falls through to "None".
std::string_view backoff_state_name(BackoffState state) {
  switch (state) {
    case BackoffState::Maximized: return "Maximized";
    case BackoffState::Fullscreen: return "Fullscreen";
    case BackoffState::None: break;
  }
  return "None";
}

// For example, Maximized gives {fullscreen=false, maximized=true}, and None gives both false.
BackoffFlags backoff_flags_of(BackoffState state) {
  return {state == BackoffState::Fullscreen, state == BackoffState::Maximized};
}

BackoffFlags display_backoff_flags() { return flags_of_byte(cells().display_state.load()); }
BackoffFlags host_backoff_flags() { return flags_of_byte(cells().host_state.load()); }

// ---- the state now ----

BackoffState backoff_state_for(const stores::DisplaySelection& selection) {
  const std::optional<Rect> target = target_rect(selection);
  // Exclusive full screen may leave no window covering the monitor; its foreground window tells the display.
  if (d3d_fullscreen_running() && (!target || foreground_on_display(*target))) return BackoffState::Fullscreen;
  const CoverageAnswer coverage = scan_backoff_per_monitor(target);
  // Checked first, so a scan that found no monitor never reports a state, whatever its two flags
  // say.
  if (coverage.monitors == 0) return BackoffState::None;
  if (coverage.fullscreen_all) return BackoffState::Fullscreen;
  if (coverage.covered_all) return BackoffState::Maximized;
  return BackoffState::None;
}

BackoffState current_backoff_state() { return backoff_state_for(stores::display_select()); }

// The coverage fields come from one scan, and kind runs backoff_state_for, which scans again, so
// the two can disagree when windows change in between.
json::Value backoff_now_report(const stores::DisplaySelection& selection) {
  const std::optional<Rect> target = target_rect(selection);
  const CoverageAnswer coverage = scan_backoff_per_monitor(target);
  json::Object cov;
  cov["monitors"] = json::Value::unsigned_integer(coverage.monitors);
  cov["fullscreen_all"] = json::Value(coverage.fullscreen_all);
  cov["covered_all"] = json::Value(coverage.covered_all);
  json::Object out;
  out["target"] = json::Value(selection.display ? stores::describe_display(*selection.display) : "all(union)");
  out["why"] = json::Value(selection.reason);
  out["coverage"] = json::Value(std::move(cov));
  out["exclusive_d3d"] = json::Value(d3d_fullscreen_running());
  // Reported as true when there is no target, matching how backoff_state_for treats the union.
  out["foreground_on_target"] = json::Value(target ? foreground_on_display(*target) : true);
  out["kind"] = json::Value(backoff_state_name(backoff_state_for(selection)));
  return json::Value(std::move(out));
}

json::Value backoff_now_report() { return backoff_now_report(stores::display_select()); }

// ---- the wake channel ----

void publish_backoff_wake(std::optional<base::Sender<BackoffWake>> sender) {
  // Replaces any sender published earlier; the old sender is dropped under the lock.
  Cells& c = cells();
  std::lock_guard<std::mutex> lk(c.wake_mu);
  c.wake = std::move(sender);
}

void wake_backoff_thread() {
  Cells& c = cells();
  std::lock_guard<std::mutex> lk(c.wake_mu);
  // The channel made by the back-off thread holds one wake, so a burst of events costs the loop a
  // single evaluation.
  if (c.wake) (void)c.wake->try_send(BackoffWake{});  // full: a wake is already pending
}

// ---- window moves ----

namespace {

using MoveListener = std::function<void(Hwnd)>;
base::Mutex<std::shared_ptr<const MoveListener>>& move_listener() {
  static base::NoDestructor<base::Mutex<std::shared_ptr<const MoveListener>>> cell;
  return *cell;
}

}  // namespace

void set_window_move_listener(std::function<void(Hwnd window)> listener) {
  // An empty function is stored as nullptr, so report_window_move calls nothing at all.
  auto next = listener ? std::make_shared<const MoveListener>(std::move(listener)) : nullptr;
  *move_listener().lock() = std::move(next);
}

bool window_moves_reported() { return cells().hooks_live.load(); }

void report_window_move(Hwnd window) {
  // The shared pointer is copied under the lock and the call is made after that lock is released,
  // so a listener replaced during the call stays alive until the call returns.
  const std::shared_ptr<const MoveListener> listener = *move_listener().lock();
  if (listener) (*listener)(window);
}

// ---- the loop ----

std::int64_t backoff_wait_ms(const BackoffLoop& loop, std::int64_t now) {
  // While a non-None state is held, the wait is the rest of the hold. Example: hold began at 1000
  // and now is 1100 gives 150-100 = 50 ms; at 1200 the rest would be -50, so the wait is 1 ms.
  if (loop.hold_started && loop.last_pushed != BackoffState::None) {
    return std::max<std::int64_t>(kBackoffHoldMs - base::clock::elapsed_ms(*loop.hold_started, now), 1);
  }
  return kBackoffPollMs;
}

// Example: Fullscreen was pushed, and None is computed at 1000. hold_started becomes 1000, elapsed
// 0 < 150 keeps s = Fullscreen, so nothing is pushed unless 2800 ms have passed since the last
// push. At 1160, elapsed 160 ≥ 150 gives s = None, which differs from last_pushed, so None is
// pushed. The next non-None reading clears the hold.
std::optional<BackoffState> backoff_decide(BackoffLoop& loop, BackoffState computed, std::int64_t now) {
  BackoffState s = computed;
  if (s != BackoffState::None) {
    loop.hold_started.reset();
  } else {
    if (!loop.hold_started) loop.hold_started = now;
    if (base::clock::elapsed_ms(*loop.hold_started, now) < kBackoffHoldMs) s = loop.last_pushed;
  }
  if (s != loop.last_pushed) return s;
  // A None that is already pushed is never pushed again; only states that last are re-pushed every
  // kBackoffRepushMs.
  if (s == BackoffState::None) return std::nullopt;
  if (base::clock::elapsed_ms(loop.last_push_at, now) >= kBackoffRepushMs) return s;
  return std::nullopt;
}

// The guard skips the call on pages that do not define __yibDisplay; the trailing 0 becomes the
// script's value.
std::string backoff_display_script(BackoffState state) {
  const BackoffFlags f = backoff_flags_of(state);
  return std::string("window.__yibDisplay&&window.__yibDisplay({fullscreen:") + (f.fullscreen ? "true" : "false") +
         ",maximized:" + (f.maximized ? "true" : "false") + "});0";
}

void push_backoff_state(BackoffLoop& loop, BackoffState state, std::int64_t now, const BackoffPage& page) {
  const std::string script = backoff_display_script(state);
  // Only a change is logged. The extra scan over all displays feeds just the log line, whatever
  // the selection.
  if (state != loop.last_pushed) {
    const CoverageAnswer all = scan_backoff_per_monitor(std::nullopt);
    app::attach_log(fmt::format("display state {}->{} backoff={} [mons={} fs={} cov={} fg={}]",
                                backoff_state_name(loop.last_pushed), backoff_state_name(state),
                                state != BackoffState::None ? "生效" : "解除", all.monitors, all.fullscreen_all,
                                all.covered_all, backoff_state_name(foreground_window_state())));
  }
  // Both pairs before the script: a host page that finishes a navigation (or becomes ready) in between
  // then reads the new pair, never a state that no later push corrects.
  set_display_pair(state);
  set_host_pair(state);
  eval(page, script);
  // Recorded after the script runs; backoff_decide measures the hold and the re-push from these
  // two fields.
  loop.last_pushed = state;
  loop.last_push_at = now;
}

// ---- thread bodies ----

void fullscreen_backoff_thread(const BackoffPage& page) {
  Cells& c = cells();
  print_line(page, fmt::format("全屏退避检测已启动(每 {}ms 看一眼前台窗口,退出全屏迟滞 {}ms)", kBackoffPollMs,
                               kBackoffHoldMs));
  // Capacity 1: try_send drops a wake while one is already pending.
  auto [tx, rx] = base::channel<BackoffWake>(1);
  // Published before the hook thread starts, so the first events that hook reports can already
  // wake this loop.
  publish_backoff_wake(tx);
  auto hook = base::spawn("yib-backoff-hook", [] { foreground_event_hook_thread(); });
  if (!hook) {
    // Without a hook thread the loop never runs: the sender is withdrawn and no state is ever
    // pushed.
    app::attach_log("error display event_hook spawn_failed err=" + hook.error());
    publish_backoff_wake(std::nullopt);
    return;
  }
  {
    std::lock_guard<std::mutex> lk(c.hook_mu);
    // Kept so that stop_backoff_for_testing can join the hook thread.
    c.hook = std::move(*hook);
  }

  // The static initializer runs once, so the display-change subscription is made once per process
  // even if this thread body runs again in tests.
  static const bool subscribed = (stores::subscribe_display_changes([] { wake_backoff_thread(); }), true);
  (void)subscribed;
  BackoffLoop loop;
  // Until the first push, the 2800 ms re-push interval counts from the thread's start.
  loop.last_push_at = base::clock::steady_ms();
  while (!c.stopping.load()) {
    // The hooks only hear of the foreground window; a program that covers the display without taking the
    // foreground (shown without activation, resized or moved onto it, uncloaked, restyled) is seen by the
    // poll alone, so the thread looks every 700 ms even while nothing is pushed.
    (void)rx.recv_timeout(backoff_wait_ms(loop, base::clock::steady_ms()));
    if (c.stopping.load()) break;
    const BackoffState computed = current_backoff_state();
    // The clock is read after the state is computed, so the hold and the push time exclude the
    // scan itself.
    const std::int64_t now = base::clock::steady_ms();
    if (auto s = backoff_decide(loop, computed, now)) push_backoff_state(loop, *s, now, page);
  }
  // Withdrawn on exit, so later wakes are dropped instead of filling a channel no one reads.
  publish_backoff_wake(std::nullopt);
}

void foreground_event_hook_thread() {
  // Out-of-context hooks deliver their callbacks on this thread through its message loop, which is
  // why the thread pumps messages below.
  auto system = platform::set_win_event_hook(platform::kEventSystemForeground, platform::kEventSystemMinimizeEnd,
                                             &foreground_event_proc, 0, 0, platform::kWinEventOutOfContext);
  auto location =
      platform::set_win_event_hook(platform::kEventObjectLocationChange, platform::kEventObjectLocationChange,
                                   &foreground_event_proc, 0, 0, platform::kWinEventOutOfContext);
  app::attach_log(fmt::format("display event_hook system={} location={}", system.has_value(), location.has_value()));
  // Published before the pump, so stop_backoff_for_testing can post WM_QUIT to this thread.
  cells().hook_thread_id.store(platform::current_thread_id());
  // Moves count as reported only when both hooks were set.
  cells().hooks_live.store(system.has_value() && location.has_value());
  report_window_move(Hwnd{});
  for (;;) {
    auto got = platform::get_message();
    // 0 (WM_QUIT) and -1 (an error) both end the pump.
    if (got.status <= 0) break;
    platform::translate_message(got.msg);
    (void)platform::dispatch_message(got.msg);
  }
  cells().hooks_live.store(false);
  wake_backoff_thread();  // back to the poll
  report_window_move(Hwnd{});
  if (system) (void)platform::unhook_win_event(*system);
  if (location) (void)platform::unhook_win_event(*location);
}

// Reads the legacy settings entry ('{}' when it is absent), sets both pause flags, writes it back
// and reloads the page; any exception is swallowed, leaving the entry and the page unchanged.
std::string backoff_switch_script(bool on) {
  const char* v = on ? "true" : "false";
  return std::string("(()=>{try{const k='yib.settings.v1';const s=JSON.parse(localStorage.getItem(k)||'{}');") +
         "s.pauseOnFullscreen=" + v + ";s.pauseOnMaximized=" + v +
         ";localStorage.setItem(k,JSON.stringify(s));location.reload();}catch(e){}})();0";
}

void backoff_selftest(const BackoffPage& page, std::string_view mode) {
  // Three seconds pass before anything is sent.
  base::clock::sleep_ms(3000);
  // "reset" writes false and sets the framework pair to None; the host pair is left as it is.
  if (mode == "reset") {
    eval(page, backoff_switch_script(false));
    set_display_pair(BackoffState::None);
    print_line(page, "--backoff=reset 已把两个开关写回 false(自检收尾)");
    return;
  }
  std::optional<BackoffState> target;
  // Prefix tests: "full", "fullscreen" or "fullX" all give Fullscreen; "max…" gives Maximized.
  if (mode.starts_with("full")) {
    target = BackoffState::Fullscreen;
  } else if (mode.starts_with("max")) {
    target = BackoffState::Maximized;
  }
  if (!target) {
    // Any other mode sends None without touching the stored settings.
    set_display_pair(BackoffState::None);
    eval(page, backoff_display_script(BackoffState::None));
    print_line(page, "--backoff=" + std::string(mode) + " 已下发");
    return;
  }
  eval(page, backoff_switch_script(true));
  // The switch script reloads the page; the state goes out 4 s later, to the page that loaded
  // after that reload.
  base::clock::sleep_ms(4000);
  set_display_pair(*target);
  eval(page, backoff_display_script(*target));
  print_line(page, "--backoff=" + std::string(mode) + " 已下发(两个退避开关已写进设置并重载)");
}

void explorer_relaunch_later() {
  // After 2.5 s, explorer.exe from the Windows folder is started detached with no arguments; a
  // failure is discarded.
  base::clock::sleep_ms(2500);
  (void)platform::process::spawn_detached(platform::system::windows_dir() / "explorer.exe", {});
}

// ---- tests ----

void stop_backoff_for_testing() {
  // First the loop is told to stop and woken, then the hook thread gets WM_QUIT; its handle is
  // taken out under the lock and joined outside it.
  Cells& c = cells();
  c.stopping.store(true);
  wake_backoff_thread();
  if (const std::uint32_t tid = c.hook_thread_id.exchange(0)) {
    (void)platform::post_thread_message(tid, platform::kWmQuit);
  }
  std::optional<base::JoinHandle> hook;
  {
    std::lock_guard<std::mutex> lk(c.hook_mu);
    hook.swap(c.hook);
  }
  if (hook) hook->join();
}

void reset_backoff_for_testing() {
  // Leaves no stop request, both pairs None, no published sender and no stored hook handle, along
  // with the detection's own reset.
  Cells& c = cells();
  c.stopping.store(false);
  c.display_state.store(0);
  c.host_state.store(0);
  c.hook_thread_id.store(0);
  publish_backoff_wake(std::nullopt);
  {
    std::lock_guard<std::mutex> lk(c.hook_mu);
    c.hook.reset();
  }
  reset_fullscreen_detection_for_testing();
}

}  // namespace desktop
