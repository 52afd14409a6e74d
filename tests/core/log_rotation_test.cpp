#include <gtest/gtest.h>

#include "core/log_rotation.h"
#include "core_fixture.h"

namespace app_test {
namespace {

using LogRotation = CoreTest;

constexpr std::int64_t kHourMs = 3'600'000;

TEST(LogSliceName, OnlyOurOwnPatternIsASlice) {
  struct Case {
    const char* name;
    bool slice;
  };
  const Case cases[] = {
      {"attach-20260310-120000.log", true},
      {"attach-20260310-120000-1.log", true},
      {"attach-20260310-120000-12.log", true},
      {"attach-.log", false},  // another program's file in a shared folder stays untouched
      {"attach-notes.txt", false},
      {"attach-report.log", false},
      {"attach-20260310-120000-.log", false},
      {"attach-20260310-1200.log", false},
      {"attach.log", false},
      {"attach.log.1", false},
      {"ATTACH-20260310-120000.log", false},
  };
  for (const Case& c : cases) EXPECT_EQ(app::is_log_slice_name(c.name), c.slice) << c.name;
}

TEST_F(LogRotation, SizeRuleRollsOnlyPast16MiB) {
  fs::create_directories(data());
  write_all(log_file(), "old\n");
  fs::resize_file(log_file(), app::kLogRollBytes);  // exactly the limit: kept
  ASSERT_TRUE(app::open_attach_log(data()));
  EXPECT_GT(fs::file_size(log_file()), app::kLogRollBytes);

  const std::string stamp = app::local_stamp();
  app::maybe_roll_log(log_file());  // now one line past the limit
  const fs::path slice = data() / ("attach-" + stamp + ".log");
  ASSERT_TRUE(fs::exists(slice));
  std::ifstream in(slice, std::ios::binary);
  std::string head(4, '\0');
  in.read(head.data(), 4);
  EXPECT_EQ(head, "old\n");
  EXPECT_GT(fs::file_size(slice), app::kLogRollBytes);
  EXPECT_EQ(read_all(log_file()), prefix_now() + "log_roll reason=size mb=16.0 slice=attach-" + stamp + ".log\n");
}

TEST_F(LogRotation, DayRollAtTheFirstCheckAfterMidnightButNotAtOpen) {
  fs::create_directories(data());
  write_all(log_file(), "from yesterday\n");
  set_mtime(log_file(), kStartUnixMs - 24 * kHourMs);
  ASSERT_TRUE(app::open_attach_log(data()));  // write 0: continued, not rolled
  EXPECT_TRUE(read_all(log_file()).starts_with("from yesterday\n"));

  ASSERT_TRUE(base::clock::advance(24 * kHourMs));
  const std::string stamp = app::local_stamp();
  for (int i = 1; i < 200; ++i) app::attach_log("line " + std::to_string(i));
  EXPECT_FALSE(fs::exists(data() / ("attach-" + stamp + ".log")));
  app::attach_log("line 200");  // write 200 makes the next roll check
  const fs::path slice = data() / ("attach-" + stamp + ".log");
  ASSERT_TRUE(fs::exists(slice));
  EXPECT_TRUE(read_all(slice).ends_with("] line 199\n"));
  EXPECT_EQ(split_lines(read_all(log_file())),
            (std::vector<std::string>{prefix_now() + "log_roll reason=day mb=0.0 slice=attach-" + stamp + ".log",
                                      prefix_now() + "line 200"}));
}

TEST_F(LogRotation, RollNeverReplacesAnEarlierSliceOfTheSameSecond) {
  fs::create_directories(data());
  const std::string stamp = app::local_stamp();
  write_all(data() / ("attach-" + stamp + ".log"), "earlier slice\n");
  write_all(data() / ("attach-" + stamp + "-1.log"), "second slice\n");
  write_all(log_file(), "current\n");
  app::roll_log(log_file(), "size");
  EXPECT_EQ(read_all(data() / ("attach-" + stamp + ".log")), "earlier slice\n");
  EXPECT_EQ(read_all(data() / ("attach-" + stamp + "-1.log")), "second slice\n");
  EXPECT_EQ(read_all(data() / ("attach-" + stamp + "-2.log")), "current\n");
  EXPECT_EQ(echoed(), std::vector<std::string>{"[yib] log_roll reason=size mb=0.0 slice=attach-" + stamp + "-2.log\n"});
}

TEST_F(LogRotation, EmptyOrMissingFileIsNotMovedButPruned) {
  fs::create_directories(data());
  write_all(data() / "attach.log.1", "legacy");
  app::roll_log(log_file(), "day");  // missing
  write_all(log_file(), "");
  app::roll_log(log_file(), "day");  // empty
  EXPECT_TRUE(fs::exists(log_file()));
  EXPECT_FALSE(fs::exists(data() / "attach.log.1"));
  EXPECT_EQ(echoed(), std::vector<std::string>{"[yib] log_prune removed=1 retain_days=3\n"});
}

TEST_F(LogRotation, PruneDeletesOurOldSlicesAndLegacyNamesOnly) {
  fs::create_directories(data());
  struct File {
    const char* name;
    std::int64_t age_hours;
    bool kept;
  };
  const File files[] = {
      {"attach-20260307-110000.log", 73, false},
      {"attach-20260307-130000-1.log", 73, false},
      {"attach-20260307-130000.log", 71, true},
      {"attach.log.prev", 0, false},
      {"attach.log.1", 1, false},
      {"attach-notes.txt", 100, true},
      {"attach-.log", 100, true},
      {"attach-report.log", 100, true},
      {"display.json", 100, true},
  };
  for (const File& f : files) {
    write_all(data() / f.name, "x");
    set_mtime(data() / f.name, kStartUnixMs - f.age_hours * kHourMs);
  }
  app::prune_log_slices(log_file());
  for (const File& f : files) EXPECT_EQ(fs::exists(data() / f.name), f.kept) << f.name;
  EXPECT_EQ(echoed(), std::vector<std::string>{"[yib] log_prune removed=4 retain_days=3\n"});
}

TEST_F(LogRotation, FallbackFileRotatesInItsOwnFolderOnly) {
  ASSERT_TRUE(app::open_attach_log(data()));
  app::set_append_fault_for_testing([&](const fs::path& path) -> std::optional<base::fs::IoError> {
    if (path == log_file()) return base::fs::IoError{"PermissionDenied", 13, "Permission denied"};
    return std::nullopt;
  });
  app::attach_log("to the fallback");
  const fs::path own = temp() / "Quillmere";
  ASSERT_EQ(app::log_path(), own / "yib-attach.log");

  // Someone else's old file in the shared temporary folder, and an old slice of ours.
  write_all(temp() / "attach-20200101-000000.log", "not ours");
  set_mtime(temp() / "attach-20200101-000000.log", kStartUnixMs - 100 * kHourMs);
  write_all(own / "attach-20200101-000000.log", "ours");
  set_mtime(own / "attach-20200101-000000.log", kStartUnixMs - 100 * kHourMs);

  const std::string stamp = app::local_stamp();
  app::roll_log(*app::log_path(), "size");
  EXPECT_TRUE(fs::exists(own / ("attach-" + stamp + ".log")));
  EXPECT_FALSE(fs::exists(own / "attach-20200101-000000.log"));
  EXPECT_TRUE(fs::exists(temp() / "attach-20200101-000000.log"));
  const auto lines = split_lines(read_all(own / "yib-attach.log"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with("log_roll reason=size mb=0.0 slice=attach-" + stamp + ".log"));
  EXPECT_TRUE(lines[1].ends_with("log_prune removed=1 retain_days=3"));
}

}  // namespace
}  // namespace app_test
