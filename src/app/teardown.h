// Ending the program: taking the wallpaper off the desktop at once (before the framework's slower exit),
// the watchdog that ends the process when the orderly exit stalls, the run-event handler that restores the
// collected files on every exit with a code and keeps the program alive when its last window closes, and
// the desktop watchdog's self-check switch.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/json.h"
#include "base/mutex.h"
#include "base/result.h"
#include "platform/framework.h"
#include "platform/types.h"

namespace app {

// How long the forced exit waits for the step of a running restore of collected files in hand.
inline constexpr std::int64_t kExitRestoreStepWaitMs = 1'000;

// Set by the first teardown, never cleared. Any thread.
bool shutting_down();

// Guards nothing but the time it is held: a teardown holds it from start to end, so two teardowns run one
// after the other. A lock left poisoned is taken over.
base::Mutex<int>& mount_lock();

// The desktop watchdog runs its checks only while on (on at start).
bool selfcheck_watchdog();
// Stores the switch and logs "selfcheck watchdog=on" or "selfcheck watchdog=off(verify_only)".
void set_selfcheck_watchdog(bool on);

// What the teardown and the run events use of the process entry, the desktop layer and the organizer.
// Every entry is optional: an empty one does nothing (or answers false / a report without errors).
struct TeardownServices {
  // Whether the self-hosted wallpaper host is the wallpaper (host_active of the process entry).
  std::function<bool()> host_active;
  // Tells the pond fleet to stop (fleet_stopping of the process entry).
  std::function<void()> set_fleet_stopping;
  // Redraws the desktop window and its children.
  std::function<void()> repaint_desktop;
  // Holds the desktop reconcile's lock until the token is dropped, so no reconcile moves the window while
  // it is parked. A null token: went on without it.
  std::function<std::shared_ptr<void>()> hold_reconcile_lock;
  // organizer_restore_all with an empty path list, and write_recovery_report with its answer. A restore
  // that found its lock busy (another process restores) is logged and left to the next start.
  std::function<base::Result<json::Value>()> restore_all;
  std::function<void(const base::Result<json::Value>&)> write_recovery_report;
  // What the forced exit takes first: no further step of a running restore of collected files starts, and
  // the one in progress is waited for, bounded (organizer::hold_restore_steps). Held until the end.
  std::function<std::shared_ptr<void>()> hold_restore_steps;
  // Ends the process with the code. Empty: exit_process_now.
  std::function<void(int)> exit_process;
};
// Stores the services; set-up does this before anything can tear down. Any thread.
void set_teardown_services(TeardownServices services);
// A copy of the stored services.
TeardownServices teardown_services();

// Takes `window` off the screen (hidden, parked at -32000,-32000 16x16, title emptied), logs
// "teardown ok host_path=<bool>", repaints the desktop, sends Teardown to every pond while the host is
// active, then starts the watchdog. Any thread; window failures are ignored.
void teardown(platform::Hwnd window);

// Body of the watchdog thread: after 250 ms repaints and logs "teardown repaint ok", 1250 ms later logs
// "warn teardown timeout action=force_exit" and ends the process with 0, after a running restore of
// collected files finished the step in hand (a bounded wait) and not while the restart-storm box is up (it
// waits for the user to close it). Does not return in a real run.
void teardown_watchdog();

// The run-event handler's part (main thread): an exit request with a code first restores every collected
// file and writes the recovery report ("organizer restore skipped reason=lock_busy action=next_start" and
// no report when the restore lock stayed busy); one without a code (the last window closed) is refused.
void on_run_event(const platform::framework::App& app, platform::framework::RunEvent& event);

// Writes `last_line` (when not empty) straight to the attach log's file and ends the process at once with
// `code`: no static destructors run under threads that are still alive.
[[noreturn]] void exit_process_now(int code, std::string_view last_line = {});

// Clears shutting_down, the self-check switch and the services. Tests only, with no watchdog running.
void reset_teardown_for_testing();

}  // namespace app
