// Journeys of a user with several monitors, through the program on the simulated desktop with its default
// wiring: monitors unplugged and plugged back, the layout file damaged or written by another program, a
// basking spot saved before any layout exists, a full-screen window that never takes the foreground. After
// each journey the table checks which ponds run with which roles, that the game's owner saves and reads the
// save back (and a stale writer is refused), what `yib_display_get` chooses and what `display_state` says.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "console_session.h"

namespace {

namespace fs = std::filesystem;
using console_session::compact;
using console_session::LiveConsole;
using console_session::member;
using console_session::ok;
using console_session::text;

// Three 1920×1080 monitors side by side: x runs 0, 1920 and 3840, so each starts where the one
// before ends. The "interface" strings are the display ids that layouts and pond instance ids use.
constexpr const char* kA = R"({"x":0,"y":0,"w":1920,"h":1080,"interface":"MON-A"})";
constexpr const char* kB = R"({"x":1920,"y":0,"w":1920,"h":1080,"interface":"MON-B"})";
constexpr const char* kC = R"({"x":3840,"y":0,"w":1920,"h":1080,"interface":"MON-C"})";

// Builds the console's monitors request from raw JSON objects. For example, {kA, kB} gives
// {"op":"monitors","list":[kA,kB]}, and an empty list gives "list":[].
std::string monitors(const std::vector<const char*>& list) {
  std::string out = R"({"op":"monitors","list":[)";
  for (std::size_t i = 0; i < list.size(); ++i) out += (i ? "," : "") + std::string(list[i]);
  return out + "]}";
}

// A layout as the panels commit it: base MON-A, the given owner and enabled displays.
std::string layout(std::string_view owner, std::string_view enabled, int revision = 1) {
  // `enabled` is spliced in as raw JSON, so callers pass the ids already quoted, as in
  // R"("MON-A","MON-B")". The revision defaults to 1, which the transfer journey later passes back
  // as baseRevision.
  return R"({"schema":2,"revision":)" + std::to_string(revision) +
         R"(,"layout":"independent","baseDisplayId":"MON-A","ownerDisplayId":")" + std::string(owner) +
         R"(","enabledDisplayIds":[)" + std::string(enabled) + "]}";
}

// Declared ahead because JourneyCase's steps take a Journey&, and Journey in turn takes
// JourneyCase as its parameter.
class Journey;
// One row of the journey table. It gives the start conditions, the steps to run, and what must
// hold once the steps are done.
struct JourneyCase {
  const char* name;
  std::vector<const char*> monitors;  // at start
  // When this is empty, SetUp writes no layout file, so the program starts with no layout.
  std::string layout;                 // at start; empty: none
  std::function<void(Journey&)> steps;
  // Afterwards: the ponds by instance id with their roles, the choice of yib_display_get, full screen.
  std::map<std::string, int> roles;
  // Compared with the "choice" text that yib_display_get answers at the end of every journey.
  const char* choice;
  bool fullscreen = false;
};

// Each case runs in a fresh folder with its own console process. That console is created in SetUp
// and told to quit in TearDown.
class Journey : public console_session::ConsoleFolderTest, public ::testing::WithParamInterface<JourneyCase> {
 public:
  Journey() : ConsoleFolderTest("yib-journey") {}

  // Valid only after SetUp has made console_. The step functions and free helpers reach the
  // console through this accessor.
  LiveConsole& console() { return *console_; }
  fs::path doc(std::string_view name) const { return data(name); }

