// The region store: clipping and validation of a report, the caps on sets and rectangles, freshness, the
// owner check, and the readers of both command paths.
#include <cmath>
#include <limits>

#include "pointer_fixture.h"

namespace pointertest {
namespace {

using desktop::GroupRegion;
using desktop::PointerRegionMap;
using desktop::RegionRect;

// Window bounds as x, y, w, h, so the right edge is 900 and the bottom 700; a report is clipped to
// these, e.g. {50,650,200,200} spans 50..250 by 650..850 and keeps 100..250 by 650..700, giving
// {100,650,150,50}.
constexpr RegionRect kBounds{100, 100, 800, 600};

TEST(PointerRegionStore, ClipsToTheWindowAndDropsWhatCannotBeARectangle) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    RegionRect in;
    std::optional<RegionRect> kept;
  } cases[] = {
      {{150, 150, 50, 40}, RegionRect{150, 150, 50, 40}},      // inside
      {{50, 650, 200, 200}, RegionRect{100, 650, 150, 50}},    // overhangs the left and bottom edges
      {{900, 100, 10, 10}, std::nullopt},                      // wholly to the right
      {{150, 150, 0, 10}, std::nullopt},                       // zero width
      {{150, 150, 10, -5}, std::nullopt},                      // negative height
      {{nan, 150, 10, 10}, std::nullopt},                      // not finite
      {{150, 150, inf, 10}, std::nullopt},
  };
  for (const Case& c : cases) {
    PointerRegionMap map;
    // Each case gets its own map so no earlier set can mask the result; the set is created even
    // when its only rectangle is dropped, which the size check below relies on.
    desktop::upsert_region_set(map, {1, 1}, 1000, kBounds, {c.in}, true, false);
    ASSERT_EQ(map.sets.size(), 1u);
    const auto& rects = map.sets.begin()->second.rects;
    if (c.kept) {
      ASSERT_EQ(rects.size(), 1u) << c.in.x << "," << c.in.y;
      EXPECT_EQ(rects[0], *c.kept);
    } else {
      EXPECT_TRUE(rects.empty()) << c.in.x << "," << c.in.y << " " << c.in.w << "x" << c.in.h;
    }
  }
}

TEST(PointerRegionStore, EmptyWindowRemovesTheSetAndOnlyTheFirst64RectanglesCount) {
  PointerRegionMap map;
  // Invalid entries still use up the cap, so the valid 65th entry is never read and the set stays
  // empty.
  std::vector<RegionRect> many(64, RegionRect{0, 0, 0, 0});  // 64 invalid entries
  many.push_back({150, 150, 10, 10});                         // the 65th would be valid
  desktop::upsert_region_set(map, {1, 1}, 1000, kBounds, many, true, false);
  EXPECT_TRUE(map.sets.at({1, 1}).rects.empty());
  // Bounds of zero width remove the page's whole set rather than leaving it with an empty list.
  desktop::upsert_region_set(map, {1, 1}, 1001, {100, 100, 0, 600}, {{150, 150, 10, 10}}, true, false);
  EXPECT_TRUE(map.sets.empty());
}

TEST(PointerRegionStore, SixtyFourFreshSetsRefuseANewPageUntilOneGoesStale) {
  PointerRegionMap map;
  // The first set is stamped at 0 ms and the other 63 at 500 ms, so at 599 ms all 64 are still
  // fresh and at 600 ms only the first has aged out.
  for (int i = 0; i < 64; ++i) desktop::upsert_region_set(map, {i + 1, 1}, i == 0 ? 0 : 500, kBounds, {}, true, false);
  desktop::upsert_region_set(map, {1000, 1}, 599, kBounds, {{150, 150, 10, 10}}, true, false);
  EXPECT_FALSE(map.sets.contains({1000, 1})) << "64 fresh sets are held";
  // A page already in the map can always replace its own set.
  desktop::upsert_region_set(map, {2, 1}, 599, kBounds, {{150, 150, 10, 10}}, true, false);
  EXPECT_EQ(map.sets.at({2, 1}).rects.size(), 1u);
  // At 600 ms the first set is stale: the next report drops it and the new page gets in.
  desktop::upsert_region_set(map, {1000, 1}, 600, kBounds, {{150, 150, 10, 10}}, true, false);
  // The freed slot goes to the new page, and the stale set is gone from the map, not just ignored.
  EXPECT_TRUE(map.sets.contains({1000, 1}));
  EXPECT_FALSE(map.sets.contains({1, 1}));
}

TEST(PointerRegionStore, ANewGenerationOfAWindowDropsTheOldOnesSet) {
  PointerRegionMap map;
  desktop::upsert_region_set(map, {7, 1}, 0, kBounds, {{150, 150, 10, 10}}, true, false);
  // Same handle 7 with generation 2 replaces generation 1's set.
  desktop::upsert_region_set(map, {7, 2}, 10, kBounds, {{150, 150, 10, 10}}, true, false);
  EXPECT_FALSE(map.sets.contains({7, 1}));
  EXPECT_TRUE(map.sets.contains({7, 2}));
}

