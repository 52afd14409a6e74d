// Turtle capacity per display, the capacity guard of layout commits and settings patches, and the basking
// spot, over two simulated monitors ("P" primary, "R").
#include "stores/turtle_runtime.h"

#include "core/attach_log.h"
#include "stores/displays.h"
#include "stores/settings_patch.h"
#include "stores/turtle_position.h"
#include "turtle_fixture.h"

namespace {

using turtle_test::C;
using turtle_test::design_id;
using turtle_test::J;
using turtle_test::paint;
using turtle_test::TurtleTest;

// Adds the two simulated monitors and clears the basking-spot lock on top of the turtle fixture.
// The helpers write a settings document at a given revision and a custom-turtles file with count
// designs all placed on one display. They also build a layout owned by P with both displays
// enabled, plus extra members.
class TurtleRuntimeTest : public TurtleTest {
 protected:
  void SetUp() override {
    TurtleTest::SetUp();
    two_monitors();
    stores::reset_turtle_position_lock_for_testing();
  }
  void settings(std::uint64_t revision, std::string_view values) { put("settings.v2.json", doc(revision, values)); }
  // `count` placed custom turtles on `display`.
  void placed(std::string_view display, int count) {
    std::string designs;
    std::string placements;
    for (int i = 0; i < count; ++i) {
      // Ids are built from 'a' + i, so each design gets a distinct letter, and slots run from 0 to
      // count - 1.
      const std::string id = design_id(static_cast<char>('a' + i));
      designs += (i ? "," : "") + std::string(R"({"id":")") + id + R"(","name":"T","baseSkinId":"v1_reeves","paint":")" +
                 paint() + "\"}";
      placements += (i ? "," : "") + std::string(R"({"id":")") + id + R"(","displayId":")" + std::string(display) +
                    R"(","slot":)" + std::to_string(i) + "}";
    }
    put("custom-turtles.v2.json",
        R"({"schema":2,"revision":0,"designs":[)" + designs + R"(],"placements":[)" + placements + "]}");
  }
  // On failure the error is prefixed with "error " so a mismatch shows the cause.
  std::string runtime() {
    auto list = stores::turtle_runtime_list(dir_);
    return list ? C(json::Value(*list)) : "error " + list.error();
  }
  // extra must begin with a comma, since it is spliced after enabledDisplayIds inside the object.
  std::string layout_with(std::string_view extra) const {
    return R"({"schema":2,"layout":"independent","ownerDisplayId":"P","enabledDisplayIds":["P","R"])" +
           std::string(extra) + "}";
  }
};

// With no files, P is active and R inactive, both at capacity 5. Layout defaults then give P 3 and
// R's override gives 8, both marked override, and R becomes active.
TEST_F(TurtleRuntimeTest, CapacityComesFromSettingsThenLayoutDefaultsThenDisplayOverrides) {
  EXPECT_EQ(runtime(),
            R"([{"active":true,"capacity":5,"id":"P","name":"屏幕 1","override":false,"primary":true},)"
            R"({"active":false,"capacity":5,"id":"R","name":"屏幕 2","override":false,"primary":false}])");
  settings(1, R"({"turtleCount":"many"})");  // dropped by the normalisation
  // The arguments are the settings values, a layout and a display id; the non-numeric count is
  // passed over and the default 5 answered.
  EXPECT_EQ(stores::effective_turtle_count(J(R"({"turtleCount":"many"})"), J("{}"), "P"), 5u);

  put("display-layout.v2.json",
      layout_with(R"(,"globalPondDefaults":{"turtleCount":3},"perDisplay":{"R":{"pondOverrides":{"turtleCount":8}}})"));
  const json::Value list = J(runtime());
  EXPECT_EQ(C(list.as_array()->at(0)), R"({"active":true,"capacity":3,"id":"P","name":"屏幕 1","override":true,"primary":true})");
  EXPECT_EQ(C(list.as_array()->at(1)), R"({"active":true,"capacity":8,"id":"R","name":"屏幕 2","override":true,"primary":false})");
  EXPECT_EQ(stores::effective_turtle_count(J(R"({"turtleCount":2.5})"), J("{}"), "P"), 3u);  // half away from zero
}