  // An ASSERT inside a void helper returns only from the helper. The test body therefore wraps the
  // steps in ASSERT_NO_FATAL_FAILURE so that such a failure ends the test.
  void advance(int ms) { ASSERT_TRUE(ok(console_->ask(R"({"op":"advance","ms":)" + std::to_string(ms) + "}"))); }
  // After a monitor change, a second of virtual time passes so the program can react before the
  // next check.
  void plug(const std::vector<const char*>& list) {
    ASSERT_TRUE(ok(console_->ask(monitors(list))));
    advance(1000);
  }
  // The file is written under another name and renamed over the layout. The program therefore sees
  // the whole new file appear at once, not a file partly rewritten.
  void write_layout(const std::string& bytes) {
    const fs::path tmp = data("display-layout.v2.json.other");
    std::ofstream(tmp, std::ios::binary | std::ios::trunc) << bytes;
    fs::rename(tmp, data("display-layout.v2.json"));  // as another program writes it
  }
  // Journeys compare this against "<missing>" when no layout file should exist.
  std::string layout_on_disk() { return console_session::read_file(data("display-layout.v2.json")); }

  std::map<std::string, json::Value> ponds() { return console_session::host_pages(*console_); }
  // Advances until every pond of `ids` (and no other) runs and is ready.
  bool settle(const std::vector<std::string>& ids, int limit_ms = 60'000) {
    for (int t = 0;; t += 500) {
      const auto p = ponds();
      bool done = p.size() == ids.size();
      for (const std::string& id : ids) done = done && p.contains(id) && member(p.at(id), "ready") == json::Value(true);
      if (done) return true;
      if (t >= limit_ms || !ok(console_->ask(R"({"op":"advance","ms":500})"))) return false;
    }
  }
  // Addresses a pond by the "page" name in its page entry. The args are raw JSON text.
  json::Value page_invoke(const json::Value& page, std::string_view cmd, const std::string& args) {
    return console_->ask(R"({"op":"page_invoke","page":")" + text(member(page, "page")) + R"(","cmd":")" +
                         std::string(cmd) + R"(","args":)" + args + "}");
  }
  // Calls a panel command. The label defaults to "main" and the args default to an empty object.
  json::Value invoke(std::string_view cmd, const std::string& args = "{}", std::string_view label = "main") {
    return console_->ask(R"({"op":"invoke","label":")" + std::string(label) + R"(","cmd":")" + std::string(cmd) +
                         R"(","args":)" + args + "}");
  }
  // Each call asks for the game lease again. The answer is 0 when there is no numeric writerEpoch,
  // and expect_owner_saves reads that 0 as "no lease".
  std::uint64_t epoch_of(const json::Value& page) {
    const json::Value got = page_invoke(page, "yib_game_lease_acquire", "{}");
    const json::Number* n = member(member(got, "result"), "writerEpoch").as_number();
    return n && n->as_u64() ? *n->as_u64() : 0;
  }
  // The save document is passed as a JSON string in "json". For example, rev 7 sends
  // "{\"v\":1,\"data\":{\"rev\":7}}" together with the numeric writerEpoch.
  json::Value save(const json::Value& page, std::uint64_t epoch, int rev) {
    const std::string body = R"({"v":1,"data":{"rev":)" + std::to_string(rev) + "}}";
    return page_invoke(page, "save_write",
                       compact(json::Object{{"json", body}, {"writerEpoch", json::Value::unsigned_integer(epoch)}}));
  }
  // The owner's page saves and reads its save back.
  void expect_owner_saves(const std::string& owner, int rev) {
    const auto p = ponds();
    ASSERT_TRUE(p.contains(owner));
    const std::uint64_t epoch = epoch_of(p.at(owner));
    ASSERT_GT(epoch, 0u) << owner << " holds no lease";
    const json::Value saved = save(p.at(owner), epoch, rev);
    ASSERT_TRUE(ok(saved)) << compact(saved);
    const json::Value read = page_invoke(p.at(owner), "save_read", "{}");
    // save_read answers the save as a string, and compacting escapes its quotes. That is why the
    // search is for \"rev\":7 and not "rev":7.
    EXPECT_NE(compact(read).find("\\\"rev\\\":" + std::to_string(rev)), std::string::npos) << compact(read);
  }
  // Set by the owner_away journey and by BaseDisplayGoneWhileTheGameLivesElsewhere. The first uses
  // it to show that an old epoch is refused, the second to show that the epoch did not change.
  std::uint64_t last_epoch = 0;  // of the owner before the journey's change, for journeys that compare

  // The layout file and the monitor list are both in place before "start", so the program reads
  // them at start-up. Five seconds of virtual time then let the first ponds come up.
  void SetUp() override {
    ConsoleFolderTest::SetUp();
    const JourneyCase& c = GetParam();
    if (!c.layout.empty()) {
      // The data folder is created here so the layout can be written before the program has ever
      // run.
      fs::create_directories(data(""));
      std::ofstream(data("display-layout.v2.json")) << c.layout;
    }
    console_ = std::make_unique<LiveConsole>(console_session::environment(dir_), std::vector<std::string>{"--virtual-time"});
    ASSERT_TRUE(ok(console_->ask(monitors(c.monitors))));
    ASSERT_TRUE(ok(console_->ask(R"({"op":"start"})")));
    advance(5000);
  }
  // Skipped when SetUp failed before making the console. Otherwise the program is quit through the
  // tray and the test waits for it to exit.
  void TearDown() override {
    if (console_) {
      (void)console_->ask(R"({"op":"tray","id":"quit"})");
      console_->wait_exit();
    }
    ConsoleFolderTest::TearDown();
  }

 private:
  std::unique_ptr<LiveConsole> console_;
};

