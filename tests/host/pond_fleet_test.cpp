// The pond fleet's steps: the layout it reads, the pause reasons it posts, and a start that waits for a
// pond thread which outlives its report time.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "host/pond_fleet.h"
#include "host/suspend_reasons.h"
#include "host_fixture.h"
#include "platform/process.h"
#include "stores/display_layout.h"

namespace hosttest {
namespace {

namespace fs = std::filesystem;
using host::InstanceKey;

fs::path temp_dir(std::string_view what) {
  fs::path d = fs::path(::testing::TempDir()) /
               (std::string(what) + "-" + std::to_string(platform::process::current_pid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

TEST(FleetLayout, ReadsAtMostOneBytePastTheCap) {
  const fs::path dir = temp_dir("fleet-layout");
  EXPECT_EQ(host::fleet_layout_enabled(dir).value(), std::vector<std::string>{}) << "no layout";
  const std::string head =
      R"({"schema":2,"layout":"independent","ownerDisplayId":"A","enabledDisplayIds":["A","B"],"pad":")";
  const std::string tail = R"("})";
  const auto write_of_size = [&](std::size_t n) {
    std::ofstream(dir / "display-layout.v2.json", std::ios::trunc) << head << std::string(n - head.size() - tail.size(), 'x')
                                                                   << tail;
  };
  write_of_size(stores::kDisplayLayoutCap);
  EXPECT_EQ(host::fleet_layout_enabled(dir).value(), (std::vector<std::string>{"A", "B"}));
  write_of_size(stores::kDisplayLayoutCap + 1);
  EXPECT_EQ(host::fleet_layout_enabled(dir).error(), "LAYOUT_TOO_LARGE");
  std::ofstream(dir / "display-layout.v2.json", std::ios::trunc) << "{";
  EXPECT_FALSE(host::fleet_layout_enabled(dir).has_value());
  fs::remove_all(dir);
}

// Looked at every cycle, parsed only when the bytes changed; a rewrite within the file clock's tick (same
// size, same second) is still seen, since a file that has not settled is read again.
TEST(FleetLayout, ParsesOnlyWhatChangedAndSeesASameSecondRewrite) {
  const fs::path dir = temp_dir("fleet-layout-cache");
  host::FleetLayoutCache cache;
  const auto enabled = [&] {
    auto got = host::read_fleet_layout(cache, dir);
    return got ? got->enabled : std::vector<std::string>{"error " + got.error()};
  };
  const auto put = [&](std::string_view ids) {
    std::ofstream(dir / "display-layout.v2.json", std::ios::trunc)
        << R"({"schema":2,"layout":"independent","ownerDisplayId":"A","baseDisplayId":"A","enabledDisplayIds":[)" << ids
        << "]}";
  };
  put(R"("A","B")");
  EXPECT_EQ(enabled(), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(enabled(), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(cache.parses, 1u);
  put(R"("A","C")");  // same size, same second
  EXPECT_EQ(enabled(), (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(cache.parses, 2u);
  std::ofstream(dir / "display-layout.v2.json", std::ios::trunc) << "{";
  EXPECT_EQ(enabled().front().rfind("error ", 0), 0u);
  EXPECT_EQ(enabled().front().rfind("error ", 0), 0u);
  EXPECT_EQ(cache.parses, 3u);
  fs::remove_all(dir);
}

// A layout that has settled is looked at once a cycle and kept while its stamp holds: a rewrite of the same
// size whose modification time is set back to the same instant is still seen (its change time moved), and so
// is a folder put in its place.
TEST(FleetLayout, SettledLayoutKeptUntilItsStampMoves) {
  const fs::path dir = temp_dir("fleet-layout-settled");
  const fs::path file = dir / "display-layout.v2.json";
  const auto back_then = fs::file_time_type::clock::now() - std::chrono::seconds(10);
  host::FleetLayoutCache cache;
  const auto enabled = [&] {
    auto got = host::read_fleet_layout(cache, dir);
    return got ? got->enabled : std::vector<std::string>{"error " + got.error()};
  };
  const auto put = [&](std::string_view ids) {
    std::ofstream(file, std::ios::trunc)
        << R"({"schema":2,"layout":"independent","ownerDisplayId":"A","baseDisplayId":"A","enabledDisplayIds":[)" << ids
        << "]}";
    fs::last_write_time(file, back_then);
  };
  put(R"("A","B")");
  EXPECT_EQ(enabled(), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(enabled(), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(cache.parses, 1u);
  put(R"("A","C")");
  EXPECT_EQ(enabled(), (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(cache.parses, 2u);
  fs::remove(file);
  fs::create_directory(file);
  EXPECT_EQ(enabled(), std::vector<std::string>{}) << "a folder of that name is no layout";
  fs::remove_all(dir);
}

// The pages' settings come from the store mirror, read and parsed once and then kept while its files keep
// their stamps; a rewrite whose modification time is set back is still seen (its change time moved).
TEST(FleetPauseSettings, KeptWhileTheMirrorIsUnchanged) {
  const fs::path dir = temp_dir("fleet-pause");
  const fs::path store = dir / "store.json";
  const auto put = [&](bool on) {
    std::ofstream(store, std::ios::trunc) << R"({"keys":{"yib.settings.v1":"{\"pauseOnFullscreen\":)"
                                          << (on ? "true " : "false") << R"(}"},"v":1})";
    fs::last_write_time(store, fs::file_time_type::clock::now() - std::chrono::seconds(10));
  };
  host::PauseCache cache;
  put(true);
  EXPECT_TRUE(host::read_pause_settings(cache, dir).on_fullscreen);
  EXPECT_TRUE(host::read_pause_settings(cache, dir).on_fullscreen);
  EXPECT_EQ(cache.reads, 1u);
  put(false);
  EXPECT_FALSE(host::read_pause_settings(cache, dir).on_fullscreen);
  EXPECT_EQ(cache.reads, 2u);
  fs::remove_all(dir);
}

// The pause switches are the pages' settings as the mirror answers them: the settings document's values when
// it loads, the mirror's own copy when there is no document or it cannot be used, nothing from a store file
// that is no mirror.
TEST(FleetPauseSettings, FollowTheSettingsDocumentOverTheMirrorsCopy) {
  const std::string copy = R"({"keys":{"yib.settings.v1":"{\"pauseOnFullscreen\":true}"},"v":1})";
  const std::string document = R"({"fields":{},"migrationSource":"disk","resetRevision":0,"revision":1,"schema":2,)"
                               R"("values":{"pauseOnFullscreen":false,"pauseOnMaximized":true}})";
  struct Row {
    const char* what;
    std::string store, settings;  // empty: no such file
    bool on_fullscreen, on_maximized;
  } rows[] = {
      {"the mirror's copy, no document", copy, "", true, false},
      {"the document over the copy", copy, document, false, true},
      {"the document without a mirror", "", document, false, true},
      {"an unusable document: the copy", copy, "{not json", true, false},
      {"a store file that is no mirror", "[1,2]", document, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const fs::path dir = temp_dir("fleet-pause-source");
    if (!row.store.empty()) std::ofstream(dir / "store.json") << row.store;
    if (!row.settings.empty()) std::ofstream(dir / "settings.v2.json") << row.settings;
    host::PauseCache cache;
    const host::PauseSettings got = host::read_pause_settings(cache, dir);
    EXPECT_EQ(got.on_fullscreen, row.on_fullscreen);
    EXPECT_EQ(got.on_maximized, row.on_maximized);
    fs::remove_all(dir);
  }
}

class FleetPause : public ::testing::Test {
 protected:
  void SetUp() override {
    host::FleetServices s;
    s.coverage = [this](const std::vector<platform::Rect>& rects) {
      ++looks;
      std::vector<host::PondCoverage> out;
      for (const platform::Rect& r : rects) out.push_back(r.left == 1920 ? on_b : host::PondCoverage{});
      return out;
    };
    host::set_fleet_services(s);
  }
  void TearDown() override { host::reset_fleet_for_testing(); }
  std::vector<std::string> posts(std::uint8_t bits, std::uint64_t now, host::PauseSettings settings = {true, false}) {
    std::vector<std::string> out;
    for (const auto& p : host::fleet_pause_posts(state, instances, displays, settings, bits, now)) {
      out.push_back(p.reason + (p.key == b ? "@B=" : "@C=") + (p.on ? "1" : "0"));
    }
    return out;
  }
  host::FleetState state;
  InstanceKey b{0x100, 1}, c{0x200, 2};
  std::vector<host::HostInstance> instances{{"legacy", 0x50, 1, true, 2}, {"MON-B", 0x100, 1, true, 0},
                                            {"MON-C", 0x200, 2, true, 0}};
  std::vector<host::DisplaySnapshot> displays{{"MON-A", {0, 0, 1920, 1080}, {}, 96},
                                              {"MON-B", {1920, 0, 3840, 1080}, {}, 96}};  // C is unplugged
  host::PondCoverage on_b;
  int looks = 0;
};

TEST_F(FleetPause, PostsOnlyChangesAndEverythingNowAndThen) {
  // The first cycle tells every further pond everything (the main pond nothing; C's display is gone, so no
  // "covered" for it).
  EXPECT_EQ(posts(0, 0), (std::vector<std::string>{"covered@B=0", "locked@B=0", "sleep@B=0", "displayOff@B=0",
                                                     "locked@C=0", "sleep@C=0", "displayOff@C=0"}));
  EXPECT_EQ(looks, 1);
  EXPECT_TRUE(posts(0, 500).empty());
  on_b.fullscreen = true;
  EXPECT_EQ(posts(host::kSuspendLocked, 1000), (std::vector<std::string>{"covered@B=1", "locked@B=1", "locked@C=1"}));
  EXPECT_TRUE(posts(host::kSuspendLocked, 1500).empty());
  // The slow resend repeats every reason, changed or not.
  EXPECT_EQ(posts(host::kSuspendLocked, host::kPauseResendMs).size(), 7u);
  EXPECT_TRUE(posts(host::kSuspendLocked, host::kPauseResendMs + 500).empty());
  // A pond that went away is forgotten: when it comes back it hears everything again.
  instances.pop_back();
  EXPECT_TRUE(posts(host::kSuspendLocked, host::kPauseResendMs + 1000).empty());
  instances.push_back({"MON-C", 0x200, 2, true, 0});
  EXPECT_EQ(posts(host::kSuspendLocked, host::kPauseResendMs + 1500).size(), 3u);
}

TEST_F(FleetPause, OneLookAtTheWindowsAnswersEveryPondsDisplay) {
  displays.push_back({"MON-C", {3840, 0, 5760, 1080}, {}, 96});
  on_b.fullscreen = true;
  const auto got = posts(0, 0);
  EXPECT_EQ(looks, 1);
  EXPECT_NE(std::find(got.begin(), got.end(), "covered@B=1"), got.end());
  EXPECT_NE(std::find(got.begin(), got.end(), "covered@C=0"), got.end());
}

TEST_F(FleetPause, CoveredFollowsThePagesSettings) {
  struct Case {
    const char* name;
    host::PondCoverage coverage;
    host::PauseSettings settings;
    bool covered;
  } cases[] = {
      {"full screen, pause on full screen", {true, true}, {true, false}, true},
      {"maximized, pause on full screen only", {false, true}, {true, false}, false},
      {"maximized, pause on maximized", {false, true}, {false, true}, true},
      {"full screen counts as maximized", {true, false}, {false, true}, true},
      {"nothing asked", {true, true}, {false, false}, false},
  };
  for (const Case& k : cases) {
    state = {};
    on_b = k.coverage;
    const auto got = posts(0, 0, k.settings);
    EXPECT_EQ(got.front(), std::string("covered@B=") + (k.covered ? "1" : "0")) << k.name;
  }
}

class FleetStart : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    dist_ = temp_dir("fleet-dist");
    fs::create_directories(dist_ / "src" / "platform");
    std::ofstream(dist_ / "src" / "platform" / "instance-policy.js") << "export {};";
    sim::set_monitors({{{0, 0, 1920, 1080}, {}, 96, true, "MON-A", ""}, {{1920, 0, 3840, 1080}, {}, 96, false, "MON-B", ""}});
    raised_shell();
    host::HostServices s;
    s.enumerate_displays = [] { return std::vector<host::HostDisplay>{{"MON-B", {1920, 0, 3840, 1080}, 96}}; };
    host::set_host_services(s);
    host::set_fleet_services({});
  }
  void TearDown() override {
    for (const auto& inst : host::list_instances()) (void)host::post_host_task(inst.key(), host::Teardown{});
    base::clock::run_until_idle();
    base::clock::advance(30'000);
    base::clock::run_until_idle();
    HostTest::TearDown();
    host::reset_fleet_for_testing();
    fs::remove_all(dist_);
  }
  // One reconcile on a worker, with virtual time moving until it ends.
  std::vector<std::string> reconcile(std::uint64_t now) {
    std::optional<std::vector<std::string>> out;  // the worker's until the join
    std::atomic<bool> done{false};
    auto w = base::spawn("yib-display-fleet", [&] {
      out = host::reconcile_pond_fleet(state_, {"MON-B"}, displays_, now, dist_, "0.1.0");
      done.store(true);
    });
    EXPECT_TRUE(w.has_value());
    for (int i = 0; i < 400 && !done.load(); ++i) {
      base::clock::run_until_idle();
      if (!done.load()) base::clock::advance(100);
    }
    EXPECT_TRUE(w->join());
    return out.value_or(std::vector<std::string>{"(no answer)"});
  }

  fs::path dist_;
  host::FleetState state_;
  std::vector<host::DisplaySnapshot> displays_{{"MON-B", {1920, 0, 3840, 1080}, {1920, 0, 3840, 1080}, 96}};
};

TEST_F(FleetStart, NoSecondPondStartsWhileALateOneStillRuns) {
  // The first pond's page takes 20 s to come up: the fleet stops waiting after 15 s.
  std::atomic<int> starts{0};
  host::HostPageHooks slow;
  slow.create_web_view = [&starts](const fs::path&, std::string_view) -> base::Result<void> {
    if (starts++ == 0) base::clock::sleep_ms(20'000);
    return {};
  };
  host::set_host_page_hooks(slow);
  EXPECT_EQ(reconcile(0), std::vector<std::string>{"timed out waiting on channel"});
  EXPECT_TRUE(state_.ponds.empty());

  // Its back-off has run out, but the late thread still lives: no second thread for that display.
  EXPECT_EQ(reconcile(1000), std::vector<std::string>{"DISPLAY_POND_STILL_RUNNING"});
  EXPECT_EQ(starts.load(), 1);

  // The late thread found nobody waiting and ended; the next start goes ahead.
  base::clock::advance(10'000);
  base::clock::run_until_idle();
  EXPECT_TRUE(host::list_instances().empty());
  EXPECT_EQ(reconcile(10'000), std::vector<std::string>{});
  ASSERT_EQ(state_.ponds.size(), 1u);
  EXPECT_EQ(starts.load(), 2);
  EXPECT_EQ(host::list_instances().size(), 1u);
}

}  // namespace
}  // namespace hosttest
