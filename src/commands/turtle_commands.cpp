/*
 * Serves the custom-turtle and basking-spot commands against the resolved data folder.
 * custom_turtle_command checks the caller's label before any change and runs the request under the
 * custom-turtle lock with the runtime list. After a successful change it sends the change-event
 * script to every pond page and framework view. turtle_position_command picks candidate displays
 * from the label, then resolves the requested display and runs the store request. The bridge path
 * reuses the same locked request with changes refused.
 */
#include "commands/turtle_commands.h"

#include <optional>
#include <utility>
#include <vector>

#include "base/text.h"
#include "core/data_dir.h"
#include "host/coordinator.h"
#include "host/task_queue.h"
#include "stores/custom_turtles.h"
#include "stores/display_layout.h"
#include "stores/turtle_position.h"
#include "stores/turtle_runtime.h"

namespace commands {
namespace {

// The operation named by "op"; an absent or non-string value counts as "get".
std::string op_of(const json::Value& request) {
  const json::Value* op = request.find("op");
  return op && op->is_string() ? *op->as_string() : "get";
}

// The request under the custom-turtle lock, with the runtime list built under it.
CommandAnswer locked_request(const std::filesystem::path& dir, const json::Value& request, bool may_change) {
  // The lock guard lives until the function returns, so the runtime list is read and the request
  // runs while it is held; a failed lock returns its error.
  auto held = stores::lock_custom_turtles();
  if (!held) return base::err(std::move(held.error()));
  auto runtime = stores::turtle_runtime_list(dir);
  if (!runtime) return base::err(std::move(runtime.error()));
  return stores::custom_turtle_request(*held, dir, request, may_change, *runtime);
}

// Every pond page (held until it is ready) and every framework web view. Without a registered pond, the
// active host's page; the registry is only held for the snapshot.
void send_turtle_change(const json::Value& answer, const TurtleCommandOps& ops) {
  const std::string script = custom_turtle_changed_script(answer);
  std::optional<std::vector<host::HostInstance>> instances;
  // The registry lock is released at the end of this statement, so posting happens after the
  // snapshot; a failed lock leaves instances unset and sends the script to the active host
  // instead.
  if (auto reg = host::lock_host_registry()) instances = host::list_instances(**reg);
  if (instances) {
    for (const host::HostInstance& i : *instances) (void)host::post_host_task(i.key(), host::EnvSync{script});
  }
  // The active host gets the script only when no pond was listed or the registry could not be
  // read.
  if ((!instances || instances->empty()) && ops.host_active && ops.host_active()) {
    host::post_env_sync_to_active_host(script);
  }
  if (ops.eval_in_framework_views) ops.eval_in_framework_views(script);
}

}  // namespace

std::string custom_turtle_changed_script(const json::Value& answer) {
  return "(function send(w){try{w.dispatchEvent(new w.CustomEvent('yib-custom-turtle-changed',{detail:JSON.parse(" +
         base::text::js_string_literal(json::write_compact(answer)) +
         ")}));}catch(e){}for(var i=0;i<w.frames.length;i++){try{send(w.frames[i]);}catch(e){}}})(window);void 0";
}

CommandAnswer custom_turtle_command(const json::Value& request, std::string_view label, const TurtleCommandOps& ops) {
  // Anything but "get" counts as a change, an unrecognised op included, and the label check comes
  // before the data folder is resolved.
  const bool change = op_of(request) != "get";
  if (change) {
    if (auto panel = stores::require_layout_panel(label); !panel) return base::err(std::move(panel.error()));
  }
  auto dir = app::resolve_data_folder();
  if (!dir) return base::err(std::move(dir.error()));
  auto answer = locked_request(*dir, request, change);
  // Only a successful change is broadcast; a failed request returns its error with nothing sent.
  if (answer && change) send_turtle_change(*answer, ops);
  return answer;
}

CommandAnswer run_custom_turtle_request(const std::filesystem::path& data_dir, const json::Value& request) {
  return locked_request(data_dir, request, false);
}

CommandAnswer turtle_position_command(const json::Value& request, std::string_view label, const TurtleCommandOps& ops) {
  auto dir = app::resolve_data_folder();
  if (!dir) return base::err(std::move(dir.error()));
  std::vector<std::string> candidates;
  // The "main" window needs no panel check; its candidates are the selected displays.
  if (label == "main") {
    candidates = stores::selected_display_ids();
  } else {
    if (auto panel = stores::require_layout_panel(label); !panel) return base::err(std::move(panel.error()));
    auto active = stores::active_turtle_display_ids(*dir);
    if (!active) return base::err(std::move(active.error()));
    candidates = std::move(*active);
  }
  const json::Value* wanted = request.find("displayId");
  std::optional<std::string> requested;
  // A displayId that is missing or not a string leaves resolve_request_display with no requested
  // display.
  if (wanted && wanted->is_string()) requested = *wanted->as_string();
  auto display = stores::resolve_request_display(candidates, requested);
  if (!display) return base::err(std::move(display.error()));
  auto answer = stores::turtle_position_request(*dir, request, *display, candidates);
  if (answer && op_of(request) == "save" && ops.push_geometry) ops.push_geometry();
  return answer;
}

}  // namespace commands
