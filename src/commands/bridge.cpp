/*
 * Routes each command from the hosted page to its handler and returns a JSON answer or an error
 * text. host_bridge_dispatch applies fixed checks in order: document binding under multi-display,
 * the retired organizer, role permission for a pond of a further display, the commands that need
 * no data folder, the data folder lookup, and finally the name table. The services are a set of
 * callbacks held as a shared pointer to const behind a mutex, and each dispatch takes one snapshot
 * and uses it throughout. A thread-local epoch, set by VerifiedDocumentScope, tells the dispatcher
 * which document the transport verified. Settings and store writes are passed on to the shell or
 * the ponds afterwards, and multi-display save writes go through lease_checked_save_write.
 */
#include "commands/bridge.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "core/data_dir.h"
#include "core/shell_callbacks.h"
#include "base/once.h"
#include "base/text.h"
#include "host/host_page_state.h"
#include "host/host_window.h"
#include "stores/display_layout.h"
#include "stores/displays.h"
#include "stores/settings_migration.h"
#include "stores/settings_patch.h"
#include "stores/signed_save.h"
#include "stores/store_mirror.h"
#include "stores/turtle_position.h"
#include "stores/turtle_runtime.h"

namespace commands {
namespace {

using Path = std::filesystem::path;

// ---- services ----

struct ServicesCell {
  // Guards only the reading and replacing of the pointer; the services themselves are const and
  // shared, so a lock is held just long enough to copy the pointer.
  std::mutex mu;
  // Begins with default_bridge_services, which sets only data_folder, shell_callbacks and
  // selected_display_ids, until set_bridge_services replaces the whole set.
  std::shared_ptr<const BridgeServices> services = std::make_shared<const BridgeServices>(default_bridge_services());
};
ServicesCell& services_cell() {
  // A function-local static, built on first use, so the default services exist before any caller
  // asks for them.
  static base::NoDestructor<ServicesCell> cell;
  return *cell;
}
// Hands back a copy of the shared pointer taken under the lock, so the caller keeps that set alive
// even if set_bridge_services swaps in another one meanwhile.
std::shared_ptr<const BridgeServices> services() {
  std::lock_guard<std::mutex> lk(services_cell().mu);
  return services_cell().services;
}

// Epoch of the document the transport verified on this thread, or empty outside any
// VerifiedDocumentScope; step 1 of the dispatcher compares it with the current document epoch.
thread_local std::optional<std::uint64_t> t_verified_document;

// The shell's table as the installed services see it.
std::optional<app::ShellCallbacks> shell_table() {
  // Reads the services again instead of taking them as a parameter; an unset shell_callbacks
  // source counts the same as a shell with no table.
  const auto s = services();
  return s->shell_callbacks ? s->shell_callbacks() : std::nullopt;
}

// ---- small helpers ----

CommandAnswer fail(std::string_view text) { return base::err(std::string(text)); }

CommandAnswer unavailable(std::string_view command) { return base::err(command_unavailable(command)); }

// A flag counts only when it is a JSON boolean.
std::optional<bool> flag_arg(const json::Value& args, std::string_view key) {
  // Looks the key up in the arguments; an absent key gives a null pointer and so an empty result
  // below.
  const json::Value* v = args.find(key);
  // Only a JSON boolean counts, so "true" or 1 gives nullopt: autostart_set refuses such a value,
  // and yib_transfer_reply takes the error branch.
  const bool* b = v ? v->as_bool() : nullptr;
  return b ? std::optional<bool>(*b) : std::nullopt;
}

// A value argument as sent; absent is null.
json::Value value_arg(const json::Value& args, std::string_view key) {
  const json::Value* v = args.find(key);
  // Returns a copy, so the caller's value does not depend on the lifetime of args.
  return v ? *v : json::Value();
}

bool contains(std::span<const std::string_view> keys, std::string_view key) {
  // A linear search, which is enough for the short fixed key lists used here.
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// The calling thread's instance, looked up under the registry lock (released on return).
base::Result<host::HostInstance> caller_instance(host::InstanceKey key) {
  // The registry guard lives in reg and is released when the function returns, after
  // lookup_instance has produced the instance by value.
  auto reg = host::lock_host_registry();
  if (!reg) return base::err(std::move(reg.error()));
  return host::lookup_instance(**reg, key);
}

// ---- the early commands (no data folder needed) ----

CommandAnswer capabilities(const BridgeServices& s, bool multi) {
  // Without a report source the whole command is unavailable; everything below only adds to or
  // overrides members of that report.
  if (!s.host_ops.capabilities_report) return unavailable("yib_capabilities");
  json::Object report = s.host_ops.capabilities_report();
  // A host bound to a display is a pond of a further display; this flag changes realWeatherLeader
  // and multiDisplayV2.
  const bool display_bound = host::host_display_id().has_value();
  report["gameTransferRpc"] = multi;
  // A feature is announced only while this build serves its commands.
  const bool weather = s.real_weather_state && s.publish_real_weather;
  report["customFishGrowth"] = static_cast<bool>(s.custom_fish_request);
  report["realWeather"] = weather;
  // Only a host without a display binding may lead the weather, e.g. weather on and display bound
  // gives realWeather true, realWeatherLeader false.
  report["realWeatherLeader"] = weather && !display_bound;
  // Written only as false; when the callback exists, whatever the report itself says stays in
  // place.
  if (!s.scoped_settings_snapshot) report["scopedSettings"] = false;
  // Forced true when bound, and left as the report has it otherwise.
  if (display_bound) report["multiDisplayV2"] = true;
  if (multi) {
    // Stays false when there is no instance key or the lookup fails; lookup errors are swallowed
    // here, unlike in instance_context.
    bool owner = false;
    if (const auto key = host::host_instance_key()) {
      auto inst = caller_instance(*key);
      owner = inst && inst->role == host::kRoleOwner;
    }
    report["gameAssemblyAllowed"] = owner;
    report["gameWriteLease"] = owner;
  }
  return json::Value(std::move(report));
}

CommandAnswer topology(const BridgeServices& s) {
  // Answers the snapshot as it comes, error included.
  if (!s.host_ops.topology_snapshot) return unavailable("yib_topology_get");
  return s.host_ops.topology_snapshot();
}

// The pond settings and display of `display_id`, added to a context answer.
base::Result<void> add_pond_display(const BridgeServices& s, json::Object& context, const std::string& display_id) {
  // The error names yib_instance_context because that command is the only caller.
  if (!s.scoped_settings_snapshot) return base::err(command_unavailable("yib_instance_context"));
  auto settings = s.scoped_settings_snapshot(display_id);
  if (!settings) return base::err(std::move(settings.error()));
  context["pondSettings"] = std::move(*settings);
  context["displayId"] = display_id;
  return {};
}

// Example: a display-bound host gets pondSettings and displayId for its own display plus layout
// "independent"; an unbound host under multi-display gets the selected display, else the first
// enumerated one; neither case, with single display, adds no pond data at all.
CommandAnswer instance_context(const BridgeServices& s, bool multi) {
  if (!s.host_ops.instance_context_report) return unavailable("yib_instance_context");
  auto report = s.host_ops.instance_context_report(host::host_window_handle(), "wallpaper");
  if (!report) return base::err(std::move(report.error()));
  json::Object context = std::move(*report);
  if (const auto key = host::host_instance_key()) {
    auto inst = caller_instance(*key);
    if (!inst) return base::err(std::move(inst.error()));
    // Stored as an unsigned integer so a full 64-bit generation keeps its value.
    context["generation"] = json::Value::unsigned_integer(inst->generation);
    // Built from handle and generation, e.g. handle 7 and generation 3 give "host:7:3".
    context["instanceId"] = "host:" + std::to_string(inst->handle) + ":" + std::to_string(inst->generation);
    // Any role other than the owner is reported as "pond".
    context["role"] = inst->role == host::kRoleOwner ? "game-owner" : "pond";
  }
  if (const auto display = host::host_display_id()) {
    context["multiDisplayV2"] = true;
    // A failing settings snapshot fails the whole context answer rather than leaving pondSettings
    // out.
    if (auto added = add_pond_display(s, context, *display); !added) return base::err(std::move(added.error()));
    context["layout"] = "independent";
  } else if (multi) {
    std::optional<std::string> id;
    // The selected display comes first; the enumeration is read only when nothing is selected.
    if (auto selection = stores::display_select(); selection.display) {
      id = selection.display->id;
    } else if (auto displays = stores::enumerate_displays(); !displays.empty()) {
      id = displays.front().id;
    }
    // No selection and no displays at all: the context is refused rather than answered without a
    // display.
    if (!id) return fail(kNoDisplays);
    if (auto added = add_pond_display(s, context, *id); !added) return base::err(std::move(added.error()));
  }
  return json::Value(std::move(context));
}

// ---- settings ----

// After a settings read or patch the other pages hear of the answer: through the shell, which spreads it
// to the framework windows and the ponds, or else to the ponds alone.
void settings_relay(const BridgeServices& s, const json::Value& answer) {
  // The shell path wins when it has on_settings_snapshot; it gets compact text of
  // {"settingsSnapshot": answer} and spreads it further, so the ponds are not broadcast to a
  // second time.
  if (const auto shell = shell_table(); shell && shell->on_settings_snapshot) {
    json::Object snapshot;
    snapshot["settingsSnapshot"] = answer;
    shell->on_settings_snapshot(json::write_compact(json::Value(std::move(snapshot))));
    return;
  }
  // Without a shell callback the answer goes to the ponds directly, if that callback is installed.
  if (s.broadcast_settings_to_ponds) s.broadcast_settings_to_ponds(answer);
}

CommandAnswer settings_get(const BridgeServices& s, const Path& dir, const json::Value& args) {
  const json::Value* legacy = args.find("legacy");
  // Only a string "legacy" argument is passed on; any other shape counts as absent.
  const std::string* text = legacy ? legacy->as_string() : nullptr;
  auto answer = stores::init_settings(dir, text ? std::optional<std::string_view>(*text) : std::nullopt, "wallpaper");
  if (!answer) return base::err(std::move(answer.error()));
  settings_relay(s, *answer);
  return std::move(*answer);
}

CommandAnswer settings_patch(const BridgeServices& s, const Path& dir, const json::Value& args) {
  const json::Value* request = args.find("request");
  // A missing request is refused before any role check or disk work.
  if (!request) return fail(kSettingsPatchInvalid);
  // Only hosts with an instance key are checked; a host without one may patch any key.
  if (const auto key = host::host_instance_key()) {
    auto inst = caller_instance(*key);
    if (!inst) return base::err(std::move(inst.error()));
    // The owner may also change game-owner keys; a pond may change only page-local ones, and any
    // reset is refused for both.
    if (!settings_patch_is_local(*request, inst->role == host::kRoleOwner)) return fail(kRoleForbidden);
  }
  // Only a permitted patch reaches the disk, and only a written patch is relayed.
  auto answer = stores::patch_settings_with_turtle_capacity(dir, *request);
  if (!answer) return base::err(std::move(answer.error()));
  settings_relay(s, *answer);
  return std::move(*answer);
}

// ---- store mirror and game save ----

CommandAnswer store_write(const Path& dir, const json::Value& args) {
  // The json argument must be a string; any other type fails with the bridge_string_arg text.
  auto text = bridge_string_arg(args, "store_write", "json");
  if (!text) return base::err(std::move(text.error()));
  if (auto written = stores::store_write_guarded(dir, *text, "wallpaper"); !written) return base::err(std::move(written.error()));
  // Unlike settings_relay, the shell gets the raw stored text, not wrapped, and nothing is
  // broadcast to ponds when the shell has no callback.
  if (const auto shell = shell_table(); shell && shell->on_settings_snapshot) shell->on_settings_snapshot(*text);
  return json::Value();
}

// A writer epoch: a non-negative integer of at most 64 bits written without a fraction or an exponent.
std::optional<std::uint64_t> writer_epoch(const json::Value& args) {
  const json::Value* v = args.find("writerEpoch");
  const json::Number* n = v ? v->as_number() : nullptr;
  // A string such as "5" is not a number and gives nullopt; for numbers the range and form are
  // decided by as_u64.
  return n ? n->as_u64() : std::nullopt;
}

CommandAnswer save_write(const Path& dir, const json::Value& args) {
  auto text = bridge_string_arg(args, "save_write", "json");
  if (!text) return base::err(std::move(text.error()));
  // Under multi-display a save needs both the caller's instance key and the epoch from its lease,
  // and is written through the lease check.
  if (stores::multidisplay_enabled()) {
    const auto key = host::host_instance_key();
    if (!key) return fail(kInstanceMissing);
    const auto epoch = writer_epoch(args);
    if (!epoch) return fail(kWriterEpochRequired);
    if (auto written = lease_checked_save_write(*key, *epoch, dir, *text); !written) {
      return base::err(std::move(written.error()));
    }
  } else if (auto written = stores::save_write_json(dir, *text); !written) {
    return base::err(std::move(written.error()));
  }
  // The shell hears of the save only after a successful write on either path.
  if (const auto shell = shell_table(); shell && shell->on_save_notify) shell->on_save_notify();
  return json::Value();
}

// ---- pond commands ----

CommandAnswer transfer_reply(const BridgeServices& s, const json::Value& args) {
  const auto key = host::host_instance_key();
  // A reply can only be tied to a request from a host with an instance key.
  if (!key) return fail(kInstanceMissing);
  auto request_id = bridge_string_arg(args, "yib_transfer_reply", "requestId");
  if (!request_id) return base::err(std::move(request_id.error()));
  TransferOutcome outcome;
  // Only a boolean true marks success; a missing or non-boolean ok is treated as a failure.
  if (flag_arg(args, "ok") == true) {
    outcome.ok = true;
    outcome.result = value_arg(args, "result");
  } else {
    const json::Value* error = args.find("error");
    const std::string* text = error ? error->as_string() : nullptr;
    // A missing or non-string error becomes kTransferPageError, and the page's own text is cut to
    // 512 characters.
    outcome.error = base::text::cut_chars(text ? *text : std::string(kTransferPageError), 512);
  }
  // Checked after the arguments, so a malformed reply is reported even when the callback is
  // missing.
  if (!s.transfer_reply) return unavailable("yib_transfer_reply");
  // The current document epoch goes with the reply, so the receiver can match it against the
  // document that got the request.
  if (auto delivered = s.transfer_reply(*key, *request_id, host::current_document_epoch(), std::move(outcome));
      !delivered) {
    return base::err(std::move(delivered.error()));
  }
  return json::Value();
}

CommandAnswer game_lease_acquire() {
  // Leases exist only under multi-display; single display refuses the command.
  if (!stores::multidisplay_enabled()) return fail(kLeaseNotEnabled);
  const auto key = host::host_instance_key();
  if (!key) return fail(kInstanceMissing);
  auto reg = host::lock_host_registry();
  if (!reg) return base::err(std::move(reg.error()));
  // Acquired while the registry guard is held; the guard is released when the function returns.
  auto epoch = host::acquire_game_lease(**reg, *key);
  if (!epoch) return base::err(std::move(epoch.error()));
  json::Object answer;
  // Sent as an unsigned integer; save_write later reads it back from writerEpoch.
  answer["writerEpoch"] = json::Value::unsigned_integer(*epoch);
  return json::Value(std::move(answer));
}

CommandAnswer pointer_regions(const BridgeServices& s, const json::Value& args) {
  const auto key = host::host_instance_key();
  if (!key) return fail(kInstanceMissing);
  // An absent rects becomes an empty array below; any other shape is passed on as sent.
  const json::Value* rects = args.find("rects");
  // Only the number 0 makes the regions non-strict; "0", 2, null or nothing keep them strict.
  const json::Value* mode = args.find("desktopClickMode");
  const json::Number* mode_number = mode ? mode->as_number() : nullptr;
  // Example: 0 gives strict false; 2 gives true; a string "0" is no number, so also true.
  const bool strict = !(mode_number && mode_number->as_u64() == 0u);
  // Anything but a boolean pageHidden counts as visible.
  const bool source_hidden = flag_arg(args, "pageHidden").value_or(false);
  if (!s.pointer_regions) return unavailable("yib_pointer_regions");
  if (auto done = s.pointer_regions(*key, rects ? *rects : json::Value(json::Array{}), strict, source_hidden); !done) {
    return base::err(std::move(done.error()));
  }
  return json::Value();
}

CommandAnswer custom_fish(const BridgeServices& s, const Path& dir, const json::Value& args) {
  const auto key = host::host_instance_key();
  if (!key) return fail(kInstanceMissing);
  // The instance key is required first, so a host without one gets kInstanceMissing even when the
  // callback is absent.
  if (!s.custom_fish_request) return unavailable("yib_custom_fish");
  return s.custom_fish_request(dir, value_arg(args, "request"), *key);
}

// Needs no instance key, unlike custom fish; the request is passed as sent, null when absent.
CommandAnswer custom_turtle(const BridgeServices& s, const Path& dir, const json::Value& args) {
  if (!s.run_custom_turtle_request) return unavailable("yib_custom_turtle");
  return s.run_custom_turtle_request(dir, value_arg(args, "request"));
}

CommandAnswer turtle_position(const BridgeServices& s, const Path& dir, const json::Value& args) {
  const auto key = host::host_instance_key();
  if (!key) return fail(kInstanceMissing);
  auto inst = caller_instance(*key);
  if (!inst) return base::err(std::move(inst.error()));
  const json::Value request = value_arg(args, "request");
  std::vector<std::string> candidates;
  std::string display;
  // The legacy instance picks its display from the request's displayId among the selected
  // displays; any other instance uses its own id, checked against the active turtle displays.
  if (inst->instance_id == host::kLegacyInstanceId) {
    if (!s.selected_display_ids) return unavailable("yib_turtle_position");
    candidates = s.selected_display_ids();
    const json::Value* wanted = request.find("displayId");
    const std::string* wanted_id = wanted ? wanted->as_string() : nullptr;
    // A displayId that is not a string counts as not given, and resolve_request_display decides
    // the outcome.
    auto resolved = stores::resolve_request_display(candidates, wanted_id ? std::optional<std::string>(*wanted_id)
                                                                          : std::nullopt);
    if (!resolved) return base::err(std::move(resolved.error()));
    display = std::move(*resolved);
  } else {
    if (!s.active_turtle_display_ids) return unavailable("yib_turtle_position");
    auto active = s.active_turtle_display_ids(dir);
    if (!active) return base::err(std::move(active.error()));
    candidates = std::move(*active);
    display = inst->instance_id;
  }
  // Checked last, after the candidate lists are built, so their errors come first.
  if (!s.turtle_position_request) return unavailable("yib_turtle_position");
  return s.turtle_position_request(dir, request, display, candidates);
}

// ---- the table of step 6 ----

using Handler = CommandAnswer (*)(const BridgeServices&, const Path&, std::string_view, const json::Value&);

// Built once on first call as a function-local static; the keys are string literals, so the
// string_view keys stay valid, and lookups compare by content.
const std::unordered_map<std::string_view, Handler>& handlers() {
  using S = const BridgeServices&;
  using A = const json::Value&;
  static base::NoDestructor<std::unordered_map<std::string_view, Handler>> table(
      std::unordered_map<std::string_view, Handler>{
          {"yib_geom",
           [](S s, const Path&, std::string_view, A) -> CommandAnswer {
             // Each geometry answer is asked for this thread's host window.
             if (!s.host_ops.geometry_report) return unavailable("yib_geom");
             return text_answer(s.host_ops.geometry_report(host::host_window_handle()));
           }},
          {"yib_diag",
           [](S s, const Path& dir, std::string_view, A args) -> CommandAnswer {
             // A missing json string argument is reported before the missing callback.
             auto line = bridge_string_arg(args, "yib_diag", "json");
             if (!line) return base::err(std::move(line.error()));
             if (!s.host_ops.diag_probe_write) return unavailable("yib_diag");
             if (auto r = s.host_ops.diag_probe_write(dir, *line); !r) return base::err(std::move(r.error()));
             return json::Value();
           }},
          {"save_read",
           [](S, const Path& dir, std::string_view, A) -> CommandAnswer {
             // Reads the signed save from the data folder; the read's own error is passed through.
             auto text = stores::read_signed_save(dir);
             if (!text) return base::err(std::move(text.error()));
             return text_or_null(std::move(*text));
           }},
          {"save_write", [](S, const Path& dir, std::string_view, A args) { return save_write(dir, args); }},
          {"store_read",
           [](S, const Path& dir, std::string_view, A) -> CommandAnswer {
             // Same shape as save_read, but for the store mirror file.
             auto text = stores::read_store_mirror(dir);
             if (!text) return base::err(std::move(text.error()));
             return text_or_null(std::move(*text));
           }},
          {"store_write", [](S, const Path& dir, std::string_view, A args) { return store_write(dir, args); }},
          {"machine_id",
           [](S s, const Path&, std::string_view, A) -> CommandAnswer {
             if (!s.host_ops.machine_id) return unavailable("machine_id");
             return text_answer(s.host_ops.machine_id());
           }},
          {"yib_version",
           [](S s, const Path&, std::string_view, A) -> CommandAnswer {
             if (!s.host_ops.shell_version) return unavailable("yib_version");
             return json::Value(s.host_ops.shell_version());
           }},
          {"show_notes", [](S, const Path&, std::string_view name, A) { return relay_to_shell_callback(name); }},
          {"show_editor", [](S, const Path&, std::string_view name, A) { return relay_to_shell_callback(name); }},
          {"hide_editor", [](S, const Path&, std::string_view name, A) { return relay_to_shell_callback(name); }},
          {"hide_settings", [](S, const Path&, std::string_view name, A) { return relay_to_shell_callback(name); }},
          {"yib_check_update",
           [](S, const Path&, std::string_view, A) { return relay_to_shell_callback("check_update"); }},
          {"show_organizer",
           [](S, const Path&, std::string_view, A args) -> CommandAnswer {
             // The editor contents reach the shell only when opening the organizer succeeded.
             auto answer = relay_to_shell_callback("show_organizer");
             if (answer) {
               if (const auto shell = shell_table(); shell && shell->on_organizer_edit) {
                 shell->on_organizer_edit(json::write_compact(args));
               }
             }
             return answer;
           }},
          {"yib_overlays",
           [](S s, const Path&, std::string_view, A) -> CommandAnswer {
             if (!s.overlay_report) return unavailable("yib_overlays");
             return s.overlay_report();
           }},
          {"yib_simulate",
           [](S s, const Path&, std::string_view, A args) -> CommandAnswer {
             auto name = bridge_string_arg(args, "yib_simulate", "case");
             if (!name) return base::err(std::move(name.error()));
             if (!s.simulate_case) return unavailable("yib_simulate");
             return text_answer(s.simulate_case(*name, host::host_window_handle()));
           }},
          {"autostart_get",
           [](S s, const Path&, std::string_view, A) -> CommandAnswer {
             if (!s.host_ops.autostart_query) return unavailable("autostart_get");
             // The host operation's own Result is used; its errors reach the page unchanged.
             auto on = s.host_ops.autostart_query();
             if (!on) return base::err(std::move(on.error()));
             return json::Value(*on);
           }},
          {"autostart_set",
           [](S s, const Path&, std::string_view, A args) -> CommandAnswer {
             const auto enabled = flag_arg(args, "enabled");
             // A non-boolean enabled is refused; nothing is written.
             if (!enabled) return fail("autostart_set 缺参数 enabled(应为布尔)");
             if (!s.host_ops.autostart_apply) return unavailable("autostart_set");
             auto on = s.host_ops.autostart_apply(*enabled);
             if (!on) return base::err(std::move(on.error()));
             return json::Value(*on);
           }},
          {"display_state",
           [](S s, const Path&, std::string_view, A) -> CommandAnswer {
             // Without the callback both flags come from a default-built BackoffFlagsNow.
             const BackoffFlagsNow flags = s.fullscreen_flags ? s.fullscreen_flags() : BackoffFlagsNow{};
             return display_state_report(flags.fullscreen, flags.maximized);
           }},
          {"yib_reconcile",
           [](S s, const Path&, std::string_view, A) -> CommandAnswer {
             if (!s.host_ops.reconcile_attach_answer) return unavailable("yib_reconcile");
             return text_answer(s.host_ops.reconcile_attach_answer(host::host_window_handle()));
           }},
          {"yib_game_state",
           [](S s, const Path&, std::string_view, A args) -> CommandAnswer {
             if (!s.host_ops.game_state_receipt) return unavailable("yib_game_state");
             // A missing or non-boolean enabled is passed on as false.
             s.host_ops.game_state_receipt(flag_arg(args, "enabled").value_or(false));
             return json::Value();
           }},
          {"yib_game_state_get",
           [](S s, const Path&, std::string_view, A) -> CommandAnswer {
             if (!s.host_ops.game_state_report) return unavailable("yib_game_state_get");
             return json::Value(s.host_ops.game_state_report());
           }},
          {"yib_weather_get",
           [](S s, const Path& dir, std::string_view, A) -> CommandAnswer {
             if (!s.real_weather_state) return unavailable("yib_weather_get");
             return s.real_weather_state(dir);
           }},
          {"yib_weather_publish",
           [](S s, const Path& dir, std::string_view, A args) -> CommandAnswer {
             if (!s.publish_real_weather) return unavailable("yib_weather_publish");
             return s.publish_real_weather(dir, args);
           }},
          {"yib_custom_fish", [](S s, const Path& dir, std::string_view, A args) { return custom_fish(s, dir, args); }},
          {"yib_custom_turtle",
           [](S s, const Path& dir, std::string_view, A args) { return custom_turtle(s, dir, args); }},
          {"yib_turtle_position",
           [](S s, const Path& dir, std::string_view, A args) { return turtle_position(s, dir, args); }},
          {"yib_pointer_regions", [](S s, const Path&, std::string_view, A args) { return pointer_regions(s, args); }},
          {"yib_settings_get", [](S s, const Path& dir, std::string_view, A args) { return settings_get(s, dir, args); }},
          {"yib_settings_patch",
           [](S s, const Path& dir, std::string_view, A args) { return settings_patch(s, dir, args); }},
          {"yib_firstrun_get",
           [](S s, const Path&, std::string_view, A) -> CommandAnswer {
             // Answers {"ask": bool} rather than the bare boolean.
             if (!s.host_ops.firstrun_should_ask) return unavailable("yib_firstrun_get");
             auto ask = s.host_ops.firstrun_should_ask();
             if (!ask) return base::err(std::move(ask.error()));
             json::Object answer;
             answer["ask"] = *ask;
             return json::Value(std::move(answer));
           }},
          {"yib_firstrun_answer",
           [](S s, const Path&, std::string_view, A args) -> CommandAnswer {
             // The choice must be a string; the host operation validates its value.
             auto choice = bridge_string_arg(args, "yib_firstrun_answer", "choice");
             if (!choice) return base::err(std::move(choice.error()));
             if (!s.host_ops.firstrun_answer) return unavailable("yib_firstrun_answer");
             return text_answer(s.host_ops.firstrun_answer(*choice));
           }},
          {"yib_transfer_reply", [](S s, const Path&, std::string_view, A args) { return transfer_reply(s, args); }},
          {"yib_game_lease_acquire", [](S, const Path&, std::string_view, A) { return game_lease_acquire(); }},
      });
  return *table;
}

}  // namespace

// ---- services ----

BridgeServices default_bridge_services() {
  // The fallback set: every member not assigned here stays at its default in BridgeServices.
  BridgeServices s;
  // Looks up the host context on every call, so the data folder follows the current context.
  s.data_folder = []() -> base::Result<Path> {
    auto context = app::host_context();
    if (!context) return base::err(std::move(context.error()));
    return std::move(context->data_dir);
  };
  s.shell_callbacks = [] { return app::shell_callbacks(); };
  s.selected_display_ids = &stores::selected_display_ids;
  return s;
}

void set_bridge_services(BridgeServices services) {
  // Built before taking the lock, so the lock covers only the swap; the old set lives on while any
  // dispatch still holds it.
  auto next = std::make_shared<const BridgeServices>(std::move(services));
  std::lock_guard<std::mutex> lk(services_cell().mu);
  services_cell().services = std::move(next);
}

// Returns a copy of the current set, not a reference to it.
BridgeServices bridge_services() { return *services(); }

// ---- commands ----

bool is_document_bound_command(std::string_view name) {
  // The commands that act for one page document; under multi-display step 1 refuses them unless
  // the verified marker matches the current document epoch.
  static constexpr std::string_view kBound[] = {
      "save_write",          "yib_custom_fish",     "yib_custom_turtle",      "yib_transfer_reply",
      "yib_pointer_regions", "yib_turtle_position", "yib_game_lease_acquire",
  };
  return contains(kBound, name);
}

bool settings_patch_is_local(const json::Value& request, bool is_game_owner) {
  // A boolean true reset is never local; a false or non-boolean reset is ignored here.
  if (const json::Value* reset = request.find("reset"); reset && reset->as_bool() && *reset->as_bool()) return false;
  const json::Value* patch = request.find("patch");
  const json::Object* keys = patch ? patch->as_object() : nullptr;
  // No patch object means not local; an empty object passes, since the loop finds no key to
  // refuse.
  if (!keys) return false;
  for (const auto& [key, value] : *keys) {
    if (contains(kPageLocalSettingKeys, key)) continue;
    // Game-owner keys pass only for the owner; the first key in neither list makes the whole patch
    // non-local.
    if (is_game_owner && contains(kGameOwnerSettingKeys, key)) continue;
    return false;
  }
  return true;
}

// ---- the marker ----

std::optional<std::uint64_t> verified_document_marker() { return t_verified_document; }

// Keeps the previous marker so scopes can nest; the destructor puts it back in reverse order.
VerifiedDocumentScope::VerifiedDocumentScope(std::uint64_t epoch) : previous_(t_verified_document) {
  t_verified_document = epoch;
}
VerifiedDocumentScope::~VerifiedDocumentScope() { t_verified_document = previous_; }

// ---- the dispatcher ----

CommandAnswer host_bridge_dispatch(std::string_view command, const json::Value& args) {
  // One snapshot for the whole dispatch, even if set_bridge_services runs meanwhile.
  const auto s = services();
  const bool multi = stores::multidisplay_enabled();

  // 1. Document binding: the transport verified the sending document, and no navigation came since.
  if (multi && is_document_bound_command(command)) {
    const auto marker = verified_document_marker();
    // Missing marker or an epoch from before a navigation both refuse the command.
    if (!marker || *marker != host::current_document_epoch()) return fail(kDocumentNotVerified);
  }
  // 2. The retired organizer, before anything reads the thread's host state.
  if (is_retired_organizer_command(command)) return base::err(app::organizer_retired_message());
  // 3. A pond of a further display calls only what its role or the game lease allows.
  if (host::host_display_id()) {
    // Under a display binding the caller must be a registered instance; command_permitted decides
    // per role and lease while the registry is held.
    const auto key = host::host_instance_key();
    if (!key) return fail(kInstanceMissing);
    auto reg = host::lock_host_registry();
    if (!reg) return base::err(std::move(reg.error()));
    if (!host::command_permitted(**reg, *key, command)) return fail(kRoleForbidden);
  }
  // 4. Commands that need no data folder.
  if (command == "yib_capabilities") return capabilities(*s, multi);
  if (command == "yib_topology_get") return topology(*s);
  if (command == "yib_instance_context") return instance_context(*s, multi);
  // 5. The host context.
  if (!s->data_folder) return unavailable(command);
  auto dir = s->data_folder();
  if (!dir) return base::err(std::move(dir.error()));
  // 6. The command by name.
  const auto it = handlers().find(command);
  // The name is the page's: echoed in the one bounded, escaped form, never whole.
  if (it == handlers().end()) {
    // Unknown names are echoed escaped and cut to kEchoedNameMaxBytes.
    return base::err(std::string(kUnknownCommandPrefix) + base::text::log_escape(command, kEchoedNameMaxBytes));
  }
  // The handler gets the command name too, which the relay entries pass to the shell.
  return it->second(*s, *dir, command, args);
}

std::optional<json::Value> bridge_instance_context() {
  // Runs the full dispatch with empty arguments, so every check of a page call applies; any error
  // becomes nullopt.
  auto answer = host_bridge_dispatch("yib_instance_context", json::Value(json::Object{}));
  if (!answer) return std::nullopt;
  return std::move(*answer);
}

// ---- pieces ----

base::Result<std::string> bridge_string_arg(const json::Value& args, std::string_view command, std::string_view key) {
  const json::Value* v = args.find(key);
  if (const std::string* text = v ? v->as_string() : nullptr) return *text;
  // For instance a missing choice on yib_firstrun_answer gives "yib_firstrun_answer 缺参数
  // choice(应为字符串)".
  return base::err(std::string(command) + " 缺参数 " + std::string(key) + "(应为字符串)");
}

CommandAnswer relay_to_shell_callback(std::string_view name) {
  // The same text serves both a missing table and an unregistered callback.
  const std::string not_registered = std::string(name) + ":壳侧回调还没注册";
  const auto shell = shell_table();
  if (!shell) return base::err(not_registered);
  const std::function<json::Value()>* op = nullptr;
  if (name == "show_notes") {
    op = &shell->on_show_notes;
  } else if (name == "show_organizer") {
    op = &shell->on_show_organizer;
  } else if (name == "check_update") {
    op = &shell->on_check_update;
  } else if (name == "hide_settings") {
    op = &shell->on_hide_settings;
  } else if (name == "hide_editor") {
    op = &shell->on_hide_editor;
  } else if (name == "show_editor") {
    op = &shell->on_show_editor;
  } else {
    return base::err("未知的壳侧回调: " + std::string(name));
  }
  // The table exists but this callback is not set.
  if (!*op) return base::err(not_registered);
  return (*op)();
}

base::Result<void> lease_checked_save_write(host::InstanceKey key, std::uint64_t writer_epoch, const Path& data_folder,
                                            std::string_view json_text) {
  // The payload is parsed before the loop, but its error is reported only after the lease check,
  // so a stale lease wins over a bad payload.
  auto data = stores::save_write_data(json_text);
  for (;;) {
    auto reg = host::lock_host_registry();
    if (!reg) return base::err(std::move(reg.error()));
    // Checked again each round, since the lease may have moved to another holder while this thread
    // waited.
    if (auto valid = host::validate_game_lease(**reg, key, writer_epoch); !valid) return valid;
    if (!data) return base::err(std::move(data.error()));
    // The save lock is taken while the lease is known good, so every later save write (the next holder's
    // included) comes after this one; the disk work then runs with the registry released.
    auto save = stores::signed_save_lock().try_lock();
    // A poisoned save lock fails the write rather than waiting.
    if (save.status == stores::SignedSaveLock::TryStatus::Poisoned) return base::err(std::string(stores::kPoisonedLock));
    if (save.status == stores::SignedSaveLock::TryStatus::Acquired) {
      // The registry is released before the disk work; the held save lock keeps the order of save
      // writes.
      reg->unlock();
      return stores::write_signed_save(**save.guard, data_folder, *data);
    }
    // Another save write or read is on the disk: wait for it without the registry, then check again.
    reg->unlock();
    // Waits for the other save work without the registry; the guard is a temporary, released at
    // the end of this line, and the loop checks the lease again.
    if (stores::signed_save_lock().lock().poisoned()) return base::err(std::string(stores::kPoisonedLock));
  }
}

json::Value display_state_report(bool fullscreen, bool maximized) {
  // Both flags are always present in the answer.
  json::Object report;
  report["fullscreen"] = fullscreen;
  report["maximized"] = maximized;
  return json::Value(std::move(report));
}

}  // namespace commands
