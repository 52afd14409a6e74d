// The desktop watchdog: for the life of the process, every 20 s, it reconciles the wallpaper's mount, tests
// that the window still lies behind the shell's icon view and that a click on the bare desktop does not land
// on it, remounts when either fails, and looks for windows of other programs that cover the pond. A covering
// window above the pond gets a bounded, reversible reorder of the pond (at most two attempts); one that
// keeps covering for three passes is recorded once as a desktop conflict. Beside it, refit_later fits the
// window to its target twice after the mount.
//
// Thread: the watchdog's own. It moves the pond in the z-order itself; attach, reconcile and layout hand
// their work to the window's owning thread (desktop_layer.h). The cover records belong to this thread;
// the two process-wide sets of logged processes have locks of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "platform/types.h"

namespace desktop {

// ---- neighbours (installed once at start-up) ----

struct WatchdogServices {
  // The process is ending: whole rounds are skipped. Unset: never.
  std::function<bool()> shutting_down;
  // The self-check switch: while off, the watchdog does nothing but look at it again every second.
  // Unset: on.
  std::function<bool()> selfcheck_watchdog;
  // Starts the outside-organizer client; called before the first covering pass of the process. Unset:
  // nothing.
  std::function<void()> start_corvane_client;
  // Records a persistent covering window as a desktop conflict of kind "covering_desktop": the process's
  // identity and, when it is available, the conflict record with this evidence. Unset: nothing recorded.
  std::function<void(std::uint32_t pid, json::Value evidence)> record_covering_conflict;
};
void set_watchdog_services(WatchdogServices services);
// A copy of the installed services.
WatchdogServices watchdog_services();

// ---- timing ----

inline constexpr std::int64_t kWatchdogFirstDelayMs = 2000;
inline constexpr std::int64_t kWatchdogIntervalMs = 20'000;
inline constexpr std::int64_t kWatchdogSwitchPollMs = 1000;

// ---- one round, for the thread and for tests ----

// One covering window's history, per (window, process).
struct CoverRecord {
  std::uint8_t reorder_attempts = 0;  // at most 2
  std::uint8_t covered_passes = 0;    // consecutive, without a successful reorder; saturates at 255
  bool recorded = false;              // a persistent-cover record was attempted
};

struct WatchdogState {
  std::map<std::pair<std::uintptr_t, std::uint32_t>, CoverRecord> covers;  // (window, process id)
};

// Looks for windows of other programs covering at least 80 % of the pond and reacts (reorder, count,
// record). Skips itself when the pond is not mounted in the shell's WorkerW or Progman, the icon view is
// missing or no process snapshot is taken.
void covering_pass(WatchdogState& state, platform::Hwnd pond);

// Reconciles, verifies, and remounts once when the pond is in front of the icons or takes desktop clicks;
// a remount that does not help hides the pond through the watchdog's failure guard.
void mount_check(platform::Hwnd pond);

// The mount check of every registered pond of a further display: one that no longer lies behind the icon
// view is torn down (the pond fleet starts a new one), and the teardown is logged.
void pond_mount_check(platform::Hwnd main_pond);

// One round as the thread runs it, nothing while shutting down: the organizer client's start (once per
// process), the covering pass, the mount check, then the ponds' mount check (skipped too when the
// shutdown began during the round).
void watchdog_round(WatchdogState& state, platform::Hwnd pond);

// ---- thread bodies ----

// The first round 2 s after the start, then one every 20 s, each only while the self-check switch is on.
// Never returns (in tests: see stop_watchdogs_for_testing).
void desktop_watchdog(platform::Hwnd pond);

// Lays the window out 1.5 s from now and again 3.5 s later, on the shared thread of base::run_later (no
// thread of its own waits for it); errors are dropped. Returns at once.
void refit_later(platform::Hwnd window);

// ---- tests ----

// Makes every running desktop_watchdog return at its next wake.
void stop_watchdogs_for_testing();
// Clears the services, the logged-process sets, the client's once flag and the stop flag.
void reset_watchdog_for_testing();

}  // namespace desktop
