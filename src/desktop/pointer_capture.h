// Click capture: press by press, who gets the mouse over the pond. The low-level mouse hook procedure
// swallows a left press that belongs to the pond and hands it to the pond as a pointer gesture, routes the
// wheel over a wheel region to the owning pond page, turns a right click inside a group region of the
// framework wallpaper page into that page's organizer context call, and passes everything else on.
//
// The hook runs inside the system's hook callback, which Windows abandons (and then removes the hook
// without notice) when it takes too long. So the hook never waits on anything slow: it only try-locks the
// region maps, the host registry and the verdict cache (busy counts as no region, no owner, no verdict),
// and every page script it causes goes through one bounded channel to the wheel router thread, which
// does the posting. The only lock it waits for is the pointer event queue's, whose holders keep it for one
// push or pop and never do I/O under it.
//
// Beside the procedure: the region reports of both command paths, the tests the other pointer threads use
// (fresh region at a point, capture decision), the hover probe's verdict cache and the diagnostics
// snapshot.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/channel.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/result.h"
#include "desktop/cursor_probe.h"
#include "host/coordinator.h"
#include "platform/input.h"
#include "platform/types.h"

namespace desktop {

// ---- neighbours (installed once at start-up) ----

struct PointerCaptureServices {
  // Runs a script in the framework wallpaper page (the legacy path). The organizer context call goes there
  // when no self-hosted main host runs. Unset: no such page.
  std::function<void(std::string_view script)> eval_in_wallpaper;
  // The self-hosted host is the wallpaper: the framework command path then changes nothing. Unset: false.
  std::function<bool()> host_active;
};
void set_pointer_capture_services(PointerCaptureServices services);
// A copy of the installed services.
PointerCaptureServices pointer_capture_services();

// ---- process-wide state ----

struct PointerCaptureState {
  std::atomic<std::uintptr_t> wallpaper{0};
  std::atomic<bool> started{false};
  std::atomic<bool> hook_installed{false};
  std::atomic<bool> captured{false};         // a captured left press whose release is not yet seen
  std::atomic<bool> pressed{false};          // the left button is down as far as capture has seen
  std::atomic<bool> right_swallowed{false};  // the last right press was swallowed
  std::atomic<std::uint64_t> hook_downs{0};
  std::atomic<std::uint64_t> hook_ups{0};
  std::atomic<std::uint64_t> capture_grants{0};
  std::atomic<std::uint64_t> raw_component_deferred{0};
  std::atomic<std::uint64_t> last_hook_point{0};  // x in the high, y in the low 32 bits
  // Left presses raw input has seen, and the hook's decision on its newest press: its number in the high
  // 63 bits (counted like raw input's, so press n of one is press n of the other) and whether it captured
  // it in bit 0. Raw input reads the decision for the very press it handles instead of deciding again, and
  // the hook thread compares raw_downs with hook_downs to notice that Windows removed the hook.
  std::atomic<std::uint64_t> raw_downs{0};
  std::atomic<std::uint64_t> hook_decision{0};
  std::atomic<std::uint32_t> hook_thread_id{0};
  std::atomic<std::uint64_t> hook_reinstalls{0};
  // The hook thread compares the counts only while raw input saw presses since its last even check; between
  // those it waits for messages without a limit, and raw input's next press wakes it (wake_hook_liveness).
  std::atomic<bool> liveness_parked{false};
};
PointerCaptureState& pointer_capture_state();

inline std::uint64_t pack_point(std::int32_t x, std::int32_t y) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(x)) << 32) | static_cast<std::uint32_t>(y);
}
inline platform::Point unpack_point(std::uint64_t v) {
  return {static_cast<std::int32_t>(static_cast<std::uint32_t>(v >> 32)), static_cast<std::int32_t>(static_cast<std::uint32_t>(v))};
}

// ---- the hover probe's verdict cache ----

struct CursorVerdictEntry {
  CursorVerdict verdict = CursorVerdict::None;
  std::int32_t x = 0;
  std::int32_t y = 0;
  platform::Hwnd window;
  std::int64_t at_ms = 0;  // clock steady ms just before the probe
};
// Valid for a press at the same point on the same window for this long.
inline constexpr std::int64_t kVerdictValidMs = 161;
base::Mutex<std::optional<CursorVerdictEntry>>& cursor_verdict_cache();

// ---- tests shared by the pointer threads ----

// Exactly "Progman", "WorkerW", "SHELLDLL_DefView", "YibSelfHostedWallpaper", "Corvane.Fence",
// "360DirectUICls", "TXMiniSkin", "_cls_desk_" (case-sensitive).
bool is_desktop_layer_class(std::string_view class_name);
// The class of the window's root passed to is_desktop_layer_class; false for no window.
bool root_is_desktop_layer(platform::Hwnd window);

