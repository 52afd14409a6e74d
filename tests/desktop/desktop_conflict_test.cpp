// Desktop conflicts: the click-pattern watcher's rules, the identity of a conflicting process with its
// version resource, the bounded store with one notice per process, and the overlay scan and report.
#include "desktop/desktop_conflict.h"

#include <fmt/format.h>

#include "desktop/overlay_scan.h"
#include "desktop_fixture.h"
#include "platform/dialog.h"
#include "platform/process.h"
#include "platform/sim/process_control.h"

namespace {

using namespace desktoptest;
using namespace std::string_literals;
using desktop::ConflictKind;
using desktop::DesktopClickReport;
using desktop::ProcessIdentity;

// Clears the conflict module around each test. TearDown first runs pending work, such as notice
// threads, to the end so that none of it outlives the reset.
class ConflictTest : public DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    desktop::reset_conflicts_for_testing();
  }
  void TearDown() override {
    base::clock::run_until_idle();
    DesktopTest::TearDown();
    desktop::reset_conflicts_for_testing();
  }

  sim::DesktopLayerResult organizer_window(std::string exe = "fences.exe", Rect rect = {0, 0, 400, 300}) {
    // A visible desktop-layer window of an organizer process; its pid and hwnd are used to build
    // presses.
    return sim::add_desktop_layer_window({exe, "FencesWnd", "My fence", rect, {}, true});
  }

  static DesktopClickReport press(const sim::DesktopLayerResult& w, std::int64_t t, std::int32_t x, std::int32_t y,
                                  bool unclassified = true) {
    // One press on `w` at time t and point x,y, carrying the window's own pid; unclassified marks
    // a press the cursor probe could not explain.
    return DesktopClickReport{"FencesWnd", "FencesWnd", t, w.hwnd, x, y, w.pid, unclassified};
  }

  // Feeds the presses in order; answers the 1-based index of the press that completed the pattern, 0 for none.
  static int completes_at(desktop::ConflictWatchState& state, const std::vector<DesktopClickReport>& presses) {
    for (std::size_t i = 0; i < presses.size(); ++i) {
      // Feeding stops at the first step that returns evidence, so later presses in the same input
      // are never seen.
      if (desktop::conflict_watch_step(state, presses[i])) return static_cast<int>(i + 1);
    }
    return 0;
  }

  static std::size_t boxes_titled(std::string_view caption) {
    // Counts message boxes by caption, since other boxes may have been shown too.
    std::size_t n = 0;
    for (const auto& b : sim::message_boxes()) n += b.caption == caption ? 1 : 0;
    return n;
  }
};

// Three spots 100 px apart, visited in turn every `step_ms`.
std::vector<DesktopClickReport> rounds(const sim::DesktopLayerResult& w, int presses, std::int64_t step_ms,
                                       std::int32_t spacing = 100) {
  std::vector<DesktopClickReport> out;
  for (int i = 0; i < presses; ++i) {
    // Press i comes at i * step_ms at x = 10 + (i % 3) * spacing, so with the default spacing the
    // spots are 10, 110 and 210, all at y 10.
    out.push_back({"FencesWnd", "FencesWnd", i * step_ms, w.hwnd, 10 + (i % 3) * spacing, 10, w.pid, true});
  }
  return out;
}

