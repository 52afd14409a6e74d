#include "app/geometry.h"

#include <atomic>
#include <memory>
#include <utility>

#include "core/attach_log.h"
#include "app/process_watchers.h"
#include "app/relays.h"
#include "base/clock.h"
#include "base/thread.h"
#include "base/cond.h"
#include "base/mutex.h"
#include "base/once.h"
#include "commands/host_reports.h"
#include "desktop/backoff.h"
#include "desktop/desktop_layer.h"
#include "host/wallpaper_container.h"
#include "platform/process.h"
#include "platform/window.h"
#include "stores/display_layout.h"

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

base::WakeSignal& geometry_wake() {
  static base::NoDestructor<base::WakeSignal> signal;
  return *signal;
}

// The wallpaper window of the latest push, for the move listener.
std::atomic<std::uintptr_t> g_geometry_window{0};

// How far up from the wallpaper window a moved ancestor is looked for (the shell nests it two or three deep).
constexpr int kAncestorDepth = 8;

// Whether a window's move can change the geometry: any window of this process (the wallpaper window, a
// framework window standing in for it, a host window about to take its place) or an ancestor of the
// wallpaper window (the shell's windows it sits in). An empty handle, which says the reporting started
// or stopped, counts as well. Runs on the hook's thread for every move of every window: a few cheap queries.
bool move_matters(platform::Hwnd moved) {
  if (!moved) return true;
  if (platform::get_window_thread_process_id(moved).process_id == platform::process::current_pid()) return true;
  platform::Hwnd w{g_geometry_window.load(std::memory_order_relaxed)};
  for (int depth = 0; w && depth < kAncestorDepth; ++depth) {
    w = platform::get_ancestor(w, platform::kGaParent);
    if (w == moved) return true;
  }
  return false;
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
  g_geometry_window.store(window ? window->raw : 0, std::memory_order_relaxed);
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
  std::int64_t at = 0;
  for (std::int64_t delay : kSettlePushDelaysMs) {
    at += delay;
    base::run_later(at, "yib-geometry-settle", [app] { push_geometry(app); });
  }
}

void geometry_poll_thread(fw::App app) {
  static const bool subscribed = [] {
    stores::subscribe_display_changes([] { geometry_wake().wake(); });
    desktop::set_window_move_listener([](platform::Hwnd moved) {
      if (move_matters(moved)) geometry_wake().wake();
    });
    return true;
  }();
  (void)subscribed;
  std::int64_t last = base::clock::steady_ms();
  for (;;) {
    if (desktop::window_moves_reported()) {
      // Every input has its signal: sleep until one comes, then look at most once per period however
      // fast the changes come (a window dragged across the screen).
      (void)geometry_wake().wait_until(base::clock::kNoDeadline);
      const std::int64_t due = last + kGeometryPollMs;
      if (const std::int64_t now = base::clock::steady_ms(); now < due) base::clock::sleep_ms(due - now);
    } else {
      (void)geometry_wake().wait_until(last + kGeometryPollMs);
    }
    push_geometry(app);
    last = base::clock::steady_ms();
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
