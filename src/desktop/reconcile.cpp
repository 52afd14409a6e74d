/*
 * Serialises and performs one repair pass on the mounted wallpaper window. The reconcile lock is a
 * process-wide flag guarded by a mutex and condition variable. Its acquire and release are shared
 * by Held, which scopes one reconcile_here run, and by ReconcileHold, which the teardown keeps for
 * its whole run. desktop_reconcile sends reconcile_here to the window's own thread, which takes
 * the lock without waiting and then tries the repairs in a fixed order: restart for a dead window,
 * rebuild for a rebuilt shell, re-attach when the window is not behind the icon view, and layout
 * when the geometry is off. shell_rebuild_reason compares two desktop snapshots to decide the
 * rebuild case.
 */
#include "desktop/reconcile.h"

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>

#include "core/attach_log.h"
#include "desktop/desktop_log.h"
#include "base/clock.h"
#include "base/cond.h"
#include "base/once.h"
#include "host/wallpaper_container.h"
#include "platform/message.h"
#include "platform/window.h"
#include "stores/displays.h"

namespace desktop {

using platform::Hwnd;
using platform::Rect;

namespace {

// A lock that can be waited for with a deadline in clock time (the teardown's wait), which std::mutex
// cannot.
struct ReconcileLock {
  // mu guards only the held flag; cv is notified on every release so that waiters look at held
  // again.
  std::mutex mu;
  base::CondVar cv;
  // The lock is this flag rather than mu, so it can stay held across a long repair while mu is
  // only ever taken briefly.
  bool held = false;
};

ReconcileLock& reconcile_lock() {
  // Never destroyed, so acquire and release stay usable while the process exits.
  static base::NoDestructor<ReconcileLock> lock;
  return *lock;
}

bool acquire(std::int64_t deadline_ms) {
  ReconcileLock& l = reconcile_lock();
  std::unique_lock<std::mutex> lk(l.mu);
  // False when the deadline passes with held still true; with a deadline of now, as the window's
  // own thread passes, this amounts to a single look at the flag.
  if (!l.cv.wait_until(lk, deadline_ms, [&] { return !l.held; })) return false;
  l.held = true;
  return true;
}

void release() {
  ReconcileLock& l = reconcile_lock();
  {
    std::lock_guard<std::mutex> lk(l.mu);
    l.held = false;
  }
  // Notified after mu is dropped; all waiters wake, the first to relock mu sets held again, and
  // the rest go back to waiting.
  l.cv.notify_all();
}

class Held {
 public:
  // owns_ records whether acquire succeeded, so a Held that timed out releases nothing.
  explicit Held(std::int64_t deadline_ms) : owns_(acquire(deadline_ms)) {}
  ~Held() { unlock(); }
  bool owns() const { return owns_; }
  void unlock() {
    // exchange makes unlock idempotent: an early unlock followed by the destructor releases
    // exactly once.
    if (std::exchange(owns_, false)) release();
  }

