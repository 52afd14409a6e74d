// The wallpaper geometry to the page: the page global `__yibGeom` follows the virtual screen, the
// wallpaper window and the work area. push_geometry hands the page the geometry text when it changed; two
// background threads push after start-up and whenever an input may have changed; the legacy wallpaper window (the framework
// window "main") adjusts its web view's scale and bounds after every move.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/framework.h"
#include "platform/types.h"

namespace app {

// The geometry text of a window (GeometryReport of the host commands): a compact JSON object with the
// sixteen integers vx..vh, wx..wh, hx..hh, ax..ah. Never fails.
using GeometryReport = std::function<std::string(std::optional<platform::Hwnd> window)>;

// Replaces where push_geometry takes the geometry text from (the host commands' geometry_report); an
// empty function restores that. Any thread.
void set_geometry_report(GeometryReport report);

// Computes the geometry of wallpaper_hwnd and, when its text differs from the last one handed to the page
// (or none was), runs "window.__yibGeom&&Object.assign(window.__yibGeom,<text>);0" in the wallpaper page.
// The first push of the process logs "geometry <text>", a later changed one "geometry updated <text>".
// Any thread, several at once: of two pushes with the same new text only one reaches the page.
void push_geometry(const platform::framework::App& app);

// The script push_geometry runs for a geometry text.
std::string geometry_script(const std::string& geometry_text);

// Pause before each of the settle thread's three pushes, and the poll thread's period (clock time).
inline constexpr std::int64_t kSettlePushDelaysMs[3] = {700, 1200, 2000};
inline constexpr std::int64_t kGeometryPollMs = 1000;

// Pushes about 0.7 s, 1.9 s and 3.9 s from now, on the shared thread of base::run_later (no thread of its
// own waits for them). Returns at once.
void geometry_settle_thread(platform::framework::App app);
// Thread body, for the life of the process: pushes every second, and on a display change (see
// stores::subscribe_display_changes) at once. While window moves are reported (desktop::
// window_moves_reported) it pushes only after a display change or a move of a window of this process or
// of an ancestor of the wallpaper window, at most once a second, and sleeps in between.
void geometry_poll_thread(platform::framework::App app);

// The geometry listener of the legacy path, bound to the framework window "main": width and height are
// raised to at least 1, the scale is the window's DPI / 96 (1.0 without its handle), and the framework is
// asked to run legacy_scale_trial on the window's web view. x and y are not used. Only queues work.
void on_wallpaper_resize(const platform::framework::Window& main, std::int32_t x, std::int32_t y, std::int32_t width,
                         std::int32_t height);

// Makes on_wallpaper_resize of `main` the desktop layout's geometry listener (replacing any earlier one).
void set_legacy_geometry_listener(const platform::framework::App& app, const platform::framework::Window& main);

// Re-applies the desktop layout to the wallpaper window; a failure is dropped without a log line.
void refit_wallpaper_window(platform::Hwnd window);

// Forgets the last geometry text, the first-push flag and a replaced report source. Tests only.
void reset_geometry_for_testing();

}  // namespace app
