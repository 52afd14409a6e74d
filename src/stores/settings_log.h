// The settings code's log lines go to the shell's attach log. Safe to call while holding the settings lock.
#pragma once

#include <string_view>

namespace stores {

void settings_log(std::string_view line);

}  // namespace stores
