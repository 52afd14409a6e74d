/*
 * Tests of the tray icon as the user sees it. Each test starts the simulated framework with
 * `create_tray` run in its set-up on the main thread, then clicks menu entries and reads back the
 * simulated tray record, page scripts, message boxes, host task queues and the captured log. The
 * fixture resets the tray, relays, teardown, attach log and host registry and queues in both SetUp
 * and TearDown, because those live in process-wide state. Tests that loop over cases call TearDown
 * and SetUp between cases, so each case gets a fresh framework and a fresh icon.
 */
#include "app/tray.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>

#include "core/attach_log.h"
#include "core/log_export.h"
#include "app/relays.h"
#include "app/teardown.h"
#include "app_fixture.h"
#include "base/clock.h"
#include "host/coordinator.h"
#include "host/task_queue.h"
#include "platform/window.h"

namespace app {
namespace {

using apptest::AppTest;
namespace fw = platform::framework;
namespace simfw = platform::sim::framework;
namespace simwv = platform::sim::webview;

// Host-active source that always answers yes, so hide and show take the self-hosted path and are
// handed to the registered ponds rather than to the framework's main window.
bool active_on() { return true; }

// One menu row reduced to id and text. The defaulted equality lets a whole menu be compared in one
// EXPECT_EQ, and a separator is the default Entry with both fields empty.
struct Entry {
  std::string id;  // empty: a separator
  std::string text;
  friend bool operator==(const Entry&, const Entry&) = default;
};
// Lets gtest print rows as id=text when a menu comparison fails.
std::ostream& operator<<(std::ostream& os, const Entry& e) { return os << e.id << "=" << e.text; }

// The tray as the user sees it, on the framework's simulated main thread.
class TrayTest : public AppTest {
 protected:
  // The virtual clock is installed before the base fixture's set-up, and the global state is reset
  // after it. SetUp also runs again mid-test between cases, so nothing may be left over from the
  // previous case.
  void SetUp() override {
    base::clock::install_virtual(1'700'000'000'000);
    AppTest::SetUp();
    reset_tray_for_testing();
    reset_relays_for_testing();
    reset_teardown_for_testing();
    reset_attach_log_for_testing();
    host::reset_host_registry_for_testing();
    host::reset_host_task_queues_for_testing();
    {
      // The member log survives a TearDown/SetUp pair inside one test, so it is cleared here to
      // keep `logged` from matching lines from an earlier case.
      std::lock_guard lock(mu_);
      log_.clear();
    }
    // Lines can arrive from the framework's main thread and from worker threads, so each append
    // takes the same mutex that `logged` reads under.
    set_echo_sink_for_testing([this](std::string_view line) {
      std::lock_guard lock(mu_);
      log_.emplace_back(line);
    });
    // English by default; the tests that check other texts set YIB_LANG themselves before
    // starting.
    platform::env::set("YIB_LANG", "en");
    TeardownServices t;
    // A teardown's forced exit is recorded instead of ending the test process; -1 means no forced
    // exit happened.
    t.exit_process = [this](int code) { forced_exit_ = code; };
    set_teardown_services(std::move(t));
  }
  void TearDown() override {
    // The base fixture stops the framework first; the clock is only advanced afterwards.
    AppTest::TearDown();
    base::clock::advance(2000);  // lets a teardown's watchdog run out
    set_echo_sink_for_testing({});
    reset_tray_for_testing();
    reset_relays_for_testing();
    reset_teardown_for_testing();
    host::reset_host_task_queues_for_testing();
    host::reset_host_registry_for_testing();
  }

