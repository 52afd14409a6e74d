/*
 * Connects the program's layers. install_layer_services fills each layer's services record with
 * functions taken from the others and installs it through that layer's setter. The default_*
 * builders return records that set-up, the invoke layer and the entry take by value. wired_slots
 * walks every installed or default record and reports per slot whether it is filled. Each walk's
 * member_count static_assert stops the build when a record gains a member its walk does not list.
 * Many lambdas look up shell_app() or shell_callbacks() at call time, so records installed before
 * the framework or the shell table exists start working once those appear.
 */
#include "app/wiring.h"

#include <cstddef>
#include <iterator>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "base/once.h"
#include "core/data_dir.h"
#include "core/info_dialog.h"
#include "core/log_export.h"
#include "core/ui_lang.h"
#include "app/config.h"
#include "app/entry.h"
#include "app/geometry.h"
#include "app/page_folder.h"
#include "app/panels.h"
#include "app/process_watchers.h"
#include "app/relays.h"
#include "app/restart.h"
#include "app/save_migration.h"
#include "app/setup.h"
#include "app/single_instance.h"
#include "app/startup_actions.h"
#include "app/teardown.h"
#include "app/tray.h"
#include "app/uri_scheme.h"
#include "base/thread.h"
#include "commands/bridge.h"
#include "commands/bridge_transport.h"
#include "commands/cmd_relay.h"
#include "commands/selfcheck.h"
#include "commands/host_command_ops.h"
#include "core/data_dir.h"
#include "commands/invoke_framework.h"
#include "desktop/backoff.h"
#include "desktop/desktop_conflict.h"
#include "desktop/overlay_scan.h"
#include "desktop/desktop_layer.h"
#include "desktop/fullscreen.h"
#include "desktop/cursor_probe.h"
#include "desktop/mouse_pump.h"
#include "desktop/pointer_capture.h"
#include "desktop/env_events.h"
#include "desktop/reconcile.h"
#include "desktop/watchdog.h"
#include "host/coordinator.h"
#include "host/host_webview.h"
#include "host/host_page_state.h"
#include "host/host_window.h"
#include "host/pond_fleet.h"
#include "host/role_choice.h"
#include "host/task_queue.h"
#include "host/transfer_rpc.h"
#include "organizer/corvane.h"
#include "organizer/restore.h"
#include "organizer/restore_at_start.h"
#include "platform/framework.h"
#include "platform/process.h"
#include "platform/window.h"
#include "stores/custom_fish.h"
#include "stores/custom_fish_files.h"
#include "stores/displays.h"
#include "stores/layout_view.h"
#include "stores/real_weather.h"
#include "stores/turtle_position.h"
#include "stores/turtle_runtime.h"
#include "commands/turtle_commands.h"
#include "commands/weather_commands.h"
#include "stores/retired_notes.h"
#include "stores/settings_store.h"
#include "stores/store_mirror.h"
#include "update/update_check.h"
#include "update/upgrade_notes.h"