// The layout file made unusable while the ponds run: the ponds stay, the error is logged once, and the
// next display change keeps the main pond on its display.
void damage_layout(Journey& j, const std::string& bytes, std::string_view logged) {
  ASSERT_TRUE(j.settle({"legacy", "MON-B"}));
  (void)j.console().ask(R"({"op":"log"})");
  j.write_layout(bytes);
  j.advance(3000);
  EXPECT_TRUE(j.settle({"legacy", "MON-B"}, 0)) << "a pond went with the layout";
  // Adding MON-C is the display change. It makes the program consider the damaged layout again.
  j.plug({kA, kB, kC});  // a display change
  j.advance(3000);
  int logged_lines = 0;
  const json::Value log = j.console().ask(R"({"op":"log"})");
  for (const json::Value& l : *member(log, "lines").as_array()) {
    if (text(l).find("fleet config error=") == std::string::npos) continue;
    ++logged_lines;
    EXPECT_NE(text(l).find(logged), std::string::npos) << text(l);
  }
  // Exactly one line, even after the 3 s wait and the display change: the error is logged once.
  EXPECT_EQ(logged_lines, 1);
}

// Unplugs the owner's display MON-B for `ms`, then plugs it back.
void owner_away(Journey& j, int ms) {
  ASSERT_TRUE(j.settle({"legacy", "MON-B"}));
  j.last_epoch = j.epoch_of(j.ponds().at("MON-B"));
  ASSERT_TRUE(ok(j.save(j.ponds().at("MON-B"), j.last_epoch, 1)));
  j.plug({kA});
  j.advance(ms);
  if (ms > 30'000) {
    // The main pond adopted the game: the layout says so, and the gone owner's epoch writes no more.
    EXPECT_NE(j.layout_on_disk().find(R"("ownerDisplayId": "MON-A")"), std::string::npos) << j.layout_on_disk();
    ASSERT_TRUE(j.settle({"legacy"}));
    // The adopted game has a newer epoch, and a save made under the gone owner's epoch must fail.
    EXPECT_GT(j.epoch_of(j.ponds().at("legacy")), j.last_epoch);
    EXPECT_FALSE(ok(j.save(j.ponds().at("legacy"), j.last_epoch, 99)));
  }
  j.plug({kA, kB});
}

// Both layouts enable MON-A and MON-B at revision 1. They differ only in which display owns the
// game.
const std::string kOwnedByB = layout("MON-B", R"("MON-A","MON-B")");
const std::string kOwnedByA = layout("MON-A", R"("MON-A","MON-B")");

