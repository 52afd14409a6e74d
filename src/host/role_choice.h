// The role a host instance registers with: 2 (game-state owner) or 0 (pond), from the display layout and
// the transfer journal. The choice reads files (the layout, the journal under the save lock, the display
// selection), so a host thread makes it before it takes the host registry, never while holding it: file
// reads under the registry would stall every thread that posts to a page.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace host {

// Where the choice gets its facts. Start-up installs the real readers; a missing entry counts as an error
// (role 0).
struct RoleSources {
  // Whether multi-display mode is on.
  std::function<bool()> multidisplay_enabled;
  // The self-hosted host's data folder; an error while the host context is unset.
  std::function<base::Result<std::filesystem::path>()> data_dir;
  // The display layout document of the data folder; nullopt when there is none.
  std::function<base::Result<std::optional<json::Value>>(const std::filesystem::path& data_dir)> read_layout;
  // The transfer journal record of the journal folder ("display-transfer" in the data folder); nullopt when
  // there is none.
  std::function<base::Result<std::optional<json::Value>>(const std::filesystem::path& journal_dir)> read_journal;
  // Whether the journal and the layout agree (passes) or a recovery is required.
  std::function<base::Result<void>(const std::optional<json::Value>& journal, const json::Value& layout)>
      check_recovery;
  // The display id the main host covers; nullopt when it covers the union of all displays.
  std::function<std::optional<std::string>()> selected_display_id;
};

// The choice for the main host (no display id) or a pond of the given display. Errors met while choosing
// give role 0 without a log line. Does I/O; call it without holding the host registry.
std::uint8_t choose_instance_role(const RoleSources& sources, const std::optional<std::string>& display_id);

// The real readers: the multi-display switch, the host context's data folder, the display layout, the
// transfer journal with its recovery check, and the display selection.
RoleSources default_role_sources();

// The process-wide sources that host threads use: default_role_sources until start-up installs the full
// set (a later call replaces them).
void set_role_sources(RoleSources sources);
RoleSources role_sources();

}  // namespace host
