/*
 * Tests migrate_save_files, which copies save.json, save.json.bak and save.key from the old
 * roaming folder "com.tarnwick.wallpaper" into the app's data folder. The fixture points the
 * simulated framework's roaming folder into the test profile, creates the old folder and starts
 * the app. It also collects the echoed log lines so each test can compare them exactly. The tests
 * cover a full copy that a second run does not repeat, a data folder that already holds a save
 * file, a failed copy of the save, key or backup, and the cases where migration stays silent.
 */
#include "app/save_migration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "core/attach_log.h"
#include "app_fixture.h"
#include "base/fs.h"

namespace app {
namespace {

namespace fw = platform::framework;
namespace simfw = platform::sim::framework;
namespace fs = std::filesystem;

class SaveMigrationTest : public apptest::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    reset_attach_log_for_testing();
    // The sink may be called from framework threads, so lines_ is only touched under mu_.
    set_echo_sink_for_testing([this](std::string_view line) {
      std::lock_guard lock(mu_);
      // Echoed lines have the form "[yib] text\n", as the set-up tests show, so dropping the first
      // 6 characters and the last one turns "[yib] migrate save.key ...\n" into "migrate save.key
      // ...".
      lines_.emplace_back(line.substr(6, line.size() - 7));
    });
    roaming_ = profile_ / "roaming";
    // The roaming folder and the old folder exist before start(), so the framework starts with
    // them already in place.
    simfw::set_roaming_app_data_dir(roaming_.string());
    old_ = roaming_ / "com.tarnwick.wallpaper";
    fs::create_directories(old_);
    start(fw::Builder{});
  }
  void TearDown() override {
    AppTest::TearDown();
    // Clearing the sink keeps later tests from writing into this fixture's lines_ after it is
    // gone.
    set_echo_sink_for_testing({});
  }
  std::vector<std::string> take_lines() {
    std::lock_guard lock(mu_);
    // Hands back the lines so far and leaves the buffer empty, so each check sees only the lines
    // since the previous take.
    return std::exchange(lines_, {});
  }
  // ASSERT_TRUE in a void helper records the failure and returns from the helper only; the test
  // goes on.
  static void put(const fs::path& p, std::string_view text) { ASSERT_TRUE(base::fs::write_file(p, text).has_value()); }
  // A missing or unreadable file reads as "<missing>", so a failed comparison shows a readable
  // value.
  static std::string get(const fs::path& p) { return base::fs::read_file(p).value_or("<missing>"); }