namespace app {

namespace fw = platform::framework;

namespace {

// ---- slots whose operations are not built yet ----
// The one list of slots a real run leaves empty, one slot per line. Whoever builds a slot's operation
// wires it below, removes its line here and its words from the README's "What it does not do yet".
constexpr std::string_view kSlotsNotBuiltYet[] = {
    "",  // the end of the list: keep this line last
};

// The self-hosted host's data folder (the host context the entry sets before the host starts).
base::Result<std::filesystem::path> host_data_folder() {
  // The host context's error is passed up unchanged; otherwise its data folder is moved out of the
  // copy.
  auto context = host_context();
  if (!context) return base::err(std::move(context.error()));
  return std::move(context->data_dir);
}

// The shell's callback table as set-up registers it, one slot at a time, looked up at each call, so that
// a record filled before set-up reaches the table once it is there. `fallback` is the answer before.
template <class R, class... A>
std::function<R(A...)> forward_to_shell(std::function<R(A...)> ShellCallbacks::*slot, R fallback = R()) {
  // The lambda keeps only the member pointer and the fallback and fetches the table anew on each
  // call. With on_check_update and fallback "checking", a call made before set-up registered the
  // table answers "checking".
  return [slot, fallback](A... args) -> R {
    const auto table = shell_callbacks();
    if (!table || !((*table).*slot)) return fallback;
    return ((*table).*slot)(std::forward<A>(args)...);
  };
}
// A void slot has no answer and so no fallback parameter; a call before the table exists, or to an
// empty slot, does nothing.
template <class... A>
std::function<void(A...)> forward_to_shell(std::function<void(A...)> ShellCallbacks::*slot) {
  return [slot](A... args) {
    const auto table = shell_callbacks();
    if (table && (*table).*slot) ((*table).*slot)(std::forward<A>(args)...);
  };
}

// Both key types hold the same handle and generation; the stores layer uses its own type.
stores::PondKey pond_key(host::InstanceKey key) { return {key.handle, key.generation}; }

// The custom-fish requests learn the pond hosts from the registry and reach their pages through the task
// queue.
stores::CustomFishHostServices custom_fish_host_services() {
  stores::CustomFishHostServices s;
  s.instances = []() -> base::Result<std::vector<stores::PondInstance>> {
    // A failed registry lock is returned as the error, and no pond is listed.
    auto registry = host::lock_host_registry();
    if (!registry) return base::err(std::move(registry.error()));
    std::vector<stores::PondInstance> out;
    for (const host::HostInstance& i : host::list_instances(**registry)) {
      // Each pond is reported with its id, key, readiness and role as the registry held them at
      // the moment of the lock.
      out.push_back({i.instance_id, pond_key(i.key()), i.ready, i.role});
    }
    return out;
  };
  s.post_page_script = [](stores::PondKey key, std::string script) -> base::Result<void> {
    // The script reaches the page as a task on that pond's host queue; a pond that is gone answers
    // the post's error.
    return host::post_host_task(host::InstanceKey{key.handle, key.generation}, host::HostToPage{std::move(script)});
  };
  return s;
}

host::HostDisplay host_display(const stores::DisplayInfo& d) { return host::HostDisplay{d.id, d.rect, d.dpi}; }

// The setting `lang` as the UI language reads it: through load_settings, so a document that needs
// recovery is recovered first and an unusable lock or file leaves the language as it is.
LangSettingLookup lang_setting(const std::filesystem::path& data_folder) {
  // The status keeps its initial value when the settings cannot be visited. out.lang is set only
  // when the document has values.lang.
  LangSettingLookup out;
  auto found = stores::visit_settings(data_folder, [&](const json::Value& document) {
    const json::Value* values = document.find("values");
    if (const json::Value* lang = values ? values->find("lang") : nullptr) out.lang = *lang;
  });
  if (!found) return out;  // Unavailable
  // A visit that ran means a document was found; false means there is none, and the language then
  // falls back as the UI language decides.
  out.status = *found ? LangSettingLookup::Status::Found : LangSettingLookup::Status::NoDocument;
  return out;
}

// The framework window whose native handle is `window`, with its application.
std::optional<fw::App> framework_owner(platform::Hwnd window) {
  // Scans the native handle of every framework window and answers the application only on a match.
  // Before the framework starts there is no application, and the answer is nullopt.
  auto app = shell_app();
  if (!app) return std::nullopt;
  for (const fw::Window& w : fw::windows(*app)) {
    if (auto h = fw::native_handle(w); h && *h == window) return app;
  }
  return std::nullopt;
}

// The data folder of the pages' documents: the host's, else the one the shell would use.
std::optional<std::filesystem::path> pages_data_folder() {
  // The host's data folder takes precedence; the shell's resolved one is used only when no host
  // context is set.
  if (auto ctx = host_context()) return ctx->data_dir;
  if (auto dirs = resolve_data_dirs()) return dirs->data_dir;
  return std::nullopt;
}

// The setting as the shortcut poll last read it, with what it was read from: the poll asks every second,
// and the document is loaded again only when the folder, the document or its backup (length and time) or a
// write of this process says it may have changed.
struct ShortcutSource {
  std::filesystem::path data_dir;
  std::optional<base::fs::Metadata> main, backup;
  std::uint64_t generation = 0;
  // Two stamps match only when both are absent, or both present with the same length and
  // modification time. A file created or deleted therefore breaks equality too.
  bool operator==(const ShortcutSource& o) const {
    const auto same = [](const std::optional<base::fs::Metadata>& a, const std::optional<base::fs::Metadata>& b) {
      return a.has_value() == b.has_value() &&
             (!a || (a->length == b->length && a->modified_unix_ms == b->modified_unix_ms));
    };
    return data_dir == o.data_dir && same(main, o.main) && same(backup, o.backup) && generation == o.generation;
  }
};

// A missing file and a failed metadata read both give nullopt.
std::optional<base::fs::Metadata> stamp_of(const std::filesystem::path& path) {
  auto meta = base::fs::metadata(path);
  return meta ? std::optional<base::fs::Metadata>(*meta) : std::nullopt;
}

// The cached pair and its mutex are function statics, so every caller shares one cache.
std::optional<std::string> fishing_shortcut() {
  static base::NoDestructor<std::mutex> mu;
  static base::NoDestructor<std::optional<std::pair<ShortcutSource, std::optional<std::string>>>> kept;
  const auto dir = pages_data_folder();
  if (!dir) return std::nullopt;
  // The generation first: a write that lands between it and the stamps is seen again next time.
  ShortcutSource source{*dir, std::nullopt, std::nullopt, stores::store_mirror_generation()};
  const std::filesystem::path file = *dir / std::string(stores::kSettingsFileName);
  source.main = stamp_of(file);
  source.backup = stamp_of(base::fs::backup_path_for(file));
  std::lock_guard lock(*mu);
  // Same folder, same stamps on both files and same generation: the answer kept last time is
  // returned without reading the document.
  if (*kept && (*kept)->first == source) return (*kept)->second;
  std::optional<std::string> answer;
  auto loaded = stores::visit_settings(*dir, [&](const json::Value& document) {
    const json::Value* values = document.find("values");
    const json::Value* shortcut = values ? values->find("fishingShortcut") : nullptr;
    // A shortcut that is missing or not a string leaves the answer nullopt.
    if (const std::string* text = shortcut ? shortcut->as_string() : nullptr) answer = *text;
  });
  // A load that failed, or that wrote (a recovery raises the generation), is not kept.
  if (loaded && source.generation == stores::store_mirror_generation()) {
    // A missing shortcut is cached as nullopt too, so an absent setting is not reread every
    // second.
    kept->emplace(std::move(source), answer);
  } else {
    kept->reset();
  }
  return answer;
}

// Does nothing before the framework application exists.
void eval_in_shell_wallpaper(std::string_view script) {
  if (auto app = shell_app()) eval_in_wallpaper(*app, script);
}

// Pointer input: the capture's and the pump's neighbours in the shell.
void install_pointer_services() {
  // Three records: the capture, the mouse pump and the cursor probe, each replaced whole by its
  // own setter.
  desktop::PointerCaptureServices capture;
  capture.eval_in_wallpaper = &eval_in_shell_wallpaper;
  capture.host_active = [] { return host_active(); };
  desktop::set_pointer_capture_services(std::move(capture));

  desktop::MousePumpServices pump;
  pump.eval_in_wallpaper = &eval_in_shell_wallpaper;
  pump.host_active = [] { return host_active(); };
  // nullopt before the framework starts or when no wallpaper window exists.
  pump.wallpaper_window = []() -> std::optional<platform::Hwnd> {
    auto app = shell_app();
    return app ? wallpaper_hwnd(*app) : std::nullopt;
  };
  pump.data_folder = &pages_data_folder;
  pump.fishing_shortcut = &fishing_shortcut;
  pump.desktop_click_report = [](const desktop::DesktopClickReport& report) { desktop::report_desktop_click(report); };
  desktop::set_mouse_pump_services(std::move(pump));

  desktop::CursorProbeServices probe;
  probe.corvane_server_pid = &organizer::corvane_server_pid;
  desktop::set_cursor_probe_services(std::move(probe));
}

}  // namespace

bool post_to_window_thread(platform::Hwnd window, std::function<void()> work) {
  std::optional<host::InstanceKey> key;
  // A failed registry lock skips the host lookup and falls through to the framework windows.
  if (auto registry = host::lock_host_registry()) {
    const auto& instances = (**registry).instances;
    if (auto it = instances.find(static_cast<std::int64_t>(window.raw)); it != instances.end()) key = it->second.key();
  }
  // A host window gets the work as a task on its own host thread. The answer is whether the post
  // was accepted, not whether the work ran.
  if (key) return host::post_host_task(*key, host::RunOnHostThread{std::move(work)}).has_value();
  // A framework window gets the work on the main thread. A handle known to neither side answers
  // false.
  if (auto app = framework_owner(window)) return fw::run_on_main_thread(*app, std::move(work)).has_value();
  return false;
}

std::shared_ptr<void> hold_reconcile_lock_for_teardown() {
  // Waits at most kTeardownReconcileWaitMs. When the lock is not obtained teardown gets null and
  // goes on without it.
  auto hold = desktop::hold_reconcile_lock(kTeardownReconcileWaitMs);
  if (!hold) return nullptr;
  // Type-erased so teardown can hold the lock without knowing its type. The lock is released when
  // the last copy of the pointer is destroyed.
  return std::make_shared<desktop::ReconcileHold>(std::move(*hold));
}

// Each setter replaces its layer's record whole, so calling this again reinstalls every record
// from scratch.
void install_layer_services() {
  host::HostServices h;
  h.enumerate_displays = [] {
    std::vector<host::HostDisplay> out;
    for (const stores::DisplayInfo& d : stores::enumerate_displays()) out.push_back(host_display(d));
    return out;
  };
  h.select_display = []() -> std::optional<host::HostDisplay> {
    // nullopt when no display is selected.
    if (auto chosen = stores::display_select().display) return host_display(*chosen);
    return std::nullopt;
  };
  h.desktop_attach = &desktop::desktop_attach;
  h.check_behind_icons = [](platform::Hwnd window) -> base::Result<void> {
    desktop::BehindCheck behind = desktop::check_behind_defview(window);
    // The detail of the check becomes the error when the window is not behind the icon view.
    if (!behind.behind) return base::err(std::move(behind.detail));
    return {};
  };
  h.set_geometry_listener = [](std::function<void(std::int32_t, std::int32_t)> listener) {
    // The desktop listener's first two values are dropped; the host's listener gets only width and
    // height.
    desktop::set_geometry_listener(
        [listener = std::move(listener)](std::int32_t, std::int32_t, std::int32_t width, std::int32_t height) {
          listener(width, height);
        });
  };
  h.window_lost = [](platform::Hwnd window) {
    // No repair while shutting down; the repair's answer is ignored.
    if (!shutting_down()) (void)desktop::desktop_reconcile(window);
  };
  host::set_host_services(std::move(h));

  host::FleetServices fleet;
  fleet.stopping = &fleet_stopping;
  fleet.wallpaper_visible = &ponds_visible;
  // Answers one entry per display, in the same order. A display is fullscreen when at least one
  // monitor was scanned and all are fullscreen, or when a D3D full-screen program runs and the
  // foreground window is on that display. Maximized also holds when all its monitors are covered.
  // Two monitors both covered but not fullscreen, with no D3D, give fullscreen=false and
  // maximized=true.
  fleet.coverage = [](const std::vector<platform::Rect>& displays) {
    const std::vector<desktop::MonitorCoverage> monitors = desktop::scan_monitor_coverage();
    const bool d3d = desktop::d3d_fullscreen_running();
    std::vector<host::PondCoverage> out;
    out.reserve(displays.size());
    for (const platform::Rect& display : displays) {
      const desktop::CoverageAnswer scan = desktop::coverage_in(monitors, display);
      host::PondCoverage c;
      c.fullscreen = (scan.monitors > 0 && scan.fullscreen_all) || (d3d && desktop::foreground_on_display(display));
      c.maximized = c.fullscreen || (scan.monitors > 0 && scan.covered_all);
      out.push_back(c);
    }
    return out;
  };
  host::set_fleet_services(std::move(fleet));

  host::HostWebServices web;
  web.data_folder = &host_data_folder;
  web.teardown = &teardown;
  web.shutting_down = &shutting_down;
  // True means the process stayed, because no successor took over.
  web.self_restart = [] { return self_restart() == SelfRestart::Stayed; };
  web.backoff_flags = [] {
    const desktop::BackoffFlags f = desktop::host_backoff_flags();
    return host::BackoffFlags{f.fullscreen, f.maximized};
  };
  host::set_host_web_services(std::move(web));

  // Starts from the standard hooks and overrides only the instance context and the script runner.
  host::HostPageHooks page = host::standard_host_page_hooks();
  page.instance_context = &commands::bridge_instance_context;
  page.run_script = [](host::SharedScript script, std::string_view tag) {
    // Scripts are dropped while no host web view exists.
    if (auto web_view = host::host_web_view()) host::run_page_script(*web_view, script, tag);
  };
  host::set_host_page_hooks(std::move(page));
  host::set_document_change_listener(&host::transfer_document_changed);

  commands::install_bridge_hooks();
  stores::set_custom_fish_host_services(custom_fish_host_services());

  commands::BridgeServices bridge = commands::default_bridge_services();
  bridge.custom_fish_request = [](const std::filesystem::path& dir, const json::Value& request,
                                  std::optional<host::InstanceKey> caller) {
    // The caller's host key becomes the stores layer's pond key; without a caller none is passed.
    return stores::custom_fish_request(dir, request, caller ? std::optional(pond_key(*caller)) : std::nullopt);
  };
  // Before set-up registered the shell's table, a settings answer reaches the ponds alone.
  bridge.broadcast_settings_to_ponds = [](const json::Value& answer) { broadcast_settings_changed(answer, std::nullopt); };
  bridge.fullscreen_flags = [] {
    const desktop::BackoffFlags f = desktop::host_backoff_flags();
    return commands::BackoffFlagsNow{f.fullscreen, f.maximized};
  };
  // The host reports, the diagnostics probe, first run and autostart.
  bridge.scoped_settings_snapshot = &stores::scoped_settings_snapshot;
  // Weather, custom turtles and the basking spot.
  bridge.real_weather_state = &stores::real_weather_state;
  bridge.publish_real_weather = &commands::weather_publish;
  bridge.run_custom_turtle_request = &commands::run_custom_turtle_request;
  bridge.active_turtle_display_ids = &stores::active_turtle_display_ids;
  bridge.turtle_position_request = &stores::turtle_position_request;
  bridge.transfer_reply = [](host::InstanceKey key, std::string_view request_id, std::uint64_t epoch,
                             commands::TransferOutcome outcome) {
    // The outcome's flag chooses between a value reply and an error reply before the reply goes to
    // that instance.
    host::TransferReply reply = outcome.ok ? host::TransferReply(std::move(outcome.result))
                                           : host::TransferReply(base::err(std::move(outcome.error)));
    return host::yib_transfer_reply(key, request_id, epoch, std::move(reply));
  };
  // The host reports, the diagnostics probe (with the pointer capture's snapshot), first run and autostart.
  commands::add_host_command_ops(bridge.host_ops, &desktop::pointer_capture_diag);
  bridge.pointer_regions = &desktop::host_pointer_regions;
  // Set after add_host_command_ops, so this version string replaces whatever that call put in the
  // slot.
  bridge.host_ops.shell_version = [] { return std::string(kShellVersion); };
  bridge.overlay_report = &desktop::overlay_report_json;
  bridge.simulate_case = &commands::simulate_case;
  commands::set_bridge_services(std::move(bridge));

  desktop::DesktopServices d;
  d.post_to_window_thread = &post_to_window_thread;
  // Always answers an error. A return of Stayed means the spawn failed; any other return means the
  // restart was refused.
  d.self_restart = []() -> base::Result<void> {
    // Returns only when no successor took over.
    if (self_restart() == SelfRestart::Stayed) return base::err("self_restart spawn_failed (the process stays)");
    return base::err("self_restart refused (shutting down or restart storm)");
  };
  d.log_export = &log_export;
  d.wallpaper_hidden = &wallpaper_hidden;
  desktop::set_desktop_services(std::move(d));

  desktop::WatchdogServices watchdog;
  watchdog.shutting_down = &shutting_down;
  watchdog.selfcheck_watchdog = &selfcheck_watchdog;
  // The client gets shutting_down as its stop check.
  watchdog.start_corvane_client = [] { organizer::start_corvane_client(&shutting_down); };
  watchdog.record_covering_conflict = [](std::uint32_t pid, json::Value evidence) {
    // A conflict whose process identity cannot be read is not recorded.
    if (auto identity = desktop::process_identity(pid)) {
      desktop::record_desktop_conflict(desktop::ConflictKind::CoveringDesktop, *identity, std::move(evidence));
    }
  };
  desktop::set_watchdog_services(std::move(watchdog));

  install_pointer_services();
  // Positional: host_active first, then the local-storage script builder, in the order the walk
  // lists them.
  commands::set_cmd_relay_services({[] { return host_active(); }, &local_storage_set_script});
  // Positional: set_selfcheck_watchdog, teardown, exit_app. The exit does nothing before the
  // framework application exists.
  commands::set_selfcheck_services({&set_selfcheck_watchdog, [](platform::Hwnd w) { teardown(w); },
                                    [](int code) {
                                      if (auto app = shell_app()) fw::exit(*app, code);
                                    }});

  // Starts from the default sources; only the data folder and the selected display are replaced.
  host::RoleSources roles = host::default_role_sources();
  roles.data_dir = &host_data_folder;
  roles.selected_display_id = []() -> std::optional<std::string> {
    // nullopt when no display is selected.
    if (auto chosen = stores::display_select().display) return chosen->id;
    return std::nullopt;
  };
  host::set_role_sources(std::move(roles));

  TeardownServices t;
  t.host_active = [] { return host_active(); };
  t.set_fleet_stopping = [] { set_fleet_stopping(true); };
  t.repaint_desktop = &desktop::repaint_desktop;
  t.hold_reconcile_lock = &hold_reconcile_lock_for_teardown;
  t.restore_all = &organizer::organizer_restore_all_json;
  t.write_recovery_report = &organizer::write_recovery_report;
  // Waits at most kExitRestoreStepWaitMs and keeps only the token.
  t.hold_restore_steps = [] { return organizer::hold_restore_steps(kExitRestoreStepWaitMs).token; };
  t.exit_process = [](int code) { exit_process_now(code); };
  set_teardown_services(std::move(t));

  update::UpdateServices u;
  u.eval_in_panels = [](std::string_view script) {
    if (auto app = shell_app()) eval_in_panels(*app, script);
  };
  u.wallpaper_hwnd = []() -> std::optional<platform::Hwnd> {
    auto app = shell_app();
    return app ? wallpaper_hwnd(*app) : std::nullopt;
  };
  u.teardown = [](platform::Hwnd window) { teardown(window); };
  u.organizer_update_gate = &organizer::organizer_update_gate;
  u.export_retired_note = []() -> base::Result<void> {
    auto dir = ensure_data_dir();  // the folder the update check works in
    if (!dir) return base::err(std::move(dir.error()));
    auto exported = stores::export_retired_note(*dir);
    if (!exported) return base::err(std::move(exported.error()));
    return {};
  };
  // Exits through the platform directly, unlike teardown's exit_process_now.
  u.exit_process = [](int code) { platform::process::exit_process(code); };
  u.panel_open = [](std::string_view label) {
    auto app = shell_app();
    // False before the framework starts.
    return app && update::framework_panel_open(*app, label);
  };
  u.make_updater = &update::framework_updater;
  update::set_update_services(std::move(u));

  TrayServices tray;
  // The tray hands over its own copy of the application handle.
  tray.manual_update_check = [](fw::App app) { update::manual_update_check_thread(app); };
  tray.reconcile = &desktop::desktop_reconcile;
  tray.behind_icon_view = [](platform::Hwnd window) { return desktop::check_behind_defview(window).behind; };
  tray.info_dialog = &info_dialog;
  set_tray_services(std::move(tray));

  // These two and the document change listener are single slots, not records; wired_slots reports
  // each on its own.
  set_host_active_source([] { return host_active(); });
  set_lang_setting_provider(&lang_setting);
}


// Built fresh on each call and installed nowhere here; set-up receives it by value.
SetupServices default_setup_services() {
  SetupServices s;
  s.display_select_summary = [] { return stores::display_select_summary(); };
  // The awareness of the calling thread's current DPI context.
  s.dpi_awareness = [] {
    return platform::get_awareness_from_dpi_awareness_context(platform::get_thread_dpi_awareness_context());
  };
  s.dpi_for_window = &platform::get_dpi_for_window;
  s.desktop_attach = &desktop::desktop_attach;
  s.attach_failed_dialog = [](std::string cause) { desktop::attach_failed_dialog(cause); };
  s.virtual_screen = &desktop::display_union;
  s.set_report_dir = [](const std::string& dir) { set_report_dir(base::fs::path_from_utf8(dir)); };
  s.open_upgrade_notes = [](const fw::App& app) { open_upgrade_notes(app); };
  s.diag_mode_thread = [](fw::App app) {
    // The diagnostics thread gets a runner bound to its own copy of the application.
    update::diag_mode_thread([app](std::string_view script) { eval_in_wallpaper(app, script); });
  };
  s.host_active = [] { return host_active(); };
  s.create_tray = [](const fw::App& app) { return create_tray(app); };
  s.fullscreen_backoff_thread = [](fw::App app) {
    // Only the script runner is given; the record's second member stays empty.
    desktop::fullscreen_backoff_thread({[app](std::string_view script) { eval_in_wallpaper(app, script); }, {}});
  };
  s.backoff_selftest = [](fw::App app, std::string mode) {
    desktop::backoff_selftest({[app](std::string_view script) { eval_in_wallpaper(app, script); }, {}}, mode);
  };
  s.start_show_editor_watcher = [](fw::App app) {
    start_show_editor_watcher([app] { show_framework_window(app, "editor"); });
  };
  s.migrate_save_files = [] {
    if (auto app = shell_app()) migrate_save_files(*app);
  };
  s.delayed_show_editor = &delayed_show_editor;
  s.delayed_show_settings = &delayed_show_settings;
  s.delayed_weather_preview = &delayed_weather_preview;
  s.push_geometry = &push_geometry;
  s.geometry_settle_thread = &geometry_settle_thread;
  s.geometry_poll_thread = &geometry_poll_thread;
  s.set_legacy_geometry_listener = &set_legacy_geometry_listener;
  // The web view environment is not used; every watcher gets the default failure reactions.
  s.install_panel_process_watcher = [](platform::webview::Controller c, platform::webview::Environment,
                                       std::optional<platform::Hwnd> window, std::string label) {
    install_panel_process_watcher(c, window, std::move(label), default_process_failure_reactions());
  };
  s.install_legacy_process_hook = [](platform::webview::Controller c, platform::webview::Environment,
                                     std::optional<platform::Hwnd> window) {
    install_legacy_process_hook(c, window, default_process_failure_reactions());
  };
  s.refit_later = &desktop::refit_later;
  s.pointer_capture_start = &desktop::pointer_capture_start;
  s.mouse_input_thread = [](fw::App) { desktop::mouse_input_thread(); };
  s.desktop_watchdog = &desktop::desktop_watchdog;
  s.explorer_pid = &desktop::explorer_pid;
  s.set_env_events_cells = &desktop::set_env_events_cells;
  s.env_events_thread = &desktop::env_events_thread;
  s.auto_update_check_thread = [](fw::App app) { update::auto_update_check_thread(app); };
  s.start_manual_update_check = [] {
    if (auto app = shell_app()) update::start_manual_update_check(*app);
  };
  // Unnamed and detached; nothing joins it.
  s.start_thread = [](std::function<void()> body) { base::spawn_detached("", std::move(body)); };
  s.cmd_relay_poll_thread = &commands::cmd_relay_poll_thread;
  return s;
}

// Built fresh on each call; the invoke layer receives it by value.
commands::InvokeServices default_invoke_services() {
  commands::InvokeServices services;
  services.organizer_pending_files = &organizer::organizer_pending_files;
  services.organizer_update_gate = &organizer::organizer_update_gate;
  // A single entry: the origin the framework gives the yib scheme.
  services.own_origins = {fw::custom_scheme_origin(kSchemeName)};
  // Each slot asks for the table set-up stored, at call time.
  services.shell.on_organizer_edit = forward_to_shell(&ShellCallbacks::on_organizer_edit);
  // Not forwarded to the shell: every call answers an error object carrying the retired-organizer
  // message.
  services.shell.on_show_organizer = [] { return json::Value(json::Object{{"error", organizer_retired_message()}}); };
  services.shell.on_show_editor = forward_to_shell(&ShellCallbacks::on_show_editor);
  services.shell.on_show_notes = forward_to_shell(&ShellCallbacks::on_show_notes);
  // Before the table exists a call answers "checking" instead of a null value.
  services.shell.on_check_update = forward_to_shell(&ShellCallbacks::on_check_update, json::Value("checking"));
  services.shell.on_hide_editor = forward_to_shell(&ShellCallbacks::on_hide_editor);
  services.shell.on_hide_settings = forward_to_shell(&ShellCallbacks::on_hide_settings);
  services.shell.on_settings_snapshot = forward_to_shell(&ShellCallbacks::on_settings_snapshot);
  services.shell.on_save_notify = [] {
    if (auto app = shell_app()) notify_save_revision(*app);
  };
  services.broadcast_settings_changed = [](const std::shared_ptr<const std::string>& answer_json) {
    // shell_app() may be nullopt; the broadcast still gets the answer.
    broadcast_settings_shared(answer_json, shell_app());
  };
  services.refresh_tray_texts = [] {
    if (auto app = shell_app()) refresh_tray_texts(*app);
  };
  services.push_settings_snapshot = [](std::string_view store_text) {
    if (auto app = shell_app()) push_settings_snapshot(false, store_text, *app);
  };
  services.export_diagnostics = [] { return update::diagnostics_export(default_export_sources()); };
  services.read_legacy_note = &stores::read_legacy_note;
  // The host reports, the diagnostics probe, first run and autostart; the windows they are about.
  commands::add_host_command_ops(services.host_ops, &desktop::pointer_capture_diag);
  services.host_ops.shell_version = [] { return std::string(kShellVersion); };
  services.host_active = [] { return host_active(); };
  services.wallpaper_window = []() -> std::optional<platform::Hwnd> {
    auto app = shell_app();
    return app ? wallpaper_hwnd(*app) : std::nullopt;
  };
  services.window_handle = [](std::string_view label) -> std::optional<platform::Hwnd> {
    auto app = shell_app();
    auto window = app ? fw::get_window(*app, label) : std::nullopt;
    if (!window) return std::nullopt;
    auto handle = fw::native_handle(*window);
    return handle ? std::optional<platform::Hwnd>(*handle) : std::nullopt;
  };
  services.push_geometry = [] {
    if (auto app = shell_app()) push_geometry(*app);
  };
  services.refit_wallpaper_window = &refit_wallpaper_window;
  services.eval_in_framework_views = [](std::string_view script) {
    auto app = shell_app();
    if (!app) return;
    // Runs in every framework window; each window's failure is ignored.
    for (const fw::Window& w : fw::windows(*app)) (void)fw::eval(w, script);
  };
  services.pointer_regions = &desktop::framework_pointer_regions;
  return services;
}

update::ExportSources default_export_sources() {
  update::ExportSources sources;
  sources.shell_version = std::string(kShellVersion);
  sources.find_dist_dir = [] { return find_dist_dir(); };
  sources.conflict_records = []() -> std::optional<json::Value> { return desktop::conflict_records_json(); };
  sources.pointer_capture_diag = [] {
    const platform::Point at = desktop::unpack_point(desktop::pointer_capture_state().last_hook_point.load());
    return desktop::pointer_capture_diag(at.x, at.y);
  };
  // The export leaves the machine: other programs' window titles stay out of it.
  sources.overlay_report_text = [] { return desktop::overlay_report_text(desktop::OverlayTitles::OwnOnly); };
  sources.desktop_dir = []() -> base::Result<std::string> {
    auto app = shell_app();
    // The error text used before the framework application exists.
    if (!app) return base::err(std::string("框架还没启动"));
    return fw::desktop_dir(*app);
  };
  sources.corvane_status = []() -> std::optional<json::Value> {
    auto status = organizer::corvane_status();
    // nullopt when the status cannot be read.
    if (!status) return std::nullopt;
    return organizer::corvane_status_json(*status);
  };
  return sources;
}

HostStepServices default_host_step_services() {
  HostStepServices s;
  // The thread is named, then detached once started; a spawn failure is returned as the error.
  s.spawn_thread = [](std::string name, std::move_only_function<void()> body) -> base::Result<void> {
    auto handle = base::spawn(std::move(name), std::move(body));
    if (!handle) return base::err(handle.error());
    handle->detach();
    return {};
  };
  s.wallpaper_host_thread = &host::wallpaper_host_thread;
  s.pond_fleet_loop = &host::pond_fleet_loop;
  s.multidisplay_enabled = &stores::multidisplay_enabled;
  s.find_dist_dir = &find_dist_dir;
  s.set_host_context = &set_host_context;
  s.restore_browser_args_env = &host::restore_browser_args_env;
  return s;
}

// install_layer_services is handed over, not called: the entry decides when the hooks go in.
EntryServices default_entry_services() {
  EntryServices s;
  s.install_host_hooks = &install_layer_services;
  s.host = default_host_step_services();
  s.organizer.restore_all = &organizer::organizer_restore_all_json;
  s.organizer.write_recovery_report = &organizer::write_recovery_report;
  s.organizer.restore_at_start = [] { return organizer::restore_organizer_at_start(); };
  return s;
}


// ---- the wiring's own check ----

namespace {

// The number of members of an aggregate, so that a slot added to a record without being listed below
// stops the build instead of escaping the wiring test.
struct AnyMember {
  template <class T>
  operator T() const;  // never defined: only asked about in unevaluated braces
};
// Adds one AnyMember per round until brace initialization fails. For a record of four members,
// T{a,a,a,a} compiles and T{a,a,a,a,a} does not, so the answer is 4.
template <class T, class... Seen>
consteval std::size_t member_count() {
  if constexpr (requires { T{Seen{}..., AnyMember{}}; }) {
    return member_count<T, Seen..., AnyMember>();
  } else {
    return sizeof...(Seen);
  }
}

// A vector or string counts as filled when not empty, and a function when it holds a target.
// own_origins and shell_version are checked this way.
bool is_filled(const std::vector<std::string>& v) { return !v.empty(); }
bool is_filled(const std::string& v) { return !v.empty(); }
template <class F>
bool is_filled(const std::function<F>& f) {
  return static_cast<bool>(f);
}

// The slots of one record: "<record>.<member>".
class SlotWalk {
 public:
  SlotWalk(std::vector<WiredSlot>& out, std::string record) : out_(out), record_(std::move(record)) {}
  template <class T>
  SlotWalk& slot(std::string_view member, const T& value) {
    out_.push_back(WiredSlot{record_ + "." + std::string(member), is_filled(value)});
    return *this;
  }
  // Gives the prefix for a nested record: "BridgeServices.host_ops" makes its slots read like
  // "BridgeServices.host_ops.machine_id".
  std::string nested(std::string_view member) const { return record_ + "." + std::string(member); }

