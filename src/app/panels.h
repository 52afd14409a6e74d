// The framework windows the shell opens and hides by label, the window-event handler that turns a panel's
// close request into a hide, the upgrade-notes window, and the answers of the retired organizer and notes.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/framework.h"

namespace app {

// Brings the window with `label` to the front: show, restore, top of the z-order, focus. Each step's
// failure is ignored. A missing window prints one line to standard output and changes nothing. Any thread.
void show_window(const platform::framework::App& app, std::string_view label);

// Hide the control panel / the settings window and give the keyboard back to the desktop. Any thread.
void hide_editor_window(const platform::framework::App& app);
void hide_settings_window(const platform::framework::App& app);

// The framework's window-event handler (main thread). Only close requests are handled.
void on_window_event(const platform::framework::Window& window, platform::framework::WindowEvent& event);

// Exports the retired note and shows it in the file explorer. The failure text otherwise ("No previous note
// was saved" when there is none).
base::Result<void> reveal_retired_note(const platform::framework::App& app);

// Opens the What's-new window when the upgrade-notes marker reads "pending". Once per process, by set-up.
void open_upgrade_notes(const platform::framework::App& app);

inline constexpr std::string_view kUpgradeNotesLabel = "upgrade-notes";

}  // namespace app
