/*
 * Serves the weather commands from the resolved data folder. The setter and publisher hand the
 * stores broadcast_real_weather as their callback, so the stores decide when a new state reaches
 * every registered pond page.
 */
#include "commands/weather_commands.h"

#include <utility>

#include "base/text.h"
#include "core/data_dir.h"
#include "host/coordinator.h"
#include "host/task_queue.h"
#include "stores/real_weather.h"

namespace commands {

std::string real_weather_event_script(const json::Value& state) {
  // The state goes in as a JavaScript string literal that the page parses, so any JSON text yields
  // a valid script.
  return "window.dispatchEvent(new CustomEvent('yib-real-weather',{detail:JSON.parse(" +
         base::text::js_string_literal(json::write_compact(state)) + ")}));void 0";
}

void broadcast_real_weather(const json::Value& state) {
  const std::string script = real_weather_event_script(state);
  // Each post's result is dropped, so one unreachable page does not stop the rest.
  for (const host::HostInstance& instance : host::list_instances()) {
    (void)host::post_host_task(instance.key(), host::EnvSync{script});
  }
}

CommandAnswer weather_get_command() {
  auto dir = app::resolve_data_folder();
  if (!dir) return base::err(std::move(dir.error()));
  return stores::real_weather_state(*dir);
}

CommandAnswer weather_set_command(const json::Value& config) {
  auto dir = app::resolve_data_folder();
  if (!dir) return base::err(std::move(dir.error()));
  return stores::replace_weather_config(*dir, config, &broadcast_real_weather);
}

CommandAnswer weather_publish(const std::filesystem::path& data_dir, const json::Value& report) {
  return stores::publish_real_weather(data_dir, report, &broadcast_real_weather);
}

}  // namespace commands
