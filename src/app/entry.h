// The process entry: chooses the run mode from the command line (organizer recovery child, duplicate
// launch, restore mode, normal or autostart run), runs the start-up steps in their fixed order, starts
// the self-hosted wallpaper host or leaves the wallpaper to the framework window "main", and hands the
// calling thread to the web-view framework's event loop.
//
// Order that other parts rely on: the gate before any file is written; the upgrade-notes marker before the
// restore mode can exit; the attach log after the gate and the marker, its session line before the
// buffered stage lines; the host step settled (host_active, the host context) before the framework builder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/data_dir.h"
#include "base/channel.h"
#include "base/json.h"
#include "base/result.h"
#include "host/host_window.h"
#include "platform/framework.h"

namespace app {

// ---- process-wide state the entry writes ----

// Set once, when the self-hosted wallpaper host reported ready; never cleared. Any thread.
bool host_active();
// The pond fleet stops reconciling while set (teardown sets it); cleared right before the fleet starts.
bool fleet_stopping();
void set_fleet_stopping(bool stopping);
// Whether the pond fleet thread was started in this process.
bool fleet_started();

// The operation the self-restart runs right before it starts its successor (restoring the browser
// arguments the host took out of the environment). Storing releases the previous one.
void set_pre_restart_hook(std::function<void()> hook);
// Takes the hook out of its slot; empty when none was stored.
std::function<void()> take_pre_restart_hook();

// Clears host_active, fleet_started, fleet_stopping and the pre-restart hook.
void reset_entry_state_for_testing();

// ---- the recovery child ----

inline constexpr std::string_view kRecoveryParentSwitch = "--organizer-recovery-parent=";
inline constexpr std::string_view kRecoveryReadyEventPrefix = "Local\\QuillmereOrganizerRecoveryReady-";

// The parent process id of a recovery child: the first argument that starts with the switch and whose
// rest is an unsigned 32-bit decimal number (an optional "+", then digits only); nullopt when none counts
// or that number is 0 or `own_pid`.
std::optional<std::uint32_t> recovery_parent(const std::vector<std::string>& args, std::uint32_t own_pid);

// The organizer's restore, which belongs to its own subsystem. Each entry is optional; an empty one
// answers "nothing to do".
struct OrganizerRestore {
  // organizer_restore_all with an empty path list: every recorded file back where it came from. Answers
  // the restore report ({"errors": [...]}) or a failure text. Empty: a report without errors.
  std::function<base::Result<json::Value>()> restore_all;
  // write_recovery_report: keeps "organizer-recovery.json" while errors remain, deletes it otherwise.
  // Empty: nothing written.
  std::function<void(const base::Result<json::Value>&)> write_recovery_report;
  // restore_organizer_at_start: true when the restore failed or left files unrestored. Empty: false.
  std::function<bool()> restore_at_start;
};

// The recovery child: sets the parent's ready event, waits for the parent to end (without a limit),
// then restores every collected file and hands the outcome to the recovery report. Its exit code is 0
// whatever happened; the outcome is in the report.
void run_recovery_child(std::uint32_t parent_pid, const OrganizerRestore& organizer);

// ---- the host step ----

struct HostStepServices {
  // Starts a detached thread with the default stack; the error is the system's text.
  std::function<base::Result<void>(std::string name, std::move_only_function<void()> body)> spawn_thread;
  // Body of the main wallpaper host thread; sends exactly one report (or drops the sender).
  std::function<void(std::filesystem::path page_folder, std::string version,
                     base::OneShotSender<host::HostStartReport> report)>
      wallpaper_host_thread;
  // Body of the pond fleet thread (the ponds of further displays). Empty: the thread ends at once.
  std::function<void(std::filesystem::path page_folder, std::string version)> pond_fleet_loop;
  std::function<bool()> multidisplay_enabled;
  std::function<base::Result<std::filesystem::path>()> find_dist_dir;
  // set_host_context: fills the once-set host context.
  std::function<base::Result<void>(DataDirs)> set_host_context;
  // Puts the browser arguments the host took out of the environment back (stored as the pre-restart
  // hook before the first attempt). Empty: no hook is stored.
  std::function<void()> restore_browser_args_env;
};

// Starts the self-hosted wallpaper host for the data folder and answers host_ok: attempts of 15 s (60 s in
// an autostart run), 2 (4) of them 800 ms apart; on success host_active is set and the pond fleet starts
// when multi-display mode is on. When every attempt failed, the failure is written to the attach log
// directly, and the framework window "main" will be the wallpaper. With YIB_LEGACY_FRAMEWORK_WALLPAPER on
// no host starts and the answer is false, so that window keeps its pond page.
bool host_step(const std::filesystem::path& data_folder, const HostStepServices& services);

// The ending of a failed host step: `first_line` straight into the attach log file, the stage `host_ready`
// and the warning that the framework window is the wallpaper. Answers host_ok (false).
bool host_step_failed(std::string_view first_line);

// ---- the framework ----

// The framework configuration as the entry changes it: the window "main" loads the host placeholder page
// while the host runs, and YIB_PANEL_TEST_DATA (valid text) becomes every window's web-view data folder.
void adjust_context(platform::framework::Context& context, bool host_ok);

// "window_config host_ok=<bool> labels=[\"main\", \"editor\", \"settings\"]".
std::string window_config_line(const platform::framework::Context& context, bool host_ok);

// "session=<pid>-<unix ms> version=0.1.69 exe=<Ok(\"path\") or Err(...)> build_id=na".
std::string session_line();

// ---- the entry ----

struct EntryServices {
  OrganizerRestore organizer;
  // Installs every layer's services (install_layer_services), first thing in every run mode.
  std::function<void()> install_host_hooks;
  HostStepServices host;
  // Called on the main thread right after a successful set-up, with the running application (the run
  // command's test switch ends the run there).
  std::function<void(const platform::framework::App&)> after_setup;
};

// The services of a real run are default_entry_services (wiring.h).

// The whole start-up over `args` (the process's arguments, program path first; the process-wide argument
// list must hold the same). Answers the exit code: 0 for a recovery child; 1 or 0 for a duplicate launch;
// the restore's outcome in restore mode; 101 when building the configuration failed; otherwise the
// framework loop's exit code. A fatal error on the calling thread propagates (base::fatal).
int run_entry(const std::vector<std::string>& args, EntryServices services);

}  // namespace app
