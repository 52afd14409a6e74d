// The shell's information box: the notices of the tray menu, the organizer restore at start, the update
// flow and the desktop-conflict notice all go through it, so each shows the same way.
#pragma once

#include <string_view>

namespace app {

// Logs "dialog shown", then shows a message box without owner window (information icon, brought to the
// foreground, topmost) with `text` under the title `caption`, and returns when the user has closed it;
// the button is not used. Modal on the calling thread: any thread may call it, and that thread's own
// windows keep being served while the box is open. A box the system refuses to show returns at once.
void info_dialog(std::string_view caption, std::string_view text);

}  // namespace app