  // Starts the framework with the generated configuration (without its "main" window when `with_main` is
  // false) and builds the tray on the main thread.
  base::Result<void> start_with_tray(bool with_main = true, fw::Context context = generated_context()) {
    // Dropping every window definition labelled "main" models a run with no wallpaper window.
    if (!with_main) std::erase_if(context.windows, [](const fw::WindowDefinition& w) { return w.label == "main"; });
    // The set-up always returns success, so a tray failure does not stop the framework from
    // starting. `create_tray`'s own result is kept in a shared slot, and it stays empty if set-up
    // never ran, which then reads as the "set-up did not run" error.
    auto result = std::make_shared<std::optional<base::Result<void>>>();
    fw::Builder builder;
    builder.setup = [result](const fw::App& app) -> base::Result<void> {
      *result = create_tray(app);
      return {};
    };
    start(std::move(builder), std::move(context));
    return result->value_or(base::err("set-up did not run"));
  }

  // The user chooses the entry; answers when the main thread handled it. A box the entry shows runs a modal
  // loop that serves the barriers too, so they can all pass while it is still open: wait for it to close.
  void choose(std::string_view id) {
    // Fails when the tray or an entry with this id does not exist.
    ASSERT_TRUE(simfw::click_tray_item(kTrayId, id)) << id;
    settle();
    // Gives up after 10,000 barrier rounds; the assertion below then reports a box that never
    // closed.
    for (int i = 0; i < 10'000 && any_box_open(); ++i) barrier();
    ASSERT_FALSE(any_box_open());
  }
  static bool any_box_open() {
    for (const auto& box : platform::sim::message_boxes()) {
      if (box.open) return true;
    }
    return false;
  }

  // Returns an empty menu when there is no tray. Every entry is expected to be enabled, and
  // separators become the empty Entry.
  std::vector<Entry> menu() {
    std::vector<Entry> out;
    auto record = simfw::tray(kTrayId);
    if (!record) return out;
    for (const fw::MenuItem& m : record->menu) {
      EXPECT_TRUE(m.enabled) << m.id;
      out.push_back(m.separator ? Entry{} : Entry{m.id, m.text});
    }
    return out;
  }
  // "<missing>" makes a lookup of an absent id fail visibly instead of matching an empty label.
  std::string label(std::string_view id) {
    for (const Entry& e : menu()) {
      if (e.id == id) return e.text;
    }
    return "<missing>";
  }

  // Scripts injected at document creation are left out, so only scripts evaluated on the live page
  // remain, such as the pause flag writes.
  std::vector<std::string> scripts(std::string_view window) {
    std::vector<std::string> out;
    auto id = simfw::webview_of(window);
    if (!id) return out;
    for (const auto& s : simwv::page_scripts(*id)) {
      if (!s.at_document_creation) out.push_back(s.text);
    }
    return out;
  }

  bool logged(std::string_view needle) {
    std::lock_guard lock(mu_);
    return std::any_of(log_.begin(), log_.end(), [&](const std::string& l) { return l.find(needle) != l.npos; });
  }

  // A window that does not exist counts as not visible.
  bool visible(std::string_view window) {
    auto w = simfw::window(window);
    return w && w->visible;
  }

  std::mutex mu_;
  std::vector<std::string> log_;
  std::atomic<int> forced_exit_{-1};
};

// Index 2 is the show row and index 3 the pause row; the refresh test patches those two positions.
const std::vector<Entry> kEnglishMenu = {{"editor", "Open Control Panel"}, {}, {"show", "Hide Wallpaper"},
                                         {"pause", "Pause"}, {"remount", "Remount Wallpaper"},
                                         {"update", "Check for Updates"}, {}, {"quit", "Quit"}};
const std::vector<Entry> kChineseMenu = {{"editor", "打开Quillmere工作台"}, {}, {"show", "隐藏壁纸"}, {"pause", "暂停"},
                                         {"remount", "重新挂载壁纸"}, {"update", "检查更新"}, {}, {"quit", "退出"}};

// One icon per process, so each language gets its own start. The creation line is checked on
// captured stdout, apart from the echo sink.
TEST_F(TrayTest, IconIsBuiltInTheUiLanguageWithTheMenuOnTheContextClickOnly) {
  struct Case {
    std::string lang;
    std::string tooltip;
    std::vector<Entry> menu;
  };
  for (const Case& c : {Case{"en", "Quillmere", kEnglishMenu}, Case{"zh-cn", "Quillmere Quillmere", kChineseMenu}}) {
    SCOPED_TRACE(c.lang);
    platform::env::set("YIB_LANG", c.lang);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(start_with_tray().has_value());
    EXPECT_NE(testing::internal::GetCapturedStdout().find("[yib] 托盘已创建\n"), std::string::npos);
    auto record = simfw::tray(kTrayId);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->tooltip, c.tooltip);
    EXPECT_TRUE(record->has_icon);
    EXPECT_FALSE(record->show_menu_on_left_click);
    EXPECT_EQ(menu(), c.menu);
    TearDown();
    SetUp();
  }
}

// Three failure modes: the context lacks a default icon, the framework refuses the build, or a
// second build is attempted.
TEST_F(TrayTest, CreationFailuresCarryTheirText) {
  fw::Context no_icon = generated_context();
  no_icon.default_window_icon.reset();
  EXPECT_EQ(start_with_tray(true, std::move(no_icon)).error(), "没有默认图标");
  EXPECT_FALSE(simfw::tray(kTrayId));
  TearDown();
  SetUp();

  simfw::fail_call("build_tray", "tray refused");
  EXPECT_EQ(start_with_tray().error(), "tray refused");
  TearDown();
  SetUp();

  // One icon per process: a second build is refused by the framework.
  ASSERT_TRUE(start_with_tray().has_value());
  // The outer optional proves the main thread ran the call; the inner result being an error is the
  // refusal.
  auto again = std::make_shared<std::optional<base::Result<void>>>();
  ASSERT_TRUE(fw::run_on_main_thread(app_, [this, again] { *again = create_tray(app_); }).has_value());
  settle();
  ASSERT_TRUE(again->has_value());
  EXPECT_FALSE(again->value().has_value());
}

// Each toggle evaluates one script on the main page, in order; the label reads Resume while
// paused.
TEST_F(TrayTest, PauseTogglesThePageGlobalAndItsLabel) {
  ASSERT_TRUE(start_with_tray().has_value());
  choose("pause");
  EXPECT_TRUE(tray_paused());
  EXPECT_EQ(label("pause"), "Resume");
  choose("pause");
  EXPECT_FALSE(tray_paused());
  EXPECT_EQ(label("pause"), "Pause");
  EXPECT_EQ(scripts("main"), (std::vector<std::string>{"window.__yibPaused=true", "window.__yibPaused=false"}));
}

// Two ponds are registered under handles that are not real windows. Each pond's queue must receive
// SetVisible false, then true, and the framework main window is left as it was.
TEST_F(TrayTest, HideAndShowReachEveryRegisteredPondWhileTheHostIsActive) {
  set_host_active_source(&active_on);
  std::vector<host::InstanceKey> ponds;
  {
    auto registry = host::lock_host_registry();
    for (std::int64_t h : {0x5000, 0x6000}) {
      // Handles of no real window: every post fails to wake its thread, and the next pond is still told.
      ponds.push_back({h, *host::register_instance(**registry, "pond-" + std::to_string(h), h, host::kRolePond)});
    }
  }
  ASSERT_TRUE(start_with_tray().has_value());
  const bool main_was_visible = visible("main");

  choose("show");
  EXPECT_TRUE(wallpaper_hidden());
  EXPECT_FALSE(ponds_visible());
  EXPECT_EQ(label("show"), "Show Wallpaper");
  choose("show");
  EXPECT_FALSE(wallpaper_hidden());
  EXPECT_TRUE(ponds_visible());
  EXPECT_EQ(label("show"), "Hide Wallpaper");

  // The queue lock is held until the end of the test, after the tray has finished acting.
  auto queues = host::host_task_queues().lock();
  for (const host::InstanceKey& key : ponds) {
    std::vector<bool> told;
    for (const host::HostTask& t : (*queues)[key].tasks) {
      if (auto* v = std::get_if<host::SetVisible>(&t)) told.push_back(v->visible);
    }
    EXPECT_EQ(told, (std::vector<bool>{false, true})) << key.handle;
  }
  EXPECT_EQ(visible("main"), main_was_visible);  // the framework window is not the wallpaper here
}

// No host-active source is set here, so hide and show act on the framework's "main" window.
TEST_F(TrayTest, HideAndShowUseTheFrameworkMainWindowOnTheLegacyPath) {
  ASSERT_TRUE(start_with_tray().has_value());
  ASSERT_TRUE(fw::show(*fw::get_window(app_, "main")).has_value());
  settle();
  choose("show");
  EXPECT_FALSE(visible("main"));
  EXPECT_TRUE(ponds_visible());  // only the self-hosted path hands the visibility to the fleet
  choose("show");
  EXPECT_TRUE(visible("main"));
  EXPECT_EQ(label("show"), "Hide Wallpaper");
  TearDown();
  SetUp();

  // Without the window only the flag and the label change.
  ASSERT_TRUE(start_with_tray(/*with_main=*/false).has_value());
  choose("show");
  EXPECT_TRUE(wallpaper_hidden());
  EXPECT_EQ(label("show"), "Show Wallpaper");
}

// A refresh only relabels from the current flags. After switching to zh the menu is rebuilt, and
// the next toggle's relabel must land in that new menu.
TEST_F(TrayTest, RefreshShowsTheFlagsInTheCurrentLanguageAndLaterRelabelsHitTheNewMenu) {
  ASSERT_TRUE(start_with_tray().has_value());
  choose("show");
  choose("pause");
  refresh_tray_texts(app_);
  EXPECT_EQ(label("show"), "Show Wallpaper");
  EXPECT_EQ(label("pause"), "Resume");

  platform::env::set("YIB_LANG", "zh");
  refresh_tray_texts(app_);
  EXPECT_EQ(simfw::tray(kTrayId)->tooltip, "Quillmere Quillmere");
  std::vector<Entry> expected = kChineseMenu;
  expected[2].text = "显示壁纸";
  expected[3].text = "继续";
  EXPECT_EQ(menu(), expected);
  EXPECT_TRUE(wallpaper_hidden());  // a refresh only shows the flags
  EXPECT_TRUE(tray_paused());

  choose("show");
  EXPECT_EQ(label("show"), "隐藏壁纸");

  // A refused menu leaves the old one in place; the tooltip still follows.
  platform::env::set("YIB_LANG", "en");
  // The menu rebuild is refused: the old labels stay, but the tooltip is still updated.
  simfw::fail_call("set_menu", "menu refused");
  refresh_tray_texts(app_);
  EXPECT_EQ(simfw::tray(kTrayId)->tooltip, "Quillmere");
  EXPECT_EQ(label("show"), "隐藏壁纸");
}

// An empty builder creates no tray; a refresh must not create one either.
TEST_F(TrayTest, RefreshWithoutTheIconDoesNothing) {
  start({});
  refresh_tray_texts(app_);
  EXPECT_FALSE(simfw::tray(kTrayId));
}

// The box is chosen by whether the window ends up behind the icon view, not by the repair's
// result. A failed repair that still leaves the window mounted reads as remounted. `shown` is
// counted before each case, so each remount adds exactly one closed box, and the reconcile must be
// called once with the main window's handle.
TEST_F(TrayTest, RemountEndsInOneBoxPerOutcome) {
  struct Case {
    std::string name;
    base::Result<bool> reconcile;
    bool behind;
    std::string text_start;
  };
  const std::vector<Case> cases = {
      {"acted and mounted", true, true, "Remounted on the desktop (below the desktop icons, above the wallpaper).\n\n"},
      {"nothing to do", false, true, "Checked: the mount is currently correct.\n\nIf it still looks wrong"},
      {"still not behind the icons", true, false, "This attempt did NOT succeed: the wallpaper window is not inside"},
      {"failed repair, yet mounted", base::err("SetWindowPos: refused"), true, "Remounted on the desktop"},
  };
  ASSERT_TRUE(start_with_tray().has_value());
  const platform::Hwnd main = simfw::window("main")->hwnd;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t shown = platform::sim::message_boxes().size();
    std::vector<platform::Hwnd> reconciled;
    TrayServices s;
    s.reconcile = [&](platform::Hwnd w) {
      reconciled.push_back(w);
      return c.reconcile;
    };
    s.behind_icon_view = [&](platform::Hwnd) { return c.behind; };
    set_tray_services(s);
    choose("remount");
    EXPECT_EQ(reconciled, std::vector<platform::Hwnd>{main});
    auto boxes = platform::sim::message_boxes();
    ASSERT_EQ(boxes.size(), shown + 1);
    EXPECT_EQ(boxes.back().caption, "Quillmere · Remount Wallpaper");
    EXPECT_EQ(boxes.back().text.rfind(c.text_start, 0), 0u) << boxes.back().text;
    EXPECT_FALSE(boxes.back().open);
  }
}

// Without a main window the reconcile is never called; the only outcome is one box telling the
// user what to do next.
TEST_F(TrayTest, RemountWithoutAWallpaperWindowOnlyTellsTheUser) {
  platform::env::set("YIB_LANG", "zh");
  bool reconciled = false;
  TrayServices s;
  s.reconcile = [&](platform::Hwnd) {
    reconciled = true;
    return base::Result<bool>(true);
  };
  set_tray_services(s);
  ASSERT_TRUE(start_with_tray(/*with_main=*/false).has_value());
  choose("remount");
  EXPECT_FALSE(reconciled);
  auto boxes = platform::sim::message_boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, "Quillmere · 重新挂载壁纸");
  EXPECT_EQ(boxes[0].text, "找不到壁纸窗口。\n\n下一步:从托盘点「退出」,再双击桌面的Quillmere图标重新打开。");
}

