// The turtle commands: custom turtle designs and placements (`yib_custom_turtle`) with the change event
// "yib-custom-turtle-changed", and the basking spot (`yib_turtle_position`), for the framework windows and,
// read-only where the stores say so, for the pond pages.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "commands/command_set.h"

namespace commands {

// What the framework side of the turtle commands needs of the shell.
struct TurtleCommandOps {
  // Runs a script in every framework web view; failures are ignored.
  std::function<void(std::string_view script)> eval_in_framework_views;
  // The self-hosted host is the wallpaper.
  std::function<bool()> host_active;
  // Hands the wallpaper page its geometry when it changed.
  std::function<void()> push_geometry;
};

// Dispatches "yib-custom-turtle-changed" with `answer` in the window and, recursively, every frame.
std::string custom_turtle_changed_script(const json::Value& answer);

// `yib_custom_turtle` of a framework window labelled `label`: every operation but "get" only from "editor"
// and "settings"; under the custom-turtle lock with the runtime list. After a change every pond page and
// every framework web view hears of it.
CommandAnswer custom_turtle_command(const json::Value& request, std::string_view label, const TurtleCommandOps& ops);

// The bridge's `yib_custom_turtle`: the same request under the lock; pond pages may only read.
CommandAnswer run_custom_turtle_request(const std::filesystem::path& data_dir, const json::Value& request);

// `yib_turtle_position` of a framework window: "main" addresses the displays the wallpaper covers, the
// panels the active turtle displays. A save pushes the wallpaper's geometry afterwards.
CommandAnswer turtle_position_command(const json::Value& request, std::string_view label, const TurtleCommandOps& ops);

}  // namespace commands
