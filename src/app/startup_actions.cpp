/*
 * Thread bodies for the start-up switches: each sleeps a fixed delay so the window or wallpaper
 * page can load, then acts once, showing "editor" or "settings" or sending the weather preview
 * script.
 */
#include "app/startup_actions.h"

#include "app/panels.h"
#include "app/relays.h"
#include "base/clock.h"

namespace app {

void delayed_show_editor(platform::framework::App app) {
  base::clock::sleep_ms(kDelayedShowMs);
  show_window(app, "editor");
}

void delayed_show_settings(platform::framework::App app) {
  base::clock::sleep_ms(kDelayedShowMs);
  show_window(app, "settings");
}

std::string weather_preview_script(bool rain) {
  // The "&&" guard makes the script do nothing when the page has no listener; rain=true passes 1.
  return std::string("window.livelyPropertyListener && window.livelyPropertyListener('weather', ") + (rain ? "1" : "0") +
         ")";
}

void delayed_weather_preview(platform::framework::App app, bool rain) {
  base::clock::sleep_ms(kWeatherPreviewDelayMs);
  eval_in_wallpaper(app, weather_preview_script(rain));
}

}  // namespace app