// The not-mounted box names a support copy only when one was written: here on the user's desktop, redacted.
// Before the log has a file there is no copy, and the box says so rather than name a file on the desktop.
TEST_F(TrayTest, NotMountedNamesTheSupportCopyItMade) {
  // The first remount runs before the attach log has a file, so its box says no copy exists. The
  // log is then opened, a line carrying a token is written, and the user's desktop folder is
  // created, so the second remount copies a redacted log there.
  ASSERT_TRUE(start_with_tray().has_value());
  TrayServices s;
  s.reconcile = [](platform::Hwnd) { return base::Result<bool>(true); };
  s.behind_icon_view = [](platform::Hwnd) { return false; };
  set_tray_services(s);
  app::reset_report_dir_for_testing();
  choose("remount");
  ASSERT_TRUE(app::open_attach_log(data_dir()));
  app::attach_log(R"(page args {"token":"sekrit"})");
  std::filesystem::create_directories(profile_ / "Desktop");
  choose("remount");

  auto boxes = platform::sim::message_boxes();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_TRUE(boxes[0].text.ends_with("Please send us this file:\n(日志路径未初始化)")) << boxes[0].text;
  const std::filesystem::path copy = profile_ / "Desktop" / std::filesystem::path(u8"Quillmere-排障.log");
  EXPECT_TRUE(boxes[1].text.ends_with("I've copied the log here — please send us that file:\n" + copy.string()))
      << boxes[1].text;
  std::ifstream in(copy, std::ios::binary);
  const std::string copied{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_NE(copied.find(R"({"token":"***"})"), std::string::npos) << copied;
  EXPECT_EQ(copied.find("sekrit"), std::string::npos);
}

// The boxes after a remount that worked or was not needed tell what to send should it still look wrong:
// the support copy they made, never a file nobody wrote.
TEST_F(TrayTest, RemountedAndAlreadyCorrectBoxesNameTheCopyTheyMade) {
  // The copy is removed before each remount, so its existence afterwards shows that this box's
  // remount wrote it.
  ASSERT_TRUE(start_with_tray().has_value());
  app::reset_report_dir_for_testing();
  ASSERT_TRUE(app::open_attach_log(data_dir()));
  std::filesystem::create_directories(profile_ / "Desktop");
  const std::filesystem::path copy = profile_ / "Desktop" / std::filesystem::path(u8"Quillmere-排障.log");
  for (const bool acted : {true, false}) {
    TrayServices s;
    s.reconcile = [acted](platform::Hwnd) { return base::Result<bool>(acted); };
    s.behind_icon_view = [](platform::Hwnd) { return true; };
    set_tray_services(s);
    std::filesystem::remove(copy);
    choose("remount");
    EXPECT_TRUE(std::filesystem::is_regular_file(copy)) << acted;
  }
  const auto boxes = platform::sim::message_boxes();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_TRUE(boxes[0].text.ends_with("If the icons still cover it, send us the log; I've copied it here:\n" +
                                      copy.string()))
      << boxes[0].text;
  EXPECT_TRUE(boxes[1].text.ends_with("if that doesn't help, send us the log; I've copied it here:\n" + copy.string()))
      << boxes[1].text;
}

// A window that is gone by the time the repair answered is not mounted, whatever the repair said.
TEST_F(TrayTest, RemountOfAVanishedWindowIsNotMounted) {
  // The repair destroys the window and then reports success; the outcome must still be "did not
  // succeed".
  ASSERT_TRUE(start_with_tray().has_value());
  TrayServices s;
  s.reconcile = [](platform::Hwnd w) {
    (void)platform::destroy_window(w);
    return base::Result<bool>(true);
  };
  s.behind_icon_view = [](platform::Hwnd) { return true; };
  set_tray_services(s);
  choose("remount");
  auto boxes = platform::sim::message_boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text.rfind("This attempt did NOT succeed", 0), 0u) << boxes[0].text;
}