// Six unexplained presses at three spots spanning 5 s complete the pattern. A second apart, the
// sixth press, at 5000 ms, does it. Half a second apart, the eleventh, also at 5000 ms, is the
// first to span 5 s.
TEST_F(ConflictTest, WatcherRecordsASustainedPatternOnce) {
  const auto w = organizer_window();
  struct Case {
    const char* what;
    std::vector<DesktopClickReport> presses;
    int expected;
  };
  auto gap = rounds(w, 6, 1000);
  // From the fourth press on, 10 001 ms is added, which makes the gap between presses three and
  // four 11 001 ms. The streak restarts, and only three presses follow.
  for (std::size_t i = 3; i < gap.size(); ++i) gap[i].t_ms += 10'001;  // a pause of more than 10 s
  // Three presses up to 18 s, the fourth 20.5 s after the first: it starts the streak again, and five more a
  // second apart complete it at the ninth press, 5 s after the fourth.
  auto long_streak = rounds(w, 9, 1000);
  const std::int64_t times[] = {0, 9000, 18000, 20500, 21500, 22500, 23500, 24500, 25500};
  for (std::size_t i = 0; i < long_streak.size(); ++i) long_streak[i].t_ms = times[i];
  auto interrupted = rounds(w, 7, 1000);
  interrupted[3].unclassified = false;  // a press the probe could explain clears the streak
  // A spacing of 23 puts the spots at 10, 33 and 56, all within 47 px of the first, so they never
  // count as three locations.
  const std::vector<Case> cases = {
      {"six presses a second apart", rounds(w, 6, 1000), 6},
      {"twelve presses half a second apart", rounds(w, 12, 500), 11},
      {"all within 47 px of the first", rounds(w, 12, 1000, 23), 0},
      {"a pause of more than 10 s", gap, 0},
      {"a streak older than 20 s starts again", long_streak, 9},
      {"another verdict between them", interrupted, 0},
  };
  for (const Case& c : cases) {
    desktop::ConflictWatchState state;
    EXPECT_EQ(completes_at(state, c.presses), c.expected) << c.what;
  }

  // Once recorded, the window is done with; another window of the same process starts a record of its own.
  desktop::ConflictWatchState state;
  auto first = rounds(w, 6, 1000);
  // The evidence names the criterion, both window classes and the last press's point. The sixth
  // press has i = 5, and 5 % 3 = 2 gives x 210.
  auto evidence = desktop::conflict_watch_step(state, first[0]);
  for (std::size_t i = 1; i < first.size(); ++i) evidence = desktop::conflict_watch_step(state, first[i]);
  ASSERT_TRUE(evidence.has_value());
  EXPECT_EQ(json::write_compact(*evidence),
            R"({"criterion":"six_unknown_clicks_at_three_locations_over_five_seconds","last_point_px":[210,10],)"
            R"("root_class":"FencesWnd","window_class":"FencesWnd"})");
  // Twelve more presses on the recorded window complete nothing, while a second window of the same
  // pid completes a record of its own after six presses.
  EXPECT_EQ(completes_at(state, rounds(w, 12, 1000)), 0);
  const auto second = sim::add_desktop_layer_window({"fences.exe", "FencesWnd", "", {500, 0, 900, 300}, {}, true});
  ASSERT_EQ(second.pid, w.pid);
  EXPECT_EQ(completes_at(state, rounds(second, 6, 1000)), 6);

  // A window that changed owner is not the reported process's.
  auto stale = press(w, 0, 10, 10);
  // This press reports a pid that is not the window's current owner, so it is dropped without
  // evidence.
  stale.pid = w.pid + 1000;
  EXPECT_FALSE(desktop::conflict_watch_step(state, stale).has_value());
}

// The mouse pump's reports reach the watcher's thread, which records the conflict with its notice.
TEST_F(ConflictTest, ReportedPressesReachTheWatcherThread) {
  const auto w = organizer_window();
  // report_desktop_click hands the presses to the watcher's thread. The test advances up to 50
  // times by 10 ms until a record appears, then drains pending work so the notice box has been
  // shown; its caption may be in either language.
  for (DesktopClickReport r : rounds(w, 6, 1000)) desktop::report_desktop_click(std::move(r));
  for (int i = 0; i < 50 && desktop::conflict_records_json().as_array()->empty(); ++i) base::clock::advance(10);
  base::clock::run_until_idle();
  const json::Value records = desktop::conflict_records_json();
  ASSERT_EQ(records.as_array()->size(), 1u);
  EXPECT_EQ(*records.as_array()->front().find("kind")->as_string(), "input_ownership_unknown");
  EXPECT_EQ(boxes_titled("Desktop click notice") + boxes_titled("桌面点击提示"), 1u);
}

