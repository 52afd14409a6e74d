// Pointer regions: the screen rectangles in which each pond page wants the mouse. Every page instance keeps
// reporting them; a report counts for 599 ms, so a page that stops reporting (hidden, reloading, hung, gone)
// stops taking input a little over half a second later. Two process-wide maps keep the reports, one for all
// rectangles and one for the rectangles the page marked as wheel rectangles; the framework wallpaper page
// of the legacy path keeps its own capture list and its right-click group regions.
//
// Every map has its own lock and is bounded: at most 64 sets of at most 64 rectangles, whatever a page
// sends. The mouse hook only try-locks them (a busy map counts as no region); lookups walk the bounded
// sets and take no memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/mutex.h"
#include "host/coordinator.h"

namespace desktop {

// A set counts while its age is at most this many ms (600 or more is stale).
inline constexpr std::uint64_t kRegionFreshMs = 599;
// The legacy capture list and the group regions count while younger than this.
inline constexpr std::int64_t kLegacyRegionFreshMs = 600;
inline constexpr std::size_t kMaxRegionSets = 64;
inline constexpr std::size_t kMaxRegionRects = 64;
inline constexpr std::size_t kMaxGroupRegions = 64;
// Group names longer than this are not kept (a page cannot park megabytes in the group list).
inline constexpr std::size_t kMaxGroupNameBytes = 256;
// Group regions lie within this many pixels of the origin.
inline constexpr double kMaxGroupCoordinate = 100000.0;

// Milliseconds since a process-wide start instant taken at the first call (the clock of every freshness
// test; virtual under the virtual clock).
std::uint64_t now_ms();

// x, y the top-left corner, screen pixels.
struct RegionRect {
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
  friend bool operator==(const RegionRect&, const RegionRect&) = default;
};

struct PointerRegionSet {
  std::vector<RegionRect> rects;  // clipped to `bounds`, in the order the page sent them
  std::uint64_t stamp_ms = 0;
  RegionRect bounds;  // the page's host window at the report
  bool strict = true;
  bool source_hidden = false;
};

struct PointerRegionMap {
  std::map<host::InstanceKey, PointerRegionSet> sets;  // window handle, then generation
};
using RegionMapLock = base::Mutex<PointerRegionMap>;

// The two process-wide maps.
RegionMapLock& click_region_map();
RegionMapLock& wheel_region_map();

// A set's age: now minus its stamp, 0 when the stamp lies ahead.
inline std::uint64_t region_age(std::uint64_t now, std::uint64_t stamp) { return now > stamp ? now - stamp : 0; }

// Stores one report under `key` (the caller holds the map's lock): drops stale sets and other generations
// of the same window, removes the key's set when the bounds are not finite or not of positive size, clips
// the first 64 rectangles to the bounds (dropping those that are not finite, not of positive size or empty
// after clipping), refuses a new key silently while 64 sets are held, otherwise inserts or replaces.
void upsert_region_set(PointerRegionMap& map, host::InstanceKey key, std::uint64_t now, RegionRect bounds,
                       const std::vector<RegionRect>& rects, bool strict, bool source_hidden);

// Whether the registry names a ready instance under the key whose window is visible. Only try-locks the
// registry (busy or poisoned: false), because callers hold a region map's lock, maybe inside the hook.
bool region_owner_visible(host::InstanceKey key);
// The same for a thread that may wait (and holds no region map): it waits for the registry, so a moment's
// use of it elsewhere is not taken as an owner that went away. Poisoned: false.
bool region_owner_visible_waiting(host::InstanceKey key);

// The first set in key order that is fresh, whose owner is visible and that has a rectangle holding the
// point (right and bottom edges excluded). The caller holds the map's lock.
std::optional<host::InstanceKey> fresh_region_hit(const PointerRegionMap& map, std::uint64_t now, std::int32_t x,
                                                  std::int32_t y);
// The fresh sets with a rectangle holding the point, in key order, their owners not looked at. The caller
// holds the map's lock.
std::vector<host::InstanceKey> fresh_regions_at(const PointerRegionMap& map, std::uint64_t now, std::int32_t x,
                                                std::int32_t y);

// ---- readers of a report's `rects` ----

// One right-click group region of the framework wallpaper page.
struct GroupRegion {
  std::string group;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t w = 0;
  std::int32_t h = 0;
  friend bool operator==(const GroupRegion&, const GroupRegion&) = default;
};

// The first 64 entries; objects whose x, y, w, h are numbers (validation is upsert_region_set's).
std::vector<RegionRect> read_region_rects(const json::Value& rects);
// The same, only entries whose "wheel" is true.
std::vector<RegionRect> read_wheel_region_rects(const json::Value& rects);
// The first 64 entries, only those with four finite values and a positive width and height.
std::vector<RegionRect> read_capture_rects(const json::Value& rects);
// At most 64 group regions: entries with a text "group" (at most kMaxGroupNameBytes) and numeric x, y, w, h,
// each finite within ±100000, truncated toward zero, with w and h at least 1 after truncation.
std::vector<GroupRegion> read_group_regions(const json::Value& rects);

// ---- the framework wallpaper page (legacy path) ----

struct StampedCaptureRects {
  std::int64_t stamp_ms = 0;  // clock steady ms
  std::vector<RegionRect> rects;
};
struct StampedGroupRegions {
  std::int64_t stamp_ms = 0;
  std::vector<GroupRegion> regions;
};
base::Mutex<std::optional<StampedCaptureRects>>& legacy_capture_rects();
base::Mutex<std::optional<StampedGroupRegions>>& organizer_group_regions();

// Empties every map and list and clears their poison. Tests only.
void reset_pointer_regions_for_testing();

}  // namespace desktop
