/*
 * Exercises the display layout view and the scoped settings projection against files in a fresh
 * per-test folder. The fixture gives each test its own `.quillmere` folder and clears the
 * environment variable and both stores before the test runs. Its helpers write the layout file or
 * a store mirror into that folder. `view` hands a parsed topology and an optional selected display
 * to `stores::display_layout_view`. The tests cover the default layout, a stored layout beside its
 * turtle repairs, how settings merge with layout values, and the error codes of the scoped
 * snapshot.
 */
#include "stores/layout_view.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "base/fs.h"
#include "base/json.h"
#include "settings_fixture.h"
#include "base/text.h"
#include "platform/env.h"
#include "stores/settings_store.h"
#include "stores/store_mirror.h"

namespace {

using settings_test::C;
using settings_test::J;

// Two displays of the topology: the primary "P" and "R".
constexpr std::string_view kTopology =
    R"({"displays":[{"id":"P","primary":true},{"id":"R","primary":false}],"topologyRevision":4})";

class LayoutViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id plus this counter gives every test its own folder, even when several test
    // processes share the temp directory.
    static std::atomic<int> counter{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("yib-layout-view-" + std::to_string(::getpid()) + "-" + std::to_string(counter++)) / ".quillmere";
    // Clears whatever an earlier run with the same pid and counter left behind, so no old layout
    // or mirror reaches the test.
    std::filesystem::remove_all(dir_.parent_path());
    std::filesystem::create_directories(dir_);
    // Removed so that no value set by the shell or an earlier test changes what the view reports.
    platform::env::remove("YIB_MULTIDISPLAY_EXPERIMENTAL");
    // Both resets run before each test so that nothing these stores held from an earlier test
    // carries over.
    stores::reset_settings_store_for_testing();
    stores::reset_store_mirror_for_testing();
  }
  // Removes the per-test parent folder, not only `.quillmere`.
  void TearDown() override { std::filesystem::remove_all(dir_.parent_path()); }

  void put(std::string_view name, std::string_view bytes) const {
    // An ASSERT in a helper only leaves the helper: the test is marked failed, but the caller
    // keeps running.
    ASSERT_TRUE(base::fs::write_file(dir_ / name, bytes).has_value());
  }
  void put_layout(std::string_view doc) const { put("display-layout.v2.json", doc); }
  // A store mirror whose "yib.settings.v1" entry holds `settings` as the pages store it (a JSON text).
  void put_mirror_settings(std::string_view settings) const {
    // The mirror keeps the settings as a quoted JSON string rather than a nested object, so they
    // are escaped as a string literal before being spliced in.
    put("store.json", R"({"v":1,"keys":{"yib.settings.v1":)" + base::text::js_string_literal(settings) + "}}");
  }

  // With no selection the view covers every display of the topology, and the topology defaults to
  // `kTopology`.
  base::Result<json::Value> view(std::optional<std::string> selected = std::nullopt,
                                 std::string_view topology = kTopology) const {
    return stores::display_layout_view(dir_, {J(topology), std::move(selected)});
  }

  std::filesystem::path dir_;
};

