/*
 * Decides which left presses, right clicks and wheel turns the pond pages take from the desktop,
 * through a low-level mouse hook. pointer_hook_proc only try-locks shared maps, so a busy lock
 * counts as no region. A press is captured when a fresh page region holds the point and
 * capture_decision accepts the window under it, directly or through the hover probe's cached
 * verdict. Captured presses go to the pointer queue; wheel and context calls cross a bounded
 * channel to the wheel router thread. The hook thread compares raw-input and hook press counts and
 * reinstalls a silently dropped hook. pointer_capture_start must run first: it creates the channel
 * and spawns the threads, and later calls only update the wallpaper handle.
 */
#include "desktop/pointer_capture.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "base/clock.h"
#include "base/cond.h"
#include "base/once.h"
#include "base/thread.h"
#include "core/attach_log.h"
#include "desktop/pointer_queue.h"
#include "desktop/pointer_regions.h"
#include "host/task_queue.h"
#include "platform/message.h"
#include "platform/window.h"

namespace desktop {

using platform::Hwnd;

namespace {

// Root classes that count as desktop layer, matched exactly.
constexpr std::array<std::string_view, 8> kDesktopLayerClasses = {
    "Progman",        "WorkerW",        "SHELLDLL_DefView", "YibSelfHostedWallpaper",
    "Corvane.Fence", "360DirectUICls", "TXMiniSkin",       "_cls_desk_"};

struct CaptureServicesCell {
  base::Mutex<PointerCaptureServices> services;
  // Lets the hook learn whether a wallpaper page exists without locking the services.
  std::atomic<bool> wallpaper_page{false};  // eval_in_wallpaper is set; read by the hook without a lock
};

CaptureServicesCell& capture_services_cell() {
  static base::NoDestructor<CaptureServicesCell> cell;
  return *cell;
}

PointerCaptureServices capture_services() { return *capture_services_cell().services.lock(); }

// The sending end of the hook's work channel, once pointer capture started.
base::Mutex<std::optional<base::Sender<HookWork>>>& hook_work_sender() {
  static base::NoDestructor<base::Mutex<std::optional<base::Sender<HookWork>>>> cell;
  return *cell;
}

// Queues work for the wheel router without waiting: false when the channel is busy, full, closed or absent.
bool send_hook_work(HookWork work) {
  // try_lock keeps the hook from ever blocking on the sender.
  auto attempt = hook_work_sender().try_lock();
  if (attempt.status == base::Mutex<std::optional<base::Sender<HookWork>>>::TryStatus::Busy) return false;
  auto& tx = **attempt.guard;
  // No sender yet, or a failed try_send, gives false; the caller then lets the message through.
  return tx && tx->try_send(std::move(work)).has_value();
}

// The margin widens every side: rect x=10, w=20, margin 4 accepts 6 <= px < 34.
bool rect_contains(const RegionRect& r, double px, double py, double m) {
  return px >= r.x - m && py >= r.y - m && px < r.x + r.w + m && py < r.y + r.h + m;
}

bool legacy_fresh(std::int64_t stamp) {
  return base::clock::elapsed_ms(stamp, base::clock::steady_ms()) < kLegacyRegionFreshMs;
}

// Zero until pointer_capture_start stores a handle.
Hwnd wallpaper_window() { return Hwnd{pointer_capture_state().wallpaper.load()}; }

// The group region hit of a right-button message: a fresh region holds the point and the framework page's
// fresh group list has a region (searched from the last) holding it. The group list is only try-locked.
bool group_hit(std::int32_t x, std::int32_t y) {
  if (!point_in_fresh_region(x, y, 0)) return false;
  auto attempt = organizer_group_regions().try_lock();
  if (attempt.status != base::Mutex<std::optional<StampedGroupRegions>>::TryStatus::Acquired) return false;
  const auto& list = **attempt.guard;
  if (!list || !legacy_fresh(list->stamp_ms)) return false;
  return std::any_of(list->regions.rbegin(), list->regions.rend(), [&](const GroupRegion& g) {
    // The sums are widened to 64 bits so x + w cannot overflow.
    return x >= g.x && y >= g.y && static_cast<std::int64_t>(x) < std::int64_t{g.x} + g.w &&
           static_cast<std::int64_t>(y) < std::int64_t{g.y} + g.h;
  });
}

platform::Lresult pass_on(int code, platform::Wparam message, platform::Lparam record) {
  return platform::call_next_hook_ex({}, code, message, record);
}

}  // namespace

void set_pointer_capture_services(PointerCaptureServices s) {
  CaptureServicesCell& cell = capture_services_cell();
  // The flag is derived before the services are moved into the cell.
  const bool page = static_cast<bool>(s.eval_in_wallpaper);
  *cell.services.lock() = std::move(s);
  cell.wallpaper_page.store(page);
}

PointerCaptureServices pointer_capture_services() { return capture_services(); }

PointerCaptureState& pointer_capture_state() {
  static base::NoDestructor<PointerCaptureState> s;
  return *s;
}

base::Mutex<std::optional<CursorVerdictEntry>>& cursor_verdict_cache() {
  static base::NoDestructor<base::Mutex<std::optional<CursorVerdictEntry>>> cache;
  return *cache;
}

bool is_desktop_layer_class(std::string_view c) {
  return std::find(kDesktopLayerClasses.begin(), kDesktopLayerClasses.end(), c) != kDesktopLayerClasses.end();
}

bool root_is_desktop_layer(Hwnd window) {
  if (!window) return false;
  const Hwnd root = platform::get_ancestor(window, platform::kGaRoot);
  auto cls = platform::get_class_name(root);
  return cls && is_desktop_layer_class(*cls);
}

// Page region sets come first: stale sets are skipped, and a hit also needs its owner visible. A
// busy map falls through to the legacy list, which must be present and fresh.
bool point_in_fresh_region(std::int32_t x, std::int32_t y, double margin) {
  const double px = x;
  const double py = y;
  {
    auto attempt = click_region_map().try_lock();
    if (attempt.status == RegionMapLock::TryStatus::Acquired) {
      const std::uint64_t now = now_ms();
      for (const auto& [key, set] : (**attempt.guard).sets) {
        if (region_age(now, set.stamp_ms) > kRegionFreshMs) continue;
        const bool hit = std::any_of(set.rects.begin(), set.rects.end(),
                                     [&](const RegionRect& r) { return rect_contains(r, px, py, margin); });
        if (hit && region_owner_visible(key)) return true;
      }
    }
  }
  auto attempt = legacy_capture_rects().try_lock();
  if (attempt.status != base::Mutex<std::optional<StampedCaptureRects>>::TryStatus::Acquired) return false;
  const auto& list = **attempt.guard;
  if (!list || !legacy_fresh(list->stamp_ms)) return false;
  return std::any_of(list->rects.begin(), list->rects.end(),
                     [&](const RegionRect& r) { return rect_contains(r, px, py, margin); });
}

// First fresh set whose window bounds hold the point and whose owner is visible; a busy map gives
// none.
std::optional<RegionWindow> region_window_at(std::int32_t x, std::int32_t y) {
  auto attempt = click_region_map().try_lock();
  if (attempt.status != RegionMapLock::TryStatus::Acquired) return std::nullopt;
  const std::uint64_t now = now_ms();
  for (const auto& [key, set] : (**attempt.guard).sets) {
    if (region_age(now, set.stamp_ms) > kRegionFreshMs || !rect_contains(set.bounds, x, y, 0)) continue;
    if (!region_owner_visible(key)) continue;
    return RegionWindow{Hwnd{static_cast<std::uintptr_t>(key.handle)}, set.strict, set.source_hidden};
  }
  return std::nullopt;
}

// The target is the wallpaper, or the region's window when one is at the point. An invisible
// target refuses at once. The window under the point being the target or its child accepts.
// Otherwise a desktop-layer root accepts, as does a cached Ours or Desktop verdict for exactly
// this point and window, younger than kVerdictValidMs. A hover verdict at (500,300) does not cover
// a press at (501,300).
bool capture_decision(std::int32_t x, std::int32_t y) {
  const Hwnd under = platform::window_from_point({x, y});
  Hwnd target = wallpaper_window();
  if (auto region = region_window_at(x, y)) target = region->window;
  if (target) {
    if (!platform::is_window_visible(target)) return false;
    if (under && (under == target || platform::is_child(target, under))) return true;
  }
  const bool desktop = root_is_desktop_layer(under);
  auto attempt = cursor_verdict_cache().try_lock();
  // With the cache busy, only the desktop-root test decides.
  if (attempt.status != base::Mutex<std::optional<CursorVerdictEntry>>::TryStatus::Acquired) return under && desktop;
  if (!under) return false;
  if (desktop) return true;
  const auto& entry = **attempt.guard;
  return entry && (entry->verdict == CursorVerdict::Ours || entry->verdict == CursorVerdict::Desktop) &&
         base::clock::elapsed_ms(entry->at_ms, base::clock::steady_ms()) < kVerdictValidMs && entry->x == x &&
         entry->y == y && entry->window && entry->window == under;
}

// Both tests are required, region first, so a press outside every fresh region never reaches the
// window checks.
bool capture_allowed_at(std::int32_t x, std::int32_t y) { return point_in_fresh_region(x, y, 0) && capture_decision(x, y); }

bool organizer_context_receiver_present() {
  return host::main_host_window() != 0 || capture_services_cell().wallpaper_page.load();
}

platform::Lresult pointer_hook_proc(int code, platform::Wparam message, platform::Lparam record) {
  // Negative codes and a null record must pass on untouched.
  if (code < 0 || record == 0) return pass_on(code, message, record);
  // The hover probe is woken once the decision is made: woken first, it would take the region map that the
  // decision is about to try, and a busy map counts as no region.
  struct WakeProbeAfter {
    ~WakeProbeAfter() { wake_hover_probe(); }
  } wake_after;
  const auto* info = reinterpret_cast<const platform::MsllHookStruct*>(record);
  const std::int32_t x = info->pt.x;
  const std::int32_t y = info->pt.y;
  PointerCaptureState& s = pointer_capture_state();
  switch (message) {
    case platform::kWmMouseWheel: {
      std::optional<host::InstanceKey> hit;
      {
        auto attempt = wheel_region_map().try_lock();
        if (attempt.status != RegionMapLock::TryStatus::Acquired) break;
        hit = fresh_region_hit(**attempt.guard, now_ms(), x, y);
      }
      if (!hit || !capture_decision(x, y)) break;
      // The wheel delta is the signed high word of mouse_data, negated for the page: 120 becomes
      // -120.
      const auto wheel = static_cast<std::int16_t>(static_cast<std::uint16_t>(info->mouse_data >> 16));
      // Swallowed only when the work was queued; otherwise the desktop gets the turn.
      if (send_hook_work(WheelEvent{*hit, x, y, -static_cast<std::int32_t>(wheel)})) return 1;
      break;
    }
    case platform::kWmMouseMove:
      // Moves are forwarded during a capture but still passed on.
      if (s.captured.load()) pointer_event_sink(x, y, kPointerMove);
      break;
    case platform::kWmLButtonDown: {
      // Counted for every press, captured or not, for the liveness comparison.
      s.hook_downs.fetch_add(1);
      // hook_decision packs the press number shifted left with the capture bit at bit 0: a
      // previous 10 (press 5, no capture) makes this press 6, stored as 13 when captured.
      const std::uint64_t number = (s.hook_decision.load() >> 1) + 1;
      s.last_hook_point.store(pack_point(x, y));
      const bool capture = capture_allowed_at(x, y);
      if (capture) {
        s.capture_grants.fetch_add(1);
        s.captured.store(true);
        s.pressed.store(true);
      }
      // Published before the event is queued: raw input handling the same press reads it.
      s.hook_decision.store((number << 1) | (capture ? 1u : 0u));
      if (!capture) break;
      pointer_event_sink(x, y, kPointerCapturedPress);
      return 1;
    }
    case platform::kWmLButtonUp: {
      s.hook_ups.fetch_add(1);
      // The release is always queued, but swallowed only when its press was captured, so a press
      // the desktop got ends on the desktop.
      const bool was = s.captured.exchange(false);
      pointer_event_sink(x, y, kPointerRelease);
      if (was) return 1;
      break;
    }
    case platform::kWmRButtonDown:
      // The decision is remembered so the matching up is swallowed too.
      s.right_swallowed.store(group_hit(x, y) && organizer_context_receiver_present() && capture_decision(x, y));
      if (s.right_swallowed.load()) return 1;
      break;
    case platform::kWmRButtonUp: {
      const bool was = s.right_swallowed.exchange(false);
      if (!was) break;
      // The up is swallowed whenever its down was; the context call goes out only if the point
      // still hits a group, and a full channel drops it.
      if (group_hit(x, y) && capture_decision(x, y)) (void)send_hook_work(OrganizerContextCall{x, y});
      return 1;
    }
    default: break;
  }
  return pass_on(code, message, record);
}

// ---- region reports ----

base::Result<void> host_pointer_regions(host::InstanceKey key, const json::Value& rects, bool strict,
                                        bool source_hidden) {
  {
    // Permission is checked with the registry released before the maps are taken.
    auto registry = host::lock_host_registry();
    if (!registry) return std::unexpected(registry.error());
    if (!host::command_permitted(**registry, key, "yib_pointer_regions")) return base::err(std::string(kRoleForbidden));
  }
  auto rect = platform::get_window_rect(Hwnd{static_cast<std::uintptr_t>(key.handle)});
  if (!rect) return base::err(std::string(kWindowUnavailable));
  // Window (100,50)-(900,650) gives bounds x=100, y=50, w=800, h=600.
  const RegionRect bounds{static_cast<double>(rect->left), static_cast<double>(rect->top),
                          static_cast<double>(rect->right) - rect->left, static_cast<double>(rect->bottom) - rect->top};
  {
    auto map = click_region_map().lock();
    if (map.poisoned()) return base::err(std::string(kRegionsBusy));
    upsert_region_set(*map, key, now_ms(), bounds, read_region_rects(rects), strict, source_hidden);
  }
  {
    auto map = wheel_region_map().lock();
    if (map.poisoned()) return base::err(std::string(kRegionsBusy));
    // Wheel sets are stored strict and not hidden regardless of the arguments.
    upsert_region_set(*map, key, now_ms(), bounds, read_wheel_region_rects(rects), true, false);
  }
  // The hover probe re-evaluates against the new regions.
  wake_hover_probe();
  return {};
}

namespace {
std::atomic<bool>& legacy_strict() {
  static std::atomic<bool> v{false};
  return v;
}
std::atomic<bool>& legacy_source_hidden() {
  static std::atomic<bool> v{false};
  return v;
}
}  // namespace

void framework_pointer_regions(const json::Value& rects, std::optional<std::uint8_t> desktop_click_mode,
                               std::optional<bool> page_hidden) {
  const PointerCaptureServices s = capture_services();
  // Ignored while the self-hosted host is active.
  if (s.host_active && s.host_active()) return;
  if (page_hidden) legacy_source_hidden().store(*page_hidden);
  if (desktop_click_mode) {
    // Any nonzero mode is strict.
    const bool strict = *desktop_click_mode != 0;
    // The verdict cache is dropped only when strictness actually changes.
    if (legacy_strict().exchange(strict) != strict) {
      auto cache = cursor_verdict_cache().lock();
      if (!cache.poisoned()) *cache = std::nullopt;
    }
  }
  const std::int64_t now = base::clock::steady_ms();
  {
    auto groups = organizer_group_regions().lock();
    // Both lists are restamped with the same time; a poisoned lock skips its list silently.
    if (!groups.poisoned()) *groups = StampedGroupRegions{now, read_group_regions(rects)};
  }
  {
    auto capture = legacy_capture_rects().lock();
    if (!capture.poisoned()) *capture = StampedCaptureRects{now, read_capture_rects(rects)};
  }
  wake_hover_probe();
}

json::Value pointer_capture_diag(std::int32_t x, std::int32_t y) {
  PointerCaptureState& s = pointer_capture_state();
  std::size_t count = 0;
  std::optional<std::uint64_t> max_age;
  {
    auto map = click_region_map().lock();
    if (!map.poisoned()) {
      const std::uint64_t now = now_ms();
      for (const auto& [key, set] : map->sets) {
        const std::uint64_t age = region_age(now, set.stamp_ms);
        if (age > kRegionFreshMs || !region_owner_visible(key)) continue;
        // Counts rects of fresh visible sets, plus the legacy rects whatever their age.
        count += set.rects.size();
        max_age = std::max(max_age.value_or(0), age);
      }
    }
  }
  std::optional<std::int64_t> legacy_age;
  bool legacy_hit = false;
  {
    auto legacy = legacy_capture_rects().lock();
    if (!legacy.poisoned() && *legacy) {
      const auto& list = **legacy;
      count += list.rects.size();
      legacy_age = base::clock::elapsed_ms(list.stamp_ms, base::clock::steady_ms());
      legacy_hit = legacy_fresh(list.stamp_ms) &&
                   std::any_of(list.rects.begin(), list.rects.end(), [&](const RegionRect& r) { return rect_contains(r, x, y, 0); });
    }
  }
  const auto region = region_window_at(x, y);
  const Hwnd shown = region ? region->window : wallpaper_window();
  const Hwnd under = platform::window_from_point({x, y});
  std::string root_class;
  if (under) root_class = platform::get_class_name(platform::get_ancestor(under, platform::kGaRoot), 160).value_or("");
  const platform::Point last = unpack_point(s.last_hook_point.load());
  json::Object o;
  o["regionCount"] = json::Value::unsigned_integer(count);
  // The legacy age wins when a legacy list exists, else the oldest fresh set's age, else null.
  o["regionAgeMs"] = legacy_age ? json::Value::integer(*legacy_age)
                     : max_age  ? json::Value::unsigned_integer(*max_age)
                                : json::Value();
  o["pointInFreshRegion"] = json::Value(legacy_hit || point_in_fresh_region(x, y, 0));
  o["strict"] = json::Value(region ? region->strict : legacy_strict().load());
  o["sourceHidden"] = json::Value(region ? region->source_hidden : legacy_source_hidden().load());
  o["wallpaperVisible"] = json::Value(shown && platform::is_window(shown) && platform::is_window_visible(shown));
  o["hookInstalled"] = json::Value(s.hook_installed.load());
  o["hookDowns"] = json::Value::unsigned_integer(s.hook_downs.load());
  o["hookUps"] = json::Value::unsigned_integer(s.hook_ups.load());
  o["captureGrants"] = json::Value::unsigned_integer(s.capture_grants.load());
  o["rawComponentDeferred"] = json::Value::unsigned_integer(s.raw_component_deferred.load());
  o["captured"] = json::Value(s.captured.load());
  o["lastHookPoint"] = json::Array{json::Value::integer(last.x), json::Value::integer(last.y)};
  o["probePoint"] = json::Array{json::Value::integer(x), json::Value::integer(y)};
  o["targetRootNow"] = json::Value(root_class);
  return json::Value(std::move(o));
}

// ---- the threads ----

void hook_liveness_reset(HookLiveness& s, std::uint64_t raw_presses, std::uint64_t hook_presses) {
  // Both counts become the baseline, with the hook's last count equal to its current one and no
  // lag.
  s = HookLiveness{raw_presses, hook_presses, hook_presses, false};
}

// Base raw=10, hook=10. Check 1 sees raw 12, hook 11: lagging starts, nothing lost. Check 2 still
// sees hook 11: lost. Had the hook reached 12 in between, nothing is lost.
bool hook_liveness_step(HookLiveness& s, std::uint64_t raw_presses, std::uint64_t hook_presses) {
  const std::uint64_t raw = raw_presses - s.raw_base;
  const std::uint64_t hook = hook_presses - s.hook_base;
  const bool lag = raw > hook;
  const bool still = hook_presses == s.last_hook;
  // A press in flight may have reached raw input before the hook: it counts only when the next check still
  // finds the hook behind and not moving.
  const bool lost = lag && s.lagging && still;
  s.lagging = lag;
  s.last_hook = hook_presses;
  return lost;
}

void mouse_hook_thread() {
  PointerCaptureState& s = pointer_capture_state();
  // Published so wake_hook_liveness can post to this thread.
  s.hook_thread_id.store(platform::current_thread_id());
  auto hook = platform::set_windows_hook_ex(platform::kWhMouseLl, &pointer_hook_proc);
  if (!hook) {
    app::attach_log("error pointer_capture hook_install_failed err=" + hook.error().text());
    return;
  }
  s.hook_installed.store(true);
  app::attach_log("input_capture hook=installed");
  HookLiveness live;
  hook_liveness_reset(live, s.raw_downs.load(), s.hook_downs.load());
  bool reinstall_failure_logged = false;
  std::uint64_t parked_raw = 0;
  std::int64_t next_check = base::clock::steady_ms() + kHookLivenessIntervalMs;
  for (bool quit = false; !quit;) {
    const std::int64_t now = base::clock::steady_ms();
    // Parked: waits for any message, with no timeout.
    if (next_check == base::clock::kNoDeadline) {
      (void)platform::wait_message(platform::kInfiniteWait);
    } else if (now < next_check) {
      (void)platform::wait_message(static_cast<std::uint32_t>(next_check - now));
    }
    // Low-level hook callbacks need this thread to keep pumping messages.
    while (auto msg = platform::peek_message()) {
      if (msg->message == platform::kWmQuit) {
        quit = true;
        break;
      }
      platform::translate_message(*msg);
      (void)platform::dispatch_message(*msg);
    }
    if (quit) continue;
    if (next_check == base::clock::kNoDeadline) {
      if (s.raw_downs.load() == parked_raw) continue;  // a message of our own: still nothing to compare
      // Raw input saw a press: compare a full interval from now, as after any check.
      s.liveness_parked.store(false);
      next_check = base::clock::steady_ms() + kHookLivenessIntervalMs;
      continue;
    }
    if (base::clock::steady_ms() < next_check) continue;
    next_check = base::clock::steady_ms() + kHookLivenessIntervalMs;
    const std::uint64_t raw = s.raw_downs.load();
    const std::uint64_t seen = s.hook_downs.load();
    const bool lost = hook_liveness_step(live, raw, seen);
    // Counts even: park until raw input sees another press.
    if (!lost && !live.lagging) {
      // Even: nothing to compare until raw input sees another press. Parked before the second look, so a
      // press in between still wakes us.
      s.liveness_parked.store(true);
      // Re-read after parking; a press in between keeps the checks going.
      if (s.raw_downs.load() == raw) {
        parked_raw = raw;
        next_check = base::clock::kNoDeadline;
      } else {
        s.liveness_parked.store(false);
      }
      continue;
    }
    // Lagging for the first time: confirm at the next interval.
    if (!lost) continue;
    // Windows drops a hook that answered too late without telling anyone; raw input still sees the presses.
    (void)platform::unhook_windows_hook_ex(*hook);
    auto again = platform::set_windows_hook_ex(platform::kWhMouseLl, &pointer_hook_proc);
    if (!again) {
      s.hook_installed.store(false);
      if (!reinstall_failure_logged) {
        reinstall_failure_logged = true;
        app::attach_log("error pointer_capture hook_reinstall_failed err=" + again.error().text());
      }
      // After a failed reinstall the baseline resets, so another loss needs a fresh lag across two
      // checks.
      hook_liveness_reset(live, raw, seen);
      continue;
    }
    hook = again;
    // The presses the old hook missed are behind us: the next press is raw input's next one.
    s.hook_decision.store(raw << 1);
    s.hook_installed.store(true);
    s.hook_reinstalls.fetch_add(1);
    reinstall_failure_logged = false;
    app::attach_log(fmt::format("warn pointer_capture hook_lost raw_presses={} hook_presses={} action=reinstall",
                                raw - live.raw_base, seen - live.hook_base));
    hook_liveness_reset(live, raw, seen);
  }
  (void)platform::unhook_windows_hook_ex(*hook);
  s.hook_installed.store(false);
  s.captured.store(false);
  s.right_swallowed.store(false);
}

// Returns false to park the probe until woken, true to probe again after the interval.
bool hover_probe_step() {
  PointerCaptureState& s = pointer_capture_state();
  if (s.captured.load() || s.pressed.load()) return true;  // a press in progress: look again after it
  auto invalidate = [] {
    auto cache = cursor_verdict_cache().lock();
    if (!cache.poisoned()) *cache = std::nullopt;
  };
  auto cursor = platform::get_cursor_pos();
  // The hover margin lets the probe run when the cursor is just outside a region.
  if (!cursor || !point_in_fresh_region(cursor->x, cursor->y, kHoverMarginPx)) {
    invalidate();
    return false;
  }
  const Hwnd under = platform::window_from_point(*cursor);
  const std::int64_t at = base::clock::steady_ms();
  const Hwnd wallpaper = wallpaper_window();
  const CursorProbe probe =
      probe_cursor_target(cursor->x, cursor->y, wallpaper ? std::optional<Hwnd>(wallpaper) : std::nullopt);
  CursorVerdict verdict = probe.verdict;
  if ((verdict == CursorVerdict::Other || verdict == CursorVerdict::Unknown || verdict == CursorVerdict::Interactive) &&
      root_is_desktop_layer(under)) {
    verdict = CursorVerdict::Desktop;  // inside a page region a desktop-layer window on top yields to the pond
  }
  // The verdict is cached only if a second sample finds the same point and window inside a region
  // without margin, so it matches what a press there would see.
  auto again = platform::get_cursor_pos();
  if (!again || again->x != cursor->x || again->y != cursor->y || platform::window_from_point(*again) != under ||
      !point_in_fresh_region(cursor->x, cursor->y, 0)) {
    invalidate();
    return true;  // the cursor is near a region: look again
  }
  auto cache = cursor_verdict_cache().lock();
  if (!cache.poisoned()) *cache = CursorVerdictEntry{verdict, cursor->x, cursor->y, under, at};
  return true;
}

namespace {

struct HoverWake {
  std::atomic<bool> parked{false};
  base::WakeSignal signal;
};

HoverWake& hover_wake() {
  static base::NoDestructor<HoverWake> w;
  return *w;
}

}  // namespace

// Signals only a parked probe, and only once per park.
void wake_hover_probe() {
  HoverWake& w = hover_wake();
  if (w.parked.exchange(false)) w.signal.wake();
}

void wake_hook_liveness() {
  PointerCaptureState& s = pointer_capture_state();
  // Posts WM_NULL only when the hook thread is parked and its id is known.
  if (!s.liveness_parked.exchange(false)) return;
  if (const std::uint32_t tid = s.hook_thread_id.load()) (void)platform::post_thread_message(tid, platform::kWmNull);
}

void hover_probe_thread() {
  HoverWake& w = hover_wake();
  for (;;) {
    // Parked before the step: an event during the step leaves its wake for the wait below.
    w.parked.store(true);
    const std::int64_t stepped = base::clock::steady_ms();
    if (!hover_probe_step()) (void)w.signal.wait_until(base::clock::kNoDeadline);
    w.parked.store(false);
    // At most one probe per interval, however fast the mouse reports.
    base::clock::sleep_ms(kHoverProbeIntervalMs - base::clock::elapsed_ms(stepped, base::clock::steady_ms()));
  }
}

void route_hook_work(const HookWork& work) {
  if (const auto* call = std::get_if<OrganizerContextCall>(&work)) {
    const std::string script = fmt::format("window.__yibOrganizerContext?.({},{});", call->x, call->y);
    // With a main host window the context call goes to the active host, else to the wallpaper
    // page.
    if (host::main_host_window() != 0) {
      host::post_task_to_active_host(host::HostToPage{script});
    } else if (const PointerCaptureServices s = capture_services(); s.eval_in_wallpaper) {
      s.eval_in_wallpaper(script);  // the legacy path: the framework window is the wallpaper
    }
    return;
  }
  const WheelEvent& wheel = std::get<WheelEvent>(work);
  std::vector<host::InstanceKey> hits;
  {
    auto map = wheel_region_map().lock();
    if (map.poisoned()) return;
    hits = fresh_regions_at(*map, now_ms(), wheel.x, wheel.y);
  }
  // The hook could only glance at the registry; this thread may wait for it, with the map released, so a
  // turn is not dropped because some other thread held the registry at that moment.
  const auto owner = std::find_if(hits.begin(), hits.end(), region_owner_visible_waiting);
  // Delivered only when the first visible fresh region at the point belongs to the key the hook
  // chose.
  if (owner == hits.end() || *owner != wheel.key) return;
  {
    auto registry = host::lock_host_registry();
    if (!registry) return;
    auto inst = host::lookup_instance(**registry, wheel.key);
    if (!inst || !inst->ready) return;
  }
  (void)host::post_host_task(
      wheel.key, host::HostToPage{fmt::format("window.__yibWheel?.({},{},{});void 0", wheel.x, wheel.y, wheel.delta)});
}

void wheel_router_thread(base::Receiver<HookWork> work) {
  for (;;) {
    auto item = work.recv();
    // The router ends when the channel closes.
    if (!item) return;
    route_hook_work(*item);
  }
}

void pointer_capture_start(Hwnd wallpaper) {
  PointerCaptureState& s = pointer_capture_state();
  // The wallpaper is updated on every call; the threads start only once.
  s.wallpaper.store(wallpaper.raw);
  if (s.started.exchange(true)) return;
  auto [tx, rx] = base::channel<HookWork>(kHookWorkCapacity);
  {
    auto cell = hook_work_sender().lock();
    // The sender is installed only if none is set, so one set for testing is kept.
    if (!*cell) *cell = std::move(tx);
  }
  base::spawn_detached("yib-wheel-router", [rx = std::move(rx)]() mutable { wheel_router_thread(std::move(rx)); });
  base::spawn_detached("yib-hover-probe", [] { hover_probe_thread(); });
  base::spawn_detached("yib-mouse-hook", [] { mouse_hook_thread(); });
}

void pointer_capture_start_for_testing(Hwnd wallpaper) { pointer_capture_state().wallpaper.store(wallpaper.raw); }

void set_hook_work_sender_for_testing(base::Sender<HookWork> sender) { *hook_work_sender().lock() = std::move(sender); }

void reset_pointer_capture_for_testing() {
  PointerCaptureState& s = pointer_capture_state();
  s.wallpaper = 0;
  s.started = false;
  s.hook_installed = false;
  s.captured = false;
  s.pressed = false;
  s.right_swallowed = false;
  for (auto* c : {&s.hook_downs, &s.hook_ups, &s.capture_grants, &s.raw_component_deferred, &s.last_hook_point,
                  &s.raw_downs, &s.hook_decision, &s.hook_reinstalls}) {
    // Press counters, the packed last point and the decision word all return to zero.
    c->store(0);
  }
  s.hook_thread_id = 0;
  legacy_strict() = false;
  legacy_source_hidden() = false;
  *cursor_verdict_cache().lock() = std::nullopt;
  cursor_verdict_cache().clear_poison();
  *hook_work_sender().lock() = std::nullopt;
  set_pointer_capture_services({});
  reset_pointer_regions_for_testing();
}

}  // namespace desktop
