#include "app/geometry.h"

#include <atomic>
#include <memory>
#include <utility>

#include "core/attach_log.h"
#include "app/process_watchers.h"
#include "app/relays.h"
#include "base/clock.h"
#include "base/mutex.h"
#include "base/once.h"
#include "commands/host_reports.h"
#include "desktop/desktop_layer.h"
#include "host/wallpaper_container.h"

namespace app {

namespace fw = platform::framework;

namespace {

base::Mutex<std::optional<std::string>>& last_geometry_text() {
  static base::NoDestructor<base::Mutex<std::optional<std::string>>> cell;
  return *cell;
}
std::atomic<bool> g_geometry_logged{false};

base::Mutex<std::shared_ptr<const GeometryReport>>& report_source() {
  static base::NoDestructor<base::Mutex<std::shared_ptr<const GeometryReport>>> cell;
  return *cell;
}

}  // namespace

void set_geometry_report(GeometryReport report) {
  auto source = report ? std::make_shared<const GeometryReport>(std::move(report)) : nullptr;
  *report_source().lock() = std::move(source);
}

std::string geometry_script(const std::string& geometry_text) {
  return "window.__yibGeom&&Object.assign(window.__yibGeom," + geometry_text + ");0";
}

void push_geometry(const fw::App& app) {
  std::shared_ptr<const GeometryReport> report = *report_source().lock();
  const std::optional<platform::Hwnd> window = wallpaper_hwnd(app);
  const std::string text = report ? (*report)(window) : commands::geometry_report(window);

  bool changed = false;
  {
    // A lock left poisoned by a failed holder is used all the same: it holds only a text.
    auto last = last_geometry_text().lock();
    changed = !*last || **last != text;
    if (changed) *last = text;
  }
  const bool logged_before = g_geometry_logged.exchange(true);
  if (!logged_before) {
    attach_log("geometry " + text);
  } else if (changed) {
    attach_log("geometry updated " + text);
  }
  if (changed) eval_in_wallpaper(app, geometry_script(text));
}

void geometry_settle_thread(fw::App app) {
  for (std::int64_t delay : kSettlePushDelaysMs) {
    base::clock::sleep_ms(delay);
    push_geometry(app);
  }
}

void geometry_poll_thread(fw::App app) {
  for (;;) {
    base::clock::sleep_ms(kGeometryPollMs);
    push_geometry(app);
  }
}

void on_wallpaper_resize(const fw::Window& main, std::int32_t, std::int32_t, std::int32_t width, std::int32_t height) {
  width = std::max<std::int32_t>(width, 1);
  height = std::max<std::int32_t>(height, 1);
  std::uint32_t dpi = 96;
  if (auto handle = fw::native_handle(main)) dpi = host::dpi_for_window(*handle);
  const double scale = static_cast<double>(dpi) / 96.0;
  (void)fw::with_webview(main, [scale, width, height](platform::webview::Controller c, platform::webview::Environment) {
    legacy_scale_trial(c, scale, width, height);
  });
}

void set_legacy_geometry_listener(const fw::App&, const fw::Window& main) {
  desktop::set_geometry_listener([main](std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) {
    on_wallpaper_resize(main, x, y, w, h);
  });
}

void refit_wallpaper_window(platform::Hwnd window) { (void)desktop::desktop_layout(window); }

void reset_geometry_for_testing() {
  *last_geometry_text().lock() = std::nullopt;
  g_geometry_logged = false;
  *report_source().lock() = nullptr;
}

}  // namespace app