// Four turtles sit on R: an override of 3 is refused naming R and leaves the stored layout
// unchanged, while 4 fits exactly.
TEST_F(TurtleRuntimeTest, LayoutCommitThatLowersACapacityBelowItsTurtlesIsRefused) {
  placed("R", 4);
  auto first = stores::commit_layout_with_turtle_capacity(dir_, J(layout_with("")), 0, "P");
  ASSERT_TRUE(first) << first.error();
  const std::string stored = peek("display-layout.v2.json");

  auto lowered = stores::commit_layout_with_turtle_capacity(
      dir_, J(layout_with(R"(,"perDisplay":{"R":{"pondOverrides":{"turtleCount":3}}})")), 1, "P");
  EXPECT_EQ(lowered.error(), "CUSTOM_TURTLE_CAPACITY_REQUIRED:R");
  EXPECT_EQ(peek("display-layout.v2.json"), stored);
  auto fits = stores::commit_layout_with_turtle_capacity(
      dir_, J(layout_with(R"(,"perDisplay":{"R":{"pondOverrides":{"turtleCount":4}}})")), 1, "P");
  ASSERT_TRUE(fits) << fits.error();

  // A commit that only moves the basking spot does not look at the turtles, even when their file is damaged.
  put("custom-turtles.v2.json", "{damaged");
  auto spot = stores::commit_layout_with_turtle_capacity(
      dir_, J(layout_with(R"(,"perDisplay":{"R":{"pondOverrides":{"turtleCount":4,"turtleBaskingX":10}}})")), 2, "P");
  EXPECT_TRUE(spot) << spot.error();
}

// Six turtles on P under a count of 9: a reset, which would bring back the default 5, and a patch
// to 5 are refused, while 12 and then 6 pass; baseRevision follows each successful patch, 1, 2,
// then 3.
TEST_F(TurtleRuntimeTest, SettingsRequestThatLowersTheCountIsCheckedAgainstPlacedTurtles) {
  settings(1, R"({"turtleCount":9})");
  placed("P", 6);
  EXPECT_EQ(stores::patch_settings_with_turtle_capacity(dir_, J(R"({"baseRevision":1,"reset":true})")).error(),
            "CUSTOM_TURTLE_CAPACITY_REQUIRED:P");
  EXPECT_EQ(stores::patch_settings_with_turtle_capacity(dir_, J(R"({"baseRevision":1,"patch":{"turtleCount":5}})")).error(),
            "CUSTOM_TURTLE_CAPACITY_REQUIRED:P");
  auto raised = stores::patch_settings_with_turtle_capacity(dir_, J(R"({"baseRevision":1,"patch":{"turtleCount":12}})"));
  ASSERT_TRUE(raised) << raised.error();
  auto six = stores::patch_settings_with_turtle_capacity(dir_, J(R"({"baseRevision":2,"patch":{"turtleCount":6}})"));
  ASSERT_TRUE(six) << six.error();

  // A layout override keeps the display's capacity whatever the settings say.
  put("display-layout.v2.json", layout_with(R"(,"perDisplay":{"P":{"pondOverrides":{"turtleCount":10}}})"));
  // The reset would bring settings back to 5, but P's override of 10 still covers the six turtles.
  auto reset = stores::patch_settings_with_turtle_capacity(dir_, J(R"({"baseRevision":3,"reset":true})"));
  EXPECT_TRUE(reset) << reset.error();
}

