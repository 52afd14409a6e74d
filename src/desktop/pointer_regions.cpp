/*
 * Keeps each page instance's reported pointer rectangles and answers which instance wants the
 * mouse at a point. Readers turn a report's JSON rects array into rectangle or group lists.
 * upsert_region_set then prunes, validates and clips them into a map held under that map's own
 * lock, stamped with now_ms. fresh_region_hit and fresh_regions_at test a point against the fresh
 * sets. The former also asks the host registry, without waiting, whether the owner is ready and
 * visible.
 */
#include "desktop/pointer_regions.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "base/clock.h"
#include "base/once.h"
#include "platform/window.h"

namespace desktop {

namespace {

bool finite(const RegionRect& r) {
  return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.w) && std::isfinite(r.h);
}

// x, y, w, h of an entry as doubles, when the entry is an object with four numbers.
std::optional<RegionRect> entry_rect(const json::Value& entry) {
  // A missing or non-numeric field drops the whole entry; extra fields are ignored.
  if (!entry.is_object()) return std::nullopt;
  double v[4];
  const char* names[4] = {"x", "y", "w", "h"};
  for (int i = 0; i < 4; ++i) {
    const json::Value* m = entry.find(names[i]);
    const json::Number* n = m ? m->as_number() : nullptr;
    if (!n) return std::nullopt;
    v[i] = n->as_double();
  }
  return RegionRect{v[0], v[1], v[2], v[3]};
}

template <class Keep>
std::vector<RegionRect> read_first_entries(const json::Value& rects, Keep keep) {
  std::vector<RegionRect> out;
  const json::Array* a = rects.as_array();
  if (!a) return out;
  // The cap counts entries examined, not entries kept. With 70 entries whose first 10 are invalid,
  // at most 54 survive and entries 65 to 70 are never read.
  const std::size_t n = std::min(a->size(), kMaxRegionRects);
  for (std::size_t i = 0; i < n; ++i) {
    const json::Value& entry = (*a)[i];
    if (auto r = entry_rect(entry); r && keep(entry, *r)) out.push_back(*r);
  }
  return out;
}

bool contains(const RegionRect& r, double px, double py) {
  // Half-open: a rect with x 10 and w 5 holds px 10 through 14.999 but not 15.
  return px >= r.x && py >= r.y && px < r.x + r.w && py < r.y + r.h;
}

}  // namespace

std::uint64_t now_ms() {
  static std::atomic<std::int64_t> start{-1};
  const std::int64_t now = base::clock::steady_ms();
  std::int64_t expected = -1;
  // Only the first caller's instant is kept, and that caller gets 0.
  start.compare_exchange_strong(expected, now);
  const std::int64_t s = start.load();
  // A thread that read its clock before another thread's compare-exchange can see a start later
  // than its now. It gets 0 instead of wrapping around.
  return now > s ? static_cast<std::uint64_t>(now - s) : 0;
}

RegionMapLock& click_region_map() {
  static base::NoDestructor<RegionMapLock> map;
  return *map;
}

RegionMapLock& wheel_region_map() {
  static base::NoDestructor<RegionMapLock> map;
  return *map;
}

void upsert_region_set(PointerRegionMap& map, host::InstanceKey key, std::uint64_t now, RegionRect bounds,
                       const std::vector<RegionRect>& rects, bool strict, bool source_hidden) {
  // Runs before the bounds are checked, so even a refused report prunes stale sets, including this
  // key's own, and earlier generations of the same window.
  std::erase_if(map.sets, [&](const auto& kv) {
    return region_age(now, kv.second.stamp_ms) > kRegionFreshMs ||
           (kv.first.handle == key.handle && kv.first.generation != key.generation);
  });
  // The negated comparisons also refuse a zero width or height. An invalid report withdraws the
  // key's earlier set rather than leaving it live.
  if (!finite(bounds) || !(bounds.w > 0) || !(bounds.h > 0)) {
    map.sets.erase(key);
    return;
  }
  PointerRegionSet set;
  set.stamp_ms = now;
  set.bounds = bounds;
  set.strict = strict;
  set.source_hidden = source_hidden;
  const std::size_t n = std::min(rects.size(), kMaxRegionRects);
  set.rects.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const RegionRect& r = rects[i];
    if (!finite(r) || !(r.w > 0) || !(r.h > 0)) continue;
    const double left = std::max(r.x, bounds.x);
    const double right = std::min(r.x + r.w, bounds.x + bounds.w);
    const double top = std::max(r.y, bounds.y);
    const double bottom = std::min(r.y + r.h, bounds.y + bounds.h);
    // Example: bounds {0, 0, 100, 100} and rect {90, -10, 20, 20} give left 90, right 100, top 0,
    // bottom 10, so {90, 0, 10, 10} is stored.
    if (right > left && bottom > top) set.rects.push_back({left, top, right - left, bottom - top});
  }
  // Checked after the pruning, so freed slots count. A key already present may always replace its
  // set, even with no rectangles left, which refreshes its stamp but hits nothing.
  if (map.sets.size() >= kMaxRegionSets && !map.sets.contains(key)) return;
  map.sets[key] = std::move(set);
}

