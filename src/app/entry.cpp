/*
 * Runs the program from its argument list in one of two ways. As a recovery child, it waits for a
 * named parent process to exit and then restores organizer records. As the main instance, it
 * passes the single-instance gate, removes stale temporaries, tries to start the wallpaper host
 * thread and then runs the framework event loop. host_step produces host_ok, and adjust_context
 * uses it to point the main window at a placeholder page when the host has started. Process-wide
 * atomics record whether the host is active and whether the display fleet is started or stopping,
 * and a mutex-guarded slot holds one pre-restart hook.
 */
#include "app/entry.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "app/config.h"
#include "core/attach_log.h"
#include "core/data_dir.h"
#include "core/startup_stage.h"
#include "core/ui_lang.h"
#include "app/page_folder.h"
#include "app/panels.h"
#include "app/panic_hook.h"
#include "app/save_migration.h"
#include "app/setup.h"
#include "app/single_instance.h"
#include "app/uri_scheme.h"
#include "app/wiring.h"
#include "base/clock.h"
#include "base/fatal.h"
#include "base/fs.h"
#include "base/once.h"
#include "base/text.h"
#include "base/thread.h"
#include "host/host_webview.h"
#include "host/pond_fleet.h"
#include "host/transfer_journal.h"
#include "organizer/restore.h"
#include "organizer/restore_at_start.h"
#include "platform/env.h"
#include "platform/kobj.h"
#include "platform/process.h"
#include "stores/display_layout.h"
#include "update/upgrade_notes.h"