TEST_F(LayoutViewTest, DefaultLayoutFollowsTheSelection) {
  // Union of two displays: independent over both, the primary display owns.
  auto all = view();
  ASSERT_TRUE(all.has_value()) << all.error();
  EXPECT_EQ(C(*all->find("config")),
            R"({"enabledDisplayIds":["P","R"],"layout":"independent","ownerDisplayId":"P","perDisplay":{},"revision":0,"schema":2})");
  // Nothing has been written to `display-layout.v2.json`, so the config is the default one and is
  // not marked as saved.
  EXPECT_EQ(*all->find("saved"), json::Value(false));
  EXPECT_EQ(*all->find("legacyAll"), json::Value(true));
  EXPECT_EQ(*all->find("experimental"), json::Value(true));
  // The revision comes straight from `kTopology`, and the display list passes through unchanged.
  EXPECT_EQ(C(*all->find("topologyRevision")), "4");
  EXPECT_EQ(C(*all->find("displays")), C(*J(kTopology).find("displays")));

  // One display chosen in display.json: single over that display, which owns.
  auto one = view("R");
  ASSERT_TRUE(one.has_value()) << one.error();
  EXPECT_EQ(C(*one->find("config")),
            R"({"enabledDisplayIds":["R"],"layout":"single","ownerDisplayId":"R","perDisplay":{},"revision":0,"schema":2})");
  EXPECT_EQ(*one->find("legacyAll"), json::Value(false));
  EXPECT_EQ(*one->find("ownerDisplayId"), json::Value("R"));

  // Without a primary display the first one owns; without any display there is no owner.
  auto first = view(std::nullopt, R"({"displays":[{"id":"X"},{"id":"Y"}]})");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first->find("ownerDisplayId"), json::Value("X"));
  EXPECT_TRUE(first->find("topologyRevision")->is_null());
  EXPECT_EQ(view(std::nullopt, R"({"displays":[]})").error(), "NO_DISPLAYS");
  // An entry without an id counts as no display, just as an empty list or a missing `displays` key
  // does.
  EXPECT_EQ(view(std::nullopt, R"({"displays":[{"primary":true}]})").error(), "NO_DISPLAYS");
  EXPECT_EQ(view(std::nullopt, "{}").error(), "NO_DISPLAYS");
}

TEST_F(LayoutViewTest, StoredLayoutKeepsItsValuesAndShowsTurtleRepairsBeside) {
  // The stored values are deliberately off: a fractional global turtle count, a string turtle
  // count in P's overrides, and an owner that differs from the selection.
  put_layout(R"({"schema":2,"layout":"independent","baseDisplayId":"R","ownerDisplayId":"R",)"
             R"("enabledDisplayIds":["P","R"],"globalPondDefaults":{"turtleCount":7.6},)"
             R"("perDisplay":{"P":{"pondOverrides":{"turtleCount":"x","season":2}},"R":{"clock":{}}}})");
  auto v = view("P");
  ASSERT_TRUE(v.has_value()) << v.error();
  const json::Value& config = *v->find("config");
  // The config keeps the stored values untouched. Only missing fields such as `revision` are
  // added.
  EXPECT_EQ(C(*config.find("globalPondDefaults")), R"({"turtleCount":7.6})");  // as stored
  EXPECT_EQ(C(*config.find("revision")), "0");                                  // filled in
  // Selecting "P" alone would make P the owner, but the stored `ownerDisplayId` "R" is what the
  // view reports.
  EXPECT_EQ(*v->find("ownerDisplayId"), json::Value("R"));                      // the stored owner wins
  EXPECT_EQ(*v->find("saved"), json::Value(true));

  const json::Value& compat = *v->find("turtleCompatibility");
  // The repaired copy rounds 7.6 to 8 and drops P's non-numeric `turtleCount`, keeping `season`.
  // Each repair produces one issue.
  EXPECT_EQ(C(*compat.find("config")->find("globalPondDefaults")), R"({"turtleCount":8})");
  EXPECT_EQ(C(*compat.find("config")->find("perDisplay")), R"({"P":{"pondOverrides":{"season":2}},"R":{"clock":{}}})");
  const json::Array& issues = *compat.find("issues")->as_array();
  ASSERT_EQ(issues.size(), 2u) << C(compat);
  EXPECT_EQ(*issues[0].find("source"), json::Value("globalPondDefaults"));
  EXPECT_EQ(*issues[1].find("source"), json::Value("perDisplay.P.pondOverrides"));

  // An unparseable layout file fails the whole view with `LAYOUT_CORRUPT` instead of falling back
  // to the default layout.
  put_layout("{not json");
  EXPECT_EQ(view().error(), "LAYOUT_CORRUPT");
}

