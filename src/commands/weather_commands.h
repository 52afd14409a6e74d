// The weather commands: the state for the panels and the pond pages, the panels' new configuration, the
// leading pond page's report, and the page event "yib-real-weather" that carries the state to every pond.
#pragma once

#include <filesystem>
#include <string>

#include "base/json.h"
#include "commands/command_set.h"

namespace commands {

// "window.dispatchEvent(new CustomEvent('yib-real-weather',{detail:<state>}));void 0", the state going in as
// a JSON string literal the page parses.
std::string real_weather_event_script(const json::Value& state);

// Posts the event to every registered pond page (run once its page is ready); a poisoned registry or a
// failed post reaches nobody and is not an error.
void broadcast_real_weather(const json::Value& state);

// `yib_weather_get`: the state of the data folder.
CommandAnswer weather_get_command();
// `yib_weather_set`: replaces the configuration and tells every pond.
CommandAnswer weather_set_command(const json::Value& config);
// The bridge's `yib_weather_publish` from the main host's page.
CommandAnswer weather_publish(const std::filesystem::path& data_dir, const json::Value& report);

}  // namespace commands
