// The file change watch over inotify: the watched file written in place or renamed into place is reported,
// the folder's removal ends the watch with one last report, a folder that does not exist cannot be watched,
// and the owner's end of the watch stops its thread without a report.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "platform/file_watch.h"

namespace {

namespace stdfs = std::filesystem;

// Counts the watch's reports; waits (in real time: the reports come from the kernel) for the next one.
struct Reports {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;

  void add() {
    std::lock_guard<std::mutex> lk(mu);
    ++count;
    cv.notify_all();
  }
  bool wait_past(int seen) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(10), [&] { return count > seen; });
  }
  int now() {
    std::lock_guard<std::mutex> lk(mu);
    return count;
  }
};

class PosixFileWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = stdfs::temp_directory_path() / ("yib-file-watch-" + std::to_string(::getpid()));
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_);
  }
  void TearDown() override { stdfs::remove_all(dir_); }
  stdfs::path dir_;
};

TEST_F(PosixFileWatch, ReportsWritesAndRenamesOfTheFileAndEndsWithItsFolder) {
  Reports reports;
  auto watch = platform::watch_file_changes(dir_, "show-editor.req", [&] { reports.add(); });
  ASSERT_TRUE(watch.has_value()) << watch.error().full_text();
  EXPECT_TRUE(watch->live());

  std::ofstream(dir_ / "show-editor.req") << "1700000000001";
  ASSERT_TRUE(reports.wait_past(0)) << "a write in place was not reported";

  const int before_rename = reports.now();
  std::ofstream(dir_ / "show-editor.tmp") << "1700000000002";
  stdfs::rename(dir_ / "show-editor.tmp", dir_ / "show-editor.req");
  ASSERT_TRUE(reports.wait_past(before_rename)) << "a rename into place was not reported";
  EXPECT_TRUE(watch->live());

  const int before_removal = reports.now();
  stdfs::remove_all(dir_);
  ASSERT_TRUE(reports.wait_past(before_removal)) << "the folder's removal was not reported";
  EXPECT_FALSE(watch->live());
}

TEST_F(PosixFileWatch, AMissingFolderFailsAndEndingTheWatchReportsNothing) {
  auto missing = platform::watch_file_changes(dir_ / "missing", "x", [] {});
  ASSERT_FALSE(missing.has_value());

  Reports reports;
  {
    auto watch = platform::watch_file_changes(dir_, "x", [&] { reports.add(); });
    ASSERT_TRUE(watch.has_value()) << watch.error().full_text();
  }
  EXPECT_EQ(reports.now(), 0);
}

}  // namespace
