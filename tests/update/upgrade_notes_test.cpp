/*
 * These tests cover the upgrade-notes marker file in a data folder and the diagnostic thread. The
 * marker is written once: "fresh" when no evidence file exists, "pending" when any listed evidence
 * file exists. It is counted as pending only when its content is exactly "pending". Marking it
 * done writes "done", removes a stale temporary and reports a missing folder as NotFound.
 * Preparation failures go to the attach log. The diagnostic thread runs under a virtual clock and
 * emits its snapshot script after 2500 ms and then every 1000 ms.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/fs.h"
#include "base/thread.h"
#include "core/attach_log.h"
#include "update/upgrade_notes.h"

namespace {

namespace stdfs = std::filesystem;

class UpgradeNotesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id plus the test name gives each test its own folder.
    dir_ = stdfs::temp_directory_path() / ("yib-notes-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_);
  }
  void TearDown() override { stdfs::remove_all(dir_); }
  void put(std::string_view name, std::string_view bytes) {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
  }
  // "<missing>" tells an absent marker apart from an empty one.
  std::string marker() { return base::fs::read_file(dir_ / update::kUpgradeNotesMarker).value_or("<missing>"); }
  stdfs::path dir_;
};

TEST_F(UpgradeNotesTest, OnlyTheExactWordPendingIsPending) {
  EXPECT_FALSE(update::upgrade_notes_pending(dir_));
  const std::pair<const char*, bool> cases[] = {
      {"pending", true}, {"pending\n", false}, {"fresh", false}, {"done", false}, {" pending", false}, {"", false}};
  for (const auto& [content, pending] : cases) {
    put(update::kUpgradeNotesMarker, content);
    EXPECT_EQ(update::upgrade_notes_pending(dir_), pending) << content;
  }
}

TEST_F(UpgradeNotesTest, MarkerIsCreatedOnceFromTheEvidenceFiles) {
  EXPECT_EQ(update::create_upgrade_notes_marker(dir_), "fresh");
  EXPECT_EQ(marker(), "fresh");
  put("save.json", "{}");
  // An existing marker makes creation return "" and leave the file untouched, even when an
  // evidence file appears later.
  EXPECT_EQ(update::create_upgrade_notes_marker(dir_), "");  // never rewritten once it exists
  EXPECT_EQ(marker(), "fresh");

  for (const char* evidence : {"store.json", "save.json", "settings.v2.json", "first-run-ask.json",
                               "first-run-ask.done"}) {
    // The folder is reset before each evidence file, so each file alone must cause "pending".
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_);
    put(evidence, "x");
    EXPECT_EQ(update::create_upgrade_notes_marker(dir_), "pending") << evidence;
    EXPECT_TRUE(update::upgrade_notes_pending(dir_));
  }
}

// The marker creates the data folder; a step that fails for a reason other than "not there" or "made
// meanwhile" leaves the line "upgrade_notes prepare_failed <error>" and no marker.
TEST_F(UpgradeNotesTest, MarkerPreparationFailuresAreLoggedAndSkipped) {
  std::vector<std::string> echoed;
  // The attach log is reset before and after, and echoed lines are captured here so they do not
  // leak into other tests.
  app::reset_attach_log_for_testing();
  app::set_echo_sink_for_testing([&](std::string_view line) { echoed.emplace_back(line); });

  // Missing parent folders are created before the marker is written.
  EXPECT_EQ(update::create_upgrade_notes_marker(dir_ / "new" / ".quillmere"), "fresh");
  EXPECT_EQ(base::fs::read_file(dir_ / "new" / ".quillmere" / update::kUpgradeNotesMarker).value_or(""), "fresh");

  // The data folder is a file: the existence test itself fails.
  put("file-not-folder", "x");
  EXPECT_EQ(update::create_upgrade_notes_marker(dir_ / "file-not-folder"), "");
  // An existing marker is left alone without a line.
  stdfs::create_directories(dir_ / "again");
  EXPECT_EQ(update::create_upgrade_notes_marker(dir_ / "again"), "fresh");
  EXPECT_EQ(update::create_upgrade_notes_marker(dir_ / "again"), "");
  // Only the file-in-place-of-folder case logs a line; the second call on an existing marker logs
  // nothing.
  EXPECT_EQ(echoed, std::vector<std::string>{"[yib] upgrade_notes prepare_failed Not a directory (os error 20)\n"});
  app::set_echo_sink_for_testing({});
  app::reset_attach_log_for_testing();
}

TEST_F(UpgradeNotesTest, MarkDoneReplacesTheMarkerAndAStaleTemporary) {
  put(update::kUpgradeNotesMarker, "pending");
  put(update::kUpgradeNotesTemp, "left over from a failed write");
  ASSERT_TRUE(update::mark_upgrade_notes_done(dir_).has_value());
  EXPECT_EQ(marker(), "done");
  EXPECT_FALSE(stdfs::exists(dir_ / update::kUpgradeNotesTemp));
  EXPECT_FALSE(update::upgrade_notes_pending(dir_));

  // With no folder, the error kind must be NotFound.
  auto missing = update::mark_upgrade_notes_done(dir_ / "no-such-folder");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, "NotFound");
}

TEST(DiagMode, SnapshotRequestAfterTwoAndAHalfSecondsThenEverySecond) {
  base::clock::install_virtual(1'800'000'000'000);
  // The thread never ends, so what it touches outlives the test.
  struct Seen {
    std::mutex mu;
    std::vector<std::string> scripts;
  };
  // The thread is detached and never returns, so the shared_ptr keeps the captured state alive
  // past the test.
  auto seen = std::make_shared<Seen>();
  auto thread = base::spawn("diag", [seen] {
    update::diag_mode_thread([seen](std::string_view s) {
      std::lock_guard<std::mutex> lk(seen->mu);
      seen->scripts.emplace_back(s);
    });
  });
  ASSERT_TRUE(thread.has_value());
  thread->detach();
  auto count = [&] {
    std::lock_guard<std::mutex> lk(seen->mu);
    return seen->scripts.size();
  };
  // At 2499 ms nothing has been requested yet. At 2500 ms the first request arrives.
  ASSERT_TRUE(base::clock::advance(2499));
  EXPECT_EQ(count(), 0u);
  ASSERT_TRUE(base::clock::advance(1));
  EXPECT_EQ(count(), 1u);
  // After 3000 ms more, at 5500 ms, requests have come at 2500, 3500, 4500 and 5500, which makes
  // 4.
  ASSERT_TRUE(base::clock::advance(3000));
  EXPECT_EQ(count(), 4u);
  std::lock_guard<std::mutex> lk(seen->mu);
  EXPECT_EQ(seen->scripts.front(), "window.__yibDiag&&window.__yibDiag();0");
}

}  // namespace