 private:
  bool owns_;
};

// The geometry row: why the window needs a layout, or none when it covers its target within 2 px.
std::optional<std::string> geometry_problem(Hwnd window) {
  const auto rect = platform::get_window_rect(window);
  if (!rect) return "拿不到窗口矩形";
  const Rect r = *rect;
  const Rect t = wallpaper_target_rect(window);
  // Covering means every target edge lies inside the window, e.g. window (-1,0)-(1921,1080) over
  // target (0,0)-(1920,1080).
  const bool covers = r.left <= t.left && r.top <= t.top && r.right >= t.right && r.bottom >= t.bottom;
  if (covers) {
    // Differences are taken in 64 bits so that extreme coordinates cannot overflow.
    const auto near = [](std::int32_t a, std::int32_t b) { return std::abs(static_cast<std::int64_t>(a) - b) <= 2; };
    // Example: a 1922x1080 window at (0,0) against a 1920x1080 target at (0,0) covers, and every
    // difference is at most 2, so there is no problem; at 1925 wide it still covers but is off by
    // 5, which gives the first message.
    if (near(r.left, t.left) && near(r.top, t.top) && near(r.width(), t.width()) && near(r.height(), t.height())) {
      return std::nullopt;
    }
    return fmt::format("几何不对(实际 {}x{} @({},{}),期望 {}x{} @({},{}) · 显示器 DPI={} / 窗口 DPI={})", r.width(),
                       r.height(), r.left, r.top, t.width(), t.height(), t.left, t.top, host::dpi_for_window(window),
                       platform::get_dpi_for_window(window));
  }
  // Only the not-covering message carries the union of all displays and the display selection
  // summary.
  const Rect u = display_union();
  return fmt::format("覆盖不全(窗口 {}x{} @({},{}),该覆盖 {}x{} @({},{});桌面并集 {}x{} @({},{}) · 目标={} · DPI={})",
                     r.width(), r.height(), r.left, r.top, t.width(), t.height(), t.left, t.top, u.width(), u.height(),
                     u.left, u.top, stores::display_select_summary(), host::dpi_for_window(window));
}

base::Result<bool> reconcile_here(Hwnd window) {
  // The window's own thread never waits for the lock: its holder (the teardown, or a reconcile that runs
  // on another thread) may be making calls on the window that only this thread can answer, and a thread
  // waiting on a lock answers none. It has nothing to add anyway: the holder repairs or parks the window.
  const bool own_thread = platform::get_window_thread_process_id(window).thread_id == platform::current_thread_id();
  // The own thread uses a deadline of now, so it takes the lock only if the lock is free; any
  // other thread passes no deadline and waits until the holder releases.
  Held held(own_thread ? base::clock::steady_ms() : base::clock::kNoDeadline);
  if (!held.owns()) {
    log(fmt::format("desktop reconcile hwnd={} busy action=skip", hex_hwnd(window)));
    return base::err(std::string(kReconcileBusy));
  }

  if (!platform::is_window(window)) {
    log("desktop reconcile hwnd_invalid action=self_restart");
    // The restart may show its own dialog (the restart-storm notice): never with the lock held.
    held.unlock();
    const auto restart = desktop_services().self_restart;
    // With no restart service installed, this is reported as an error rather than as a repair.
    auto restarted = restart ? restart() : base::Result<void>(base::err("self_restart unavailable"));
    if (!restarted) {
      log("error desktop reconcile self_restart_refused err=" + restarted.error());
      return base::err(restarted.error());
    }
    return true;
  }

  const Hwnd parent = platform::get_ancestor(window, platform::kGaParent);
  log(fmt::format("desktop reconcile hwnd={} class={} parent={} parent_class={}", hex_hwnd(window), cls(window),
                  hex_hwnd(parent), cls(parent)));

  // In the rebuild path the window is hidden, made top-level and the saved snapshot cleared before
  // attaching, so desktop_attach mounts it against the current shell windows.
  if (auto why = shell_rebuild_reason(mounted_snapshot(), desktop_windows_snapshot())) {
    log(fmt::format("desktop reconcile why={} action=rebuild", *why));
    (void)platform::show_window(window, platform::kSwHide);
    (void)platform::set_parent(window, {});
    clear_mounted_snapshot();
    if (auto attached = desktop_attach(window); !attached) {
      log(fmt::format("error desktop rebuild_failed err={} retry_ms=20000", attached.error()));
      return base::err(attached.error());
    }
    log("desktop rebuild ok");
    return true;
  }

  if (const BehindCheck check = check_behind_defview(window); !check.behind) {
    log(fmt::format("desktop reconcile mount_lost why={} action=rebuild", check.detail));
    // Unlike the rebuild path, the window is neither hidden nor unparented first.
    if (auto attached = desktop_attach(window); !attached) return base::err(attached.error());
    return true;
  }

  const std::optional<std::string> why = geometry_problem(window);
  // false only when every check passed: the window exists, the shell matches the snapshot, the
  // window lies behind the icon view, and its geometry is within 2 px.
  if (!why) return false;
  log(fmt::format("desktop reconcile why={} action=resize", *why));
  if (auto laid = desktop_layout(window); !laid) {
    log("error desktop reconcile resize_failed err=" + laid.error());
    return base::err(laid.error());
  }
  return true;
}

}  // namespace

base::Result<bool> desktop_reconcile(Hwnd window) {
  // The lock and every window call happen inside the lambda, on the window's thread.
  return on_window_thread<bool>(window, "desktop_reconcile", [window] { return reconcile_here(window); });
}

std::optional<std::string> shell_rebuild_reason(const DesktopSnapshot& saved, const DesktopSnapshot& current) {
  // With no current Progman, or with nothing saved from a mount, there is nothing to compare.
  if (!current.progman || !(saved.progman || saved.defview)) return std::nullopt;
  // For DefView and WorkerW a handle missing on either side is no change; Progman alone also
  // differs against a null. Example: saved Progman 0x10 and DefView 0x20 against current Progman
  // 0x10 with no DefView gives none; a current DefView 0x30 gives a rebuild.
  const auto both_differ = [](Hwnd a, Hwnd b) { return a && b && a != b; };
  const bool rebuilt = saved.progman != current.progman || both_differ(saved.defview, current.defview) ||
                       both_differ(saved.workerw, current.workerw);
  if (!rebuilt) return std::nullopt;
  return fmt::format("桌面壳被重建(Progman {}→{} · DefView {}→{} · 水槽 WorkerW {}→{})", hex_hwnd(saved.progman),
                     hex_hwnd(current.progman), hex_hwnd(saved.defview), hex_hwnd(current.defview),
                     hex_hwnd(saved.workerw), hex_hwnd(current.workerw));
}

// The moved-from hold gives up ownership, so only the new hold releases.
ReconcileHold::ReconcileHold(ReconcileHold&& other) noexcept : owns_(std::exchange(other.owns_, false)) {}

ReconcileHold::~ReconcileHold() {
  if (owns_) release();
}

std::optional<ReconcileHold> hold_reconcile_lock(std::int64_t limit_ms) {
  const std::int64_t now = base::clock::steady_ms();
  // When now + limit_ms would reach kNoDeadline, and could overflow, the wait has no deadline
  // instead. Example: now 1000 and limit 5000 give a deadline of 6000.
  const std::int64_t deadline = limit_ms >= base::clock::kNoDeadline - now ? base::clock::kNoDeadline : now + limit_ms;
  if (!acquire(deadline)) {
    log(fmt::format("warn desktop reconcile_lock busy waited_ms={} action=go_on", limit_ms));
    return std::nullopt;
  }
  ReconcileHold hold;
  // owns_ is set only after acquire succeeded; the hold is moved into the optional, and the
  // moved-from local releases nothing.
  hold.owns_ = true;
  return hold;
}

}  // namespace desktop
