#include "core/log_export.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core_fixture.h"
#include "core/redact.h"
#include "platform/env.h"

namespace app_test {
namespace {

const fs::path kCopyName = fs::path(u8"Quillmere-排障.log");

class LogExport : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    app::reset_report_dir_for_testing();
    platform::env::set("PUBLIC", public_dir().string());
  }
  void TearDown() override {
    app::reset_report_dir_for_testing();
    platform::env::remove("PUBLIC");
    CoreTest::TearDown();
  }

  fs::path public_dir() const { return root_ / "public"; }
  fs::path user_desktop() const { return profile() / "Desktop"; }
  fs::path public_desktop() const { return public_dir() / "Desktop"; }

  // Every attach-log line that mentions the export.
  std::vector<std::string> export_lines() const {
    std::vector<std::string> out;
    if (!app::log_path()) return out;
    for (const std::string& line : split_lines(read_all(*app::log_path()))) {
      if (line.find("log_export") != std::string::npos) out.push_back(line.substr(line.find("] ") + 2));
    }
    return out;
  }
};

// A folder in which the copy cannot be written: its file name is taken by a folder.
void make_blocked(const fs::path& dir) { fs::create_directories(dir / kCopyName); }

TEST_F(LogExport, JoinsSlicesOldestFirstThenTheCurrentLogAndNamesTheCopyAfterwards) {
  ASSERT_TRUE(app::open_attach_log(data()));
  write_all(data() / "attach-20260308-100000.log", "t1\n");
  write_all(data() / "attach-20260307-100000.log", "t2\n");
  write_all(data() / "attach-20260309-100000.log", "t3\n");
  write_all(data() / "attach-x.log", "by-hand\n");
  write_all(data() / "attach.log.1", "old-scheme\n");
  write_all(data() / "notes.txt", "other\n");
  set_mtime(data() / "attach-20260308-100000.log", kStartUnixMs - 20'000);
  set_mtime(data() / "attach-20260307-100000.log", kStartUnixMs - 30'000);
  set_mtime(data() / "attach-20260309-100000.log", kStartUnixMs - 10'000);
  set_mtime(data() / "attach-x.log", kStartUnixMs - 15'000);
  // A redirected desktop: set-up's answer wins over the profile's Desktop folder.
  const fs::path redirected = root_ / "OneDrive" / "Desktop";
  fs::create_directories(redirected);
  fs::create_directories(user_desktop());
  app::set_report_dir(redirected);
  app::set_report_dir(user_desktop());  // the first value stays
  const std::string current = read_all(log_file());

  const auto copy = app::log_export();

  ASSERT_EQ(copy, redirected / kCopyName);
  EXPECT_EQ(read_all(*copy), "t2\nt1\nby-hand\nt3\n" + current);
  EXPECT_FALSE(fs::exists(user_desktop() / kCopyName));
  EXPECT_EQ(export_lines(), std::vector<std::string>{"log_export path=" + copy->string() + " action=copy_for_support"});

  // A second copy replaces the first, and now holds the first export's line.
  app::attach_log("later");
  const std::string grown = read_all(log_file());
  ASSERT_EQ(app::log_export(), copy);
  EXPECT_EQ(read_all(*copy), "t2\nt1\nby-hand\nt3\n" + grown);
}

// Which folder takes the copy, and what is logged on the way there. The public desktop, readable by every
// user of the machine, is never one of them.
TEST_F(LogExport, TriesTheUsersDesktopThenTheTemporaryFolder) {
  enum class Dir { Missing, Ok, Blocked };
  struct Case {
    const char* name;
    Dir user;
    bool temp_blocked;
    std::optional<fs::path> want;  // relative to the scratch root
    std::vector<std::string> warned_dirs;
  };
  const fs::path user = fs::path("profile") / "Desktop";
  const std::vector<Case> cases = {
      {"user desktop", Dir::Ok, false, user, {}},
      {"missing user desktop is skipped quietly", Dir::Missing, false, fs::path("temp"), {}},
      {"unwritable user desktop warns once", Dir::Blocked, false, fs::path("temp"), {"profile/Desktop"}},
      {"nothing takes it", Dir::Blocked, true, std::nullopt, {"profile/Desktop", "temp"}},
  };
  ASSERT_TRUE(app::open_attach_log(data()));
  fs::create_directories(public_desktop());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const fs::path& d : {user_desktop(), temp() / kCopyName}) fs::remove_all(d);
    if (c.user == Dir::Ok) fs::create_directories(user_desktop());
    if (c.user == Dir::Blocked) make_blocked(user_desktop());
    if (c.temp_blocked) make_blocked(temp());
    const std::size_t before = export_lines().size();

    const auto copy = app::log_export();

    std::vector<std::string> want_lines;
    for (const std::string& d : c.warned_dirs) {
      want_lines.push_back("warn log_export_failed dir=" + (root_ / d).string() + " action=try_next");
    }
    if (c.want) {
      ASSERT_EQ(copy, root_ / *c.want / kCopyName);
      EXPECT_FALSE(read_all(*copy).empty());
      want_lines.push_back("log_export path=" + copy->string() + " action=copy_for_support");
    } else {
      EXPECT_EQ(copy, std::nullopt);
      want_lines.push_back("error log_export_failed dirs=desktop,temp");
    }
    const auto lines = export_lines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()), want_lines);
    EXPECT_FALSE(fs::exists(public_desktop() / kCopyName));
    // A folder that failed keeps no half-written temporary.
    for (const fs::path& d : {user_desktop(), temp()}) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(d, ec)) EXPECT_NE(e.path().extension(), ".tmp") << e.path();
    }
  }
}

