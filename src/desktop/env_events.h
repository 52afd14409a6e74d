// The environment-events window: one hidden window ("yib-shell-events", class YibShellEvents) on a thread of
// its own that hears of sleep and resume, the console display going off and on, session lock and unlock,
// the shell restarting (the registered message "TaskbarCreated"), and display, DPI and work-area changes.
// The first three become pause reasons for the ponds of further displays (host/suspend_reasons.h); the
// shell and display changes become one debounced reconcile of the wallpaper window, on this thread.
//
// When the window cannot be made, nothing reports a shell restart at once; the desktop watchdog's 20 s
// round is then the only remedy ("fallback=watchdog_20s" in the log).
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/types.h"
#include "platform/window.h"

namespace desktop {

inline constexpr std::string_view kEnvEventsClass = "YibShellEvents";
inline constexpr std::string_view kEnvEventsTitle = "yib-shell-events";

// Triggers closer than this (monotonic time) to the last reconcile wait for the window's end, where one
// reconcile covers them all.
inline constexpr std::int64_t kEnvReconcileDebounceMs = 2000;
// The window's timer (WM_TIMER id) that runs the waiting reconcile.
inline constexpr std::uintptr_t kEnvReconcileTimerId = 1;

// The process of the shell's task bar (FindWindowW "Shell_TrayWnd"); 0 when there is none.
std::uint32_t explorer_pid();

// What the shell stores before it starts the thread: the wallpaper window (0: none known) and the task
// bar's process id as last_explorer_pid.
void set_env_events_cells(platform::Hwnd wallpaper, std::uint32_t explorer_pid);
// The task bar's process as last seen (at start, then at every "TaskbarCreated").
std::uint32_t last_explorer_pid();
// The id of the registered message "TaskbarCreated"; 0 until the thread registered it (or when that
// failed).
std::uint32_t taskbar_created_msg();

// Thread body: makes the window, registers for the notifications and pumps its messages; returns when the
// queue yields WM_QUIT (or the message retrieval fails). Logs "env_events ready ..." once it listens.
void env_events_thread();

// The window procedure: pause reasons first, then the reconcile triggers; every message then goes on to
// DefWindowProcW.
platform::Lresult env_events_wndproc(platform::Hwnd window, std::uint32_t message, platform::Wparam wparam,
                                     platform::Lparam lparam);

// The debounced reconcile: at most one per kEnvReconcileDebounceMs of monotonic time; logs
// "env_event <label> action=reconcile" and reconciles the wallpaper window, and lays it out again for the
// display labels ("display_change", "dpi_change", "work_area_change", "power_resume", "session_unlock").
// A trigger inside the window is coalesced ("env_event <label> action=coalesce due_ms=<n>"): the window's
// timer runs one reconcile at the window's end, with the latest label, laid out when any of the waiting
// triggers was a display label. Runs on the environment-events thread (the timer is its window's); blocks
// for the reconcile's work on the wallpaper window's own thread.
void env_reconcile(std::string_view label);

// Clears the cells and the debounce. Tests only, with no environment thread running.
void reset_env_events_for_testing();

}  // namespace desktop