// A fresh region (with a visible owner) or a fresh legacy capture rectangle, grown by `margin` on every
// side, holds the point. Never waits.
bool point_in_fresh_region(std::int32_t x, std::int32_t y, double margin);
struct RegionWindow {
  platform::Hwnd window;
  bool strict = true;
  bool source_hidden = false;
};
// The first fresh set (with a visible owner) whose bounds hold the point. Never waits.
std::optional<RegionWindow> region_window_at(std::int32_t x, std::int32_t y);
// Whether a press at the point belongs to the pond: the window under it is the region's window (else the
// wallpaper window) or its child, or its root is a desktop-layer window, or the hover probe judged exactly
// this point on exactly this window "ours" or "desktop" less than 161 ms ago. Never waits.
bool capture_decision(std::int32_t x, std::int32_t y);
bool capture_allowed_at(std::int32_t x, std::int32_t y);

// ---- the hook ----

// Work the hook hands to the wheel router thread.
struct WheelEvent {
  host::InstanceKey key;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t delta = 0;  // negated: a notch away from the user arrives as -120
};
struct OrganizerContextCall {
  std::int32_t x = 0;
  std::int32_t y = 0;
};
using HookWork = std::variant<WheelEvent, OrganizerContextCall>;
inline constexpr std::size_t kHookWorkCapacity = 64;

// The WH_MOUSE_LL procedure.
platform::Lresult pointer_hook_proc(int code, platform::Wparam message, platform::Lparam record);

// Whether a right-click group region has somewhere to go: the self-hosted main host or the framework
// wallpaper page. Without one the hook never swallows a right click.
bool organizer_context_receiver_present();

// ---- region reports ----

inline constexpr std::string_view kRoleForbidden = "ROLE_FORBIDDEN";
inline constexpr std::string_view kWindowUnavailable = "WINDOW_UNAVAILABLE";
inline constexpr std::string_view kRegionsBusy = "REGIONS_BUSY";

// The bridge's yib_pointer_regions for the calling pond page: null, or REGISTRY_UNAVAILABLE,
// ROLE_FORBIDDEN, WINDOW_UNAVAILABLE, REGIONS_BUSY.
base::Result<void> host_pointer_regions(host::InstanceKey key, const json::Value& rects, bool strict,
                                        bool source_hidden);
// The framework command path (the legacy wallpaper page): nothing while the self-hosted host is active;
// otherwise the flags, the group regions and the capture rectangles, each stamped now.
void framework_pointer_regions(const json::Value& rects, std::optional<std::uint8_t> desktop_click_mode,
                               std::optional<bool> page_hidden);

// The diagnostics snapshot at a point (keys in sorted order).
json::Value pointer_capture_diag(std::int32_t x, std::int32_t y);

// ---- start ----

// Remembers the wallpaper window (every call) and, the first time, creates the hook work channel and
// starts the wheel router, the hover probe and the hook thread.
void pointer_capture_start(platform::Hwnd wallpaper);

// The thread bodies.
void mouse_hook_thread();
void hover_probe_thread();
void wheel_router_thread(base::Receiver<HookWork> work);

inline constexpr std::int64_t kHoverProbeIntervalMs = 12;
inline constexpr double kHoverMarginPx = 120.0;
// How often the hook thread compares the presses raw input saw with the hook's.
inline constexpr std::int64_t kHookLivenessIntervalMs = 1000;

// One hover probe turn: true when it left a verdict for the cursor in a page region, which the probe keeps
// fresh every kHoverProbeIntervalMs; false when there is nothing to probe until the cursor moves or a
// page reports its regions (wake_hover_probe).
bool hover_probe_step();
// Any mouse event and every region report wake a hover probe that sleeps for want of work.
void wake_hover_probe();
// Raw input's left press wakes a hook thread whose liveness check sleeps (see liveness_parked).
void wake_hook_liveness();
// One wheel router item.
void route_hook_work(const HookWork& work);

// The liveness comparison, one check at a time: true when the hook should be installed again (raw input
// kept seeing presses the hook did not, over two checks in a row without the hook moving).
struct HookLiveness {
  std::uint64_t raw_base = 0;
  std::uint64_t hook_base = 0;
  std::uint64_t last_hook = 0;
  bool lagging = false;
};
void hook_liveness_reset(HookLiveness& s, std::uint64_t raw_presses, std::uint64_t hook_presses);
bool hook_liveness_step(HookLiveness& s, std::uint64_t raw_presses, std::uint64_t hook_presses);

// Clears the state, the cache, the maps and the channel. Tests only, with no pointer thread running.
void reset_pointer_capture_for_testing();
// The wallpaper window without the threads, and the hook's work channel. Tests only.
void pointer_capture_start_for_testing(platform::Hwnd wallpaper);
void set_hook_work_sender_for_testing(base::Sender<HookWork> sender);

}  // namespace desktop
