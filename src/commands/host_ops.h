// The operations behind the host-report, first-run and autostart commands, which both dispatchers serve
// (the framework windows' invoke dispatcher and the pond pages' bridge). An empty entry is an operation this
// build does not have; its command answers command_unavailable.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "platform/types.h"

namespace commands {

struct HostCommandOps {
  // Host reports: the geometry of a window (text), a diagnostics line of a page written in the data folder,
  // the machine id, the shell version, the attachment re-check of a window (text), the game-state receipt
  // and its report (text), the capability report, the display topology, the instance context of a window
  // for a caller label.
  std::function<base::Result<std::string>(std::optional<platform::Hwnd> window)> geometry_report;
  std::function<base::Result<void>(const std::filesystem::path& data_folder, std::string_view line)> diag_probe_write;
  std::function<base::Result<std::string>()> machine_id;
  std::function<std::string()> shell_version;
  std::function<base::Result<std::string>(std::optional<platform::Hwnd> window)> reconcile_attach_answer;
  std::function<void(bool enabled)> game_state_receipt;
  std::function<std::string()> game_state_report;
  std::function<json::Object()> capabilities_report;
  std::function<base::Result<json::Value>()> topology_snapshot;
  std::function<base::Result<json::Object>(std::optional<platform::Hwnd> window, std::string_view caller_label)>
      instance_context_report;

  // First run and autostart.
  std::function<base::Result<bool>()> autostart_query;
  std::function<base::Result<bool>(bool enabled)> autostart_apply;
  std::function<base::Result<bool>()> firstrun_should_ask;
  std::function<base::Result<std::string>(std::string_view choice)> firstrun_answer;
};

}  // namespace commands
