// Keeping the mounted wallpaper window where desktop_attach put it. The shell rebuilds its desktop windows
// (explorer restarts, the task bar is recreated, the displays change) or moves the window in front of the
// icons or off its place; desktop_reconcile examines the window once and repairs what it finds, first
// matching row wins:
//
//   window destroyed                      -> restart the process (DesktopServices::self_restart)
//   shell rebuilt since the last mount    -> hide, make top-level, forget the snapshot, attach
//   not behind the icon view              -> attach
//   geometry off (unreadable, not covering the target, an edge or size off by more than 2 px) -> layout
//   otherwise                             -> nothing
//
// Runs are serialised by the process-wide reconcile lock. The work runs on the thread that owns the window
// (run_on_window_thread) and takes the lock there; a caller on another thread holds nothing while it waits
// for that thread, and waits at most kWindowThreadLimitMs. The window's own thread never waits for the
// lock: when another thread holds it (the teardown), the run is skipped with RECONCILE_BUSY.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "desktop/desktop_layer.h"
#include "platform/types.h"

namespace desktop {

// Answered when the window's own thread found the reconcile lock held by another thread.
inline constexpr std::string_view kReconcileBusy = "RECONCILE_BUSY";

// true: a repair was made (restart asked for, rebuilt, re-mounted or laid out again); false: the window was
// mounted correctly and nothing was done. An error when the repair failed (the attach's or layout's error
// text, the refused restart's reason, WINDOW_THREAD_TIMEOUT, or RECONCILE_BUSY): callers answer it as a
// failure.
base::Result<bool> desktop_reconcile(platform::Hwnd window);

// Why the shell counts as rebuilt between the mount's snapshot and now, or none. Only when `current` has
// a Progman and `saved` has a Progman or a DefView: the Progman handles differ, or both DefView handles are
// present and differ, or both WorkerW handles are present and differ.
// The reason: "桌面壳被重建(Progman 0x..→0x.. · DefView 0x..→0x.. · 水槽 WorkerW 0x..→0x..)".
std::optional<std::string> shell_rebuild_reason(const DesktopSnapshot& saved, const DesktopSnapshot& current);

// The reconcile lock as the teardown holds it: for its whole run, so no reconcile starts while the
// wallpaper window is being parked. Movable, released on destruction.
class ReconcileHold {
 public:
  ReconcileHold(ReconcileHold&& other) noexcept;
  ReconcileHold& operator=(ReconcileHold&&) = delete;
  ReconcileHold(const ReconcileHold&) = delete;
  ~ReconcileHold();

 private:
  friend std::optional<ReconcileHold> hold_reconcile_lock(std::int64_t limit_ms);
  ReconcileHold() = default;
  bool owns_ = false;
};
// Takes the reconcile lock, waiting at most `limit_ms` of clock time; none when a reconcile still held it
// then (the teardown goes on without it rather than hang behind a stuck repair).
std::optional<ReconcileHold> hold_reconcile_lock(std::int64_t limit_ms);

}  // namespace desktop