// The streak table holds 64 processes. While all 64 are alive, a press from a 65th is not
// admitted. Once one of their windows is destroyed, the next press prunes that process and admits
// the new one.
TEST_F(ConflictTest, WatcherTableHoldsSixtyFourProcessesAndPrunesDeadWindows) {
  desktop::ConflictWatchState state;
  std::vector<sim::DesktopLayerResult> windows;
  for (int i = 0; i < 65; ++i) windows.push_back(organizer_window(fmt::format("org{}.exe", i)));
  for (int i = 0; i < 64; ++i) (void)desktop::conflict_watch_step(state, press(windows[i], 0, 10, 10));
  ASSERT_EQ(state.streaks.size(), 64u);
  (void)desktop::conflict_watch_step(state, press(windows[64], 0, 10, 10));
  EXPECT_FALSE(state.streaks.contains(windows[64].pid));
  sim::destroy_foreign_window(windows[3].hwnd);
  (void)desktop::conflict_watch_step(state, press(windows[64], 0, 10, 10));
  EXPECT_TRUE(state.streaks.contains(windows[64].pid));
  EXPECT_FALSE(state.streaks.contains(windows[3].pid));
}

TEST_F(ConflictTest, IdentityReadsTheVersionResourceAndFallsBackToTheSnapshot) {
  const auto w = organizer_window("Fences.exe");
  sim::set_desktop_process(w.pid, {.image_path = "C:\\Program Files\\Stardock\\Fences.exe",
                                   .created_unix_ms = 1'600'000'000'000});
  auto resource = sim::version_resource(u"\0Fences\x01 Pro\0\0"s, 4, 1, 0, 12);
  sim::set_version_resource("C:\\Program Files\\Stardock\\Fences.exe", resource);
  // process_identity reads the name, product, version and creation time. The creation time goes
  // from Unix ms to FILETIME units, 100 ns since 1601: (1 600 000 000 000 + 11 644 473 600 000) ms
  // times 10 000.
  auto id = desktop::process_identity(w.pid);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->name, "Fences.exe");
  EXPECT_EQ(id->product.value_or("-"), "Fences Pro");
  // The resource's four version parts 4, 1, 0 and 12 come back joined as 4.1.0.12.
  EXPECT_EQ(id->version.value_or("-"), "4.1.0.12");
  EXPECT_EQ(id->created, (1'600'000'000'000ull + 11'644'473'600'000ull) * 10'000);

  // Blanks only: no product, so the notice names the executable.
  sim::set_version_resource("C:\\Program Files\\Stardock\\Fences.exe", sim::version_resource(u"   ", 1, 0, 0, 0));
  // Product text made only of blanks gives no product at all.
  EXPECT_FALSE(desktop::process_identity(w.pid)->product.has_value());

  // A process that cannot be opened: the snapshot's name, nothing else.
  sim::set_desktop_process(w.pid, {.open_denied = true});
  // When the process cannot be opened, only the snapshot's name remains and created is 0; a pid
  // with no process gives no identity.
  id = desktop::process_identity(w.pid);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->name, "Fences.exe");
  EXPECT_FALSE(id->product || id->version);
  EXPECT_EQ(id->created, 0u);
  EXPECT_FALSE(desktop::process_identity(999'999).has_value());
}

TEST_F(ConflictTest, StoreKeepsEightBoundedRecordsAndAnnouncesEachProcessOnce) {
  ProcessIdentity fences{"Fences.exe", "Fences", "4.1.0.12", 11, 100};
  // Two records for the same identity are both logged but announced with a single box, whose text
  // names the product, the executable and the version.
  desktop::record_desktop_conflict(ConflictKind::CoveringDesktop, fences, json::Object{{"window_class", "W"}});
  desktop::record_desktop_conflict(ConflictKind::CoveringDesktop, fences, json::Object{{"window_class", "W"}});
  base::clock::run_until_idle();
  EXPECT_EQ(count_logged("desktop-conflict evidence="), 2u);
  EXPECT_TRUE(logged(R"(desktop-conflict evidence={"evidence":{"window_class":"W"},"kind":"covering_desktop",)"
                     R"("pid":100,"process":"Fences.exe","product":"Fences","version":"4.1.0.12"})"));
  ASSERT_EQ(boxes_titled("Wallpaper display may be affected"), 1u);
  EXPECT_NE(sim::message_boxes().back().text.find("A desktop window from Fences（Fences.exe），版本 4.1.0.12 "),
            std::string::npos);

  // The same pid with a new creation time is a new process.
  fences.created = 12;
  // A process is identified by pid and creation time together, so changing only created brings a
  // second box.
  desktop::record_desktop_conflict(ConflictKind::CoveringDesktop, fences, json::Object{});
  base::clock::run_until_idle();
  EXPECT_EQ(boxes_titled("Wallpaper display may be affected"), 2u);

  // Records 4 to 9 of nine: eight kept, the oldest first; a huge evidence value and long names are cut.
  for (int i = 4; i <= 9; ++i) {
    ProcessIdentity p{fmt::format("p{}.exe", i), std::nullopt, std::nullopt, 0, 100};
    json::Value evidence = json::Object{{"window_class", std::string(i == 9 ? 5000 : 3, 'x')}};
    // Record eight's evidence is a 600-element array, too large to keep, so it is stored as
    // {"truncated":true}. Record nine's 5000-byte class is cut to kMaxRecordTextBytes.
    if (i == 8) evidence = json::Array(600, json::Value("abcd"));
    desktop::record_desktop_conflict(ConflictKind::CoveringDesktop, p, std::move(evidence));
  }
  // Nine records were made, so the oldest is dropped. The kept ones are the second and third
  // records of the first process, then p4 to p9, which puts p8 at index 6.
  const json::Value records = desktop::conflict_records_json();
  ASSERT_EQ(records.as_array()->size(), 8u);
  EXPECT_EQ(*records.as_array()->front().find("product")->as_string(), "Fences");
  EXPECT_EQ(*records.as_array()->back().find("process")->as_string(), "p9.exe");
  EXPECT_EQ(records.as_array()->back().find("evidence")->find("window_class")->as_string()->size(),
            desktop::kMaxRecordTextBytes);
  EXPECT_EQ(json::write_compact(*(*records.as_array())[6].find("evidence")), R"({"truncated":true})");
}

TEST_F(ConflictTest, InputNoticeOffersTheDownloadAndLogsAFailedOpen) {
  ProcessIdentity fences{"fences.exe", std::nullopt, std::nullopt, 0, 7};
  // An input-ownership notice offers the download and ends with the download address on its own
  // line after the question.
  const auto notice = desktop::build_conflict_notice(ConflictKind::InputOwnershipUnknown, fences, true);
  EXPECT_TRUE(notice.offer_download);
  EXPECT_EQ(notice.title, "桌面点击提示");
  EXPECT_TRUE(notice.text.starts_with("当前为“仅空白处响应”，fences.exe使部分桌面交互无法响应。"));
  EXPECT_TRUE(notice.text.ends_with("？\n" + std::string(desktop::kCorvaneDownloadUrl)));

  // The first box is answered Yes and the second No. The shell execute is scripted to a result
  // that is treated as a failed open, so there is one open attempt, two shown lines and one
  // failure line. The box asks Yes/No with No as the default, an information icon, topmost and
  // brought to the foreground.
  sim::script_message_box_answers({kIdYes, kIdNo});
  sim::script_shell_execute_result(5);
  desktop::conflict_notice_thread(notice);
  desktop::conflict_notice_thread(notice);
  ASSERT_EQ(sim::shell_executes().size(), 1u);  // only Yes opens it
  EXPECT_EQ(sim::shell_executes()[0].target, desktop::kCorvaneDownloadUrl);
  EXPECT_EQ(count_logged("desktop-conflict input_notice shown"), 2u);
  EXPECT_EQ(count_logged("desktop-conflict download_url open_failed"), 1u);
  EXPECT_EQ(sim::message_boxes()[0].flags, kMbYesNo | kMbIconInformation | kMbDefButton2 | kMbTopmost |
                                               kMbSetForeground);
}

TEST_F(ConflictTest, OrganizerNamesMatchAsTheWatchdogNeedsThem) {
  // Matching ignores case. Which forms match varies by name, as the cases show: one name matches
  // only with .exe, while others match bare too. An extra .exe, a bare .exe or an empty name never
  // matches.
  for (std::string_view name : {"deskgo", "DeskGo.exe", "DESKGO64.EXE", "desktopmgr", "DesktopMgr64.exe",
                                "coodesker-x64.exe", "COODESKER-X64.EXE", "360DesktopLite", "360desktoplite64.exe"}) {
    EXPECT_TRUE(desktop::is_known_desktop_organizer(name)) << name;
  }
  for (std::string_view name : {"", "deskgo.exe.exe", "coodesker-x64", "coodesker", "explorer.exe", ".exe"}) {
    EXPECT_FALSE(desktop::is_known_desktop_organizer(name)) << name;
  }
}

// ---- overlay scan ----

class OverlayTest : public ConflictTest {};

TEST_F(OverlayTest, CleanDesktopListsOnlyTheShellLayers) {
  // With the classic shell and no taskbar nothing covers the desktop, so the report says the
  // desktop is clear and lists the shell's own layers: WorkerW, WorkerW, Progman.
  sim::start_shell({.layout = sim::ShellLayout::Classic, .taskbar = false});
  const std::string report = desktop::overlay_report_text();
  EXPECT_TRUE(report.starts_with("\n==== 谁盖在桌面上(z 序从上到下)====\n")) << report;
  EXPECT_NE(report.find("(没有别的窗口压在桌面上 —— 桌面是干净的)✓\n"), std::string::npos) << report;
  EXPECT_NE(report.find("(另:桌面自己那几层 = WorkerW, WorkerW, Progman)\n"), std::string::npos) << report;

  // After a reset nothing is found: the answer has no windows and the report says so.
  sim::reset();
  const json::Value empty = desktop::overlay_report_json();
  EXPECT_TRUE(empty.find("windows")->as_array()->empty());
  EXPECT_NE(empty.find("report")->as_string()->find("没找到"), std::string::npos);
}

TEST_F(OverlayTest, ReportAndAnswerListWindowsTopmostFirst) {
  // A left display at -1280..0 plus the union monitor; the raised layout leaves Progman as the
  // only shell layer.
  sim::set_monitors({{{-1280, 0, 0, 1024}}, {kUnion, {}, 96, true}});
  sim::start_shell({.layout = sim::ShellLayout::Raised, .taskbar = false});
  // Our window on top, another program's full-screen window, one on the left display, one off every display,
  // a hidden one and a cloaked one whose process cannot be opened.
  ASSERT_TRUE(register_class({"YibOverlayTest", def_window_proc}).has_value());
  auto ours = create_window({0, "YibOverlayTest", "Yib Wallpaper", kWsVisible | kWsPopup, {0, 0, 1920, 1080}, {}});
  ASSERT_TRUE(ours.has_value());
  const auto full = sim::add_desktop_layer_window({"Player.exe", "PlayerWnd", "say \"hi\" \\o/", kUnion, {}, true});
  const auto left = sim::add_desktop_layer_window({"fences.exe", "FencesWnd", "", {-1000, 100, -600, 400}, {}, true});
  (void)sim::add_desktop_layer_window({"far.exe", "FarWnd", "far", {5000, 5000, 5100, 5100}, {}, true});
  (void)sim::add_desktop_layer_window({"hidden.exe", "HiddenWnd", "", {0, 0, 10, 10}, {}, false});
  const auto locked = sim::add_desktop_layer_window({"guard.exe", "GuardWnd", "", {10, 10, 20, 20}, {}, true});
  sim::set_desktop_process(locked.pid, {.open_denied = true});
  sim::set_window_cloak(locked.hwnd, kDwmCloakedShell);

  // The JSON lists windows top to bottom. It includes the window off every display and the cloaked
  // one whose process reads as "?", leaves the hidden window out, and puts the shell layer last.
  const json::Value answer = desktop::overlay_report_json();
  const json::Array& windows = *answer.find("windows")->as_array();
  std::vector<std::string> classes;
  for (const json::Value& w : windows) classes.push_back(*w.find("class")->as_string());
  EXPECT_EQ(classes, (std::vector<std::string>{"YibOverlayTest", "PlayerWnd", "FencesWnd", "FarWnd", "GuardWnd",
                                               "Progman"}));
  EXPECT_EQ(json::write_compact(windows[4]),
            fmt::format(R"({{"class":"GuardWnd","cloaked":true,"ours":false,"pid":{},"process":"?",)"
                        R"("rect":[10,10,20,20],"title":""}})", locked.pid));
  EXPECT_EQ(json::write_compact(*windows[2].find("rect")), "[-1000,100,-600,400]");
  EXPECT_EQ(*windows[1].find("title")->as_string(), "say \"hi\" \\o/");
  EXPECT_TRUE(*windows[0].find("ours")->as_bool());
  EXPECT_FALSE(*windows[1].find("ours")->as_bool());

  // The text report pads the process base name, without .exe, to 24 characters and marks our
  // window and cloaked ones. It omits empty titles and escapes quotes and backslashes. It skips
  // the window off every display, so numbering stops at 4.
  const std::string report = *answer.find("report")->as_string();
  const std::string self = desktop::process_base_name(platform::process::current_pid());
  for (const std::string& line : {
           fmt::format(" 1. {:<24} class=YibOverlayTest               pid={:<6} [我们的]  rect=(0,0)-(1920,1080) "
                       "title=\"Yib Wallpaper\"\n", self, platform::process::current_pid()),
           fmt::format(" 2. Player                   class=PlayerWnd                    pid={:<6}  "
                       "rect=(0,0)-(1920,1080) title=\"say \\\"hi\\\" \\\\o/\"\n", full.pid),
           fmt::format(" 3. fences                   class=FencesWnd                    pid={:<6}  "
                       "rect=(-1000,100)-(-600,400)\n", left.pid),
           fmt::format(" 4. ?                        class=GuardWnd                     pid={:<6} "
                       "[cloaked/看不见]  rect=(10,10)-(20,20)\n", locked.pid),
           std::string("(另:桌面自己那几层 = Progman)\n"),
       }) {
    EXPECT_NE(report.find(line), std::string::npos) << line << "\n" << report;
  }
  EXPECT_EQ(report.find("FarWnd"), std::string::npos) << "off every display";
  EXPECT_EQ(report.find(" 5. "), std::string::npos) << report;

  // The export's form keeps other programs' titles out, ours in.
  const std::string redacted = desktop::overlay_report_text(desktop::OverlayTitles::OwnOnly);
  EXPECT_EQ(redacted.find("hi"), std::string::npos) << redacted;
  EXPECT_NE(redacted.find("title=(已隐去,12 字)"), std::string::npos) << redacted;
  EXPECT_NE(redacted.find("title=\"Yib Wallpaper\""), std::string::npos) << redacted;
  (void)destroy_window(*ours);
}

}  // namespace