 private:
  std::vector<WiredSlot>& out_;
  std::string record_;
};
// Stringizes the member as written and reads it from the enclosing walk's `r`. A dotted path such
// as organizer.restore_all keeps its dot in the slot name.
#define YIB_SLOT(member) slot(#member, r.member)

void walk(std::vector<WiredSlot>& out, std::string name, const commands::HostCommandOps& r) {
  // Each count equals the listed slots plus any nested records and named exceptions. Adding a
  // member to the record breaks the build until the walk lists it.
  static_assert(member_count<commands::HostCommandOps>() == 14, "list the new slot here");
  SlotWalk(out, std::move(name))
      .YIB_SLOT(geometry_report).YIB_SLOT(diag_probe_write).YIB_SLOT(machine_id).YIB_SLOT(shell_version)
      .YIB_SLOT(reconcile_attach_answer).YIB_SLOT(game_state_receipt).YIB_SLOT(game_state_report)
      .YIB_SLOT(capabilities_report).YIB_SLOT(topology_snapshot).YIB_SLOT(instance_context_report)
      .YIB_SLOT(autostart_query).YIB_SLOT(autostart_apply).YIB_SLOT(firstrun_should_ask).YIB_SLOT(firstrun_answer);
}

void walk(std::vector<WiredSlot>& out, std::string name, const ShellCallbacks& r) {
  static_assert(member_count<ShellCallbacks>() == 9, "list the new slot here");
  SlotWalk(out, std::move(name))
      .YIB_SLOT(on_organizer_edit).YIB_SLOT(on_show_organizer).YIB_SLOT(on_show_editor).YIB_SLOT(on_show_notes)
      .YIB_SLOT(on_check_update).YIB_SLOT(on_hide_editor).YIB_SLOT(on_hide_settings).YIB_SLOT(on_settings_snapshot)
      .YIB_SLOT(on_save_notify);
}

void walk(std::vector<WiredSlot>& out, const host::HostServices& r) {
  static_assert(member_count<host::HostServices>() == 6, "list the new slot here");
  SlotWalk(out, "HostServices")
      .YIB_SLOT(enumerate_displays).YIB_SLOT(select_display).YIB_SLOT(desktop_attach).YIB_SLOT(set_geometry_listener)
      .YIB_SLOT(check_behind_icons).YIB_SLOT(window_lost);
}

void walk(std::vector<WiredSlot>& out, const host::FleetServices& r) {
  static_assert(member_count<host::FleetServices>() == 3, "list the new slot here");
  SlotWalk(out, "FleetServices").YIB_SLOT(stopping).YIB_SLOT(wallpaper_visible).YIB_SLOT(coverage);
}

void walk(std::vector<WiredSlot>& out, const host::HostPageHooks& r) {
  static_assert(member_count<host::HostPageHooks>() == 11, "list the new slot here");
  SlotWalk(out, "HostPageHooks")
      .YIB_SLOT(create_web_view).YIB_SLOT(run_script).YIB_SLOT(page_is_ready).YIB_SLOT(hold_env_sync)
      .YIB_SLOT(set_pause_reason).YIB_SLOT(transfer_request_current).YIB_SLOT(forget_transfer_calls)
      .YIB_SLOT(apply_controller_bounds).YIB_SLOT(ready_gate_tick).YIB_SLOT(reload_after_recovery)
      .YIB_SLOT(instance_context);
}

void walk(std::vector<WiredSlot>& out, const host::HostWebServices& r) {
  static_assert(member_count<host::HostWebServices>() == 5, "list the new slot here");
  SlotWalk(out, "HostWebServices")
      .YIB_SLOT(data_folder).YIB_SLOT(self_restart).YIB_SLOT(teardown).YIB_SLOT(shutting_down).YIB_SLOT(backoff_flags);
}

void walk(std::vector<WiredSlot>& out, const host::HostBridgeHooks& r) {
  static_assert(member_count<host::HostBridgeHooks>() == 2, "list the new slot here");
  SlotWalk(out, "HostBridgeHooks").YIB_SLOT(document_scripts).YIB_SLOT(on_web_message);
}

void walk(std::vector<WiredSlot>& out, const host::RoleSources& r) {
  static_assert(member_count<host::RoleSources>() == 6, "list the new slot here");
  SlotWalk(out, "RoleSources")
      .YIB_SLOT(multidisplay_enabled).YIB_SLOT(data_dir).YIB_SLOT(read_layout).YIB_SLOT(read_journal)
      .YIB_SLOT(check_recovery).YIB_SLOT(selected_display_id);
}

void walk(std::vector<WiredSlot>& out, const commands::BridgeServices& r) {
  // 17 is the sixteen listed slots plus host_ops, which is walked as a nested record.
  static_assert(member_count<commands::BridgeServices>() == 17, "list the new slot here");
  SlotWalk w(out, "BridgeServices");
  w.YIB_SLOT(data_folder).YIB_SLOT(shell_callbacks).YIB_SLOT(overlay_report).YIB_SLOT(simulate_case)
      .YIB_SLOT(fullscreen_flags).YIB_SLOT(real_weather_state).YIB_SLOT(publish_real_weather)
      .YIB_SLOT(custom_fish_request).YIB_SLOT(run_custom_turtle_request).YIB_SLOT(selected_display_ids)
      .YIB_SLOT(active_turtle_display_ids).YIB_SLOT(turtle_position_request).YIB_SLOT(pointer_regions)
      .YIB_SLOT(transfer_reply).YIB_SLOT(scoped_settings_snapshot).YIB_SLOT(broadcast_settings_to_ponds);
  walk(out, w.nested("host_ops"), r.host_ops);
}

void walk(std::vector<WiredSlot>& out, const commands::CmdRelayServices& r) {
  static_assert(member_count<commands::CmdRelayServices>() == 2, "list the new slot here");
  SlotWalk(out, "CmdRelayServices").YIB_SLOT(host_active).YIB_SLOT(local_storage_set_script);
}

void walk(std::vector<WiredSlot>& out, const commands::SelfCheckServices& r) {
  static_assert(member_count<commands::SelfCheckServices>() == 3, "list the new slot here");
  SlotWalk(out, "SelfCheckServices").YIB_SLOT(set_selfcheck_watchdog).YIB_SLOT(teardown).YIB_SLOT(exit_app);
}

void walk(std::vector<WiredSlot>& out, const desktop::DesktopServices& r) {
  static_assert(member_count<desktop::DesktopServices>() == 4, "list the new slot here");
  SlotWalk(out, "DesktopServices")
      .YIB_SLOT(self_restart).YIB_SLOT(log_export).YIB_SLOT(post_to_window_thread).YIB_SLOT(wallpaper_hidden);
}

void walk(std::vector<WiredSlot>& out, const desktop::WatchdogServices& r) {
  static_assert(member_count<desktop::WatchdogServices>() == 4, "list the new slot here");
  SlotWalk(out, "WatchdogServices")
      .YIB_SLOT(shutting_down).YIB_SLOT(selfcheck_watchdog).YIB_SLOT(start_corvane_client)
      .YIB_SLOT(record_covering_conflict);
}

void walk(std::vector<WiredSlot>& out, const desktop::PointerCaptureServices& r) {
  static_assert(member_count<desktop::PointerCaptureServices>() == 2, "list the new slot here");
  SlotWalk(out, "PointerCaptureServices").YIB_SLOT(eval_in_wallpaper).YIB_SLOT(host_active);
}

void walk(std::vector<WiredSlot>& out, const desktop::MousePumpServices& r) {
  static_assert(member_count<desktop::MousePumpServices>() == 6, "list the new slot here");
  SlotWalk(out, "MousePumpServices")
      .YIB_SLOT(eval_in_wallpaper).YIB_SLOT(host_active).YIB_SLOT(wallpaper_window).YIB_SLOT(data_folder)
      .YIB_SLOT(desktop_click_report).YIB_SLOT(fishing_shortcut);
}

void walk(std::vector<WiredSlot>& out, const desktop::CursorProbeServices& r) {
  static_assert(member_count<desktop::CursorProbeServices>() == 1, "list the new slot here");
  SlotWalk(out, "CursorProbeServices").YIB_SLOT(corvane_server_pid);
}

void walk(std::vector<WiredSlot>& out, const TeardownServices& r) {
  static_assert(member_count<TeardownServices>() == 8, "list the new slot here");
  SlotWalk(out, "TeardownServices")
      .YIB_SLOT(host_active).YIB_SLOT(set_fleet_stopping).YIB_SLOT(repaint_desktop).YIB_SLOT(hold_reconcile_lock)
      .YIB_SLOT(restore_all).YIB_SLOT(write_recovery_report).YIB_SLOT(hold_restore_steps).YIB_SLOT(exit_process);
}

void walk(std::vector<WiredSlot>& out, const update::UpdateServices& r) {
  static_assert(member_count<update::UpdateServices>() == 8, "list the new slot here");
  SlotWalk(out, "UpdateServices")
      .YIB_SLOT(eval_in_panels).YIB_SLOT(wallpaper_hwnd).YIB_SLOT(teardown).YIB_SLOT(organizer_update_gate)
      .YIB_SLOT(export_retired_note).YIB_SLOT(exit_process).YIB_SLOT(panel_open).YIB_SLOT(make_updater);
}

void walk(std::vector<WiredSlot>& out, const TrayServices& r) {
  static_assert(member_count<TrayServices>() == 4, "list the new slot here");
  SlotWalk(out, "TrayServices")
      .YIB_SLOT(manual_update_check).YIB_SLOT(reconcile).YIB_SLOT(behind_icon_view).YIB_SLOT(info_dialog);
}

void walk(std::vector<WiredSlot>& out, const SetupServices& r) {
  static_assert(member_count<SetupServices>() == 35, "list the new slot here");
  SlotWalk(out, "SetupServices")
      .YIB_SLOT(host_active).YIB_SLOT(install_panel_process_watcher).YIB_SLOT(install_legacy_process_hook)
      .YIB_SLOT(migrate_save_files).YIB_SLOT(create_tray).YIB_SLOT(display_select_summary).YIB_SLOT(dpi_awareness)
      .YIB_SLOT(dpi_for_window).YIB_SLOT(set_legacy_geometry_listener).YIB_SLOT(set_report_dir)
      .YIB_SLOT(desktop_attach).YIB_SLOT(attach_failed_dialog).YIB_SLOT(pointer_capture_start)
      .YIB_SLOT(explorer_pid).YIB_SLOT(set_env_events_cells).YIB_SLOT(virtual_screen).YIB_SLOT(push_geometry)
      .YIB_SLOT(open_upgrade_notes).YIB_SLOT(delayed_show_editor).YIB_SLOT(delayed_show_settings)
      .YIB_SLOT(delayed_weather_preview).YIB_SLOT(refit_later).YIB_SLOT(desktop_watchdog)
      .YIB_SLOT(env_events_thread).YIB_SLOT(geometry_settle_thread).YIB_SLOT(geometry_poll_thread)
      .YIB_SLOT(mouse_input_thread).YIB_SLOT(cmd_relay_poll_thread).YIB_SLOT(backoff_selftest)
      .YIB_SLOT(fullscreen_backoff_thread).YIB_SLOT(diag_mode_thread).YIB_SLOT(auto_update_check_thread)
      .YIB_SLOT(start_show_editor_watcher).YIB_SLOT(start_thread).YIB_SLOT(start_manual_update_check);
}

void walk(std::vector<WiredSlot>& out, const commands::InvokeServices& r) {
  // 18 is the fifteen listed slots, plus shell and host_ops walked as nested records, plus
  // window_op.
  static_assert(member_count<commands::InvokeServices>() == 18, "list the new slot here");
  // window_op is not listed: the framework adapter fills it at each call with the calling application.
  SlotWalk w(out, "InvokeServices");
  w.YIB_SLOT(own_origins).YIB_SLOT(refresh_tray_texts).YIB_SLOT(broadcast_settings_changed)
      .YIB_SLOT(push_settings_snapshot).YIB_SLOT(read_legacy_note).YIB_SLOT(organizer_pending_files)
      .YIB_SLOT(organizer_update_gate).YIB_SLOT(export_diagnostics).YIB_SLOT(wallpaper_window)
      .YIB_SLOT(window_handle).YIB_SLOT(host_active).YIB_SLOT(push_geometry).YIB_SLOT(refit_wallpaper_window)
      .YIB_SLOT(eval_in_framework_views).YIB_SLOT(pointer_regions);
  walk(out, w.nested("shell"), r.shell);
  walk(out, w.nested("host_ops"), r.host_ops);
}

void walk(std::vector<WiredSlot>& out, const update::ExportSources& r) {
  static_assert(member_count<update::ExportSources>() == 7, "list the new slot here");
  SlotWalk(out, "ExportSources")
      .YIB_SLOT(shell_version).YIB_SLOT(find_dist_dir).YIB_SLOT(desktop_dir).YIB_SLOT(conflict_records)
      .YIB_SLOT(pointer_capture_diag).YIB_SLOT(corvane_status).YIB_SLOT(overlay_report_text);
}

void walk(std::vector<WiredSlot>& out, const HostStepServices& r) {
  static_assert(member_count<HostStepServices>() == 7, "list the new slot here");
  SlotWalk(out, "HostStepServices")
      .YIB_SLOT(spawn_thread).YIB_SLOT(wallpaper_host_thread).YIB_SLOT(pond_fleet_loop).YIB_SLOT(multidisplay_enabled)
      .YIB_SLOT(find_dist_dir).YIB_SLOT(set_host_context).YIB_SLOT(restore_browser_args_env);
}

void walk(std::vector<WiredSlot>& out, const EntryServices& r) {
  // 4 is install_host_hooks, organizer, host and after_setup; organizer's three members are listed
  // one by one.
  static_assert(member_count<EntryServices>() == 4, "list the new slot here");
  static_assert(member_count<OrganizerRestore>() == 3, "list the new slot here");
  // after_setup is not listed: it is the run command's own test switch, not a layer's operation.
  SlotWalk(out, "EntryServices")
      .YIB_SLOT(install_host_hooks).YIB_SLOT(organizer.restore_all).YIB_SLOT(organizer.write_recovery_report)
      .YIB_SLOT(organizer.restore_at_start);
  walk(out, r.host);
}

#undef YIB_SLOT

}  // namespace

// Installed records are read back from their getters, while the default_* records are built anew,
// so both show what a real run wires. Calling this before install_layer_services reports the
// installed records as they stand then.
std::vector<WiredSlot> wired_slots() {
  std::vector<WiredSlot> out;
  walk(out, host::host_services());
  walk(out, host::fleet_services());
  walk(out, host::host_page_hooks());
  walk(out, host::host_web_services());
  walk(out, host::host_bridge_hooks());
  walk(out, host::role_sources());
  walk(out, commands::bridge_services());
  walk(out, commands::cmd_relay_services());
  walk(out, commands::selfcheck_services());
  walk(out, desktop::desktop_services());
  walk(out, desktop::watchdog_services());
  walk(out, desktop::pointer_capture_services());
  walk(out, desktop::mouse_pump_services());
  walk(out, desktop::cursor_probe_services());
  walk(out, teardown_services());
  walk(out, update::update_services());
  walk(out, tray_services());
  walk(out, default_setup_services());
  walk(out, default_invoke_services());
  walk(out, default_export_sources());
  walk(out, default_entry_services());
  // Until set-up registers the shell's table, its slots are missing from the list, not reported as
  // empty.
  if (auto table = shell_callbacks()) walk(out, "ShellCallbacks", *table);
  out.push_back(WiredSlot{"lang_setting_provider", lang_setting_provider_installed()});
  out.push_back(WiredSlot{"host_active_source", host_active_source_installed()});
  out.push_back(WiredSlot{"document_change_listener", host::document_change_listener_installed()});
  return out;
}

std::span<const std::string_view> slots_not_built_yet() {
  // Drops the terminator entry. With only the terminator left, the span is empty.
  return std::span<const std::string_view>(kSlotsNotBuiltYet).first(std::size(kSlotsNotBuiltYet) - 1);
}

}  // namespace app
