#include "app/wiring.h"

#include <optional>
#include <utility>
#include <vector>

#include "core/log_export.h"
#include "core/ui_lang.h"
#include "app/config.h"
#include "app/entry.h"
#include "app/relays.h"
#include "app/restart.h"
#include "app/setup.h"
#include "app/teardown.h"
#include "app/tray.h"
#include "commands/bridge.h"
#include "commands/bridge_transport.h"
#include "commands/host_command_ops.h"
#include "core/data_dir.h"
#include "desktop/backoff.h"
#include "desktop/desktop_conflict.h"
#include "desktop/overlay_scan.h"
#include "desktop/desktop_layer.h"
#include "desktop/fullscreen.h"
#include "desktop/cursor_probe.h"
#include "desktop/mouse_pump.h"
#include "desktop/pointer_capture.h"
#include "desktop/reconcile.h"
#include "desktop/watchdog.h"
#include "host/coordinator.h"
#include "host/host_webview.h"
#include "host/host_page_state.h"
#include "host/host_window.h"
#include "host/pond_fleet.h"
#include "host/task_queue.h"
#include "host/transfer_rpc.h"
#include "platform/framework.h"
#include "platform/window.h"
#include "stores/displays.h"
#include "stores/layout_view.h"
#include "stores/real_weather.h"
#include "stores/turtle_position.h"
#include "stores/turtle_runtime.h"
#include "commands/turtle_commands.h"
#include "commands/weather_commands.h"
#include "stores/settings_store.h"

