/*
 * Runs one wallpaper host per thread: the main host (no display id) or a display pond, each a
 * child window inside the desktop's wallpaper container. host_thread_main finds the container
 * under Progman, creates and sizes the window, registers the instance to get its key, lets the
 * installed page hooks build the web view, sends the window to the starter through a one-shot
 * sender and then runs the message loop. Each thread keeps its own HostWindowContext (window,
 * sink, controller, web view, key, visibility flags), while services and page hooks are installed
 * process-wide and read as shared snapshots. Other threads queue tasks per instance key, and
 * kWmHostTask makes the window procedure drain them through handle_task. WM_DESTROY unregisters
 * the instance, drops its queue and posts the quit that ends the loop.
 */
#include "host/host_window.h"

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "base/once.h"
#include "base/per_thread.h"
#include "base/text.h"
#include "host/host_log.h"
#include "host/role_choice.h"
#include "host/task_queue.h"
#include "host/wallpaper_container.h"
#include "platform/com.h"
#include "platform/framework_globals.h"
#include "platform/message.h"
#include "platform/process.h"

namespace host {

using platform::Hwnd;
namespace wv = platform::webview;

namespace {

// Class style bits combined in the register_class call of host_thread_main.
inline constexpr std::uint32_t kCsVredraw = 0x0001;
inline constexpr std::uint32_t kCsHredraw = 0x0002;

// ---- installed neighbours ----

struct Installed {
  // Guards both pointers. Readers copy the shared_ptr under the lock and use that snapshot after
  // releasing it, so a later set_host_services or set_host_page_hooks swaps the pointer without
  // touching a snapshot still in use.
  std::mutex mu;
  // Default-constructed with every function empty, so a caller before installation finds unset
  // members and never a null pointer.
  std::shared_ptr<const HostServices> services = std::make_shared<HostServices>();
  std::shared_ptr<const HostPageHooks> hooks = std::make_shared<HostPageHooks>();
};
Installed& installed() {
  // Built on the first call; a function-local static is initialised once even when several threads
  // call at the same time.
  static base::NoDestructor<Installed> cell;
  return *cell;
}
// Returns a snapshot; the members stay usable after the lock is released, even if new services are
// installed meanwhile.
std::shared_ptr<const HostServices> services() {
  std::lock_guard<std::mutex> lk(installed().mu);
  return installed().services;
}
std::shared_ptr<const HostPageHooks> hooks() {
  std::lock_guard<std::mutex> lk(installed().mu);
  return installed().hooks;
}

// The last (display DPI, window DPI) pair host_dpi_report logged, packed; all ones before the first.
std::atomic<std::uint64_t> g_last_dpi_pair{~std::uint64_t{0}};

// The raw handle as a signed 64-bit number, used as the window's part of an InstanceKey, in
// registry calls and for the main host handle.
std::int64_t handle_value(Hwnd h) { return static_cast<std::int64_t>(h.raw); }

// Prefers the installed run_script hook; without it the script goes straight to this thread's web
// view, and with neither it is dropped.
void run_script(const HostPageHooks& h, SharedScript script, std::string_view tag) {
  if (h.run_script) {
    h.run_script(std::move(script), tag);
    return;
  }
  if (auto web_view = host_web_view()) run_page_script(*web_view, std::move(script), tag);
}
// Wraps an owned script in the shared form so both paths take one type.
void run_script(const HostPageHooks& h, std::string script, std::string_view tag) {
  run_script(h, std::make_shared<const std::string>(std::move(script)), tag);
}

// An unset page_is_ready hook counts as not ready, so ready-only tasks are held or dropped.
bool page_ready(const HostPageHooks& h) { return h.page_is_ready && h.page_is_ready(); }

// Without the hook pause reasons are ignored; the window's visibility is handled separately by
// show_per_state.
void set_pause(const HostPageHooks& h, std::string_view reason, bool on) {
  if (h.set_pause_reason) h.set_pause_reason(reason, on);
}

// Shown only when visible and not unavailable: visible=true with unavailable=true still hides it,
// as does visible=false alone.
void show_per_state(const HostWindowContext& ctx) {
  (void)platform::show_window(ctx.hwnd, !ctx.unavailable && ctx.visible ? platform::kSwShow : platform::kSwHide);
}

}  // namespace

// Replaces the whole set at once; members left unset in `s` become unset, not kept from before.
void set_host_services(HostServices s) {
  std::lock_guard<std::mutex> lk(installed().mu);
  installed().services = std::make_shared<const HostServices>(std::move(s));
}

void set_host_page_hooks(HostPageHooks h) {
  std::lock_guard<std::mutex> lk(installed().mu);
  installed().hooks = std::make_shared<const HostPageHooks>(std::move(h));
}

// Both return copies, so a caller holding one is unaffected by a later install.
HostServices host_services() { return *services(); }
HostPageHooks host_page_hooks() {
  std::lock_guard<std::mutex> lk(installed().mu);
  return *installed().hooks;
}

// Resets the DPI memo as well, so the next host_dpi_report logs even an unchanged pair.
void reset_host_window_for_testing() {
  set_host_services({});
  set_host_page_hooks({});
  g_last_dpi_pair.store(~std::uint64_t{0});
}

// ---- context ----

HostWindowContext& host_window_context() {
  // The context of the calling thread; every accessor below reads the caller's own window, key and
  // web view.
  return base::PerThread<HostWindowContext>::get();
}

// Exact match only: "--autostart=1" does not count. A true result makes the sink lookup wait
// longer.
bool launched_with_autostart() {
  for (const std::string& arg : platform::process::args()) {
    if (arg == "--autostart") return true;
  }
  return false;
}

std::optional<std::string> host_display_id() { return host_window_context().display_id; }
std::optional<InstanceKey> host_instance_key() { return host_window_context().key; }
// A null handle means no window yet, reported as nullopt.
std::optional<Hwnd> host_window_handle() {
  const Hwnd h = host_window_context().hwnd;
  return h ? std::optional<Hwnd>(h) : std::nullopt;
}
std::optional<Hwnd> host_sink_window() {
  const Hwnd h = host_window_context().sink;
  return h ? std::optional<Hwnd>(h) : std::nullopt;
}
std::optional<wv::Controller> host_controller() {
  const auto& c = host_window_context().controller;
  return c ? std::optional<wv::Controller>(c) : std::nullopt;
}
std::optional<wv::WebView> host_web_view() {
  const auto& w = host_window_context().web_view;
  return w ? std::optional<wv::WebView>(w) : std::nullopt;
}

// Closes the controller, then drops both references; a second call finds no controller and only
// clears again.
void close_host_controller() {
  HostWindowContext& ctx = host_window_context();
  if (ctx.controller) (void)wv::close(ctx.controller);
  ctx.controller = {};
  ctx.web_view = {};
}

// Keeps the pair only while this thread has a window, so a web view never outlives a window that
// failed or went away.
void store_host_web_view(wv::Controller controller, wv::WebView web_view) {
  HostWindowContext& ctx = host_window_context();
  if (!ctx.hwnd) return;  // the references are released on return
  ctx.controller = std::move(controller);
  ctx.web_view = std::move(web_view);
}

// ---- geometry ----

base::Result<platform::Rect> host_target_rect() {
  // A pond takes its own display's rect, and fails with DISPLAY_UNAVAILABLE when the display is
  // gone or enumerate_displays is unset. The main host takes select_display's choice, or the union
  // of all displays when that hook is unset or chooses none.
  const auto s = services();
  const auto& display_id = host_window_context().display_id;
  if (display_id) {
    const auto displays = s->enumerate_displays ? s->enumerate_displays() : std::vector<HostDisplay>{};
    for (const HostDisplay& d : displays) {
      if (d.id == *display_id) return d.rect;
    }
    return base::err("DISPLAY_UNAVAILABLE");
  }
  if (s->select_display) {
    if (auto chosen = s->select_display()) return chosen->rect;
  }
  return display_union();
}

// A pond uses its display's listed DPI; the main host, or a pond whose display is not listed,
// falls back to the window's own DPI.
std::uint32_t host_display_dpi(Hwnd window) {
  const auto& display_id = host_window_context().display_id;
  if (display_id) {
    const auto s = services();
    const auto displays = s->enumerate_displays ? s->enumerate_displays() : std::vector<HostDisplay>{};
    for (const HostDisplay& d : displays) {
      if (d.id == *display_id) return d.dpi;
    }
  }
  return dpi_for_window(window);
}

void host_dpi_report(Hwnd window, std::uint32_t display_dpi) {
  const std::uint32_t window_dpi = platform::get_dpi_for_window(window);
  // Display DPI in the high 32 bits, window DPI in the low: 144 and 96 pack to (144 << 32) | 96.
  // Exchanging and comparing logs each new pair once.
  const std::uint64_t pair = (std::uint64_t{display_dpi} << 32) | window_dpi;
  if (g_last_dpi_pair.exchange(pair) == pair) return;
  // Percent of 96 in integer division: 144 gives 150, 120 gives 125. "stale_tree" marks a window
  // whose DPI lags behind the display's.
  host_line(fmt::format("dpi display={}({}%) window={}({}) authority=display {}", display_dpi, display_dpi * 100 / 96,
                        window_dpi, window_dpi * 100 / 96, display_dpi == window_dpi ? "match" : "stale_tree"));
}

void host_layout(Hwnd window, Hwnd sink, std::string_view why) {
  const std::uint32_t dpi = host_display_dpi(window);
  host_dpi_report(window, dpi);
  auto target = host_target_rect();
  // No target (a pond's display is gone): the window is hidden and the controller keeps its old
  // bounds.
  if (!target) {
    (void)platform::show_window(window, platform::kSwHide);
    return;
  }
  // The target is in screen coordinates but the window is a child of the sink, so it is mapped
  // into the sink's client space. A sink whose client origin sits at screen (-1920, 0) turns
  // target (0, 0) into (1920, 0). If the mapping fails the screen point is kept.
  const platform::Point screen{target->left, target->top};
  platform::Point client = screen;
  if (auto mapped = platform::map_window_points({}, sink, {screen}); mapped && !mapped->empty()) client = mapped->front();
  const std::int32_t width = target->width();
  const std::int32_t height = target->height();
  host_line(fmt::format("[layout] why={} dpi={} pad=0 want={}x{} screen=({},{}) client=({},{})", why, dpi, width,
                        height, screen.x, screen.y, client.x, client.y));
  // Shown only as its state allows: a layout (a DPI change, a fleet relayout) never undoes the user's Hide
  // or an unavailable pond's hiding.
  const HostWindowContext& ctx = host_window_context();
  // A window that is not this thread's own is always shown; the thread's own window follows the
  // same rule as show_per_state.
  const bool show = window != ctx.hwnd || (!ctx.unavailable && ctx.visible);
  // Moves and sizes in one call without activating or changing z-order; z-order is set separately
  // by host_zorder_bottom.
  auto placed = platform::set_window_pos(window, {}, {client.x, client.y, client.x + width, client.y + height},
                                         (show ? platform::kSwpShowWindow : 0u) | platform::kSwpNoActivate |
                                             platform::kSwpNoZOrder);
  if (placed) {
    host_line(fmt::format("[{}] set_window_pos ok", why));
  } else {
    host_line(fmt::format("error [layout] why={} set_window_pos err={} win32={}", why, placed.error().message,
                          placed.error().code));
  }
  // Read back to check the placement: a window smaller than the wanted size is logged as
  // union_not_covered.
  if (auto r = platform::get_window_rect(window)) {
    host_line(fmt::format("[{}] get_window_rect=({},{})-({},{}) = {}x{} union={}x{} {}", why, r->left, r->top, r->right,
                          r->bottom, r->width(), r->height(), width, height,
                          r->width() < width || r->height() < height ? "union_not_covered" : "covers_union"));
  }
  const auto h = hooks();
  // Bounds reach the web view only once a controller exists; the "after_window" layout before
  // creation logs window_only.
  if (host_controller()) {
    if (h->apply_controller_bounds) h->apply_controller_bounds(window, width, height, why);
  } else {
    host_line(fmt::format("[layout] why={} stage=window_only", why));
  }
}

// Sends the window to the bottom of its siblings while keeping its position and size, and without
// activating it.
platform::SysResult<void> host_zorder_bottom(Hwnd window) {
  return platform::set_window_pos(window, platform::kHwndBottom, {},
                                  platform::kSwpNoMove | platform::kSwpNoSize | platform::kSwpNoActivate);
}

platform::SysResult<void> destroy_host_window(Hwnd window) { return platform::destroy_window(window); }

// Works in a fixed order: controller closed, then window destroyed, then the error sent.
// window_exists is false for failures before CreateWindowExW, when there is nothing to destroy.
void report_host_start_failure(base::OneShotSender<HostStartReport>& report, bool window_exists, Hwnd window,
                               std::string error) {
  HostWindowContext& ctx = host_window_context();
  close_host_controller();  // never destroy a window under a live web view
  if (window_exists) {
    // Set around the destroy so on_destroy, which runs inside it, logs the cause as
    // startup_failed_cleanup.
    ctx.destroying_half_built = true;
    (void)platform::destroy_window(window);
    ctx.destroying_half_built = false;
    host_line("host window_destroyed reason=half_built");
  }
  // Only the main host (no display id) clears the published main window handle; a failed pond
  // leaves it alone.
  if (!ctx.display_id) set_main_host_window(0);
  host_line("error host start_failed err=" + error);
  (void)report.send(base::err(std::move(error)));
}

// ---- the thread ----

void host_thread_main(HostThreadArgs args) {
  HostWindowContext& ctx = host_window_context();
  ctx.display_id = args.display_id;
  // No display id means the main wallpaper host; ponds always carry their display's id.
  const bool main_host = !args.display_id;
  host_stage("host_thread_start");

  // The web view and its completions need a single-threaded apartment; a failure is only logged.
  const std::uint32_t com = platform::co_initialize_ex(platform::Apartment::SingleThreaded);
  host_line(fmt::format("host thread_start com=apartment_threaded hr=HRESULT(0x{:08X})", com));
  // Leaves the apartment on every return path below, but only when entering it succeeded.
  struct ComScope {
    bool entered;
    ~ComScope() {
      if (entered) platform::co_uninitialize();
    }
  } com_scope{platform::hr_succeeded(com)};

  // Only logged: without per-monitor v2 awareness the log marks the geometry as wrong, and the
  // start goes on.
  const bool pmv2 = platform::get_thread_dpi_awareness_context() == platform::DpiAwarenessContext::PerMonitorAwareV2;
  host_line(fmt::format("dpi awareness pmv2={} system={}", pmv2 ? "yes" : "no(geometry_wrong)",
                        platform::get_dpi_for_system()));

  const bool autostart = launched_with_autostart();
  host_stage("host_sink_lookup");
  // Waits longer after an autostart; failing to find Progman or the container ends the start
  // before any window exists.
  auto progman = wait_for_progman(autostart ? 100 : 12);
  if (!progman) return report_host_start_failure(args.report, false, {}, progman.error());
  auto hit = find_wallpaper_container(*progman, autostart ? 6 : 3);
  if (!hit) return report_host_start_failure(args.report, false, {}, hit.error());

  host_stage("host_sink_found");
  const Hwnd sink = hit->container;
  // A sink that is Progman's own child is pinned below its siblings now; a top-level WorkerW is
  // left as it is here.
  if (platform::get_ancestor(sink, platform::kGaParent) == *progman) {
    pin_child_to_bottom(*progman, sink);
    host_line("host sink kind=progman_child action=pin_bottom");
  } else {
    host_line("host sink kind=top_level_workerw action=defer_zorder");
  }

  const std::uint32_t display_dpi = host_display_dpi(sink);
  host_dpi_report(sink, display_dpi);
  host_line(fmt::format("host dpi sink={} display={} expect_scale={:.4f}", platform::get_dpi_for_window(sink),
                        display_dpi, display_dpi / 96.0));

  auto target = host_target_rect();
  if (!target) return report_host_start_failure(args.report, false, {}, target.error());
  const std::int32_t width = target->width();
  const std::int32_t height = target->height();
  host_line(fmt::format("host geometry union=({},{}) {}x{} pad=0 window={}x{}", target->left, target->top, width, height,
                        width, height));

  if (auto reg = platform::register_class({std::string(kHostWindowClass), host_wndproc, kCsHredraw | kCsVredraw});
      !reg) {
    host_line(fmt::format("error host register_class win32={}", reg.error().code));  // an earlier host's class serves
  }
  // Created visible as a child of the sink at (0, 0) with the target size; host_layout then moves
  // it to the mapped client position.
  auto created = platform::create_window({platform::kWsExNoActivate | platform::kWsExToolWindow,
                                          std::string(kHostWindowClass), std::string(kHostWindowTitle),
                                          platform::kWsChild | platform::kWsVisible,
                                          {0, 0, width, height}, sink, nullptr});
  if (!created) {
    return report_host_start_failure(
        args.report, false, {},
        fmt::format("CreateWindowExW 失败: {} (win32={})", created.error().message, created.error().code));
  }
  const Hwnd hwnd = *created;
  // Stored at once so every later failure path and on_destroy find the window and sink.
  ctx.hwnd = hwnd;
  ctx.sink = sink;

  // The role is chosen from files before the registry is taken: reads under the registry would stall every
  // thread that posts to a page.
  const std::uint8_t role = choose_instance_role(role_sources(), args.display_id);
  {
    // A poisoned registry fails the start; the window exists by now, so it is destroyed.
    auto registry = lock_host_registry();
    if (!registry) return report_host_start_failure(args.report, true, hwnd, "registry poisoned");
    // Ponds register under their display id; the main host uses the fixed legacy id.
    const std::string instance_id = args.display_id.value_or(std::string(kLegacyInstanceId));
    auto generation = register_instance(**registry, instance_id, handle_value(hwnd), role);
    if (!generation) {
      // Unlocked before the failure report, so the lock is not held while the window is destroyed
      // and the error sent.
      registry->unlock();
      return report_host_start_failure(args.report, true, hwnd, generation.error());
    }
    // The key pairs the handle with the generation the registry returned; it is set only after
    // registration succeeds, so on_destroy unregisters only what was registered.
    ctx.key = InstanceKey{handle_value(hwnd), *generation};
  }
  if (main_host) set_main_host_window(handle_value(hwnd));

  host_line(fmt::format("host window_created hwnd={} parent={} dpi={}", hex(hwnd), hex(sink),
                        platform::get_dpi_for_window(hwnd)));
  host_stage("host_window_created");

  if (main_host) {
    // Only the main host listens. Each geometry change is posted as a GeometryRefeed task and
    // applied on the host thread by handle_task.
    if (const auto s = services(); s->set_geometry_listener) {
      s->set_geometry_listener([](std::int32_t w, std::int32_t h) { post_task_to_active_host(GeometryRefeed{w, h}); });
    }
  }
  // First layout before the web view exists: it places the window only.
  host_layout(hwnd, sink, "after_window");

  // Without a create_web_view hook the window starts with no page. A creation failure goes through
  // the failure report, which closes any controller before destroying the window.
  if (const auto h = hooks(); h->create_web_view) {
    if (auto made = h->create_web_view(args.page_folder, args.shell_version); !made) {
      return report_host_start_failure(args.report, true, hwnd, made.error());
    }
  }
  host_stage("host_webview2_created");
  // A second layout, now that a controller exists, gives the web view its bounds.
  host_layout(hwnd, sink, "after_webview2");
  (void)host_zorder_bottom(hwnd);
  host_line("host window zorder=bottom");

  // Ponds only; without a check_behind_icons service the check is skipped.
  if (!main_host) {
    // A pond in front of the icons would cover them: such a start is a failure, and the fleet tries again.
    if (const auto s = services(); s->check_behind_icons) {
      if (auto behind = s->check_behind_icons(hwnd); !behind) {
        return report_host_start_failure(args.report, true, hwnd, "POND_NOT_BEHIND_ICONS: " + behind.error());
      }
    }
  }

  if (main_host) {
    const auto s = services();
    // An unset desktop_attach counts as a failure. Either failure is only logged and the start
    // still succeeds.
    auto attached = s->desktop_attach ? s->desktop_attach(hwnd) : base::Result<void>(base::err("desktop_attach unavailable"));
    if (attached) {
      host_line("desktop attach ok");
    } else {
      host_line("error desktop attach_failed retry_ms=20000 err=" + attached.error());
    }
  }

  host_stage("host_attached");
  // send returns false when the starter has stopped waiting. The window is then torn down here;
  // its WM_DESTROY posts the quit, and the loop below is never entered.
  if (!args.report.send(hwnd)) {
    // The starter stopped waiting: the window procedure unregisters the instance.
    close_host_controller();
    (void)destroy_host_window(hwnd);
    return;
  }

  host_line("host msg_loop enter");
  // get_message returns 0 for WM_QUIT (posted by on_destroy) and a negative status on error; both
  // end the loop.
  for (;;) {
    auto got = platform::get_message();
    if (got.status == 0) {
      host_line("host msg_loop exit reason=wm_quit");
      break;
    }
    if (got.status < 0) {
      host_line("error host msg_loop get_message win32=-1");
      break;
    }
    platform::translate_message(got.msg);
    platform::dispatch_message(got.msg);
  }
  // A main host whose window vanished without a Teardown task calls window_lost at once;
  // otherwise, or without that service, the thread only logs recovery=watchdog.
  if (main_host && !host_window_context().torn_down && !platform::is_window(hwnd)) {
    if (const auto s = services(); s->window_lost) {
      host_line("host thread_end recovery=now");
      s->window_lost(hwnd);
      return;
    }
  }
  host_line("host thread_end recovery=watchdog");
}

// Both entry points run the same thread body; a pond differs only by its display id.
void wallpaper_host_thread(std::filesystem::path page_folder, std::string shell_version,
                           base::OneShotSender<HostStartReport> report) {
  host_thread_main({std::move(page_folder), std::move(shell_version), std::move(report), std::nullopt});
}

void display_pond_thread(std::filesystem::path page_folder, std::string shell_version,
                         base::OneShotSender<HostStartReport> report, std::string display_id) {
  host_thread_main({std::move(page_folder), std::move(shell_version), std::move(report), std::move(display_id)});
}

// ---- page scripts ----

void run_page_script(const wv::WebView& web_view, SharedScript script, std::string_view tag) {
  // The completion logs a failed HRESULT as an error, stays silent on a "null" result (scripts
  // that return nothing) and logs any other result shortened.
  auto started =
      wv::execute_script(web_view, std::move(script), [tag = std::string(tag)](std::uint32_t hr, std::string result) {
        if (hr != wv::kSOk) {
          host_line(fmt::format("error host_to_page tag={} hr=HRESULT(0x{:08X}) ret={}", tag, hr, log_short(result)));
          return;
        }
        // Trimmed first, so "null" with surrounding whitespace is also treated as no result.
        if (base::text::trim_ws(result) == "null") return;
        host_line(fmt::format("host_to_page tag={} ret={}", tag, log_short(result)));
      });
  // The callback runs only if the call started; a start failure is logged here instead.
  if (!started) host_line(fmt::format("error host_to_page tag={} exec_script err={}", tag, started.error().text()));
}

void run_page_script(const wv::WebView& web_view, std::string_view script, std::string_view tag) {
  run_page_script(web_view, std::make_shared<const std::string>(script), tag);
}

namespace {

// The geometry probe: what the page sees of its own size, reported through the page command yib_diag.
std::string debug_probe_script() {
  // Without the framework's invoke API the script returns an explanatory string. Otherwise it
  // sends the JSON to yib_diag and also returns it, so run_page_script logs the same JSON.
  const std::string global(platform::framework::kApiGlobal);
  return "(function(){var api=window." + global + "&&window." + global + ".core;"
         "if(!api||typeof api.invoke!=='function')return 'host-geom: " + global + ".core.invoke missing';"
         "var c=document.querySelector('canvas');"
         "var o={probe:'host-geom',t:Date.now(),dpr:window.devicePixelRatio,iw:window.innerWidth,"
         "ih:window.innerHeight,cw:c?c.width:null,ch:c?c.height:null,host:window.__YIB_HOST__||null,"
         "title:document.title};"
         "var s=JSON.stringify(o);api.invoke('yib_diag',{json:s});return s;})()";
}

// ---- tasks ----

void handle_task(HostTask task) {
  // Handles one queued task on the host thread. Each branch decides from the current page state
  // whether the task runs, is held or is dropped.
  HostWindowContext& ctx = host_window_context();
  const auto h = hooks();
  std::visit(
      [&](auto& t) {
        using T = std::decay_t<decltype(t)>;
        // Page messages run whether or not the page is ready.
        if constexpr (std::is_same_v<T, HostToPage>) {
          run_script(*h, std::move(t.script), "host_to_page");
        } else if constexpr (std::is_same_v<T, EnvSync>) {
          // Ready: run now. Not ready: handed to hold_env_sync to keep. Without that hook the
          // script is dropped.
          if (page_ready(*h)) {
            run_script(*h, std::move(t.script), "env_sync");
          } else if (h->hold_env_sync) {
            h->hold_env_sync(std::move(t.script));
          }
        } else if constexpr (std::is_same_v<T, GameCommand>) {
          // Runs only when this instance holds a game lease for the task's epoch and the page is
          // ready; otherwise it is dropped without a log.
          bool valid = false;
          if (auto registry = lock_host_registry(); registry && ctx.key) {
            valid = validate_game_lease(**registry, *ctx.key, t.epoch).has_value();
          }
          if (valid && page_ready(*h)) run_script(*h, std::move(t.script), "game_command");
        } else if constexpr (std::is_same_v<T, TransferRequest>) {
          // Runs only while the hook says the request id is still current for this key; a stale
          // request is dropped.
          if (ctx.key && h->transfer_request_current && h->transfer_request_current(t.request_id, *ctx.key)) {
            run_script(*h, std::move(t.script), "transfer_request");
          }
        } else if constexpr (std::is_same_v<T, FleetRelayout>) {
          // No sink means no window has been created, so there is nothing to lay out.
          if (!ctx.sink) return;
          host_layout(ctx.hwnd, ctx.sink, "fleet_relayout");
          show_per_state(ctx);
          // Only ponds get the context update, and only when the hook returns an answer.
          if (!ctx.display_id || !h->instance_context) return;
          const std::optional<json::Value> answer = h->instance_context();
          if (!answer) return;
          const json::Value* id = answer->find("instanceId");
          // A missing instanceId becomes "null", which never equals a real id. With id "d1" the
          // page's context is replaced only if its instanceId === "d1"; the new context travels as
          // a JS string literal and is parsed in the page.
          const std::string id_json = id ? json::write_compact(*id) : "null";
          run_script(*h,
                     "if(window.__yibInstanceSession?.context?.instanceId===" + id_json +
                         ")window.__yibInstanceSession.context=JSON.parse(" +
                         base::text::js_string_literal(json::write_compact(*answer)) + ");void 0",
                     "instance_context_update");
        } else if constexpr (std::is_same_v<T, SetUnavailable>) {
          // Going unavailable pauses and hides the pond. Coming back with a ready page marks the
          // instance ready again, and an owner instance also takes the game lease back.
          ctx.unavailable = t.on;
          set_pause(*h, "unavailable", t.on);
          show_per_state(ctx);
          if (!t.on && page_ready(*h) && ctx.key) {
            if (auto registry = lock_host_registry()) {
              (void)mark_instance_ready(**registry, *ctx.key);
              if (auto inst = lookup_instance(**registry, *ctx.key); inst && inst->role == kRoleOwner) {
                (void)acquire_game_lease(**registry, *ctx.key);
              }
            }
          }
        } else if constexpr (std::is_same_v<T, PauseReason>) {
          set_pause(*h, t.reason, t.on);
        } else if constexpr (std::is_same_v<T, GeometryRefeed>) {
          if (h->apply_controller_bounds) h->apply_controller_bounds(ctx.hwnd, t.width, t.height, "geometry_refeed");
        } else if constexpr (std::is_same_v<T, SetVisible>) {
          // Hiding sets the "user" pause reason and showing clears it, so a hidden page stays
          // paused.
          ctx.visible = t.visible;
          set_pause(*h, "user", !t.visible);
          show_per_state(ctx);
          host_line(fmt::format("host window visible={}", t.visible ? 1 : 0));
        } else if constexpr (std::is_same_v<T, Teardown>) {
          host_line("teardown controller_close");
          // torn_down is set first so the end of the message loop does not report the window as
          // lost.
          ctx.torn_down = true;
          close_host_controller();
          const Hwnd window = ctx.hwnd;
          (void)platform::destroy_window(window);  // WM_DESTROY runs now
          // Also cleared in on_destroy; clearing twice is harmless because clearing applies only
          // to the handle given.
          clear_main_host_window(handle_value(window));
          host_line("teardown window_destroyed");
        } else if constexpr (std::is_same_v<T, ReloadAfterRecovery>) {
          host_line("host reload reason=transfer_recovery");
          // Without the hook the reload request is only logged.
          if (h->reload_after_recovery) h->reload_after_recovery();
        } else if constexpr (std::is_same_v<T, RunOnHostThread>) {
          if (t.work) t.work();
        }
      },
      task);
}

// Runs every task queued for this thread's instance, one at a time, with no lock held while one runs.
void drain_tasks() {
  // The key is read again before each task: a Teardown destroys the window, on_destroy clears the
  // key, and the next pass returns, leaving later tasks unread. The queue lock is held only while
  // one task is taken.
  for (;;) {
    const std::optional<InstanceKey> key = host_window_context().key;
    if (!key) return;
    std::optional<HostTask> task;
    {
      auto queues = host_task_queues().lock();  // a poisoned map is used regardless
      task = take_host_task(*queues, *key);
    }
    if (!task) return;
    handle_task(std::move(*task));
  }
}

void on_destroy(Hwnd window) {
  HostWindowContext& ctx = host_window_context();
  // Destroyed from outside too (the shell's windows went with it): the wallpaper handle must not name it.
  clear_main_host_window(handle_value(window));
  // Exchanged to nullopt so the instance is unregistered at most once, even if another path runs
  // after this one.
  const std::optional<InstanceKey> key = std::exchange(ctx.key, std::nullopt);
  if (key) {
    if (auto registry = lock_host_registry()) {
      // Unregistered only if the registry still lists the key; queued tasks are dropped only when
      // the queue map is not poisoned.
      if (lookup_instance(**registry, *key)) unregister_instance(**registry, *key);
    }
    if (const auto h = hooks(); h->forget_transfer_calls) h->forget_transfer_calls(*key);
    std::size_t dropped = 0;
    {
      auto queues = host_task_queues().lock();
      if (!queues.poisoned()) dropped = drop_host_task_queue(*queues, *key);
    }
    if (dropped > 0) {
      host_line(fmt::format("host task_queue dropped hwnd={} generation={} tasks={} reason=window_destroyed",
                            hex(window), key->generation, dropped));
    }
  }
  // Diagnostics only: whether the parent and the shell window still exist helps explain a destroy
  // from outside.
  const Hwnd parent = platform::get_ancestor(window, platform::kGaParent);
  const Hwnd shell = platform::find_window("Progman");
  host_line(fmt::format("host destroy_ctx parent={} parent_valid={} shell_pid={}", hex(parent),
                        platform::is_window(parent) ? 1 : 0,
                        shell ? platform::get_window_thread_process_id(shell).process_id : 0));
  host_line(fmt::format("WM_DESTROY hwnd={} reason={}", hex(window),
                        ctx.destroying_half_built ? "startup_failed_cleanup" : "external_cleanup_unknown"));
  // The quit message ends host_thread_main's message loop.
  platform::post_quit_message(0);
}

}  // namespace

platform::Lresult host_wndproc(Hwnd window, std::uint32_t message, platform::Wparam wparam, platform::Lparam lparam) {
  switch (message) {
    // Posted by other threads after queueing a task; one message drains everything queued so far.
    case kWmHostTask:
      drain_tasks();
      return 0;
    case platform::kWmTimer: {
      const auto h = hooks();
      // The probe runs only while a web view exists; without one the tick does nothing.
      if (wparam == kDebugProbeTimer) {
        if (host_web_view()) run_script(*h, debug_probe_script(), "debug_geometry_probe");
      } else if (wparam == kReadyGateTimer) {
        // The gate is ticked until the page reports ready, then its timer is stopped.
        if (h->ready_gate_tick) h->ready_gate_tick(window);
        if (page_ready(*h)) (void)platform::kill_timer(window, kReadyGateTimer);
      }
      return 0;
    }
    case platform::kWmDpiChanged:
      // The low word of wparam (the DPI the message proposes) is only logged; host_layout
      // recomputes the DPI from the display instead.
      host_line(fmt::format("host wm_dpi_changed said={:x} lparam={:x} recompute=display", wparam & 0xFFFF,
                            static_cast<std::uint64_t>(lparam)));
      if (Hwnd sink = host_window_context().sink) host_layout(window, sink, "WM_DPICHANGED");
      return 0;
    // Passed to the default procedure, which destroys the window, leading to WM_DESTROY below.
    case platform::kWmClose:
      host_line(fmt::format("host wm_close hwnd={} action=default_proc", hex(window)));
      return platform::def_window_proc(window, message, wparam, lparam);
    case platform::kWmDestroy:
      on_destroy(window);
      return 0;
    default:
      return platform::def_window_proc(window, message, wparam, lparam);
  }
}

}  // namespace host