// Rows give the name, the start monitors, the start layout, the steps, the expected roles, and the
// yib_display_get choice. A row can also give a full-screen flag, which defaults to false.
const JourneyCase kJourneys[] = {
    {"OwnerDisplayMissingAtStart", {kA}, kOwnedByB,
     [](Journey& j) {
       ASSERT_TRUE(j.settle({"legacy"}));
       EXPECT_NE(j.layout_on_disk().find(R"("ownerDisplayId": "MON-A")"), std::string::npos) << j.layout_on_disk();
     },
     {{"legacy", 2}}, "MON-A"},
    {"OwnerDisplayBackWithinTheGrace", {kA, kB}, kOwnedByB, [](Journey& j) { owner_away(j, 10'000); },
     {{"legacy", 0}, {"MON-B", 2}}, "MON-A"},
    {"OwnerDisplayGoneLongerThanTheGrace", {kA, kB}, kOwnedByB, [](Journey& j) { owner_away(j, 35'000); },
     {{"legacy", 2}, {"MON-B", 0}}, "MON-A"},
    {"OwnerChosenByTheUserWhileItsDisplayIsGone", {kA, kB, kC}, layout("MON-B", R"("MON-A","MON-B","MON-C")"),
     [](Journey& j) {
       ASSERT_TRUE(j.settle({"legacy", "MON-B", "MON-C"}));
       j.plug({kA, kC});
       // baseRevision 1 matches the revision of the layout written at start.
       const json::Value moved =
           j.invoke("yib_display_transfer", R"({"targetDisplayId":"MON-C","baseRevision":1})", "settings");
       ASSERT_TRUE(ok(moved)) << compact(moved);
       EXPECT_EQ(text(member(member(member(moved, "result"), "config"), "ownerDisplayId")), "MON-C");
       j.advance(35'000);
     },
     {{"legacy", 0}, {"MON-C", 2}}, "MON-A"},
    {"BaseDisplayGoneWhileTheGameLivesElsewhere", {kA, kB}, kOwnedByB,
     [](Journey& j) {
       ASSERT_TRUE(j.settle({"legacy", "MON-B"}));
       j.last_epoch = j.epoch_of(j.ponds().at("MON-B"));
       // Only MON-B stays, so the base display MON-A is gone while the owner's display remains.
       j.plug({kB});
       j.advance(35'000);
       ASSERT_TRUE(j.settle({"legacy", "MON-B"}, 0)) << "the owner's pond went with the base display";
       // An unchanged epoch shows that no other pond took the lease while the base display was
       // away.
       EXPECT_EQ(j.epoch_of(j.ponds().at("MON-B")), j.last_epoch) << "the game was without an owner";
       j.plug({kA, kB});
     },
     {{"legacy", 0}, {"MON-B", 2}}, "MON-A"},
    {"BaseAndOwnerDisplaysBothGone", {kA, kB, kC}, layout("MON-B", R"("MON-A","MON-B","MON-C")"),
     [](Journey& j) {
       ASSERT_TRUE(j.settle({"legacy", "MON-B", "MON-C"}));
       j.plug({kC});
       j.advance(35'000);
     },
     {{"legacy", 2}}, "MON-C"},
    {"LayoutDamaged", {kA, kB}, kOwnedByA, [](Journey& j) { damage_layout(j, R"({"schema":2,"layout":)", "byte"); },
     {{"legacy", 2}, {"MON-B", 0}}, "MON-A"},
    {"LayoutTooLarge", {kA, kB}, kOwnedByA,
     [](Journey& j) {
       // The pad adds `"pad":"` (7 characters) and `",` (2 characters) around the x's. The total
       // is the layout's size + 9 + (1'048'577 − size − 9) = 1'048'577 bytes.
       std::string big = kOwnedByA;
       big.insert(1, R"("pad":")" + std::string(1'048'577 - big.size() - 9, 'x') + R"(",)");
       ASSERT_EQ(big.size(), 1'048'577u);
       damage_layout(j, big, "LAYOUT_TOO_LARGE");
     },
     {{"legacy", 2}, {"MON-B", 0}}, "MON-A"},
    {"LayoutOfAnUnknownSchema", {kA, kB}, kOwnedByA,
     [](Journey& j) { damage_layout(j, R"({"schema":3,"layout":"independent"})", "LAYOUT_SCHEMA_UNSUPPORTED"); },
     {{"legacy", 2}, {"MON-B", 0}}, "MON-A"},
    {"LayoutWrittenByAnotherProgram", {kA, kB}, layout("MON-A", R"("MON-A")"),
     [](Journey& j) {
       ASSERT_TRUE(j.settle({"legacy"}));
       j.advance(10'000);
       j.write_layout(kOwnedByA);
       j.advance(1000);
     },
     {{"legacy", 2}, {"MON-B", 0}}, "MON-A"},
    // Damaged before the start (nothing usable to keep: the main pond spans both monitors), then the
    // backup copied back with its old time, as a restore does.
    {"LayoutRestoredFromBackup", {kA, kB}, R"({"schema":2,"layout":"indep)",
     [](Journey& j) {
       ASSERT_TRUE(j.settle({"legacy"}));
       j.advance(10'000);
       const fs::path backup = j.doc("display-layout.v2.json.backup");
       std::ofstream(backup) << kOwnedByA;
       // Both the backup and the restored copy get a time 24 hours older than the backup's own
       // write time. The layout therefore reappears with an old time, as a restore leaves it.
       const auto stamp = fs::last_write_time(backup) - std::chrono::hours(24);
       fs::last_write_time(backup, stamp);
       fs::copy_file(backup, j.doc("display-layout.v2.json"), fs::copy_options::overwrite_existing);
       fs::last_write_time(j.doc("display-layout.v2.json"), stamp);
       j.advance(1000);
       ASSERT_TRUE(j.settle({"legacy", "MON-B"}));
       // Once the layout is back, the main pond's window covers MON-A alone, not both monitors.
       EXPECT_EQ(console_session::window_rect(j.console(), "YibSelfHostedWallpaper"),
                 R"({"h":1080,"w":1920,"x":0,"y":0})");
     },
     {{"legacy", 2}, {"MON-B", 0}}, "MON-A"},
    {"DisplayChoiceUnderALayoutNamesIt", {kA, kB}, kOwnedByA,
     [](Journey& j) {
       ASSERT_TRUE(j.settle({"legacy", "MON-B"}));
       // The error names the layout file and its base display for any choice but MON-A.
       EXPECT_EQ(text(member(j.invoke("yib_display_set", R"({"id":"all"})"), "error")),
                 "DISPLAY_LAYOUT_DECIDES:display-layout.v2.json:MON-A");
       EXPECT_EQ(text(member(j.invoke("yib_display_set", R"({"id":"MON-B"})"), "error")),
                 "DISPLAY_LAYOUT_DECIDES:display-layout.v2.json:MON-A");
       EXPECT_TRUE(ok(j.invoke("yib_display_set", R"({"id":"MON-A"})")));
     },
     {{"legacy", 2}, {"MON-B", 0}}, "MON-A"},
    {"BaskingSpotThenEveryDisplayChoiceAndAMonitorPluggedIn", {kA}, "",
     [](Journey& j) {
       ASSERT_TRUE(j.settle({"legacy"}));
       ASSERT_TRUE(ok(j.invoke("yib_settings_get", "{}", "settings")));  // the settings panel, opened once
       const json::Value legacy = j.ponds().at("legacy");
       const json::Value spot = j.page_invoke(legacy, "yib_turtle_position", R"({"request":{}})");
       ASSERT_TRUE(ok(spot)) << compact(spot);
       // The spot is saved against the settingsRevision the program just answered. layoutRevision
       // is 0 because no layout exists.
       const std::string revision = compact(member(member(spot, "result"), "settingsRevision"));
       const json::Value saved = j.page_invoke(legacy, "yib_turtle_position",
                                               R"({"request":{"op":"save","x":12.5,"y":80,"layoutRevision":0,)"
                                               R"("settingsRevision":)" + revision + "}}");
       ASSERT_TRUE(ok(saved)) << compact(saved);
       EXPECT_EQ(j.layout_on_disk(), "<missing>") << "the spot narrowed the displays";
       for (const char* id : {"MON-A", "all"}) {
         const json::Value set = j.invoke("yib_display_set", R"({"id":")" + std::string(id) + R"("})");
         ASSERT_TRUE(ok(set)) << compact(set);
         EXPECT_EQ(text(member(member(j.invoke("yib_display_get"), "result"), "choice")), id);
       }
       j.plug({kA, kB});
       // A width of 3840 means the main pond spans MON-A and the monitor just plugged in, as the
       // "all" choice asks.
       EXPECT_EQ(console_session::window_rect(j.console(), "YibSelfHostedWallpaper"),
                 R"({"h":1080,"w":3840,"x":0,"y":0})")
           << "the main pond does not cover the monitor plugged in";
       const json::Value again =
           j.page_invoke(j.ponds().at("legacy"), "yib_turtle_position", R"({"request":{"displayId":"MON-A"}})");
       // Asking by display id gives back the saved x of 12.5.
       EXPECT_EQ(compact(member(member(again, "result"), "x")), "12.5") << compact(again);
     },
     {{"legacy", 2}}, "all"},
    {"FullScreenWindowShownWithoutActivationThenResizedAway", {kA}, "",
     [](Journey& j) {
       ASSERT_TRUE(j.settle({"legacy"}));
       // The window is exactly MON-A's size and is never given the foreground. It must still count
       // as full screen.
       const json::Value shown =
           j.console().ask(R"({"op":"program_window","title":"Player","x":0,"y":0,"w":1920,"h":1080})");
       ASSERT_TRUE(ok(shown));
       j.advance(1000);
       EXPECT_EQ(compact(member(j.invoke("display_state"), "result")), R"({"fullscreen":true,"maximized":false})");
       EXPECT_EQ(text(member(member(j.invoke("yib_backoff_now"), "result"), "kind")), "Fullscreen");
       // Shrinking the window to 800×600 at (100, 100) ends full screen, so the row expects
       // "fullscreen":false afterwards.
       ASSERT_TRUE(ok(j.console().ask(R"({"op":"program_window_move","hwnd":)" + compact(member(shown, "hwnd")) +
                                      R"(,"x":100,"y":100,"w":800,"h":600})")));
       j.advance(1000);
     },
     {{"legacy", 2}}, "all", false},
};

// The roles map lists the ponds expected at the end. Exactly one pond has role 2, and that pond is
// taken as the owner that must save and read back rev 7.
TEST_P(Journey, EndsWithOneOwnerThatSavesAndTheExpectedDisplays) {
  const JourneyCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(c.steps(*this));
  std::vector<std::string> ids;
  for (const auto& [id, role] : c.roles) ids.push_back(id);
  ASSERT_TRUE(settle(ids)) << compact(console().ask(R"({"op":"pages"})"));
  std::string owner;
  for (const auto& [id, page] : ponds()) {
    EXPECT_EQ(member(page, "role"), json::Value::integer(c.roles.at(id))) << id;
    // With no role-2 pond, owner stays empty and expect_owner_saves fails at its contains check.
    if (c.roles.at(id) == 2) owner = id;
  }
  expect_owner_saves(owner, 7);
  EXPECT_EQ(text(member(member(invoke("yib_display_get"), "result"), "choice")), c.choice);
  EXPECT_EQ(compact(member(invoke("display_state"), "result")),
            c.fullscreen ? R"({"fullscreen":true,"maximized":false})" : R"({"fullscreen":false,"maximized":false})");
}

// Each instance is named after its case, so a failure reports the journey by name.
INSTANTIATE_TEST_SUITE_P(Displays, Journey, ::testing::ValuesIn(kJourneys),
                         [](const ::testing::TestParamInfo<JourneyCase>& info) { return std::string(info.param.name); });

}  // namespace
