// Fills the slots of the host reports, the diagnostics probe, first run and autostart in the dispatchers'
// shared record. The shell version and the windows are the shell's to fill.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "commands/autostart.h"
#include "commands/host_ops.h"
#include "commands/host_reports.h"
#include "platform/types.h"

namespace commands {

inline void add_host_command_ops(HostCommandOps& s, PointerCaptureDiag capture_diag = {}) {
  s.geometry_report = [](std::optional<platform::Hwnd> window) -> base::Result<std::string> {
    return geometry_report(window);
  };
  s.diag_probe_write = [capture_diag](const std::filesystem::path& dir, std::string_view line) {
    return diag_probe_write(dir, line, capture_diag);
  };
  s.machine_id = &machine_id_compute;
  s.reconcile_attach_answer = &reconcile_attach_answer;
  s.game_state_receipt = &game_state_receipt;
  s.game_state_report = &game_state_report;
  s.capabilities_report = &capabilities_report;
  s.topology_snapshot = []() -> base::Result<json::Value> { return topology_snapshot(); };
  s.instance_context_report = [](std::optional<platform::Hwnd> window,
                                 std::string_view label) -> base::Result<json::Object> {
    return instance_context_report(window, label);
  };
  s.autostart_query = []() -> base::Result<bool> { return autostart_query(); };
  s.autostart_apply = &autostart_apply;
  s.firstrun_should_ask = []() -> base::Result<bool> { return firstrun_should_ask(); };
  s.firstrun_answer = &firstrun_answer;
}

}  // namespace commands