TEST_F(TurtleRuntimeTest, BaskingSpotRoundTripsPerDisplay) {
  auto position = [&](std::string_view request, std::string_view display = "P",
                      std::vector<std::string> candidates = {"P"}) {
    return stores::turtle_position_request(dir_, J(request), display, candidates);
  };
  // With nothing stored, the spot answers x 100, y 50 on P with both revisions 0.
  auto got = position("{}");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(C(*got), R"({"displayId":"P","layoutRevision":0,"schema":1,"settingsRevision":0,"x":100,"y":50})");

  settings(4, R"({"turtleBaskingX":20})");
  const struct {
    std::string request;
    std::string error;
  } refused[] = {
      {R"({"op":"set"})", "TURTLE_POSITION_OPERATION_INVALID"},
      {R"({"op":"save","x":1,"y":1,"layoutRevision":0})", "TURTLE_POSITION_CONFLICT"},
      {R"({"op":"save","x":1,"y":1,"settingsRevision":4.0,"layoutRevision":0})", "TURTLE_POSITION_CONFLICT"},
      {R"({"op":"save","x":1,"y":1,"settingsRevision":4,"layoutRevision":1})", "TURTLE_POSITION_CONFLICT"},
      {R"({"op":"save","x":100.5,"y":1,"settingsRevision":4,"layoutRevision":0})", "TURTLE_POSITION_INVALID"},
      {R"({"op":"save","x":"1","y":1,"settingsRevision":4,"layoutRevision":0})", "TURTLE_POSITION_INVALID"},
      {R"({"displayId":"R"})", "DISPLAY_UNAVAILABLE"},
  };
  // A settingsRevision that is missing, given as 4.0, or paired with a stale layout revision
  // conflicts; a fractional or string coordinate is invalid, and a display outside the candidates
  // is unavailable.
  for (const auto& r : refused) EXPECT_EQ(position(r.request).error(), r.error) << r.request;
  // With two candidates and no display named, none is picked; naming R picks it.
  EXPECT_EQ(stores::resolve_request_display({"P", "R"}, std::nullopt).error(), "DISPLAY_UNAVAILABLE");
  EXPECT_EQ(stores::resolve_request_display({"P", "R"}, std::string("R")).value(), "R");
  EXPECT_EQ(peek("display-layout.v2.json"), "<missing>");

  // With no layout stored, a save never writes one (it would pin the main pond to one display and shut out
  // monitors plugged in later): the spot goes to the settings' own pair, whatever display.json chose.
  app::reset_attach_log_for_testing();
  ASSERT_TRUE(app::open_attach_log(dir_));
  // Whether display.json picks P or all, the save goes into settings with the next revision on
  // display P, leaves display_select's reason unchanged and reads back; repeating it with the old
  // revision conflicts.
  for (const auto& [chosen, x] : {std::pair{"P\n", "0"}, std::pair{"all\n", "30"}}) {
    put("display.json", chosen);
    const std::string before = stores::display_select().reason;
    // The current revision is read each round, so the second save is based on the revision the
    // first one made.
    const std::uint64_t revision = J(peek("settings.v2.json")).find("revision")->as_number()->as_u64().value();
    const std::string request = R"({"op":"save","x":)" + std::string(x) +
                                R"(,"y":100,"layoutRevision":0,"settingsRevision":)" + std::to_string(revision) + "}";
    auto saved = position(request);
    ASSERT_TRUE(saved) << chosen << saved.error();
    EXPECT_EQ(C(*saved), R"({"displayId":"P","layoutRevision":0,"schema":1,"settingsRevision":)" +
                             std::to_string(revision + 1) + R"(,"x":)" + x + R"(,"y":100})");
    EXPECT_EQ(peek("display-layout.v2.json"), "<missing>");
    EXPECT_EQ(stores::display_select().reason, before);
    EXPECT_EQ(C(*position("{}")), C(*saved)) << "the spot reads back";
    EXPECT_EQ(position(request).error(), "TURTLE_POSITION_CONFLICT") << "the settings revision moved on";
  }
  app::reset_attach_log_for_testing();
}

// P takes 60 from its own override over the layout default and settings; R's 140 is passed over as
// out of range and the layout default 40 is used, and settings' y 200 is passed over for the
// default 50.
TEST_F(TurtleRuntimeTest, SpotSourcesInOrderAndOutOfRangeValuesPassedOver) {
  const json::Value settings = J(R"({"revision":3,"values":{"turtleBaskingX":20,"turtleBaskingY":200}})");
  const json::Value layout = J(R"({"revision":6,"globalPondDefaults":{"turtleBaskingX":40},)"
                               R"("perDisplay":{"P":{"pondOverrides":{"turtleBaskingX":60}},"R":{"pondOverrides":{"turtleBaskingX":140}}}})");
  EXPECT_EQ(C(stores::turtle_position_answer(settings, "P", layout)),
            R"({"displayId":"P","layoutRevision":6,"schema":1,"settingsRevision":3,"x":60,"y":50})");
  EXPECT_EQ(C(*stores::turtle_position_answer(settings, "R", layout).find("x")), "40");
}

}  // namespace
