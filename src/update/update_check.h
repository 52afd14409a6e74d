// Update check and install: the manual check (tray, page command, shell callback) and the twelve-hourly
// automatic one, one at a time; the question before any download, the declined version remembered in
// "update-deferred.txt", the download with progress for the panels, the wait while a panel is open, the
// restore of collected files and the export of the retired note, then the verified installer started and
// the process ended. The panels hear of every step through their page function __yibUpd.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/framework.h"
#include "platform/types.h"
#include "update/updater.h"

namespace update {

// What the check uses of the shell and of other layers; the start-up wiring fills it. An empty slot takes
// the stated default.
struct UpdateServices {
  // Runs a script in the panels "editor" and "settings" that exist, without waiting. Empty: the framework's
  // eval in each of the two windows that exist.
  std::function<void(std::string_view script)> eval_in_panels;
  // The wallpaper window, when one is known. Empty: none.
  std::function<std::optional<platform::Hwnd>()> wallpaper_hwnd;
  // Takes the wallpaper off the desktop before the process ends. Empty: skipped.
  std::function<void(platform::Hwnd)> teardown;
  // Restores every file the retired organizer collected; its refusal text stops the install. Empty:
  // organizer::organizer_update_gate.
  std::function<base::Result<void>()> organizer_update_gate;
  // Exports the retired desktop note (a file or nothing to export); its text stops the install. Empty:
  // stores::export_retired_note of the data folder.
  std::function<base::Result<void>()> export_retired_note;
  // Ends the process with the code, skipping the normal exit path. Empty: platform::process::exit_process.
  std::function<void(int code)> exit_process;
  // Whether the framework window with this label exists and is visible. Empty: the framework's window
  // lookup and the visibility of its native window (a failed query is not visible).
  std::function<bool(std::string_view label)> panel_open;
  // Builds the updater from the update settings. Empty: the framework's updater settings and the running
  // version of the application's identity.
  std::function<base::Result<Updater>(const platform::framework::App&)> make_updater;
};
// Replaces the services. Any thread; a running check keeps the copy it took.
void set_update_services(UpdateServices services);
// A copy of the services.
UpdateServices update_services();

// The defaults of panel_open and make_updater: the framework's window lookup and the visibility of its
// native window; the framework's updater settings with the running version of the application's identity.
bool framework_panel_open(const platform::framework::App& app, std::string_view label);
base::Result<Updater> framework_updater(const platform::framework::App& app);

// Writes "update <text>" to the attach log.
void update_log(std::string_view text);
// "Install failed: <error>" or "安装失败:<error>".
std::string install_failed_text(std::string_view error);

// The page script that hands one phase to __yibUpd.
std::string phase_latest_script(std::string_view running_version);
std::string phase_found_script(std::string_view version);
std::string phase_downloading_script(std::string_view version);
std::string phase_progress_script(std::uint64_t percent, std::uint64_t done, std::uint64_t total);
std::string phase_installing_script();
std::string phase_error_script(std::string_view message);

// The progress of one download, fed once per received chunk.
struct DownloadProgressState {
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
  std::uint64_t last_reported_mib = UINT64_MAX;  // nothing reported yet
};
struct ProgressReport {
  std::uint64_t mib = 0;
  std::uint64_t total_mib = 0;
  std::uint64_t percent = 0;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};
// Adds a chunk; answers a report at the first chunk that ends in each 5 MiB step (0, 5, 10 ... MiB) when a
// total was announced. The state moves on whether or not a report is due.
std::optional<ProgressReport> progress_step(DownloadProgressState& state, std::uint64_t chunk_len,
                                            std::optional<std::uint64_t> total);

// One check: at most one runs at a time (a second one logs "busy skip=1" and answers success, showing the
// "already running" box when interactive; the automatic thread then tries again in 30 minutes). With no
// endpoint configured or given by "--update-url=", an automatic check logs the skip and touches nothing. Blocks the calling thread through the question, the download and
// the wait for the panels. Does not return when an install starts.
base::Result<void> run_update_check(const platform::framework::App& app, bool interactive);
// The check itself, without the busy flag.
base::Result<void> check_and_install_update(const platform::framework::App& app, bool interactive);

// Thread bodies: one interactive check with its failure box; the automatic check every 12 hours (30 minutes
// after a failure or a round that met a running check), its first 30 s after start, for the life of the
// process. A question box that cannot be shown fails the check and leaves the version undeclined.
void manual_update_check_thread(const platform::framework::App& app);
void auto_update_check_thread(const platform::framework::App& app);
// The pages' request (the command and the shell callback, which answer "checking"): starts one interactive
// check on a short-lived thread of its own and returns at once. While a check runs it starts nothing and
// shows nothing ("busy skip=1"), so requests in a row never pile up threads or boxes. True when it started.
bool start_manual_update_check(const platform::framework::App& app);

// No services, busy flag clear. Tests only.
void reset_update_check_for_testing();

}  // namespace update
