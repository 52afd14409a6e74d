// The elevated move through the shell's file operation: the prompt allowed, cancelled or aborted, a target
// that appears before the move, a shell failure after the file arrived, paths outside the desktops and the
// collection folder, and the file system's word on whether the move is done.
#include "organizer/shell_move.h"

#include "organizer_fixture.h"
#include "platform/shell.h"
#include "platform/sim/shell_control.h"

namespace {

using namespace orgtest;
namespace sim = platform::sim;

class ShellMoveTest : public OrganizerTest {
 protected:
  void SetUp() override {
    OrganizerTest::SetUp();
    write_text(data() / "box" / "a.txt", "a");
  }
  stdfs::path stored() const { return data() / "box" / "a.txt"; }
  stdfs::path origin() const { return pub_desktop() / "a.txt"; }
  static std::string cancelled(std::uint32_t hr) {
    return "Move not completed, or the elevation prompt was cancelled: " + platform::system_message(hr);
  }
};

TEST_F(ShellMoveTest, PromptAllowedCancelledOrAborted) {
  sim::script_elevation_answers({sim::ElevationAnswer::Cancel, sim::ElevationAnswer::CancelAbortOnly,
                                 sim::ElevationAnswer::Allow});
  EXPECT_EQ(organizer::shell_move_thread(stored(), origin()).error(), cancelled(platform::kHrErrorCancelled));
  EXPECT_EQ(organizer::shell_move_thread(stored(), origin()).error(), cancelled(platform::kHrErrorCancelled));
  EXPECT_EQ(read_text(stored()), "a");
  ASSERT_TRUE(organizer::shell_move_thread(stored(), origin()).has_value());
  EXPECT_EQ(read_text(origin()), "a");
  EXPECT_FALSE(stdfs::exists(stored()));

  const auto ops = sim::file_operations();
  ASSERT_EQ(ops.size(), 3u);
  EXPECT_EQ(ops[2].flags, 0x142400u);
  EXPECT_TRUE(ops[2].prompted);
  EXPECT_EQ(ops[2].target_folder, pub_desktop());
  EXPECT_EQ(ops[2].new_name, "a.txt");
}

TEST_F(ShellMoveTest, NeverReplacesAndTrustsOnlyTheFileSystem) {
  // A file that appeared at the target meanwhile: the sink stops the move, both files stay as they were.
  write_text(origin(), "theirs");
  EXPECT_EQ(organizer::shell_move_thread(stored(), origin()).error(), cancelled(platform::kHrErrorFileExists));
  EXPECT_EQ(read_text(origin()), "theirs");
  EXPECT_EQ(read_text(stored()), "a");
  stdfs::remove(origin());

  // The shell reports a failure after the file arrived: done.
  sim::report_failure_after_move(platform::kHrEFail);
  EXPECT_TRUE(organizer::shell_move_thread(stored(), origin()).has_value());
  EXPECT_EQ(read_text(origin()), "a");

  // A source that cannot be queried is not a source that is gone, even with the target in place.
  const stdfs::path loop = data() / "box" / "loop";
  stdfs::create_symlink(loop, loop);
  EXPECT_FALSE(organizer::shell_move_done(loop, origin()));
  EXPECT_TRUE(organizer::shell_move_done(data() / "box" / "missing", origin()));
  EXPECT_FALSE(organizer::shell_move_done(data() / "box" / "missing", pub_desktop() / "missing"));
}

TEST_F(ShellMoveTest, PathsOutsideTheDesktopsAndTheCollectionFolderAreRefused) {
  write_text(profile_ / "elsewhere" / "b.txt", "b");
  stdfs::create_directories(profile_ / "Desktop");
  stdfs::create_symlink(profile_ / "elsewhere", data() / "box" / "link");
  struct Case {
    stdfs::path source, target;
    bool confined;
  } cases[] = {
      {stored(), origin(), true},
      {stored(), profile_ / "Desktop" / "a.txt", true},
      {profile_ / "elsewhere" / "b.txt", origin(), false},
      {stored(), profile_ / "elsewhere" / "a.txt", false},
      {data() / "box" / ".." / "box" / "a.txt", origin(), false},
      {stdfs::path("box") / "a.txt", origin(), false},
      {data() / "box" / "link" / "b.txt", origin(), false},  // inside only as written
      {stored(), pub_desktop() / "no-such-folder" / "a.txt", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(organizer::elevated_move_paths_confined(c.source, c.target), c.confined) << c.source << " -> " << c.target;
  }
  EXPECT_EQ(organizer::shell_move_thread(profile_ / "elsewhere" / "b.txt", origin()).error(),
            "The record's path lies outside the desktops and the collection folder; nothing was moved");
  EXPECT_TRUE(sim::file_operations().empty());
}

}  // namespace
