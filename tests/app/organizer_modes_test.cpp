// The program's own organizer runs, end to end in a child process: the restore mode's exit code and the
// recovery child, both with the restore of collected files wired in.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "entry_child.h"

namespace {

using entrytest::Child;
using entrytest::ChildProfile;
using entrytest::program;
using entrytest::read_text;
namespace stdfs = std::filesystem;

std::string test_name() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

// A profile with its desktop, and collected files in the data folder, where the organizer kept them.
void write(const stdfs::path& p, const std::string& text) {
  // Making the parent folders first lets a fresh profile take nested paths such as data/box/a.txt.
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// One organizer record: origin is where the file goes back to, stored is where it is kept; the
// paths are inserted as they are, with an empty item object.
std::string record(const stdfs::path& origin, const stdfs::path& stored) {
  return "{\"origin\":\"" + origin.string() + "\",\"stored\":\"" + stored.string() + "\",\"item\":{}}";
}

TEST(OrganizerModes, RestoreModeExitCodeFollowsTheOutcome) {
  ChildProfile profile(test_name());
  stdfs::create_directories(profile.root / "Desktop");
  write(profile.data() / "box" / "a.txt", "a");
  write(profile.data() / "organizer-files.json", "[" + record(profile.root / "Desktop" / "a.txt", profile.data() / "box" / "a.txt") + "]");
  Child ok;
  ASSERT_TRUE(ok.start(program(), {"--restore-organizer"}, profile.env()));
  // On success the file is back on the desktop, the list is emptied to "[]" and no recovery file
  // is written.
  ASSERT_EQ(ok.wait_exit(), 0) << ok.err();
  EXPECT_EQ(read_text(profile.root / "Desktop" / "a.txt"), "a");
  EXPECT_EQ(read_text(profile.data() / "organizer-files.json"), "[]");
  EXPECT_FALSE(stdfs::exists(profile.data() / "organizer-recovery.json"));

  // The stored file's folder "gone" is never created, so the restore fails: exit code 1 and an
  // error for b.txt in organizer-recovery.json.
  write(profile.data() / "organizer-files.json", "[" + record(profile.root / "Desktop" / "b.txt", profile.data() / "gone" / "b.txt") + "]");
  Child failed;
  ASSERT_TRUE(failed.start(program(), {"--restore-organizer"}, profile.env()));
  ASSERT_EQ(failed.wait_exit(), 1) << failed.err();
  EXPECT_NE(read_text(profile.data() / "organizer-recovery.json").find("\"errors\":[\"b.txt: Neither"), std::string::npos);
}

TEST(OrganizerModes, RecoveryChildOfAGoneParentRestores) {
  ChildProfile profile(test_name());
  stdfs::create_directories(profile.root / "Desktop");
  write(profile.data() / "box" / "c.txt", "c");
  write(profile.data() / "organizer-files.json", "[" + record(profile.root / "Desktop" / "c.txt", profile.data() / "box" / "c.txt") + "]");
  Child child;
  // 4294967295 names no live process, so the child treats its parent as gone and restores at once.
  ASSERT_TRUE(child.start(program(), {"--organizer-recovery-parent=4294967295"}, profile.env()));
  ASSERT_EQ(child.wait_exit(), 0) << child.err();
  EXPECT_EQ(read_text(profile.root / "Desktop" / "c.txt"), "c");
  EXPECT_EQ(read_text(profile.data() / "organizer-files.json"), "[]");
}

}  // namespace
