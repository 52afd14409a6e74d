#include "app/setup.h"

#include "app/core/startup_stage.h"
#include "app/single_instance.h"
#include "app/uri_scheme.h"
#include "commands/invoke_framework.h"

namespace app {

namespace fw = platform::framework;

base::Result<void> setup(const fw::App& app) {
  startup_stage("framework_windows_created");
  start_show_editor_watcher([app] { show_framework_window(app, "editor"); });
  return {};
}

void on_run_event(const fw::App&, fw::RunEvent&) {}

fw::InvokeHandler shell_invoke_handler() {
  commands::InvokeServices services;
  services.own_origins = {fw::custom_scheme_origin(kSchemeName)};
  return commands::framework_invoke_handler(std::move(services));
}

void show_framework_window(const fw::App& app, std::string_view label) {
  auto window = fw::get_window(app, label);
  if (!window) return;
  (void)fw::show(*window);
  (void)fw::unminimize(*window);
  (void)fw::set_focus(*window);
}

}  // namespace app
