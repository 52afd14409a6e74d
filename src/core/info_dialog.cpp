/*
 * Logs a fixed line before showing the box, so the log records the dialog even while the box
 * blocks the thread.
 */
#include "core/info_dialog.h"

#include "core/attach_log.h"
#include "platform/dialog.h"

namespace app {

void info_dialog(std::string_view caption, std::string_view text) {
  attach_log("dialog shown");
  (void)platform::message_box({}, text, caption,
                              platform::kMbIconInformation | platform::kMbSetForeground | platform::kMbTopmost);
}

}  // namespace app
