// The delayed actions of the command-line switches "--editor", "--settings" and "--weather=": each runs on
// a short-lived thread of its own that set-up starts, waits until the window or the page has had time to
// load, acts once and ends.
#pragma once

#include <cstdint>
#include <string>

#include "platform/framework.h"

namespace app {

// How long each action waits after set-up started it (clock time).
inline constexpr std::int64_t kDelayedShowMs = 1500;
inline constexpr std::int64_t kWeatherPreviewDelayMs = 2500;

// Thread bodies: sleep 1.5 s, then show_window "editor" / "settings".
void delayed_show_editor(platform::framework::App app);
void delayed_show_settings(platform::framework::App app);

// Thread body: sleep 2.5 s, then hand the wallpaper page's weather preview hook 1 (rain) or 0 through
// eval_in_wallpaper. A page without the hook ignores the script.
void delayed_weather_preview(platform::framework::App app, bool rain);

// "window.livelyPropertyListener && window.livelyPropertyListener('weather', 1)" (0 without rain).
std::string weather_preview_script(bool rain);

}  // namespace app