// The copy leaves the machine: it holds the log redacted as the troubleshooting export is, and it is
// streamed through in pieces, so a secret is masked also where it meets a piece's edge and a slice's end.
TEST_F(LogExport, TheCopyIsRedactedRecordByRecordAcrossPiecesAndFiles) {
  ASSERT_TRUE(app::open_attach_log(data()));
  fs::create_directories(user_desktop());
  const std::string token_line = "[1773144000] cmd args={\"token\":\"sekrit-value\",\"n\":1}\n";
  // A slice of a few megabytes in which every point where a read piece ends falls between a secret's key
  // and its value; then a record whose JSON breaks over two lines, and a signed token at the slice's end.
  const std::string filler = "[1773144000] " + std::string(200, 'x') + "\n";
  std::string slice;
  for (std::size_t k = 1; k <= 5; ++k) {
    const std::size_t edge = k * 256 * 1024;
    while (slice.size() + filler.size() + 60 < edge) slice += filler;
    slice += "[1773144000] " + std::string(edge - 31 - slice.size() - 14, 'y') + "\n";
    ASSERT_EQ(slice.size() + token_line.find("\"sekrit"), edge);
    slice += token_line;
  }
  slice += "[1773144001] page says {\"password\":\n  \"hunter2\"}\n";
  slice += "[1773144002] bearer eyJhbGciOiJIUzI1NiJ9.e30.abcdefgh";
  write_all(data() / "attach-20260309-100000.log", slice);
  set_mtime(data() / "attach-20260309-100000.log", kStartUnixMs - 10'000);
  app::attach_log("{\"secret\":\"in the current file\"}");
  const std::string current = read_all(log_file());

  const auto copy = app::log_export();

  ASSERT_EQ(copy, user_desktop() / kCopyName);
  const std::string out = read_all(*copy);
  for (std::string_view leaked : {"sekrit-value", "hunter2", "eyJhbGciOiJIUzI1NiJ9", "in the current file"}) {
    EXPECT_EQ(out.find(leaked), std::string::npos) << leaked;
  }
  EXPECT_NE(out.find("{\"token\":\"***\",\"n\":1}"), std::string::npos);
  EXPECT_NE(out.find("[1773144002] bearer eyJ***"), std::string::npos);
  // Everything else comes over byte for byte.
  EXPECT_NE(out.find(filler + filler), std::string::npos);
  EXPECT_TRUE(out == app::redact_text(slice + current));
}

// An empty or relative profile variable names no desktop: the copy must not land below the working folder.
TEST_F(LogExport, ARelativeProfileVariableNamesNoDesktop) {
  ASSERT_TRUE(app::open_attach_log(data()));
  const fs::path relative = "yib-relative-public-" + std::to_string(::getpid());
  fs::create_directories(relative / "Desktop");
  platform::env::set("PUBLIC", relative.string());
  const auto copy = app::log_export();
  const bool stray = fs::exists(relative / "Desktop" / kCopyName);
  fs::remove_all(relative);
  EXPECT_FALSE(stray);
  EXPECT_EQ(copy, temp() / kCopyName);
}

TEST_F(LogExport, NothingToCopyAnswersNoneAndLogsNothing) {
  // The log was never opened.
  EXPECT_EQ(app::log_export(), std::nullopt);
  EXPECT_FALSE(fs::exists(temp() / kCopyName));

  // Opened, but every source is empty (the file emptied under the log).
  ASSERT_TRUE(app::open_attach_log(data()));
  write_all(log_file(), "");
  write_all(data() / "attach-20260309-100000.log", "");
  EXPECT_EQ(app::log_export(), std::nullopt);
  EXPECT_EQ(read_all(log_file()), "");
}

TEST_F(LogExport, AfterTheFallbackTheCopyGathersTheTemporaryFolder) {
  ASSERT_TRUE(app::open_attach_log(data()));
  write_all(data() / "attach-20260309-100000.log", "data-folder slice\n");
  app::set_append_fault_for_testing([this](const fs::path& path) -> std::optional<base::fs::IoError> {
    if (path == log_file()) return base::fs::IoError{"PermissionDenied", 5, "Access is denied."};
    return std::nullopt;
  });
  app::attach_log("moved");
  const fs::path fallback_dir = temp() / "Quillmere";
  ASSERT_EQ(app::log_path(), fallback_dir / "yib-attach.log");
  write_all(fallback_dir / "attach-20260309-110000.log", "temp slice\n");
  fs::create_directories(user_desktop());
  const std::string current = read_all(fallback_dir / "yib-attach.log");

  const auto copy = app::log_export();

  ASSERT_EQ(copy, user_desktop() / kCopyName);
  EXPECT_EQ(read_all(*copy), "temp slice\n" + current);
}

}  // namespace
}  // namespace app_test
