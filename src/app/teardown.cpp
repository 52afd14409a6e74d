#include "app/teardown.h"

#include <atomic>
#include <cstdlib>

#include "core/attach_log.h"
#include "app/restart.h"
#include "base/clock.h"
#include "base/thread.h"
#include "host/coordinator.h"
#include "host/task_queue.h"
#include "organizer/restore.h"
#include "platform/process.h"
#include "platform/window.h"

namespace app {

namespace fw = platform::framework;

namespace {

std::atomic<bool> g_shutting_down{false};
std::atomic<bool> g_selfcheck_watchdog{true};

base::Mutex<TeardownServices>& services_cell() {
  static auto* cell = new base::Mutex<TeardownServices>();
  return *cell;
}
TeardownServices services() { return *services_cell().lock(); }

}  // namespace

bool shutting_down() { return g_shutting_down.load(); }

base::Mutex<int>& mount_lock() {
  static auto* lock = new base::Mutex<int>();
  return *lock;
}

bool selfcheck_watchdog() { return g_selfcheck_watchdog.load(); }

void set_selfcheck_watchdog(bool on) {
  g_selfcheck_watchdog.store(on);
  attach_log(on ? "selfcheck watchdog=on" : "selfcheck watchdog=off(verify_only)");
}

void set_teardown_services(TeardownServices s) { *services_cell().lock() = std::move(s); }
TeardownServices teardown_services() { return services(); }

void teardown(platform::Hwnd window) {
  g_shutting_down.exchange(true);
  const TeardownServices s = services();
  auto held = mount_lock().lock();  // taken over when poisoned
  std::shared_ptr<void> reconcile_held = s.hold_reconcile_lock ? s.hold_reconcile_lock() : nullptr;
  const bool host_path = s.host_active && s.host_active();

  (void)platform::show_window(window, platform::kSwHide);
  (void)platform::set_window_pos(window, platform::Hwnd{}, platform::Rect{-32000, -32000, -32000 + 16, -32000 + 16},
                                 platform::kSwpNoActivate | platform::kSwpNoRedraw | platform::kSwpNoZOrder);
  (void)platform::set_window_text(window, "");
  attach_log(std::string("teardown ok host_path=") + (host_path ? "true" : "false"));
  if (s.repaint_desktop) s.repaint_desktop();

  if (host_path) {
    if (s.set_fleet_stopping) s.set_fleet_stopping();
    // Snapshot under the registry lock (empty when poisoned), posts without it.
    for (const host::HostInstance& pond : host::list_instances()) {
      (void)host::post_host_task(pond.key(), host::Teardown{});
    }
  }

  // Without a watchdog thread the orderly exit is the only way out; the window is already off the desktop.
  base::spawn_detached("", [] { teardown_watchdog(); });
}

void teardown_watchdog() {
  base::clock::sleep_ms(250);
  const TeardownServices s = services();
  if (s.repaint_desktop) s.repaint_desktop();
  attach_log("teardown repaint ok");
  base::clock::sleep_ms(1250);
  // The restart-storm box, when another thread shows it, says why the app closes: it stays until read.
  wait_while_refusal_box_up();
  // A restore is never cut between moving a file and recording it, unless that one step hangs.
  const std::shared_ptr<void> restore_held = s.hold_restore_steps ? s.hold_restore_steps() : nullptr;
  constexpr std::string_view kLine = "warn teardown timeout action=force_exit";
  if (s.exit_process) {
    flush_attach_log_queue();
    attach_log(kLine);
    s.exit_process(0);
  } else {
    exit_process_now(0, kLine);
  }
}

void on_run_event(const fw::App&, fw::RunEvent& event) {
  if (event.kind != fw::RunEventKind::ExitRequested) return;
  if (!event.code) {
    // The framework's own request after its last window closed: the program lives on in the tray.
    event.prevent_exit();
    return;
  }
  const TeardownServices s = services();
  base::Result<json::Value> report = s.restore_all ? s.restore_all() : base::Result<json::Value>(json::Object{{"errors", json::Array{}}});
  if (!report && organizer::is_restore_lock_busy(report.error())) {
    // Its holder (a recovery child, another instance) writes the report; the next start tries again.
    attach_log("organizer restore skipped reason=lock_busy action=next_start");
    return;
  }
  if (s.write_recovery_report) s.write_recovery_report(report);
}

void exit_process_now(int code, std::string_view last_line) {
  flush_attach_log_queue();
  if (!last_line.empty()) {
    // Straight to the file: a line queued for the flush thread would die with the process.
    auto path = log_path();
    if (!path || !append_log_line(*path, last_line)) attach_log(last_line);
  }
  platform::process::exit_process(code);
}

void reset_teardown_for_testing() {
  g_shutting_down.store(false);
  g_selfcheck_watchdog.store(true);
  *services_cell().lock() = {};
  mount_lock().clear_poison();
}

}  // namespace app