namespace {

// The window of the ready instance registered under the key, or 0.
std::int64_t ready_owner_window(const host::Coordinator& c, host::InstanceKey key) {
  auto it = c.instances.find(key.handle);
  if (it == c.instances.end() || it->second.generation != key.generation || !it->second.ready) return 0;
  return it->second.handle;
}

bool window_visible(std::int64_t window) {
  // A zero window is answered without a platform call.
  return window != 0 && platform::is_window_visible(platform::Hwnd{static_cast<std::uintptr_t>(window)});
}

bool set_holds(const PointerRegionSet& set, std::uint64_t now, std::int32_t x, std::int32_t y) {
  // Staleness is checked first, so a stale set's rectangles are never scanned.
  if (region_age(now, set.stamp_ms) > kRegionFreshMs) return false;
  const double px = x;
  const double py = y;
  return std::any_of(set.rects.begin(), set.rects.end(), [&](const RegionRect& r) { return contains(r, px, py); });
}

}  // namespace

bool region_owner_visible(host::InstanceKey key) {
  std::int64_t window = 0;
  {
    auto attempt = host::host_registry().try_lock();
    // The registry guard is dropped before the visibility query, so the platform call runs without
    // the registry held.
    if (attempt.status != host::HostRegistry::TryStatus::Acquired) return false;
    window = ready_owner_window(**attempt.guard, key);
  }
  return window_visible(window);
}

bool region_owner_visible_waiting(host::InstanceKey key) {
  std::int64_t window = 0;
  {
    auto registry = host::lock_host_registry();
    if (!registry) return false;
    window = ready_owner_window(**registry, key);
  }
  return window_visible(window);
}

std::optional<host::InstanceKey> fresh_region_hit(const PointerRegionMap& map, std::uint64_t now, std::int32_t x,
                                                  std::int32_t y) {
  for (const auto& [key, set] : map.sets) {
    // The owner check runs only for sets that hold the point, and each such check try-locks the
    // registry again. When a holding set's owner is not visible, a later key can still win.
    if (set_holds(set, now, x, y) && region_owner_visible(key)) return key;
  }
  return std::nullopt;
}

std::vector<host::InstanceKey> fresh_regions_at(const PointerRegionMap& map, std::uint64_t now, std::int32_t x,
                                                std::int32_t y) {
  std::vector<host::InstanceKey> out;
  for (const auto& [key, set] : map.sets) {
    if (set_holds(set, now, x, y)) out.push_back(key);
  }
  return out;
}

std::vector<RegionRect> read_region_rects(const json::Value& rects) {
  return read_first_entries(rects, [](const json::Value&, const RegionRect&) { return true; });
}

std::vector<RegionRect> read_wheel_region_rects(const json::Value& rects) {
  return read_first_entries(rects, [](const json::Value& entry, const RegionRect&) {
    const json::Value* wheel = entry.find("wheel");
    // Only a JSON boolean true counts; entries without "wheel" or with any other value are
    // skipped.
    return wheel && wheel->as_bool() && *wheel->as_bool();
  });
}

std::vector<RegionRect> read_capture_rects(const json::Value& rects) {
  return read_first_entries(rects, [](const json::Value&, const RegionRect& r) { return finite(r) && r.w > 0 && r.h > 0; });
}

std::vector<GroupRegion> read_group_regions(const json::Value& rects) {
  std::vector<GroupRegion> out;
  const json::Array* a = rects.as_array();
  if (!a) return out;
  for (const json::Value& entry : *a) {
    // Unlike the other readers, the cap counts regions kept, so the whole array is scanned until
    // 64 are found.
    if (out.size() >= kMaxGroupRegions) break;
    auto r = entry_rect(entry);
    if (!r) continue;
    const json::Value* group = entry.find("group");
    const std::string* name = group ? group->as_string() : nullptr;
    if (!name || name->size() > kMaxGroupNameBytes) continue;
    const double v[4] = {r->x, r->y, r->w, r->h};
    std::int32_t t[4];
    bool usable = true;
    for (int i = 0; i < 4 && usable; ++i) {
      // The bound keeps each value within int32 range before the cast.
      usable = std::isfinite(v[i]) && std::fabs(v[i]) <= kMaxGroupCoordinate;
      if (usable) t[i] = static_cast<std::int32_t>(std::trunc(v[i]));
    }
    // Truncation decides size: w 1.9 becomes 1 and is kept, w 0.9 becomes 0 and is dropped, and x
    // -3.7 becomes -3.
    if (!usable || t[2] < 1 || t[3] < 1) continue;
    out.push_back({*name, t[0], t[1], t[2], t[3]});
  }
  return out;
}

base::Mutex<std::optional<StampedCaptureRects>>& legacy_capture_rects() {
  // An empty optional means the legacy page has reported nothing yet.
  static base::NoDestructor<base::Mutex<std::optional<StampedCaptureRects>>> cell;
  return *cell;
}

base::Mutex<std::optional<StampedGroupRegions>>& organizer_group_regions() {
  static base::NoDestructor<base::Mutex<std::optional<StampedGroupRegions>>> cell;
  return *cell;
}

void reset_pointer_regions_for_testing() {
  for (RegionMapLock* m : {&click_region_map(), &wheel_region_map()}) {
    (*m->lock()).sets.clear();
    // Each lock is taken and released in turn, and its poison cleared after the reset, so a test
    // that left a map poisoned does not affect the next one.
    m->clear_poison();
  }
  *legacy_capture_rects().lock() = std::nullopt;
  legacy_capture_rects().clear_poison();
  *organizer_group_regions().lock() = std::nullopt;
  organizer_group_regions().clear_poison();
}

}  // namespace desktop
