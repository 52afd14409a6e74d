/*
 * Tests the panel windows through the simulated framework, with window events routed to
 * app::on_window_event. A close request on a panel hides it and keeps it alive, while the
 * upgrade-notes window is really closed and writes its dismissal into the marker file. When that
 * write fails, the window still closes for this run and one dismiss_failed line is echoed. Other
 * tests cover the single line printed for an unknown window label and the retired organizer's
 * answers. In those, a spawn hook records each request and answers a fixed pid.
 */
#include <gtest/gtest.h>

#include "platform/system.h"

#include "core/attach_log.h"
#include "core/shell_callbacks.h"
#include "app/panels.h"
#include "app_fixture.h"
#include "base/fs.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "update/upgrade_notes.h"

namespace {

using apptest::AppTest;
namespace fw = platform::framework;
namespace simfw = platform::sim::framework;

// The close-to-hide and notes-dismissal behaviour tested here arrives through this hook, so each
// test starts with it.
fw::Builder builder_with_events() {
  fw::Builder b;
  b.on_window_event = &app::on_window_event;
  return b;
}

TEST_F(AppTest, PanelsStartHiddenAndCloseBecomesHide) {
  start(builder_with_events());
  // All three configured windows exist from the start but none is shown.
  for (const char* label : {"main", "editor", "settings"}) EXPECT_FALSE(simfw::window(label)->visible) << label;

  app::show_window(app_, "editor");
  settle();
  auto editor = simfw::window("editor");
  ASSERT_TRUE(editor.has_value());
  EXPECT_TRUE(editor->visible);
  EXPECT_TRUE(editor->focused);

  ASSERT_TRUE(simfw::request_close("editor"));
  settle();
  editor = simfw::window("editor");
  ASSERT_TRUE(editor.has_value()) << "a close request keeps the panel alive";
  EXPECT_FALSE(editor->visible);

  app::show_window(app_, "editor");
  settle();
  EXPECT_TRUE(simfw::window("editor")->visible);

  // Hiding settings, which was never shown, does not hinder the editor hide that follows.
  app::hide_settings_window(app_);
  app::hide_editor_window(app_);
  settle();
  EXPECT_FALSE(simfw::window("editor")->visible);
}

TEST_F(AppTest, ShowingAMissingWindowPrintsOneLine) {
  start(builder_with_events());
  testing::internal::CaptureStdout();
  app::show_window(app_, "organizer-desktop");
  // An unknown label prints one line naming it and creates no window.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[yib] 找不到 organizer-desktop 窗口(配置里漏了?)\n");
}

TEST_F(AppTest, UpgradeNotesOpenOnlyWhenPendingAndCloseOnceDismissed) {
  ASSERT_TRUE(base::fs::create_dir_all(data_dir()).has_value());
  ASSERT_TRUE(base::fs::write_file(data_dir() / update::kUpgradeNotesMarker, "pending\n").has_value());
  start(builder_with_events());
  app::open_upgrade_notes(app_);
  settle();
  EXPECT_FALSE(simfw::window("upgrade-notes").has_value()) << "a line break makes the marker not pending";

  ASSERT_TRUE(base::fs::write_file(data_dir() / update::kUpgradeNotesMarker, "pending").has_value());
  // The language is read when the window is opened, so this picks the English title.
  platform::env::set("YIB_LANG", "en");
  app::open_upgrade_notes(app_);
  settle();
  auto notes = simfw::window("upgrade-notes");
  ASSERT_TRUE(notes.has_value());
  EXPECT_EQ(notes->title, "Quillmere · What's new");
  EXPECT_EQ(notes->url, app::scheme_page_url("/src/ui/upgrade-notes.html"));
  // Opening creates the notes window without showing it.
  EXPECT_FALSE(notes->visible);

  ASSERT_TRUE(simfw::request_close("upgrade-notes"));
  settle();
  EXPECT_FALSE(simfw::window("upgrade-notes").has_value());
  // Unlike a panel, the notes window is destroyed on close and the marker becomes "done".
  EXPECT_EQ(base::fs::read_file(data_dir() / update::kUpgradeNotesMarker).value(), "done");
}

TEST_F(AppTest, UpgradeNotesCloseForThisRunWhenTheDismissalCannotBeRecorded) {
  ASSERT_TRUE(base::fs::create_dir_all(data_dir()).has_value());
  ASSERT_TRUE(base::fs::write_file(data_dir() / update::kUpgradeNotesMarker, "pending").has_value());
  // A folder in the temporary's place makes the write fail.
  ASSERT_TRUE(base::fs::create_dir_all(data_dir() / update::kUpgradeNotesTemp).has_value());
  std::vector<std::string> echoed;
  // Captures echoed lines so the single failure line can be checked after the close.
  app::set_echo_sink_for_testing([&](std::string_view line) { echoed.emplace_back(line); });
  start(builder_with_events());
  app::open_upgrade_notes(app_);
  settle();
  ASSERT_TRUE(simfw::window("upgrade-notes").has_value());
  ASSERT_TRUE(simfw::request_close("upgrade-notes"));
  settle();
  app::set_echo_sink_for_testing({});
  EXPECT_FALSE(simfw::window("upgrade-notes").has_value());
  // The marker still reads pending, so the notes return at the next start.
  EXPECT_TRUE(update::upgrade_notes_pending(data_dir())) << "the notes come back at the next start";
  ASSERT_EQ(echoed.size(), 1u);
  EXPECT_TRUE(echoed[0].starts_with("[yib] upgrade_notes dismiss_failed ")) << echoed[0];
}

TEST_F(AppTest, RetiredAnswers) {
  platform::env::set("YIB_LANG", "en");
  // The message follows YIB_LANG at each call, not once per run.
  EXPECT_EQ(app::organizer_retired_message(), "Desktop organizer has been retired");
  platform::env::set("YIB_LANG", "zh");
  EXPECT_EQ(app::organizer_retired_message(), "收纳功能已下线");

  std::vector<platform::process::SpawnRequest> spawned;
  // Every spawn is recorded and answered with pid 4242, so the explorer request can be inspected.
  platform::process::set_spawn_hook_for_testing([&](const platform::process::SpawnRequest& r) {
    spawned.push_back(r);
    return platform::SysResult<platform::process::Pid>(4242);
  });
  platform::env::set("YIB_LANG", "en");
  // No store.json exists yet, so there is no note to reveal and nothing is spawned.
  EXPECT_EQ(app::reveal_retired_note(app_).error(), "No previous note was saved");
  EXPECT_TRUE(spawned.empty());

  ASSERT_TRUE(base::fs::create_dir_all(data_dir()).has_value());
  // The note lives as a JSON string under the key yib.notes.v1; its text "hello" is what the
  // revealed file must hold.
  ASSERT_TRUE(base::fs::write_file(data_dir() / "store.json",
                                   R"({"keys":{"yib.notes.v1":"{\"text\":\"hello\"}"},"v":1})")
                  .has_value());
  ASSERT_TRUE(app::reveal_retired_note(app_).has_value());
  ASSERT_EQ(spawned.size(), 1u);
  EXPECT_EQ(spawned[0].exe, platform::system::windows_dir() / "explorer.exe");
  ASSERT_EQ(spawned[0].args.size(), 1u);
  // The single argument is the path of a file that holds the note's text.
  EXPECT_EQ(base::fs::read_file(spawned[0].args[0]).value(), "hello");
  // In quotes, so that a comma in the path does not cut what explorer opens.
  EXPECT_TRUE(spawned[0].command_line.ends_with(" \"" + spawned[0].args[0] + "\"")) << spawned[0].command_line;
  platform::process::set_spawn_hook_for_testing({});
}

}  // namespace