TEST(PointerRegionReaders, WheelEntriesAndGroupRegions) {
  const json::Value rects = parse(R"([{"x":1,"y":2,"w":3,"h":4},{"x":1.5,"y":2,"w":3,"h":4,"wheel":true},
      "not an object",{"x":1,"y":2,"w":3},{"x":1,"y":2,"w":-3,"h":4}])");
  // The string and the entry without "h" are skipped; the negative width is still read here and
  // only rejected when stored.
  EXPECT_EQ(desktop::read_region_rects(rects).size(), 3u);
  ASSERT_EQ(desktop::read_wheel_region_rects(rects).size(), 1u);
  // The fraction 1.5 survives reading; only group regions are cut to whole numbers.
  EXPECT_EQ(desktop::read_wheel_region_rects(rects)[0].x, 1.5);
  EXPECT_EQ(desktop::read_capture_rects(rects).size(), 2u);

  const std::string long_name(300, 'g');
  // Fractions are truncated toward zero (99999.9 to 99999, 1.9 to 1, -3.7 to -3), y of -100000 is
  // accepted, x above 100000 drops the entry, as do a width under 1, a missing group and the
  // 300-character name; an empty group name is kept.
  const auto groups = desktop::read_group_regions(parse(R"([
      {"group":"a","x":99999.9,"y":-100000,"w":1.9,"h":5},
      {"group":"b","x":100000.5,"y":0,"w":5,"h":5},
      {"group":"c","x":100000.9,"y":0,"w":5,"h":5},
      {"group":"d","x":0,"y":0,"w":0.9,"h":5},
      {"group":"","x":-3.7,"y":0,"w":2,"h":2},
      {"x":0,"y":0,"w":2,"h":2},
      {"group":")" + long_name + R"(","x":0,"y":0,"w":2,"h":2}])"));
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0], (GroupRegion{"a", 99999, -100000, 1, 5}));
  EXPECT_EQ(groups[1], (GroupRegion{"", -3, 0, 2, 2}));

  json::Array many;
  for (int i = 0; i < 100; ++i) many.push_back(parse(R"({"group":"g","x":0,"y":0,"w":2,"h":2})"));
  // Of 100 entries only the first 64 are returned.
  EXPECT_EQ(desktop::read_group_regions(json::Value(many)).size(), 64u);
}

class PointerRegionOwnerTest : public PointerTest {};

TEST_F(PointerRegionOwnerTest, AReportCountsFor599MsAndOnlyForAReadyVisibleOwner) {
  const auto a = pond({100, 100, 900, 700});
  // The helper asserts success, so a non-array body is accepted, not answered with an error.
  report(a, R"({"rects":[]})");  // not an array: nothing
  report(a, R"([{"x":200,"y":200,"w":100,"h":100}])");
  // Hit-test at the current virtual time; (250,250) lies inside the reported 200..300 square.
  auto hit = [] {
    auto map = desktop::click_region_map().lock();
    return desktop::fresh_region_hit(*map, desktop::now_ms(), 250, 250);
  };
  EXPECT_EQ(hit(), a);
  base::clock::advance(599);
  EXPECT_EQ(hit(), a) << "599 ms old still captures";
  base::clock::advance(1);
  EXPECT_EQ(hit(), std::nullopt) << "600 ms old does not";

  // A fresh report, so the checks below turn on the owner's state and not on the report's age.
  report(a, R"([{"x":200,"y":200,"w":100,"h":100}])");
  {
    auto reg = host::lock_host_registry();
    ASSERT_TRUE(host::mark_instance_gone(**reg, a));
  }
  EXPECT_EQ(hit(), std::nullopt) << "an owner that is not ready";
  {
    auto reg = host::lock_host_registry();
    ASSERT_TRUE(host::mark_instance_ready(**reg, a));
  }
  EXPECT_EQ(hit(), a);
  (void)show_window(hwnd_of(a), kSwHide);
  // Hiding the window alone is enough to stop capture even though the owner stays ready and the
  // report is fresh.
  EXPECT_EQ(hit(), std::nullopt) << "a hidden owner";
}

TEST_F(PointerRegionOwnerTest, TheBridgeReportFillsBothMapsAndAnswersItsErrors) {
  const auto a = pond({100, 100, 900, 700});
  // Both rectangles land in the click map; only the one marked wheel also lands in the wheel map.
  report(a, R"([{"x":1,"y":2,"w":300,"h":400},{"x":200,"y":200,"w":50,"h":50,"wheel":true}])");
  EXPECT_EQ(desktop::click_region_map().lock()->sets.at(a).rects.size(), 2u);
  EXPECT_EQ(desktop::wheel_region_map().lock()->sets.at(a).rects.size(), 1u);
  // A report with no wheel rectangles clears the page's wheel regions.
  report(a, R"([{"x":200,"y":200,"w":50,"h":50}])");
  EXPECT_TRUE(desktop::wheel_region_map().lock()->sets.at(a).rects.empty());

  // A generation other than the registered one is refused before the window itself is looked at.
  EXPECT_EQ(desktop::host_pointer_regions({a.handle, a.generation + 1}, parse("[]"), true, false).error(),
            "ROLE_FORBIDDEN");
  (void)destroy_window(hwnd_of(a));
  // The key is still registered, but its window no longer exists.
  EXPECT_EQ(desktop::host_pointer_regions(a, parse("[]"), true, false).error(), "WINDOW_UNAVAILABLE");
}

}  // namespace
}  // namespace pointertest
