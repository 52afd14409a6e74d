#include <gtest/gtest.h>

#include "core/startup_stage.h"
#include "core_fixture.h"

namespace app_test {
namespace {

using StartupStage = CoreTest;

std::string stage_line(const std::string& stage, const std::string& step, const std::string& proc, std::int64_t epoch,
                       bool autostart) {
  return "startup stage=" + stage + " step_ms=" + step + " proc_ms=" + proc + " epoch_ms=" + std::to_string(epoch) +
         " autostart=" + (autostart ? "true" : "false");
}

TEST_F(StartupStage, EarlyLinesFollowTheSessionLineOldestFirst) {
  // The process was created 250 ms before the first stage.
  app::startup_stage("process_enter");
  ASSERT_TRUE(base::clock::advance(40));
  app::startup_stage("gate_ok");
  ASSERT_TRUE(base::clock::advance(5));
  app::startup_stage("host_spawn_begin");
  EXPECT_TRUE(echoed().empty());  // buffered lines are not echoed
  EXPECT_EQ(app::early_stage_lines_for_testing().size(), 3u);

  ASSERT_TRUE(app::open_attach_log(data(), "session=1"));
  ASSERT_TRUE(base::clock::advance(1000));
  app::startup_stage("host_thread_start");

  const auto lines = split_lines(read_all(log_file()));
  const std::string t0 = "[" + std::to_string(kStartUnixMs / 1000) + "] ";
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_TRUE(lines[0].starts_with(t0 + "=== attach.log:"));
  EXPECT_EQ(lines[1], t0 + "session=1");
  EXPECT_EQ(lines[2], t0 + stage_line("process_enter", "0", "250", kStartUnixMs, false));
  EXPECT_EQ(lines[3], t0 + stage_line("gate_ok", "40", "290", kStartUnixMs + 40, false));
  EXPECT_EQ(lines[4], t0 + stage_line("host_spawn_begin", "5", "295", kStartUnixMs + 45, false));
  EXPECT_EQ(lines[5], prefix_now() + stage_line("host_thread_start", "1000", "1295", kStartUnixMs + 1045, false));
  EXPECT_TRUE(app::early_stage_lines_for_testing().empty());
}

TEST_F(StartupStage, UnreadableCreationTimeGivesNaOnEveryLine) {
  app::set_process_creation_for_testing(std::optional<std::int64_t>());
  app::startup_stage("process_enter");
  ASSERT_TRUE(base::clock::advance(7));
  app::startup_stage("gate_ok");
  EXPECT_EQ(app::early_stage_lines_for_testing(),
            (std::vector<std::string>{stage_line("process_enter", "0", "na", kStartUnixMs, false),
                                      stage_line("gate_ok", "7", "na", kStartUnixMs + 7, false)}));
}

TEST_F(StartupStage, ArgumentsDecideRestoreSilenceAndTheAutostartFlag) {
  struct Case {
    std::vector<std::string> args;
    std::optional<bool> autostart;  // nullopt: no line at all
  };
  const Case cases[] = {
      {{"quillmere"}, false},
      {{"quillmere", "--autostart"}, true},
      {{"quillmere", "--autostart=1"}, false},
      {{"quillmere", "--AUTOSTART"}, false},
      {{"quillmere", "--restore-organizer"}, std::nullopt},
      {{"quillmere", "--autostart", "--restore-organizer-now"}, std::nullopt},
  };
  for (const Case& c : cases) {
    app::reset_attach_log_for_testing();
    app::set_process_args_for_testing(c.args);
    app::startup_stage("process_enter");
    const auto lines = app::early_stage_lines_for_testing();
    if (!c.autostart) {
      EXPECT_TRUE(lines.empty()) << c.args.back();
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << c.args.back();
    EXPECT_EQ(lines[0], stage_line("process_enter", "0", "250", kStartUnixMs, *c.autostart)) << c.args.back();
  }
}

TEST_F(StartupStage, EarlyBufferIsBoundedAndReportsWhatItDropped) {
  for (std::size_t i = 0; i < app::kMaxEarlyStageLines + 3; ++i) app::startup_stage("host_thread_start");
  EXPECT_EQ(app::early_stage_lines_for_testing().size(), app::kMaxEarlyStageLines);
  ASSERT_TRUE(app::open_attach_log(data()));
  const auto lines = split_lines(read_all(log_file()));
  ASSERT_EQ(lines.size(), app::kMaxEarlyStageLines + 2);
  EXPECT_EQ(lines.back(), prefix_now() + "warn startup_stage_dropped count=3");
}

TEST_F(StartupStage, SwitchTestsCompareWholeArguments) {
  app::set_process_args_for_testing(
      std::vector<std::string>{"quillmere", "--diagnostic", "--backoff=", "--backoff=fs", "--attach-warn"});
  EXPECT_TRUE(app::has_switch("--attach-warn"));
  EXPECT_FALSE(app::has_switch("--diag"));
  EXPECT_FALSE(app::launched_with_autostart());
  EXPECT_EQ(app::switch_value("--backoff="), "");  // the first one counts, even when empty
  EXPECT_EQ(app::switch_value("--weather="), std::nullopt);
}

}  // namespace
}  // namespace app_test
