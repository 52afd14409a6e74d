/*
 * Checks restore_organizer_at_start, which restores collected files at launch and returns true
 * when some file stayed unrestored. In that case the recovery report is written and a message box,
 * captured through the simulated platform, appears unless the arguments ask for restore mode. With
 * nothing left to restore, an old report is removed. A failing note export on its own only logs a
 * warning.
 */
#include <gtest/gtest.h>

#include "organizer/restore_at_start.h"
#include "organizer_fixture.h"

namespace {

using namespace orgtest;

class AtStartTest : public OrganizerTest {
 protected:
  // The stored path lies in a folder that was never created and the origin file is absent, so the
  // record cannot be restored.
  void one_unrestorable_record() {
    write_records("[" + OrganizerTest::rec(profile_ / "x.txt", profile_ / "gone" / "x.txt") + "]");
  }
};

TEST_F(AtStartTest, NothingToRestoreShowsNothingAndClearsTheReport) {
  write_text(recovery(), "{\"errors\":[\"old\"]}");
  EXPECT_FALSE(organizer::restore_organizer_at_start({"quillmere"}));
  EXPECT_FALSE(stdfs::exists(recovery()));
  EXPECT_TRUE(platform::sim::message_boxes().empty());
}

// One file that cannot come back: the box once at start in the UI language, none in restore mode; the
// report is kept either way.
TEST_F(AtStartTest, UnrestoredFileShowsTheBoxOutsideRestoreMode) {
  struct Case {
    const char* lang;
    std::vector<std::string> args;
    const char* caption;  // nullptr: no box
    const char* text;
  } cases[] = {
      {"en", {"quillmere"}, "Collected files need recovery",
       "Some collected files could not be restored. Files and recovery records are preserved. Retry from Recover "
       "previous data in Settings."},
      {"zh", {"quillmere", "--autostart"}, "收纳文件待恢复",
       "部分收纳文件尚未恢复，原文件和恢复记录已保留。请在设置的旧数据取回中重试。"},
      {"en", {"quillmere", "--restore-organizer"}, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lang);
    // The reset and the report removal happen per case, so the boxes counted and the report found
    // come from this call alone.
    platform::sim::reset();
    platform::env::set("YIB_LANG", c.lang);
    one_unrestorable_record();
    stdfs::remove(recovery());
    EXPECT_TRUE(organizer::restore_organizer_at_start(c.args));
    EXPECT_TRUE(stdfs::exists(recovery()));
    const auto boxes = platform::sim::message_boxes();
    if (!c.caption) {
      EXPECT_TRUE(boxes.empty());
      continue;
    }
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, c.caption);
    EXPECT_EQ(boxes[0].text, c.text);
  }
}

TEST_F(AtStartTest, FailedNoteExportAloneIsOnlyLogged) {
  // A number where the notes value belongs makes the note export fail; with no records file,
  // nothing else fails.
  write_text(data() / "store.json", "{\"keys\":{\"yib.notes.v1\":3},\"v\":1}");
  testing::internal::CaptureStdout();
  EXPECT_FALSE(organizer::restore_organizer_at_start({"quillmere"}));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("warn notes_backup_failed err=Invalid saved note"), std::string::npos) << out;
  EXPECT_TRUE(platform::sim::message_boxes().empty());
}

}  // namespace
