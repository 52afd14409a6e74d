// The full-screen back-off: while a full-screen or maximized program covers the display that the main
// wallpaper serves, the main pond page hears so through its global `__yibDisplay` and reacts as its own
// settings decide. The back-off thread computes the state every 700 ms and at once when the foreground
// event hook wakes it; a state that ends is held for 150 ms before the page hears of it (a window that
// flickers through a restore costs nothing), and a state that lasts is sent again every 2.8 s (a page that
// missed a push, or reloaded, catches up). The state is also published as two flag pairs: one for the
// framework side of `display_state`, one for the host bridge and newly loaded host pages.
//
// The ponds of further displays are not served here: the pond fleet gives them their own "covered" pause
// reason from the same scans (fullscreen.h).
//
// Threads: the back-off thread owns its loop state; the hook thread only wakes it; the flag pairs are
// atomics that any thread may read; current_backoff_state keeps no state and runs on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "base/json.h"
#include "platform/types.h"
#include "stores/displays.h"

namespace desktop {

enum class BackoffState : std::uint8_t { None = 0, Maximized = 1, Fullscreen = 2 };

// "None", "Maximized", "Fullscreen": the names of the log lines and of yib_backoff_now's kind.
std::string_view backoff_state_name(BackoffState state);

struct BackoffFlags {
  bool fullscreen = false;
  bool maximized = false;
  friend bool operator==(const BackoffFlags&, const BackoffFlags&) = default;
};
// (state == Fullscreen, state == Maximized): never both.
BackoffFlags backoff_flags_of(BackoffState state);

// The framework side's pair (display_state of the framework windows); written by the back-off thread and
// the self-test.
BackoffFlags display_backoff_flags();
// The host side's pair (the bridge's display_state, the push to a host page that finished navigating);
// written by the back-off thread only.
BackoffFlags host_backoff_flags();

// ---- the state now ----

// The state for a display selection: Fullscreen when Direct3D exclusive full screen runs and the wallpaper
// spans all displays, or its foreground window lies on the selected display; otherwise from
// scan_backoff_per_monitor of the selected display's monitor rectangle (all displays for the union):
// Fullscreen when every monitor looked at is full screen, Maximized when every one is covered, else None
// (also when no monitor was found).
BackoffState backoff_state_for(const stores::DisplaySelection& selection);
// backoff_state_for(display_select()).
BackoffState current_backoff_state();

// The answer of the diagnostics command yib_backoff_now for a selection: {target, why, coverage {monitors,
// fullscreen_all, covered_all}, exclusive_d3d, foreground_on_target, kind}; never fails.
json::Value backoff_now_report(const stores::DisplaySelection& selection);
// The same for the selection now.
json::Value backoff_now_report();

// ---- the wake channel ----

// One wake: no payload. The channel holds at most one, so a burst of events costs one evaluation.
struct BackoffWake {};
// Publishes the sending side that wake_backoff_thread uses, or withdraws it (nullopt). The back-off thread
// publishes its own channel at its start.
void publish_backoff_wake(std::optional<base::Sender<BackoffWake>> sender);
// Sends one wake to the back-off thread without waiting: dropped while one is pending or before the thread
// has published its channel. Called by the WinEvent procedure.
void wake_backoff_thread();

// ---- window moves, for other watchers ----

// The location-change hook also reports every window that moved or changed size (OBJID_WINDOW,
// CHILDID_SELF; any process) to one listener, and an empty handle each time the hook starts or stops
// reporting. The listener runs on the hook's thread and must neither block nor wait. A later call replaces
// the listener; an empty function removes it.
void set_window_move_listener(std::function<void(platform::Hwnd window)> listener);
// Whether window moves are being reported: both hooks are set and their thread retrieves its messages.
bool window_moves_reported();
// Called by the WinEvent procedure for each location change.
void report_window_move(platform::Hwnd window);

// ---- the loop, as a step function of its state and the clock ----

inline constexpr std::int64_t kBackoffPollMs = 700;
inline constexpr std::int64_t kBackoffHoldMs = 150;
inline constexpr std::int64_t kBackoffRepushMs = 2800;

struct BackoffLoop {
  BackoffState last_pushed = BackoffState::None;
  std::optional<std::int64_t> hold_started;  // steady ms at which computed None began
  std::int64_t last_push_at = 0;             // steady ms; the thread's start before the first push
};

// How long the thread waits for a wake before it looks again: the poll, or while a state is held, the rest
// of the hold (at least 1 ms).
std::int64_t backoff_wait_ms(const BackoffLoop& loop, std::int64_t now);
// Feeds one computed state into the loop (updating the hold) and answers the state to push now, if any.
// The push itself updates last_pushed and last_push_at (push_backoff_state).
std::optional<BackoffState> backoff_decide(BackoffLoop& loop, BackoffState computed, std::int64_t now);

// "window.__yibDisplay&&window.__yibDisplay({fullscreen:<bool>,maximized:<bool>});0".
std::string backoff_display_script(BackoffState state);

// Where the thread bodies reach the page and the console.
struct BackoffPage {
  // Runs a script in the main pond page (the shell's eval_in_wallpaper); outcomes are not observed.
  std::function<void(std::string_view script)> eval_in_wallpaper;
  // One console line, without the "[yib] " prefix and the line break. Unset: standard output.
  std::function<void(std::string_view line)> print;
};

// Pushes `state`: logs a change ("display state <old>-><new> backoff=<生效|解除> [mons= fs= cov= fg=]"),
// sets the framework pair, runs the script in the page, sets the host pair, and records the push.
void push_backoff_state(BackoffLoop& loop, BackoffState state, std::int64_t now, const BackoffPage& page);

// ---- thread bodies ----

// The back-off thread: prints its start line, publishes its wake channel, starts the foreground event
// hook thread (ends at once when that cannot be started) and then loops for the life of the process.
void fullscreen_backoff_thread(const BackoffPage& page);
// Sets the two WinEvent hooks (foreground through minimize end; location change), logs
// "display event_hook system=<bool> location=<bool>", pumps messages until GetMessageW stops succeeding and
// removes the hooks.
void foreground_event_hook_thread();
// The switch "--backoff=<mode>": after 3 s, "reset" writes both back-off settings false in the page;
// a mode beginning with "full" or "max" writes both true, reloads the page and 4 s later sends that state;
// any other mode sends both false. Sets only the framework pair; starts no back-off thread.
void backoff_selftest(const BackoffPage& page, std::string_view mode);
// The second half of the self-check that restarts the shell: 2.5 s later starts "explorer.exe" without
// arguments; the outcome is ignored.
void explorer_relaunch_later();

// The script that writes pauseOnFullscreen and pauseOnMaximized into the page's legacy settings entry and
// reloads the page.
std::string backoff_switch_script(bool on);

// ---- tests ----

// Ends a running back-off thread and its hook thread (waits for the hook thread; the caller joins the
// back-off thread). Tests only.
void stop_backoff_for_testing();
// Clears both flag pairs, the wake channel, the stop request and the detection's remembered event time.
// Tests only, while no back-off thread runs.
void reset_backoff_for_testing();

}  // namespace desktop