namespace app {

namespace fw = platform::framework;
namespace process = platform::process;
namespace stdfs = std::filesystem;

namespace {

// Set only after a host thread has reported a window; host_active reads it.
std::atomic<bool> g_host_active{false};
// Claimed by host_step with exchange(true) so the display fleet starts only once, and given back
// if its thread cannot be spawned.
std::atomic<bool> g_fleet_started{false};
std::atomic<bool> g_fleet_stopping{false};

// Holds at most one hook: setting a hook replaces the previous one, and taking it empties the
// slot.
struct PreRestartHookSlot {
  std::mutex mu;
  std::function<void()> hook;
};
PreRestartHookSlot& pre_restart_slot() {
  static base::NoDestructor<PreRestartHookSlot> slot;
  return *slot;
}

// An unsigned 32-bit decimal number: an optional "+", then one or more digits and nothing else.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  // The leading '+' is dropped before the empty check, so "+" on its own is rejected.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after every digit, so "4294967296" fails at its last digit, and a long run of digits
    // cannot overflow the 64-bit accumulator.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

void write_recovery_report(const OrganizerRestore& organizer, const base::Result<json::Value>& outcome) {
  // Every organizer service is optional, and a missing one turns its call into nothing.
  if (organizer.write_recovery_report) organizer.write_recovery_report(outcome);
}

bool restore_at_start(const OrganizerRestore& organizer) {
  // A missing restore_at_start service counts as false.
  return organizer.restore_at_start ? organizer.restore_at_start() : false;
}

}  // namespace

// ---- process-wide state ----

bool host_active() { return g_host_active.load(); }
bool fleet_stopping() { return g_fleet_stopping.load(); }
// An exchange whose result is discarded works as a plain store.
void set_fleet_stopping(bool stopping) { g_fleet_stopping.exchange(stopping); }
bool fleet_started() { return g_fleet_started.load(); }

void set_pre_restart_hook(std::function<void()> hook) {
  std::function<void()> previous;
  {
    std::lock_guard<std::mutex> lk(pre_restart_slot().mu);
    // The swap happens under the lock, so a concurrent take sees either the old hook or the new
    // one.
    previous = std::exchange(pre_restart_slot().hook, std::move(hook));
  }
  // `previous` is released outside the lock.
}

// Hands out the hook and leaves the slot empty, so each hook that is set is handed out at most
// once.
std::function<void()> take_pre_restart_hook() {
  std::lock_guard<std::mutex> lk(pre_restart_slot().mu);
  return std::exchange(pre_restart_slot().hook, nullptr);
}

// Returns every process-wide flag and the hook slot to their starting values.
void reset_entry_state_for_testing() {
  g_host_active = false;
  g_fleet_started = false;
  g_fleet_stopping = false;
  (void)take_pre_restart_hook();
}

// ---- the recovery child ----

std::optional<std::uint32_t> recovery_parent(const std::vector<std::string>& args, std::uint32_t own_pid) {
  // An argument with the switch prefix but no parsable number is skipped and the next one is
  // tried; the first parsable one decides.
  for (const std::string& arg : args) {
    if (!arg.starts_with(kRecoveryParentSwitch)) continue;
    auto pid = parse_u32(std::string_view(arg).substr(kRecoveryParentSwitch.size()));
    if (!pid) continue;
    // A pid of 0, or the process's own pid, means no recovery parent, even if a later argument
    // names a valid one.
    if (*pid == 0 || *pid == own_pid) return std::nullopt;
    return pid;
  }
  return std::nullopt;
}

void run_recovery_child(std::uint32_t parent_pid, const OrganizerRestore& organizer) {
  // Opened only with synchronize access, which is what the wait below needs.
  auto parent = process::open_process(parent_pid, process::kSynchronize);
  // A parent that no longer exists has already exited, so the restore goes ahead at once; any
  // other failure to open it stops recovery and is reported.
  if (!parent && !process::is_no_such_process(parent.error())) {
    const std::string why = parent.error().text();
    write_recovery_report(organizer, base::err(ui_lang_is_zh() ? "无法确认主程序退出：" + why
                                                               : "Could not confirm the main app exited: " + why));
    return;
  }
  if (parent) {
    // The parent may be waiting to learn that its child started; it may also never have made the event.
    if (auto ready = platform::kobj::open_named_event(std::string(kRecoveryReadyEventPrefix) + std::to_string(parent_pid),
                                                      platform::kobj::kEventModifyState)) {
      (void)platform::kobj::set_event(*ready);
    }
    // Waits without a time limit. Only a signalled outcome lets the restore go on; any other
    // outcome keeps the organizer records.
    auto waited = process::wait_process(*parent, process::kInfinite);
    // The parent's handle is released before the restore runs.
    parent->reset();
    if (!waited || *waited != process::WaitOutcome::Signalled) {
      write_recovery_report(organizer, base::err(std::string(
                                           ui_lang_is_zh() ? "等待主程序退出失败，保留收纳记录"
                                                           : "Timed out waiting for the main app to exit; organizer "
                                                             "records were kept")));
      return;
    }
  }
  base::Result<json::Value> outcome =
      organizer.restore_all ? organizer.restore_all() : base::Result<json::Value>(json::Object{{"errors", json::Array{}}});
  write_recovery_report(organizer, outcome);
}

// ---- the host step ----



bool host_step_failed(std::string_view first_line) {
  // Every host failure ends here: the reason goes straight to the attach log, the host_ready stage
  // is still marked so startup moves on, and the false result makes the framework window the
  // fallback.
  append_attach_log_direct(first_line);
  startup_stage("host_ready");
  attach_log("warn host_inactive fallback=framework_window state=unverified");
  return false;
}

bool host_step(const stdfs::path& data_folder, const HostStepServices& services) {
  // The legacy flag skips the host entirely, before any page folder is looked up.
  if (env_flag("YIB_LEGACY_FRAMEWORK_WALLPAPER")) {
    host_log("host skipped reason=legacy_flag env=YIB_LEGACY_FRAMEWORK_WALLPAPER");
    startup_stage("host_ready");
    // No host runs, so the window "main" keeps its pond page and set-up mounts it as the wallpaper.
    return false;
  }
  auto failed = [](std::string_view err) {
    return host_step_failed(fmt::format("error host_start_failed fallback=framework err={}", err));
  };
  // The page folder must be found and the host context set before any host thread starts; a
  // failure at either point ends the step through host_step_failed.
  auto dist = services.find_dist_dir();
  if (!dist) return failed(dist.error());
  if (auto set = services.set_host_context(DataDirs{data_folder, std::nullopt}); !set) return failed(set.error());
  const std::string version(kShellVersion);
  host_log(fmt::format("host start version={} dist={} fallback=YIB_LEGACY_FRAMEWORK_WALLPAPER", version, base::fs::path_utf8(*dist)));
  // The hook is registered only after both earlier steps succeed, so an early failure leaves any
  // previous hook in place.
  if (services.restore_browser_args_env) set_pre_restart_hook(services.restore_browser_args_env);

  // A manual start waits at most 2 x 15 s plus one 800 ms pause; an autostart run waits up to 4 x
  // 60 s plus three pauses.
  const bool autostart = launched_with_autostart();
  const int limit = autostart ? 4 : 2;
  const std::int64_t wait_ms = autostart ? 60'000 : 15'000;
  std::string error;
  std::optional<platform::Hwnd> ready;
  for (int attempt = 1; attempt <= limit && !ready; ++attempt) {
    {
      // A new one-shot channel for each attempt; the host thread sends either its window handle or
      // an error text over it.
      auto [tx, rx] = base::oneshot<host::HostStartReport>();
      auto spawned = services.spawn_thread(
          std::string(host::kMainHostThreadName),
          [body = services.wallpaper_host_thread, folder = *dist, version, tx = std::move(tx)]() mutable {
            body(std::move(folder), std::move(version), std::move(tx));
          });
      if (!spawned) {
        error = "起宿主线程失败: " + spawned.error();
      } else if (auto got = rx.recv_timeout(wait_ms); got && got->has_value()) {
        ready = **got;
      } else if (got) {
        error = got->error();
      } else {
        error = fmt::format("宿主线程 {} 秒内没报到(建窗口/建 WebView2 卡住了?): {}", wait_ms / 1000,
                            base::recv_error_text(got.error()));
      }
    }  // the receiving end goes here: a host that reports late finds the channel closed
    // There is no pause after the last attempt, so a failure that uses every attempt returns
    // without a final 800 ms sleep.
    if (!ready && attempt < limit) {
      host_log(fmt::format("warn host start_retry attempt={} max={} delay_ms=800 err={}", attempt, limit, error));
      base::clock::sleep_ms(800);
    }
  }
  if (!ready) return failed(error);

  host_log(fmt::format("host ready hwnd=0x{:x} desktop_layer=framework_side", ready->raw));
  // Marked only after a window has been reported.
  g_host_active.exchange(true);
  // The fleet starts only when multi-display is enabled and no earlier call has claimed it; the
  // stopping flag is cleared before the thread is spawned.
  if (services.multidisplay_enabled() && !g_fleet_started.exchange(true)) {
    g_fleet_stopping.exchange(false);
    auto spawned = services.spawn_thread("yib-display-fleet", [loop = services.pond_fleet_loop, folder = *dist, version] {
      if (loop) loop(folder, version);
    });
    if (!spawned) {
      // Gives back the claim so a later host_step can try again; the host stays active and the
      // step still returns true.
      g_fleet_started.exchange(false);
      host_log("fleet start error=" + spawned.error());
    }
  }
  startup_stage("host_ready");
  return true;
}

// ---- the framework ----

void adjust_context(fw::Context& context, bool host_ok) {
  // When the host has started, the main window loads a placeholder page instead of its own page.
  if (host_ok) {
    for (fw::WindowDefinition& w : context.windows) {
      if (w.label == "main") w.url = scheme_page_url("/host-placeholder.html");
    }
  }
  const platform::env::GetResult data = platform::env::get("YIB_PANEL_TEST_DATA");
  // Applies only when the variable is present with a value; every window then gets that data
  // directory, and its browser arguments are reset.
  if (data.status == platform::env::GetStatus::Value) {
    for (fw::WindowDefinition& w : context.windows) {
      w.data_directory = data.value;
      w.additional_browser_args = "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection";
    }
  }
}

// Builds "window_config host_ok=true|false labels=[...]", with each label quoted by debug_quoted
// and the labels separated by ", ".
std::string window_config_line(const fw::Context& context, bool host_ok) {
  std::string labels = "[";
  for (std::size_t i = 0; i < context.windows.size(); ++i) {
    if (i) labels += ", ";
    labels += base::text::debug_quoted(context.windows[i].label);
  }
  labels += ']';
  return fmt::format("window_config host_ok={} labels={}", host_ok ? "true" : "false", labels);
}

std::string session_line() {
  const std::int64_t now = base::clock::unix_ms();
  auto exe = process::current_exe_path();
  const std::string exe_text =
      exe ? "Ok(" + base::text::debug_quoted(base::fs::path_utf8(*exe)) + ")" : "Err(" + exe.error().full_text() + ")";
  // A clock before the epoch is written as 0, so the session id is always the pid, a dash and a
  // non-negative millisecond time.
  return fmt::format("session={}-{} version={} exe={} build_id=na", process::current_pid(), now < 0 ? 0 : now,
                     kShellVersion, exe_text);
}

namespace {

int run_framework(bool host_ok, const EntryServices& services) {
  fw::Builder builder;
  builder.schemes.emplace_back(std::string(kSchemeName), &handle_scheme_request);
  builder.updater_plugin = true;
  builder.invoke = shell_invoke_handler();
  builder.on_window_event = &on_window_event;
  // after_setup runs only when setup succeeds, and the framework receives setup's own result.
  builder.setup = [after = services.after_setup](const fw::App& app) -> base::Result<void> {
    auto done = setup(app);
    if (done && after) after(app);
    return done;
  };

  // The configuration is large; it is built on a thread with a stack of its own.
  std::optional<fw::Context> context;
  // join waits for the thread to finish, so context is fully written before it is read below.
  auto maker = base::spawn("generated framework context creation", [&context] { context = generated_context(); },
                           {.stack_size = 8 * 1024 * 1024});
  if (!maker) base::fatal("unable to create thread with 8MiB stack");
  // A failed join or an empty context ends the run with exit code 101 instead of building the app.
  if (!maker->join() || !context) {
    std::fputs("the generated framework `Context` panicked during creation\n", stderr);
    std::fflush(stderr);
    return 101;
  }
  // Logged before adjust_context, which changes page addresses and data folders but never the
  // labels.
  attach_log(window_config_line(*context, host_ok));
  adjust_context(*context, host_ok);
  auto app = fw::build(std::move(builder), std::move(*context));
  if (!app) base::fatal("error while building framework application: " + app.error());
  return fw::run(*app, &on_run_event);
}

int run_modes(const std::vector<std::string>& args, EntryServices services) {
  startup_stage("process_enter");
  // Every layer's services, in every run mode and whether or not the profile folder resolves.
  if (services.install_host_hooks) services.install_host_hooks();
  // The recovery child is detected before the single-instance gate, so it can run while the main
  // instance is still alive; it exits with 0 whatever its report says.
  if (auto parent = recovery_parent(args, process::current_pid())) {
    run_recovery_child(*parent, services.organizer);
    return 0;
  }
  (void)process::set_priority_normal();
  install_panic_hook();
  (void)process::set_dpi_awareness_per_monitor_v2();
  // A gate answer becomes the process's exit code; no answer means this process is the only
  // instance and goes on.
  if (auto code = run_single_instance_gate(args)) return *code;
  startup_stage("gate_ok");
  // Temporaries of writers killed before their rename; only this instance runs now.
  std::size_t stale_temporaries = 0;
  // The counts from the four cleaners are added up for one log line written after the attach log
  // opens; without a user folder, both the cleaning and the upgrade-notes marker are skipped.
  if (auto folder = user_data_dir()) {
    // The transfer journal keeps its save in a folder of its own.
    stale_temporaries = base::fs::remove_stale_temporaries(*folder) +
                        base::fs::remove_stale_temporaries(*folder / std::string(host::kTransferJournalFolder)) +
                        remove_migration_temporaries(*folder) + update::remove_upgrade_notes_temporaries(*folder);
    (void)update::create_upgrade_notes_marker(*folder);
  }
  // This switch ends the run here, with exit code 1 when the restore reports true and 0 otherwise.
  if (has_arg(args, "--restore-organizer")) return restore_at_start(services.organizer) ? 1 : 0;

  startup_stage("host_spawn_begin");
  bool host_ok = false;
  // Without a data folder, the attach log is never opened and no host start is attempted.
  if (auto data = data_dir(); !data) {
    host_ok = host_step_failed(fmt::format("error data_dir_missing err={} fallback=framework", data.error()));
  } else {
    // Writes the header, the session line, then the stage lines buffered so far.
    open_attach_log(*data, session_line());
    if (stale_temporaries != 0) attach_log(fmt::format("stale temporaries removed count={}", stale_temporaries));
    host_ok = host_step(*data, services.host);
  }
  (void)restore_at_start(services.organizer);
  startup_stage("framework_builder_start");
  return run_framework(host_ok, services);
}

}  // namespace

// Every mode passes through here, including the recovery child and the gate's early exits, before
// its code is returned.
int run_entry(const std::vector<std::string>& args, EntryServices services) {
  const int code = run_modes(args, std::move(services));
  // Lines an autostart run still queues (the teardown's, the exit's) would die with the process.
  flush_attach_log_queue();
  return code;
}

}  // namespace app