namespace app {

namespace fw = platform::framework;

namespace {

host::HostDisplay host_display(const stores::DisplayInfo& d) { return host::HostDisplay{d.id, d.rect, d.dpi}; }

// The setting `lang` as the UI language reads it: through load_settings, so a document that needs
// recovery is recovered first and an unusable lock or file leaves the language as it is.
LangSettingLookup lang_setting(const std::filesystem::path& data_folder) {
  LangSettingLookup out;
  auto loaded = stores::load_settings(data_folder);
  if (!loaded) return out;  // Unavailable
  if (!*loaded) {
    out.status = LangSettingLookup::Status::NoDocument;
    return out;
  }
  out.status = LangSettingLookup::Status::Found;
  if (const json::Value* values = (*loaded)->find("values")) {
    if (const json::Value* lang = values->find("lang")) out.lang = *lang;
  }
  return out;
}

// The framework window whose native handle is `window`, with its application.
std::optional<fw::App> framework_owner(platform::Hwnd window) {
  auto app = shell_app();
  if (!app) return std::nullopt;
  for (const fw::Window& w : fw::windows(*app)) {
    if (auto h = fw::native_handle(w); h && *h == window) return app;
  }
  return std::nullopt;
}

// The data folder of the pages' documents: the host's, else the one the shell would use.
std::optional<std::filesystem::path> pages_data_folder() {
  if (auto ctx = host_context()) return ctx->data_dir;
  if (auto dirs = resolve_data_dirs()) return dirs->data_dir;
  return std::nullopt;
}

std::optional<std::string> fishing_shortcut() {
  const auto dir = pages_data_folder();
  if (!dir) return std::nullopt;
  auto loaded = stores::load_settings(*dir);
  if (!loaded || !*loaded) return std::nullopt;
  const json::Value* values = (*loaded)->find("values");
  const json::Value* shortcut = values ? values->find("fishingShortcut") : nullptr;
  const std::string* text = shortcut ? shortcut->as_string() : nullptr;
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

void eval_in_shell_wallpaper(std::string_view script) {
  if (auto app = shell_app()) eval_in_wallpaper(*app, script);
}

// Pointer input: the capture's and the pump's neighbours in the shell.
void install_pointer_services() {
  desktop::PointerCaptureServices capture;
  capture.eval_in_wallpaper = &eval_in_shell_wallpaper;
  capture.host_active = [] { return host_active(); };
  desktop::set_pointer_capture_services(std::move(capture));

  desktop::MousePumpServices pump;
  pump.eval_in_wallpaper = &eval_in_shell_wallpaper;
  pump.host_active = [] { return host_active(); };
  pump.wallpaper_window = []() -> std::optional<platform::Hwnd> {
    auto app = shell_app();
    return app ? wallpaper_hwnd(*app) : std::nullopt;
  };
  pump.data_folder = &pages_data_folder;
  pump.fishing_shortcut = &fishing_shortcut;
  pump.desktop_click_report = [](const desktop::DesktopClickReport& report) { desktop::report_desktop_click(report); };
  desktop::set_mouse_pump_services(std::move(pump));
}

}  // namespace

bool post_to_window_thread(platform::Hwnd window, std::function<void()> work) {
  std::optional<host::InstanceKey> key;
  if (auto registry = host::lock_host_registry()) {
    const auto& instances = (**registry).instances;
    if (auto it = instances.find(static_cast<std::int64_t>(window.raw)); it != instances.end()) key = it->second.key();
  }
  if (key) return host::post_host_task(*key, host::RunOnHostThread{std::move(work)}).has_value();
  if (auto app = framework_owner(window)) return fw::run_on_main_thread(*app, std::move(work)).has_value();
  return false;
}

std::shared_ptr<void> hold_reconcile_lock_for_teardown() {
  auto hold = desktop::hold_reconcile_lock(kTeardownReconcileWaitMs);
  if (!hold) return nullptr;
  return std::make_shared<desktop::ReconcileHold>(std::move(*hold));
}

void install_layer_services() {
  host::HostServices h;
  h.enumerate_displays = [] {
    std::vector<host::HostDisplay> out;
    for (const stores::DisplayInfo& d : stores::enumerate_displays()) out.push_back(host_display(d));
    return out;
  };
  h.select_display = []() -> std::optional<host::HostDisplay> {
    if (auto chosen = stores::display_select().display) return host_display(*chosen);
    return std::nullopt;
  };
  h.desktop_attach = &desktop::desktop_attach;
  h.check_behind_icons = [](platform::Hwnd window) -> base::Result<void> {
    desktop::BehindCheck behind = desktop::check_behind_defview(window);
    if (!behind.behind) return base::err(std::move(behind.detail));
    return {};
  };
  h.set_geometry_listener = [](std::function<void(std::int32_t, std::int32_t)> listener) {
    desktop::set_geometry_listener(
        [listener = std::move(listener)](std::int32_t, std::int32_t, std::int32_t width, std::int32_t height) {
          listener(width, height);
        });
  };
  host::set_host_services(std::move(h));

  host::FleetServices fleet;
  fleet.stopping = &fleet_stopping;
  fleet.wallpaper_visible = &ponds_visible;
  fleet.coverage = [](const platform::Rect& display) {
    const desktop::CoverageAnswer scan = desktop::scan_backoff_per_monitor(display);
    host::PondCoverage c;
    c.fullscreen = (scan.monitors > 0 && scan.fullscreen_all) ||
                   (desktop::d3d_fullscreen_running() && desktop::foreground_on_display(display));
    c.maximized = c.fullscreen || (scan.monitors > 0 && scan.covered_all);
    return c;
  };
  host::set_fleet_services(std::move(fleet));

  host::HostWebServices web;
  web.teardown = &teardown;
  web.shutting_down = &shutting_down;
  web.self_restart = &self_restart;
  web.backoff_flags = [] {
    const desktop::BackoffFlags f = desktop::host_backoff_flags();
    return host::BackoffFlags{f.fullscreen, f.maximized};
  };
  host::set_host_web_services(std::move(web));

  host::HostPageHooks page = host::standard_host_page_hooks();
  page.instance_context = &commands::bridge_instance_context;
  host::set_host_page_hooks(std::move(page));
  host::set_document_change_listener(&host::transfer_document_changed);

  commands::install_bridge_hooks();
  commands::BridgeServices bridge = commands::default_bridge_services();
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
    host::TransferReply reply = outcome.ok ? host::TransferReply(std::move(outcome.result))
                                           : host::TransferReply(base::err(std::move(outcome.error)));
    return host::yib_transfer_reply(key, request_id, epoch, std::move(reply));
  };
  // The host reports, the diagnostics probe (with the pointer capture's snapshot), first run and autostart.
  commands::add_host_command_ops(bridge.host_ops, &desktop::pointer_capture_diag);
  bridge.pointer_regions = &desktop::host_pointer_regions;
  bridge.host_ops.shell_version = [] { return std::string(kShellVersion); };
  bridge.overlay_report = &desktop::overlay_report_json;
  commands::set_bridge_services(std::move(bridge));

  desktop::DesktopServices d;
  d.post_to_window_thread = &post_to_window_thread;
  d.self_restart = []() -> base::Result<void> {
    self_restart();  // returns only when the storm guard or a teardown refused
    return base::err("self_restart refused (shutting down or restart storm)");
  };
  d.log_export = &log_export;
  d.wallpaper_hidden = &wallpaper_hidden;
  desktop::set_desktop_services(std::move(d));

  desktop::WatchdogServices watchdog;
  watchdog.shutting_down = &shutting_down;
  watchdog.selfcheck_watchdog = &selfcheck_watchdog;
  watchdog.record_covering_conflict = [](std::uint32_t pid, json::Value evidence) {
    if (auto identity = desktop::process_identity(pid)) {
      desktop::record_desktop_conflict(desktop::ConflictKind::CoveringDesktop, *identity, std::move(evidence));
    }
  };
  desktop::set_watchdog_services(std::move(watchdog));

  install_pointer_services();

  set_lang_setting_provider(&lang_setting);
}

}  // namespace app
