/*
 * Serves the display commands: the monitor list, reading and setting the chosen display, reading
 * and committing the multi-display layout, and the fullscreen and maximized backoff state. The
 * shell's hooks arrive in DisplayCommandOps, and each is tested before it is called. Setting a
 * display validates the id, writes the selection file and notifies the stores, then re-lays the
 * wallpaper window and pushes geometry. The layout commands join a layout view, built from the
 * topology and the current selection, with the stored layout, the transfer journal and the host
 * registry. Committing needs both the multi-display setting and an active host.
 */
#include "commands/display_commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "commands/bridge.h"
#include "core/attach_log.h"
#include "core/data_dir.h"
#include "desktop/backoff.h"
#include "desktop/desktop_layer.h"
#include "desktop/reconcile.h"
#include "host/coordinator.h"
#include "host/transfer_journal.h"
#include "stores/display_layout.h"
#include "stores/displays.h"
#include "stores/layout_view.h"
#include "stores/turtle_runtime.h"

namespace commands {
namespace {

using Path = std::filesystem::path;

constexpr std::string_view kAllDisplays = "all";

// Text a monitor's id can be: 1 to 1,024 bytes without control characters. The id goes into a file and a
// log line, so anything else is refused before either is touched.
bool display_id_text_ok(std::string_view id) {
  if (id.empty() || id.size() > stores::kMaxDisplayIdBytes) return false;
  return std::none_of(id.begin(), id.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// A missing host_active hook counts as an inactive host, which closes the gate.
bool multi_display_gate(const DisplayCommandOps& ops) {
  return stores::multidisplay_enabled() && ops.host_active && ops.host_active();
}

// Without the hook there is no window, so display_set skips reconciling and logs geometry "none",
// and commit skips the refit.
std::optional<platform::Hwnd> wallpaper(const DisplayCommandOps& ops) {
  return ops.wallpaper_window ? ops.wallpaper_window() : std::nullopt;
}

// The layout view over the topology and the display selection now.
base::Result<json::Value> layout_view(const Path& dir, const DisplayCommandOps& ops) {
  // Without a topology hook the topology stays default-built. A hook that fails fails the whole
  // command.
  stores::LayoutViewInputs inputs;
  if (ops.topology_snapshot) {
    auto topology = ops.topology_snapshot();
    if (!topology) return base::err(std::move(topology.error()));
    inputs.topology = std::move(*topology);
  }
  // A selected id is set only when one display is chosen; the "all" choice leaves it unset.
  if (auto chosen = stores::display_select().display) inputs.selected_display_id = chosen->id;
  return stores::display_layout_view(dir, inputs);
}

// The ids of the ready instances in the registry's order, the main host named by the layout's base display
// (it stays "legacy" without a layout that names one), and whether a valid lease owner exists.
base::Result<std::pair<json::Array, bool>> registry_readiness(const std::optional<json::Value>& layout) {
  std::vector<host::HostInstance> instances;
  bool writer_ready = false;
  {
    auto reg = host::lock_host_registry();
    if (!reg) return base::err(std::move(reg.error()));
    instances = host::list_instances(**reg);
    writer_ready = host::current_lease_owner(**reg).has_value();
  }
  const std::optional<std::string> base = layout ? stores::layout_base_display_id(*layout) : std::nullopt;
  json::Array ready;
  for (const host::HostInstance& i : instances) {
    if (!i.ready) continue;
    // For example, a ready legacy instance under a layout whose base display is "D2" is listed as
    // "D2". Instances that are not ready are left out.
    ready.emplace_back(i.instance_id == host::kLegacyInstanceId && base ? *base : i.instance_id);
  }
  return std::pair{std::move(ready), writer_ready};
}

}  // namespace

CommandAnswer displays_command() { return stores::displays_json(); }

CommandAnswer display_get_command() {
  const stores::DisplaySelection selection = stores::display_select();
  json::Object answer;
  answer["choice"] = selection.display ? selection.display->id : std::string(kAllDisplays);
  answer["why"] = selection.reason;
  answer["displays"] = stores::displays_json();
  answer["allValue"] = kAllDisplays;
  return json::Value(std::move(answer));
}

// Steps in order: check the id text, require an enumerated display unless the id is "all", check
// the stored layout, write the file, notify the stores, re-read the selection and reconcile the
// window. A refusal at any step leaves the selection file untouched.
CommandAnswer display_set_command(std::string_view id, const DisplayCommandOps& ops) {
  if (!display_id_text_ok(id)) return base::err(std::string(kDisplayIdInvalid));
  const std::vector<stores::DisplayInfo> displays = stores::enumerate_displays();
  if (id != kAllDisplays) {
    const bool listed =
        std::any_of(displays.begin(), displays.end(), [&](const stores::DisplayInfo& d) { return d.id == id; });
    if (!listed) return base::err(std::string(kDisplayUnavailable));
  }
  // A stored display layout decides where the main pond stands: a choice it overrides would change nothing,
  // so it is refused with the layout named rather than answered as done.
  if (auto by_layout = stores::layout_display_select(displays);
      by_layout && (id == kAllDisplays || id != by_layout->display->id)) {
    // For example, when the layout picks display "B", a request for "A" or "all" is refused with
    // the layout's file name and "B", while "B" itself goes through.
    return base::err(fmt::format("{}:{}:{}", kDisplayLayoutDecides, stores::kDisplayLayoutFileName,
                                 by_layout->display->id));
  }
  const std::optional<Path> path = stores::display_selection_path();
  if (!path) return base::err(std::string("拿不到数据目录"));
  // The id is stored with a trailing newline as the whole file.
  if (auto written = base::fs::write_document(*path, std::string(id) + "\n"); !written) {
    return base::err("写 " + base::fs::path_utf8(*path) + ": " + written.error().io.text());
  }
  stores::notify_display_change();

  // The selection is read again after the notify, so the answer and the log give the reason for
  // the new file.
  const stores::DisplaySelection selection = stores::display_select();
  app::attach_log("display_set id=" + json::quote(id) + " result=" + selection.reason);

  std::string geometry = "none";
  if (const auto window = wallpaper(ops)) {
    (void)desktop::desktop_layout(*window);
    auto reconciled = desktop::desktop_reconcile(*window);
    // The log reads "error <text>" when reconciling failed, "reconciled" when it returned true and
    // "ok" when it returned false.
    geometry = !reconciled ? "error " + reconciled.error() : *reconciled ? "reconciled" : "ok";
  }
  app::attach_log("display_set geometry=" + geometry);
  if (ops.push_geometry) ops.push_geometry();
  return json::Value(selection.reason);
}

// This relies on display_layout_view answering an object. "experimental" is always set. With
// multi-display off, the view is returned without a "transfer" member.
CommandAnswer display_layout_get_command(const DisplayCommandOps& ops) {
  auto dir = app::resolve_data_folder();
  if (!dir) return base::err(std::move(dir.error()));
  auto view = layout_view(*dir, ops);
  if (!view) return base::err(std::move(view.error()));
  json::Object& answer = *view->as_object();
  const bool gate = multi_display_gate(ops);
  answer["experimental"] = gate;
  if (!stores::multidisplay_enabled()) return std::move(*view);

  auto layout = stores::read_display_layout(*dir);
  if (!layout) return base::err(std::move(layout.error()));
  auto journal = host::read_transfer_journal(*dir / host::kTransferJournalFolder);
  if (!journal) return base::err(std::move(journal.error()));
  // Recovery is required only when a stored layout exists and the journal check fails it; with no
  // layout it is false.
  const bool recovery_required = *layout && !host::check_transfer_recovery(*journal, **layout);
  // phase is a string from the journal, or null when there is no journal or its phase is not a
  // string.
  const json::Value* phase = *journal ? (*journal)->find("phase") : nullptr;
  auto readiness = registry_readiness(*layout);
  if (!readiness) return base::err(std::move(readiness.error()));

  json::Object transfer;
  transfer["available"] = gate;
  transfer["recoveryRequired"] = recovery_required;
  transfer["phase"] = phase && phase->is_string() ? *phase : json::Value();
  transfer["readyDisplayIds"] = std::move(readiness->first);
  transfer["writerReady"] = readiness->second;
  answer["transfer"] = std::move(transfer);
  return std::move(*view);
}

// The owner display comes from the current layout view and must be a string, otherwise
// kOwnerInvalid is answered. The answer is the commit's own result, and the window is refit and
// geometry pushed only after a commit that succeeds.
CommandAnswer display_layout_commit_command(const json::Value& config, std::uint64_t base_revision,
                                            const DisplayCommandOps& ops) {
  if (!multi_display_gate(ops)) return base::err(std::string(kMultidisplayDisabled));
  auto dir = app::resolve_data_folder();
  if (!dir) return base::err(std::move(dir.error()));
  auto view = layout_view(*dir, ops);
  if (!view) return base::err(std::move(view.error()));
  const json::Value* owner = view->find("ownerDisplayId");
  if (!owner || !owner->is_string()) return base::err(std::string(kOwnerInvalid));

  auto written = stores::commit_layout_with_turtle_capacity(*dir, config, base_revision, *owner->as_string());
  if (!written) return base::err(std::move(written.error()));
  if (const auto window = wallpaper(ops); window && ops.refit_wallpaper_window) ops.refit_wallpaper_window(*window);
  if (ops.push_geometry) ops.push_geometry();
  return std::move(*written);
}

CommandAnswer display_state_command() {
  const desktop::BackoffFlags flags = desktop::display_backoff_flags();
  return display_state_report(flags.fullscreen, flags.maximized);
}

}  // namespace commands