  fs::path roaming_, old_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(SaveMigrationTest, BringsSaveAndKeyOverTogetherOnceAndLeavesTheOldFiles) {
  put(old_ / "save.json", "old save");
  put(old_ / "save.json.bak", "old bak");
  put(old_ / "save.key", "k3y");

  migrate_save_files(app_);
  // bytes= is the size of each copied file: "old save" is 8, "old bak" is 7 and "k3y" is 3.
  const std::string to = " -> " + data_dir().string() + " bytes=";
  EXPECT_EQ(take_lines(), (std::vector<std::string>{"migrate save.json" + to + "8", "migrate save.json.bak" + to + "7",
                                                    "migrate save.key" + to + "3"}));
  EXPECT_EQ(get(data_dir() / "save.json"), "old save");
  EXPECT_EQ(get(data_dir() / "save.json.bak"), "old bak");
  EXPECT_EQ(get(data_dir() / "save.key"), "k3y");
  // The copies leave the old files where they were.
  EXPECT_EQ(get(old_ / "save.json"), "old save");
  EXPECT_EQ(get(old_ / "save.key"), "k3y");

  migrate_save_files(app_);  // the second run finds everything in place
  EXPECT_TRUE(take_lines().empty());
  std::vector<std::string> names;
  // directory_iterator has no fixed order, so the names are sorted before they are compared.
  for (const auto& e : fs::directory_iterator(data_dir())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // No temporary left behind.
  EXPECT_EQ(names, (std::vector<std::string>{"save.json", "save.json.bak", "save.key"}));
}

// A data folder with a save file of its own keeps it and gets no foreign key beside it (nor a foreign save
// beside its own key): that save could no longer be verified.
TEST_F(SaveMigrationTest, ADataFolderWithAnySaveFileGetsNothingFromTheOldFolder) {
  put(old_ / "save.json", "old save");
  put(old_ / "save.key", "old key");
  // Each pass rebuilds the data folder with exactly one file of its own. Any one of the three
  // names is enough to stop the whole migration.
  for (std::string_view own : {"save.json", "save.key", "save.json.bak"}) {
    SCOPED_TRACE(own);
    fs::remove_all(data_dir());
    fs::create_directories(data_dir());
    put(data_dir() / own, "own");
    migrate_save_files(app_);
    EXPECT_TRUE(take_lines().empty());
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(data_dir())) names.push_back(e.path().filename().string());
    // The folder's own file is its only entry, so nothing was copied beside it.
    EXPECT_EQ(names, std::vector<std::string>{std::string(own)});
    EXPECT_EQ(get(data_dir() / own), "own");
  }
}

// The save or the key that cannot be copied brings nothing over; the old files stay for the next start.
TEST_F(SaveMigrationTest, ASaveOrKeyThatCannotBeCopiedBringsNothingOver) {
  put(old_ / "save.json", "old save");
  fs::create_directories(old_ / "save.key");  // not a file: its copy fails
  migrate_save_files(app_);
  const auto lines = take_lines();
  // Only the key's warning is logged. The save, which could be copied, is not brought over either,
  // and the data folder stays empty.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("warn migrate_failed save.key err=")) << lines[0];
  EXPECT_TRUE(fs::is_empty(data_dir()));
}

TEST_F(SaveMigrationTest, AFailedBackupCopyIsLoggedAndTheSaveAndKeyStillCome) {
  put(old_ / "save.json", "{}");
  fs::create_directories(old_ / "save.json.bak");  // not a file: its copy fails
  put(old_ / "save.key", "key");

  migrate_save_files(app_);
  const auto lines = take_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with("warn migrate_failed save.json.bak err=")) << lines[0];
  // The warning for the backup comes before both migrate lines. "{}" is 2 bytes and "key" is 3.
  EXPECT_EQ(lines[1], "migrate save.json -> " + data_dir().string() + " bytes=2");
  EXPECT_EQ(lines[2], "migrate save.key -> " + data_dir().string() + " bytes=3");
  EXPECT_FALSE(base::fs::exists(data_dir() / "save.json.bak"));
}

TEST_F(SaveMigrationTest, SilentWithoutOldFilesWithoutTheOldFolderAndWhenBothFoldersAreOne) {
  // The data folder exists even when there was nothing to copy.
  migrate_save_files(app_);  // the old folder holds nothing
  EXPECT_TRUE(take_lines().empty());
  EXPECT_TRUE(base::fs::is_dir(data_dir()));

  put(old_ / "save.json", "{}");
  // When the data folder's lookup fails, the old save stays behind and nothing is logged.
  simfw::fail_call("app_data_dir", "unknown path");
  migrate_save_files(app_);
  EXPECT_TRUE(take_lines().empty());
  EXPECT_FALSE(base::fs::exists(data_dir() / "save.json"));

  // Without USERPROFILE the data folder is the old folder itself.
  platform::env::remove("USERPROFILE");
  platform::env::set("APPDATA", roaming_.string());
  migrate_save_files(app_);
  // The environment is restored right after the call, so the checks below and data_dir() see the
  // usual profile again.
  platform::env::remove("APPDATA");
  platform::env::set("USERPROFILE", profile_.string());
  EXPECT_TRUE(take_lines().empty());
  EXPECT_EQ(get(old_ / "save.json"), "{}");
  EXPECT_FALSE(base::fs::exists(data_dir() / "save.json"));
}

}  // namespace
}  // namespace app
