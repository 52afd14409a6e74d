#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "core/attach_log.h"
#include "core/log_rotation.h"
#include "base/text.h"
#include "base/thread.h"
#include "core_fixture.h"

namespace app_test {
namespace {

using AttachLog = CoreTest;

std::size_t flush_spawns() {
  const auto names = base::spawned_names_for_testing();
  return static_cast<std::size_t>(std::count(names.begin(), names.end(), "yib-log-flush"));
}

TEST_F(AttachLog, NormalRunWritesExactLinesAndEchoes) {
  const std::size_t flushes_before = flush_spawns();
  app::attach_log("before open");  // no path yet: echo only
  EXPECT_FALSE(app::log_path().has_value());
  EXPECT_FALSE(fs::exists(log_file()));

  ASSERT_TRUE(app::open_attach_log(data(), "session=7-1 version=0.1.69"));
  const std::string t = prefix_now();
  app::attach_log("one line\n[1] not a second\x1b");
  app::host_log("host start");
  EXPECT_FALSE(app::open_attach_log(profile() / "elsewhere", "session=8"));  // no second header

  EXPECT_EQ(read_all(log_file()), t + "=== attach.log:" + log_file().string() + " | yib 0.1.69(shell) ===\n" + t +
                                      "session=7-1 version=0.1.69\n" + t + "one line [1] not a second\\u001b\n" + t +
                                      "[host] host start\n");
  EXPECT_EQ(echoed(), (std::vector<std::string>{
                          "[yib] before open\n",
                          "[yib] === attach.log:" + log_file().string() + " | yib 0.1.69(shell) ===\n",
                          "[yib] session=7-1 version=0.1.69\n",
                          "[yib] one line [1] not a second\\u001b\n",
                          "[yib] [host] host start\n",
                      }));
  EXPECT_EQ(app::log_dir(), data());
  EXPECT_EQ(flush_spawns(), flushes_before);  // a normal run never queues
}

TEST_F(AttachLog, AutostartQueuesUntilTheFlushAndThenWritesDirectly) {
  app::set_process_args_for_testing(std::vector<std::string>{"quillmere", "--autostart"});
  app::attach_log("queued before open");  // the window opens here
  ASSERT_TRUE(app::open_attach_log(data()));
  app::attach_log("queued after open");
  EXPECT_FALSE(fs::exists(log_file()));  // nobody touches the disk inside the window

  ASSERT_TRUE(base::clock::advance(500));
  const std::string t = prefix_now();  // lines carry the time of writing, a second after the calls
  EXPECT_EQ(read_all(log_file()), t + "queued before open\n" + t + "=== attach.log:" + log_file().string() +
                                      " | yib 0.1.69(shell) ===\n" + t + "queued after open\n");

  ASSERT_TRUE(base::clock::advance(19'600));  // past 19,999 ms from the first line
  app::attach_log("direct");
  EXPECT_TRUE(read_all(log_file()).ends_with(prefix_now() + "direct\n"));
  EXPECT_EQ(echoed().size(), 4u);
}

TEST_F(AttachLog, LinesQueuedWithoutAPathAreWrittenByALateOpen) {
  app::set_process_args_for_testing(std::vector<std::string>{"quillmere", "--autostart"});
  app::attach_log("queued, no path yet");
  ASSERT_TRUE(base::clock::advance(21'000));  // the window is over; the flush thread has ended
  EXPECT_EQ(base::clock::idle_counts().tracked, 0);
  ASSERT_TRUE(app::open_attach_log(data()));
  const auto lines = split_lines(read_all(log_file()));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], prefix_now() + "queued, no path yet");
  EXPECT_TRUE(lines[1].starts_with(prefix_now() + "=== attach.log:"));
}

TEST_F(AttachLog, AutostartQueueKeepsAtMost4000LinesButEchoesAll) {
  app::set_process_args_for_testing(std::vector<std::string>{"quillmere", "--autostart"});
  for (int i = 0; i <= 4000; ++i) app::attach_log("l" + std::to_string(i));
  // The path comes late: the flush thread keeps the lines until it is known.
  ASSERT_TRUE(base::clock::advance(1000));
  EXPECT_FALSE(fs::exists(log_file()));
  ASSERT_TRUE(app::open_attach_log(data()));  // the header finds the queue full and is dropped
  ASSERT_TRUE(base::clock::advance(500));
  const auto lines = split_lines(read_all(log_file()));
  ASSERT_EQ(lines.size(), 4000u);
  EXPECT_TRUE(lines.front().ends_with("] l0"));
  EXPECT_TRUE(lines.back().ends_with("] l3999"));
  EXPECT_EQ(echoed().size(), 4002u);
  EXPECT_EQ(echoed()[4000], "[yib] l4000\n");
}

// A slow disk: each armed append sleeps on the process clock.
struct SlowDisk {
  std::atomic<int> armed{0};
  std::int64_t ms = 350;
  void install() {
    app::set_append_fault_for_testing([this](const fs::path&) -> std::optional<base::fs::IoError> {
      if (armed.load() > 0) {
        armed.fetch_sub(1);
        base::clock::sleep_ms(ms);
      }
      return std::nullopt;
    });
  }
};

// Logs from a tracked thread, so the test can move the clock while the write is slow.
void log_on_thread(const std::string& message, std::int64_t advance_ms) {
  auto writer = base::spawn("writer", [message] { app::attach_log(message); });
  ASSERT_TRUE(writer.has_value());
  ASSERT_TRUE(base::clock::advance(advance_ms));
  writer->join();
}

// A flood of long lines: each is cut to its bound with a marker, and the roll check comes by the bytes
// written too, so the file cannot grow far past its limit before the 200th line.
TEST_F(AttachLog, LongLinesAreCutAndAFloodStillRolls) {
  fs::create_directories(data());
  write_all(log_file(), "old\n");
  fs::resize_file(log_file(), app::kLogRollBytes - 1);
  ASSERT_TRUE(app::open_attach_log(data()));
  const std::string huge(1 << 20, 'x');
  for (int i = 0; i < 100; ++i) app::attach_log("rpc cmd=" + huge);
  std::size_t slices = 0;
  for (const auto& entry : fs::directory_iterator(data())) {
    slices += app::is_log_slice_name(entry.path().filename().string()) ? 1 : 0;
  }
  EXPECT_EQ(slices, 1u);
  EXPECT_LT(fs::file_size(log_file()), std::uintmax_t{2} << 20);
  const std::string last = echoed().back();
  EXPECT_LE(last.size(), base::text::kLogTextMaxBytes + 8);
  EXPECT_TRUE(last.ends_with(" bytes]\n")) << last.substr(last.size() - 40);
  EXPECT_NE(last.find("x\u2026[cut "), std::string::npos);
}

TEST_F(AttachLog, SlowWriteWarnsOncePerMinute) {
  ASSERT_TRUE(app::open_attach_log(data()));
  SlowDisk disk;
  disk.install();

  disk.armed = 1;
  log_on_thread("first slow", 350);
  disk.armed = 1;
  ASSERT_TRUE(base::clock::advance(59'000));
  log_on_thread("second slow", 350);  // 59,350 ms after the warning: no second one
  disk.armed = 1;
  ASSERT_TRUE(base::clock::advance(1'000));
  log_on_thread("third slow", 350);

  const auto lines = split_lines(read_all(log_file()));
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_TRUE(lines[1].ends_with("] first slow"));
  EXPECT_TRUE(lines[2].ends_with("] warn log_write_slow ms=350"));
  EXPECT_TRUE(lines[3].ends_with("] second slow"));
  EXPECT_TRUE(lines[4].ends_with("] third slow"));
  EXPECT_TRUE(lines[5].ends_with("] warn log_write_slow ms=350"));
  for (const auto& e : echoed()) EXPECT_EQ(e.find("log_write_slow"), std::string::npos);  // never echoed
}

TEST_F(AttachLog, SlowWritesInTheAutostartWindowAreSummedUpOnceAfterIt) {
  app::set_process_args_for_testing(std::vector<std::string>{"quillmere", "--autostart"});
  ASSERT_TRUE(app::open_attach_log(data()));
  app::attach_log("a");
  SlowDisk disk;
  disk.ms = 400;
  disk.armed = 2;  // the header and "a", written by the flush thread
  disk.install();
  ASSERT_TRUE(base::clock::advance(1'500));
  disk.ms = 300;
  disk.armed = 1;
  app::attach_log("b");
  ASSERT_TRUE(base::clock::advance(25'000));

  const auto lines = split_lines(read_all(log_file()));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[2].ends_with("] b"));
  EXPECT_TRUE(lines[3].ends_with("] warn log_write_slow count=3 max_ms=400"));
}

TEST_F(AttachLog, FailedWriteMovesTheLogToTheFallbackFileForGood) {
  ASSERT_TRUE(app::open_attach_log(data()));
  std::atomic<bool> fail{true};
  app::set_append_fault_for_testing([&](const fs::path& path) -> std::optional<base::fs::IoError> {
    if (fail && path == log_file()) return base::fs::IoError{"PermissionDenied", 5, "Access is denied."};
    return std::nullopt;
  });
  app::attach_log("lost from the data folder");
  fail = false;  // the folder is writable again; the switch stays
  app::attach_log("after");

  const fs::path fallback = temp() / "Quillmere" / "yib-attach.log";
  EXPECT_EQ(app::fallback_log_path(), fallback);
  EXPECT_EQ(app::log_path(), fallback);
  EXPECT_EQ(app::log_dir(), temp() / "Quillmere");
  const std::string t = prefix_now();
  EXPECT_EQ(read_all(fallback), t + "[warn] 主日志 " + log_file().string() + " 写不进去,从这里开始改写到 " +
                                    fallback.string() + "\n" + t + "lost from the data folder\n" + t + "after\n");
  EXPECT_EQ(split_lines(read_all(log_file())).size(), 1u);  // the header only
}

TEST_F(AttachLog, DirectAppendBypassesTheMachinery) {
  app::set_process_args_for_testing(std::vector<std::string>{"quillmere", "--autostart"});
  app::attach_log("queued");
  app::append_attach_log_direct("gate duplicate_launch mode=autostart action=exit");
  // Written at once, before the queued line, and never echoed.
  EXPECT_EQ(read_all(log_file()), prefix_now() + "gate duplicate_launch mode=autostart action=exit\n");
  EXPECT_EQ(echoed(), std::vector<std::string>{"[yib] queued\n"});

  for (const char* profile_value : {"", "relative/profile"}) {
    platform::env::set("USERPROFILE", profile_value);
    app::append_attach_log_direct("nowhere");
  }
  EXPECT_FALSE(fs::exists(fs::current_path() / "relative" / "profile"));
  EXPECT_FALSE(fs::exists(fs::current_path() / ".quillmere"));
}

}  // namespace
}  // namespace app_test