TEST_F(LayoutViewTest, ScopedSettingsMergeSettingsDefaultsAndTheDisplaysOverrides) {
  const json::Value settings = J(R"({"fishCount":30,"season":1,"turtleCount":2,"lang":"en","clockShow":true,)"
                                 R"("__fishCountUnified":true})");
  // The layout's global defaults beat the settings for `season` (3 over 1). `turtleCount` 4.4
  // comes out as 4, and the layout's `lang` "zh" is never used.
  const json::Value layout = J(R"({"globalPondDefaults":{"season":3,"fishCount":90,"lang":"zh","turtleCount":4.4},)"
                               R"("perDisplay":{"A":{"pondOverrides":{"fishCount":120},"fishCountIndependent":true,)"
                               R"("clock":{"enabled":false}},"B":{"pondOverrides":{"fishCount":150}}}})");
  // A: its own fish count stays (independent with an override); the clock switch wins over the settings.
  EXPECT_EQ(C(stores::project_scoped_settings(settings, layout, "A")),
            R"({"clockShow":false,"fishCount":120,"lang":"en","season":3,"turtleCount":4})");
  // B: unified fish count from the settings; `lang` only ever from the settings.
  EXPECT_EQ(C(stores::project_scoped_settings(settings, layout, "B")),
            R"({"clockShow":true,"fishCount":30,"lang":"en","season":3,"turtleCount":4})");
  // Unified without a count of its own: 66, whatever the layout says.
  EXPECT_EQ(C(stores::project_scoped_settings(J(R"({"__fishCountUnified":true})"), layout, "B")),
            R"({"fishCount":66,"season":3,"turtleCount":4})");
}

TEST_F(LayoutViewTest, ScopedSnapshotReadsTheMirrorAndChecksTheLayoutLightly) {
  // No mirror, no layout: nothing at all.
  auto empty = stores::scoped_settings_snapshot_in(dir_, "A");
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_EQ(C(*empty), "{}");

  // The settings give season 2, but A's override of 4 wins. `clockShow` comes only from the
  // settings.
  put_mirror_settings(R"({"season":2,"clockShow":true})");
  // An empty `enabledDisplayIds` passes the light check here.
  put_layout(R"({"schema":2,"layout":"independent","enabledDisplayIds":[],"perDisplay":{"A":{"pondOverrides":{"season":4}}}})");
  auto merged = stores::scoped_settings_snapshot_in(dir_, "A");
  ASSERT_TRUE(merged.has_value()) << merged.error();
  EXPECT_EQ(C(*merged), R"({"clockShow":true,"season":4})");

  // A damaged settings entry counts as no settings: the layout's values only.
  put("store.json", R"({"v":1,"keys":{"yib.settings.v1":"{broken"}})");
  auto layout_only = stores::scoped_settings_snapshot_in(dir_, "A");
  ASSERT_TRUE(layout_only.has_value()) << layout_only.error();
  EXPECT_EQ(C(*layout_only), R"({"season":4})");

  std::string ids;
  // Builds 65 ids, "d0" to "d64", which is more than the selection check accepts.
  for (int i = 0; i < 65; ++i) ids += (i ? ",\"d" : "\"d") + std::to_string(i) + "\"";
  put_layout(R"({"schema":2,"layout":"independent","enabledDisplayIds":[)" + ids + "]}");
  EXPECT_EQ(stores::scoped_settings_snapshot_in(dir_, "A").error(), "DISPLAY_SELECTION_INVALID");
  // A layout name outside the accepted set fails with `LAYOUT_INVALID`.
  put_layout(R"({"schema":2,"layout":"diagonal","enabledDisplayIds":[]})");
  EXPECT_EQ(stores::scoped_settings_snapshot_in(dir_, "A").error(), "LAYOUT_INVALID");
  // One byte over the cap is reported as too large even though the content would not parse either,
  // so the size is checked before parsing.
  put_layout(std::string(stores::kDisplayLayoutCap + 1, ' '));
  EXPECT_EQ(stores::scoped_settings_snapshot_in(dir_, "A").error(), "LAYOUT_TOO_LARGE");
  // Unlike the view's fixed `LAYOUT_CORRUPT`, the snapshot passes on the parser's message, which
  // names the byte position.
  put_layout("[1,");
  EXPECT_NE(stores::scoped_settings_snapshot_in(dir_, "A").error().find("at byte"), std::string::npos);
}

}  // namespace
