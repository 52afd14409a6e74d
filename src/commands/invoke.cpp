#include "commands/invoke.h"

#include <string>
#include <unordered_map>
#include <utility>
#include <variant>

#include "core/attach_log.h"
#include "core/data_dir.h"
#include "core/ui_lang.h"
#include "base/once.h"
#include "base/thread.h"
#include "host/display_transfer.h"
#include "desktop/backoff.h"
#include "desktop/overlay_scan.h"
#include "stores/custom_fish.h"
#include "stores/display_layout.h"
#include "stores/settings_migration.h"
#include "stores/settings_patch.h"
#include "stores/signed_save.h"
#include "stores/store_mirror.h"
#include "stores/turtle_runtime.h"
#include "commands/cmd_relay.h"
#include "commands/selfcheck.h"
#include "commands/turtle_commands.h"
#include "commands/weather_commands.h"
#include "update/upgrade_notes.h"

namespace commands {
namespace {

// One matched call with its arguments unpacked and its caller checked.
struct Call {
  const CommandSpec& spec;
  const InvokeCall& call;
  const InvokeServices& services;
  std::vector<ArgValue> args;
  std::string_view label;  // empty unless the command identifies its caller
  // Set when the caller takes a written answer; a command that answered through it sets `*answered`.
  const InvokeWrittenResolver* resolve_written = nullptr;
  bool* answered = nullptr;
};

using CallHandler = CommandAnswer (*)(const Call&);

// The tag of the framework's own lines in the attach log.
constexpr std::string_view kFrameworkTag = "[framework] ";

// A missing shell operation is a wiring fault of the set-up; it is named like the bridge's relay names it.
std::string shell_not_registered(std::string_view relay_name) {
  return std::string(relay_name) + ":壳侧回调还没注册";
}

// A shell operation's JSON answer as a command answer: an object {"error": text} is the failure text.
CommandAnswer shell_answer(const std::function<json::Value()>& op, std::string_view relay_name) {
  if (!op) return base::err(shell_not_registered(relay_name));
  json::Value answer = op();
  if (const json::Object* o = answer.as_object()) {
    if (const json::Value* e = answer.find("error"); e && o->size() == 1) {
      if (const std::string* text = e->as_string()) return base::err(*text);
      return base::err(json::write_compact(*e));
    }
  }
  return answer;
}

base::Result<std::filesystem::path> data_folder() { return app::resolve_data_folder(); }

// ---- shell windows and retired features ----

CommandAnswer show_editor(const Call& c) { return shell_answer(c.services.shell.on_show_editor, "show_editor"); }
CommandAnswer hide_editor(const Call& c) { return shell_answer(c.services.shell.on_hide_editor, "hide_editor"); }
CommandAnswer hide_settings(const Call& c) {
  return shell_answer(c.services.shell.on_hide_settings, "hide_settings");
}
CommandAnswer show_notes(const Call& c) { return shell_answer(c.services.shell.on_show_notes, "show_notes"); }
CommandAnswer check_update(const Call& c) {
  return shell_answer(c.services.shell.on_check_update, "check_update");
}

// The program opens no window "notes"; when one exists it is hidden, and a failure is of no consequence.
CommandAnswer hide_notes(const Call& c) {
  if (c.services.window_op) (void)c.services.window_op("notes", WindowOp::Hide);
  return json::Value();
}

CommandAnswer show_organizer(const Call&) { return base::err(app::organizer_retired_message()); }

CommandAnswer retired_status(const Call& c) {
  auto dir = app::data_dir();
  if (!dir) return base::err(std::move(dir.error()));
  auto mirror = stores::read_store_mirror(*dir);
  if (!mirror) return base::err(std::move(mirror.error()));
  bool note = false;
  if (*mirror) {
    auto parsed = json::parse_detailed(**mirror);
    if (const json::ParseError* e = std::get_if<json::ParseError>(&parsed)) {
      return base::err(e->reason + " at byte " + std::to_string(e->offset));
    }
    if (!c.services.read_legacy_note) return base::err(command_unavailable(c.spec.name));
    auto found = c.services.read_legacy_note(std::get<json::ParseResult>(parsed).value);
    if (!found) return base::err(std::move(found.error()));
    note = found->has_value() && !(*found)->empty();
  }
  if (!c.services.organizer_pending_files) return base::err(command_unavailable(c.spec.name));
  auto pending = c.services.organizer_pending_files();
  if (!pending) return base::err(std::move(pending.error()));
  json::Object answer;
  answer["note"] = json::Value(note);
  answer["pendingFiles"] = json::Value::unsigned_integer(*pending);
  return json::Value(std::move(answer));
}

CommandAnswer retired_recover(const Call& c) {
  if (!c.services.organizer_update_gate) return base::err(command_unavailable(c.spec.name));
  auto gate = c.services.organizer_update_gate();
  if (!gate) return base::err(std::move(gate.error()));
  return json::Value();
}

// ---- upgrade notes: the caller is the What's-new window itself ----

base::Result<void> window_op(const Call& c, WindowOp op) {
  if (!c.services.window_op) return base::err(command_unavailable(c.spec.name));
  return c.services.window_op(c.label, op);
}

CommandAnswer upgrade_notes_ready(const Call& c) {
  auto dir = app::user_data_dir();
  if (!dir) return base::err(std::move(dir.error()));
  if (update::upgrade_notes_pending(*dir)) {
    if (auto shown = window_op(c, WindowOp::Show); !shown) return base::err(std::move(shown.error()));
    if (auto focused = window_op(c, WindowOp::Focus); !focused) return base::err(std::move(focused.error()));
  } else if (auto closed = window_op(c, WindowOp::Close); !closed) {
    return base::err(std::move(closed.error()));
  }
  return json::Value();
}

CommandAnswer upgrade_notes_dismiss(const Call& c) {
  auto dir = app::user_data_dir();
  if (!dir) return base::err(std::move(dir.error()));
  if (auto marked = update::mark_upgrade_notes_done(*dir); !marked) return base::err(marked.error().text());
  if (auto closed = window_op(c, WindowOp::Close); !closed) return base::err(std::move(closed.error()));
  return json::Value();
}

// ---- settings, store mirror, signed save ----

// After a settings read or patch: the native texts follow `lang`, the tray is relabelled, and every page
// hears of the answer. A read broadcasts too: a page that migrated the settings makes the others reload.
// The answer comes written, with the `lang` of the document just read or written (untouched by the turtle
// repairs), so the language is taken from it rather than by reading and parsing the document a second time.
// The one text is every page's event and, when the caller takes it written, the call's answer.
CommandAnswer answer_settings(const Call& c, const std::filesystem::path& dir, stores::WrittenSettings answer) {
  app::LangSettingLookup lookup;
  lookup.status = app::LangSettingLookup::Status::Found;
  lookup.lang = std::move(answer.lang);
  app::load_ui_lang(dir, lookup);
  if (c.services.refresh_tray_texts) c.services.refresh_tray_texts();
  if (c.services.broadcast_settings_changed) c.services.broadcast_settings_changed(answer.text);
  if (!c.resolve_written) {
    auto value = json::parse(*answer.text);
    if (!value) return base::err("SETTINGS_CORRUPT");
    return std::move(*value);
  }
  (*c.resolve_written)(std::move(answer.text));
  *c.answered = true;
  return json::Value();
}

CommandAnswer settings_get(const Call& c) {
  const auto& legacy = std::get<std::optional<std::string>>(c.args[0]);
  auto dir = app::shared_data_folder();
  if (!dir) return base::err(std::move(dir.error()));
  auto answer = stores::init_settings_written(
      **dir, legacy ? std::optional<std::string_view>(*legacy) : std::nullopt, "panel");
  if (!answer) return base::err(std::move(answer.error()));
  return answer_settings(c, **dir, std::move(*answer));
}

CommandAnswer settings_patch(const Call& c) {
  const auto& request = std::get<json::Value>(c.args[0]);
  auto dir = app::shared_data_folder();
  if (!dir) return base::err(std::move(dir.error()));
  auto answer = stores::patch_settings_with_turtle_capacity_written(**dir, request);
  if (!answer) return base::err(std::move(answer.error()));
  return answer_settings(c, **dir, std::move(*answer));
}

CommandAnswer store_read(const Call&) {
  auto dir = data_folder();
  if (!dir) return base::err(std::move(dir.error()));
  auto text = stores::read_store_mirror(*dir);
  if (!text) return base::err(std::move(text.error()));
  return text_or_null(std::move(*text));
}

CommandAnswer store_write(const Call& c) {
  const auto& text = std::get<std::string>(c.args[0]);
  app::attach_log(std::string(kFrameworkTag) + "store_write bytes=" + std::to_string(text.size()));
  auto dir = data_folder();
  if (!dir) return base::err(std::move(dir.error()));
  if (auto written = stores::store_write_guarded(*dir, text, "panel"); !written) return base::err(std::move(written.error()));
  if (auto made = app::ensure_dir(*dir)) {
    app::load_ui_lang(*made);
    if (c.services.refresh_tray_texts) c.services.refresh_tray_texts();
  }
  if (c.services.push_settings_snapshot) c.services.push_settings_snapshot(text);
  return json::Value();
}

CommandAnswer save_read(const Call&) {
  auto dir = data_folder();
  if (!dir) return base::err(std::move(dir.error()));
  auto text = stores::read_signed_save(*dir);
  if (!text) return base::err(std::move(text.error()));
  return text_or_null(std::move(*text));
}

// In multi-display mode the game save belongs to the holder of the game lease, which writes through the
// bridge; a framework window is refused before anything is logged or written. That holds while the host
// runs: without it (the framework window "main" is the wallpaper) there is no lease and no bridge to write
// through, and the wallpaper's save goes straight to the file, as in single-display mode.
CommandAnswer save_write(const Call& c) {
  const auto& text = std::get<std::string>(c.args[0]);
  const bool host_running = c.services.host_active && c.services.host_active();
  if (stores::multidisplay_enabled() && host_running) return base::err(std::string(kGameWriterHostRequired));
  app::attach_log(std::string(kFrameworkTag) + "save_write bytes=" + std::to_string(text.size()));
  auto dir = data_folder();
  if (!dir) return base::err(std::move(dir.error()));
  if (auto written = stores::save_write_json(*dir, text); !written) return base::err(std::move(written.error()));
  if (c.services.shell.on_save_notify) c.services.shell.on_save_notify();
  return json::Value();
}

// ---- custom content ----

// The panels' custom-fish requests carry no calling pond: the operations that need one are refused there.
CommandAnswer custom_fish(const Call& c) {
  auto dir = data_folder();
  if (!dir) return base::err(std::move(dir.error()));
  return stores::custom_fish_request(*dir, std::get<json::Value>(c.args[0]), std::nullopt);
}

// ---- diagnostics ----

CommandAnswer export_diagnostics(const Call& c) {
  if (!c.services.export_diagnostics) return base::err(command_unavailable(c.spec.name));
  auto path = c.services.export_diagnostics();
  if (!path) return base::err(std::move(path.error()));
  return json::Value(std::move(*path));
}

// ---- desktop state ----

// The full-screen back-off's view of the wallpaper's display now; never fails.
CommandAnswer backoff_now(const Call&) { return desktop::backoff_now_report(); }

// The windows over the desktop, other programs' titles included: for the panels and, on the legacy path,
// the wallpaper page in "main"; other windows get the panels' refusal.
CommandAnswer overlays(const Call& c) {
  if (c.label != "editor" && c.label != "settings" && c.label != "main") {
    return base::err(std::string(kLayoutPanelRequired));
  }
  return desktop::overlay_report_json();
}

// ---- host reports ----

std::optional<platform::Hwnd> wallpaper_window(const Call& c) {
  return c.services.wallpaper_window ? c.services.wallpaper_window() : std::nullopt;
}

CommandAnswer geometry(const Call& c) {
  if (!c.services.host_ops.geometry_report) return base::err(command_unavailable(c.spec.name));
  return text_answer(c.services.host_ops.geometry_report(wallpaper_window(c)));
}

CommandAnswer diag(const Call& c) {
  if (!c.services.host_ops.diag_probe_write) return base::err(command_unavailable(c.spec.name));
  auto dir = data_folder();
  if (!dir) return base::err(std::move(dir.error()));
  if (auto written = c.services.host_ops.diag_probe_write(*dir, std::get<std::string>(c.args[0])); !written) {
    return base::err(std::move(written.error()));
  }
  return json::Value();
}

CommandAnswer machine_id(const Call& c) {
  if (!c.services.host_ops.machine_id) return base::err(command_unavailable(c.spec.name));
  return text_answer(c.services.host_ops.machine_id());
}

CommandAnswer version(const Call& c) {
  if (!c.services.host_ops.shell_version) return base::err(command_unavailable(c.spec.name));
  return json::Value(c.services.host_ops.shell_version());
}

CommandAnswer reconcile(const Call& c) {
  if (!c.services.host_ops.reconcile_attach_answer) return base::err(command_unavailable(c.spec.name));
  return text_answer(c.services.host_ops.reconcile_attach_answer(wallpaper_window(c)));
}

CommandAnswer game_state(const Call& c) {
  if (!c.services.host_ops.game_state_receipt) return base::err(command_unavailable(c.spec.name));
  c.services.host_ops.game_state_receipt(std::get<bool>(c.args[0]));
  return json::Value();
}

CommandAnswer game_state_get(const Call& c) {
  if (!c.services.host_ops.game_state_report) return base::err(command_unavailable(c.spec.name));
  return json::Value(c.services.host_ops.game_state_report());
}

// The framework windows never get scoped settings: only pond pages read the settings of their display.
CommandAnswer capabilities(const Call& c) {
  if (!c.services.host_ops.capabilities_report) return base::err(command_unavailable(c.spec.name));
  json::Object report = c.services.host_ops.capabilities_report();
  report["scopedSettings"] = false;
  return json::Value(std::move(report));
}

CommandAnswer topology(const Call& c) {
  if (!c.services.host_ops.topology_snapshot) return base::err(command_unavailable(c.spec.name));
  return c.services.host_ops.topology_snapshot();
}

// On the legacy path the framework window "main" is the wallpaper, and answers as such.
CommandAnswer instance_context(const Call& c) {
  if (!c.services.host_ops.instance_context_report) return base::err(command_unavailable(c.spec.name));
  const std::optional<platform::Hwnd> window =
      c.services.window_handle ? c.services.window_handle(c.label) : std::nullopt;
  const bool host_running = c.services.host_active && c.services.host_active();
  const std::string_view label = c.label == "main" && !host_running ? std::string_view("wallpaper") : c.label;
  auto report = c.services.host_ops.instance_context_report(window, label);
  if (!report) return base::err(std::move(report.error()));
  return json::Value(std::move(*report));
}

// ---- first run and autostart ----

CommandAnswer firstrun_get(const Call& c) {
  if (!c.services.host_ops.firstrun_should_ask) return base::err(command_unavailable(c.spec.name));
  auto ask = c.services.host_ops.firstrun_should_ask();
  if (!ask) return base::err(std::move(ask.error()));
  json::Object answer;
  answer["ask"] = *ask;
  return json::Value(std::move(answer));
}

CommandAnswer firstrun_answer(const Call& c) {
  if (!c.services.host_ops.firstrun_answer) return base::err(command_unavailable(c.spec.name));
  return text_answer(c.services.host_ops.firstrun_answer(std::get<std::string>(c.args[0])));
}

CommandAnswer autostart_get(const Call& c) {
  if (!c.services.host_ops.autostart_query) return base::err(command_unavailable(c.spec.name));
  auto on = c.services.host_ops.autostart_query();
  if (!on) return base::err(std::move(on.error()));
  return json::Value(*on);
}

CommandAnswer autostart_set(const Call& c) {
  if (!c.services.host_ops.autostart_apply) return base::err(command_unavailable(c.spec.name));
  auto on = c.services.host_ops.autostart_apply(std::get<bool>(c.args[0]));
  if (!on) return base::err(std::move(on.error()));
  return json::Value(*on);
}

// ---- displays and layout ----

DisplayCommandOps display_ops(const Call& c) {
  DisplayCommandOps ops;
  ops.wallpaper_window = c.services.wallpaper_window;
  ops.host_active = c.services.host_active;
  ops.topology_snapshot = c.services.host_ops.topology_snapshot;
  ops.push_geometry = c.services.push_geometry;
  ops.refit_wallpaper_window = c.services.refit_wallpaper_window;
  return ops;
}

CommandAnswer displays(const Call&) { return displays_command(); }
CommandAnswer display_get(const Call&) { return display_get_command(); }
CommandAnswer display_set(const Call& c) { return display_set_command(std::get<std::string>(c.args[0]), display_ops(c)); }
CommandAnswer display_layout_get(const Call& c) { return display_layout_get_command(display_ops(c)); }
CommandAnswer display_layout_commit(const Call& c) {
  return display_layout_commit_command(std::get<json::Value>(c.args[0]), std::get<std::uint64_t>(c.args[1]),
                                       display_ops(c));
}
CommandAnswer display_state(const Call&) { return display_state_command(); }

// ---- weather and turtles ----

TurtleCommandOps turtle_ops(const Call& c) {
  TurtleCommandOps ops;
  ops.eval_in_framework_views = c.services.eval_in_framework_views;
  ops.host_active = c.services.host_active;
  ops.push_geometry = c.services.push_geometry;
  return ops;
}

CommandAnswer weather_get(const Call&) { return weather_get_command(); }
CommandAnswer weather_set(const Call& c) { return weather_set_command(std::get<json::Value>(c.args[0])); }
CommandAnswer custom_turtle(const Call& c) {
  return custom_turtle_command(std::get<json::Value>(c.args[0]), c.label, turtle_ops(c));
}
CommandAnswer turtle_position(const Call& c) {
  return turtle_position_command(std::get<json::Value>(c.args[0]), c.label, turtle_ops(c));
}

CommandAnswer pointer_regions(const Call& c) {
  if (!c.services.pointer_regions) return base::err(command_unavailable(c.spec.name));
  c.services.pointer_regions(std::get<json::Value>(c.args[0]), std::get<std::optional<std::uint8_t>>(c.args[1]),
                             std::get<std::optional<bool>>(c.args[2]));
  return json::Value();
}

// ---- the command relay ----

CommandAnswer cmd_relay(const Call& c) {
  yib_cmd_relay(std::get<std::string>(c.args[0]));
  return json::Value();
}

// ---- self-check cases ----

CommandAnswer simulate(const Call& c) {
  return text_answer(invoke_simulate(std::get<std::string>(c.args[0]), wallpaper_window(c)));
}

// ---- commands whose operations are not part of this build ----

CommandAnswer unavailable(const Call& c) { return base::err(command_unavailable(c.spec.name)); }

const std::unordered_map<std::string_view, CallHandler>& call_handlers() {
  static base::NoDestructor<std::unordered_map<std::string_view, CallHandler>> table(
      std::unordered_map<std::string_view, CallHandler>{
          {"show_editor", show_editor},
          {"hide_editor", hide_editor},
          {"hide_settings", hide_settings},
          {"hide_notes", hide_notes},
          {"show_notes", show_notes},
          {"show_organizer", show_organizer},
          {"yib_retired_status", retired_status},
          {"yib_retired_recover", retired_recover},
          {"yib_upgrade_notes_ready", upgrade_notes_ready},
          {"yib_upgrade_notes_dismiss", upgrade_notes_dismiss},
          {"yib_settings_get", settings_get},
          {"yib_settings_patch", settings_patch},
          {"store_read", store_read},
          {"store_write", store_write},
          {"save_read", save_read},
          {"save_write", save_write},
          {"yib_check_update", check_update},
          {"yib_export_diagnostics", export_diagnostics},
          {"yib_custom_fish", custom_fish},
          {"yib_backoff_now", backoff_now},
          {"yib_overlays", overlays},
          {"yib_geom", geometry},
          {"yib_diag", diag},
          {"machine_id", machine_id},
          {"yib_version", version},
          {"yib_reconcile", reconcile},
          {"yib_game_state", game_state},
          {"yib_game_state_get", game_state_get},
          {"yib_capabilities", capabilities},
          {"yib_topology_get", topology},
          {"yib_instance_context", instance_context},
          {"yib_firstrun_get", firstrun_get},
          {"yib_firstrun_answer", firstrun_answer},
          {"autostart_get", autostart_get},
          {"autostart_set", autostart_set},
          {"display_state", display_state},
          {"yib_displays", displays},
          {"yib_display_get", display_get},
          {"yib_display_set", display_set},
          {"yib_display_layout_get", display_layout_get},
          {"yib_display_layout_commit", display_layout_commit},
          {"yib_weather_get", weather_get},
          {"yib_weather_set", weather_set},
          {"yib_custom_turtle", custom_turtle},
          {"yib_turtle_position", turtle_position},
          {"yib_pointer_regions", pointer_regions},
          {"yib_cmd_relay", cmd_relay},
          {"yib_simulate", simulate},
      });
  return *table;
}

// ---- commands answered from a worker ----

// The display transfer and its recovery wait for pond pages for up to a minute: they run on a worker of
// their own, and the call is answered from there. Other commands answer nullopt.
std::optional<std::move_only_function<CommandAnswer()>> async_body(const Call& c) {
  if (c.spec.name == "yib_display_transfer") {
    const bool host_running = c.services.host_active && c.services.host_active();
    return [target = std::get<std::string>(c.args[0]), revision = std::get<std::uint64_t>(c.args[1]),
            host_running]() -> CommandAnswer {
      auto dir = data_folder();
      if (!dir) return base::err(std::move(dir.error()));
      return host::start_display_transfer(*dir, target, revision, host_running);
    };
  }
  if (c.spec.name == "yib_display_recover") {
    return []() -> CommandAnswer {
      auto dir = data_folder();
      if (!dir) return base::err(std::move(dir.error()));
      if (auto r = host::recover_display_transfer(*dir); !r) return base::err(std::move(r.error()));
      return json::Value();
    };
  }
  return std::nullopt;
}

void answer_from_worker(std::string_view name, std::move_only_function<CommandAnswer()> body,
                        const InvokeResolver& resolve) {
  auto worker = base::spawn(std::string(name == "yib_display_transfer" ? "yib-display-transfer" : "yib-display-recover"),
                            [body = std::move(body), resolve]() mutable { resolve(body()); });
  if (!worker) {
    resolve(base::err(std::move(worker.error())));
    return;
  }
  worker->detach();
}

std::optional<CommandAnswer> run(const CommandSpec& spec, const InvokeCall& call, const InvokeServices& services,
                                 const InvokeResolver& resolve, const InvokeWrittenResolver& resolve_written) {
  bool own = false;
  for (const std::string& origin : services.own_origins) own = own || origin == call.page_origin;
  if (!own) return base::err(std::string(kOriginForbidden));

  std::string_view label;
  if (spec.identifies_caller) {
    if (!call.window_label) return base::err(std::string(kNotAWebviewWindow));
    label = *call.window_label;
  }
  auto args = unpack_args(spec, call.args);
  if (!args) return base::err(std::move(args.error()));
  if (auto allowed = check_caller(spec.caller, label); !allowed) return base::err(std::move(allowed.error()));

  bool answered = false;
  Call c{spec, call, services, std::move(*args), label, resolve_written ? &resolve_written : nullptr, &answered};
  if (auto body = async_body(c)) {
    answer_from_worker(spec.name, std::move(*body), resolve);
    return std::nullopt;
  }
  auto it = call_handlers().find(spec.name);
  if (it == call_handlers().end()) return unavailable(c);
  CommandAnswer answer = it->second(c);
  if (answered) return std::nullopt;
  return answer;
}

}  // namespace

bool app_invoke_handler(const InvokeCall& call, const InvokeServices& services, const InvokeResolver& resolve,
                        const InvokeWrittenResolver& resolve_written) {
  const CommandSpec* spec = find_invoke_command(call.name);
  if (!spec) return false;
  if (auto answer = run(*spec, call, services, resolve, resolve_written)) resolve(std::move(*answer));
  return true;
}

}  // namespace commands