// Quit ends the framework loop, so the main-thread runner is joined. A teardown runs only when a
// main window is known, and with no host-active source it takes the legacy path. The exit code is
// 0 either way.
TEST_F(TrayTest, QuitTearsTheWallpaperDownWhenKnownAndExitsWithZero) {
  for (bool with_main : {true, false}) {
    SCOPED_TRACE(with_main);
    ASSERT_TRUE(start_with_tray(with_main).has_value());
    ASSERT_TRUE(simfw::click_tray_item(kTrayId, "quit"));
    thread_.join();
    EXPECT_EQ(exit_code_, 0);
    EXPECT_EQ(shutting_down(), with_main);
    EXPECT_EQ(logged("teardown ok host_path=false"), with_main);
    TearDown();
    SetUp();
  }
}

// The editor entry shows the editor window. The update entry does nothing until a check is set,
// and the check must then run off "fw-main" with the same app handle. Unknown and empty ids change
// neither the menu nor the flags.
TEST_F(TrayTest, EditorUpdateAndUnknownIds) {
  ASSERT_TRUE(start_with_tray().has_value());
  choose("editor");
  EXPECT_TRUE(visible("editor"));

  // Without an update check the entry does nothing; with one it runs off the main thread with the handle.
  choose("update");
  auto [tx, rx] = base::oneshot<std::pair<std::string, bool>>();
  auto shared_tx = std::make_shared<decltype(tx)>(std::move(tx));
  TrayServices s;
  s.manual_update_check = [this, shared_tx](fw::App app) {
    shared_tx->send({base::current_thread_name(), app.impl == app_.impl});
  };
  set_tray_services(s);
  choose("update");
  // Bounded by the fixture's wait, so a check that never runs fails the test instead of hanging
  // it.
  auto got = rx.recv_timeout(apptest::kWait);
  ASSERT_TRUE(got);
  EXPECT_NE(got->first, "fw-main");
  EXPECT_TRUE(got->second);

  const auto before = menu();
  on_tray_menu(app_, "settings");
  on_tray_menu(app_, "");
  settle();
  EXPECT_EQ(menu(), before);
  EXPECT_FALSE(tray_paused());
  EXPECT_FALSE(wallpaper_hidden());
}

}  // namespace
}  // namespace app
