// The web-view framework's callbacks that the process entry registers: the set-up callback, which runs
// once on the main thread after the configuration's windows exist, the run-event handler, and the command
// handler of the framework windows.
#pragma once

#include "base/result.h"
#include "platform/framework.h"

namespace app {

// The set-up callback. For now it logs the stage `framework_windows_created` and starts the show-editor
// request watcher; the tray, the process-failure watchers, the shell callbacks, the legacy wallpaper
// attach and the start-up threads are still to come. An error ends the program.
base::Result<void> setup(const platform::framework::App& app);

// The run-event handler. For now it lets every run event take its course.
void on_run_event(const platform::framework::App& app, platform::framework::RunEvent& event);

// The command handler of the framework windows (the invoke dispatcher with the shell's services).
platform::framework::InvokeHandler shell_invoke_handler();

// Brings the framework window `label` to the front: shown, restored, focused. A missing window is no
// error.
void show_framework_window(const platform::framework::App& app, std::string_view label);

}  // namespace app
