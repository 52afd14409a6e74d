// The shell-side operations that layers below the shell call back into (show or hide a panel, start an
// update check, reveal the retired note, pass a settings snapshot or a save notice to the framework
// windows), handed over once by the framework set-up; and the fixed answer of the retired desktop organizer.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace app {

// Nine operations, each optional (an empty function is an empty slot). Each keeps its own copy of the
// framework's application handle, only posts work to the framework's event loop or takes the locks of the
// page relays, and never fails toward its caller, so any thread may call any of them, also concurrently.
// Copies of the table share the callables' captured state.
struct ShellCallbacks {
  // Desktop-organizer edit notice with the payload text (JSON, or not); answers nothing.
  std::function<void(std::string payload)> on_organizer_edit;
  // Answers the error object {"error": organizer_retired_message()}.
  std::function<json::Value()> on_show_organizer;
  // Shows the window "editor"; answers null.
  std::function<json::Value()> on_show_editor;
  // Reveals the retired note; answers null, or {"error": text} when it cannot.
  std::function<json::Value()> on_show_notes;
  // Starts the interactive update check on a thread of its own; answers the string "checking" at once.
  std::function<json::Value()> on_check_update;
  // Hide the window "editor" / "settings" and give the foreground to the shell window; answer null.
  std::function<json::Value()> on_hide_editor;
  std::function<json::Value()> on_hide_settings;
  // Pushes a settings snapshot or store-mirror text that came from a pond page to the framework windows.
  std::function<void(std::string_view payload)> on_settings_snapshot;
  // Tells the framework windows that the game save changed.
  std::function<void()> on_save_notify;
};

// Stores the table once for the process. A later call drops its table and keeps the first; no log line.
void set_shell_callbacks(ShellCallbacks table);
// A copy of the stored table, or nullopt until set-up stored one. Never fails; any thread.
std::optional<ShellCallbacks> shell_callbacks();

// "收纳功能已下线" in a Chinese UI, else "Desktop organizer has been retired": the failure text of every
// command of the retired desktop organizer. Asks the UI language anew at every call.
std::string organizer_retired_message();

}  // namespace app
