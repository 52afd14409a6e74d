// Autostart through the simulated registry's Run key and the first-run question's document in the attach
// log's folder (a scratch folder per test), with the log's echo captured.

#include "commands/autostart.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/attach_log.h"
#include "base/fs.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/sim/control.h"

namespace {

namespace reg = platform::registry;

class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    root_ = std::filesystem::temp_directory_path() /
            ("yib-autostart-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "data");
    platform::sim::reset();
    platform::sim::set_sim_folder(root_ / "sim");
    app::reset_attach_log_for_testing();
    app::set_echo_sink_for_testing([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line.substr(6, line.size() - 7));  // without "[yib] " and the line feed
    });
    ASSERT_TRUE(app::open_attach_log(root_ / "data"));
    take_lines();
  }
  void TearDown() override {
    platform::sim::clear_failures();
    app::set_echo_sink_for_testing({});
    app::reset_attach_log_for_testing();
    std::filesystem::remove_all(root_);
  }

  std::vector<std::string> take_lines() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }
  std::optional<std::string> run_value() const {
    auto v = reg::get_string(reg::Root::CurrentUser, commands::kRunKey, commands::kRunValueName, 4096);
    return v ? std::optional<std::string>(*v) : std::nullopt;
  }
  std::filesystem::path file(std::string_view name) const { return root_ / "data" / std::string(name); }
  std::string peek(std::string_view name) const {
    auto bytes = base::fs::read_file(file(name));
    return bytes ? *bytes : std::string("<missing>");
  }
  void put(std::string_view name, std::string_view bytes) const {
    ASSERT_TRUE(base::fs::write_file(file(name), bytes).has_value());
  }
  std::string answer(std::string_view choice) {
    auto a = commands::firstrun_answer(choice);
    return a ? *a : "error " + a.error();
  }

  std::filesystem::path root_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(AutostartTest, RunValueIsWrittenQuotedAndRemovedAgain) {
  EXPECT_FALSE(commands::autostart_query());
  auto on = commands::autostart_apply(true);
  ASSERT_TRUE(on.has_value()) << on.error();
  EXPECT_TRUE(*on);
  auto exe = platform::process::current_exe_path();
  ASSERT_TRUE(exe.has_value());
  EXPECT_EQ(run_value(), "\"" + exe->string() + "\" --autostart");
  EXPECT_TRUE(commands::autostart_query());

  // Removing it twice: the second time there is nothing to remove, which is no error.
  for (int round = 0; round < 2; ++round) {
    auto off = commands::autostart_apply(false);
    ASSERT_TRUE(off.has_value()) << off.error();
    EXPECT_FALSE(*off);
    EXPECT_EQ(run_value(), std::nullopt);
  }

  // A value of the program's name is on only when it starts this program.
  const std::string self = exe->string();
  std::string upper = self;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    std::string data;
    bool on;
  } cases[] = {
      {"\"" + self + "\" --autostart", true},
      {"  \"" + self + "\"", true},
      {"\"" + upper + "\" --autostart", true},  // Windows file names ignore case
      {"\"/opt/Other Copy/quillmere\" --autostart", false},
      {"\"" + self + ".old\" --autostart", false},
      {"\"" + self, false},  // no closing quote
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    ASSERT_TRUE(reg::set_string(reg::Root::CurrentUser, commands::kRunKey, commands::kRunValueName, c.data).has_value());
    EXPECT_EQ(commands::autostart_query(), c.on);
  }
  // A value that is no text starts nothing we can tell.
  ASSERT_TRUE(reg::set_dword(reg::Root::CurrentUser, commands::kRunKey, commands::kRunValueName, 1).has_value());
  EXPECT_FALSE(commands::autostart_query());
  // Turning autostart off removes the value whatever it starts.
  auto off = commands::autostart_apply(false);
  ASSERT_TRUE(off.has_value()) << off.error();
  EXPECT_FALSE(*off);
  EXPECT_EQ(run_value(), std::nullopt);
}

TEST_F(AutostartTest, RegistryFailuresAnswerTheirOwnTexts) {
  platform::sim::fail_call("RegSetKeyValueW", platform::kErrorAccessDenied);
  auto add = commands::autostart_apply(true);
  ASSERT_FALSE(add.has_value());
  EXPECT_TRUE(add.error().starts_with("reg add 失败: RegSetKeyValueW: ")) << add.error();
  EXPECT_TRUE(add.error().ends_with("(os error 5)")) << add.error();
  EXPECT_EQ(run_value(), std::nullopt);

  ASSERT_TRUE(commands::autostart_apply(true).has_value());
  platform::sim::fail_call("RegDeleteKeyValueW", platform::kErrorAccessDenied);
  auto del = commands::autostart_apply(false);
  ASSERT_FALSE(del.has_value());
  EXPECT_TRUE(del.error().starts_with("reg delete 失败: RegDeleteKeyValueW: ")) << del.error();
  EXPECT_TRUE(run_value().has_value());

  // An unreadable registry counts as off.
  platform::sim::fail_call("RegGetValueW", platform::kErrorAccessDenied);
  EXPECT_FALSE(commands::autostart_query());
}

TEST_F(AutostartTest, LaterThreeTimesSettlesTheQuestion) {
  EXPECT_TRUE(commands::firstrun_should_ask());
  EXPECT_EQ(answer("later"), "later 1/3");
  EXPECT_TRUE(commands::firstrun_should_ask());
  EXPECT_EQ(answer("later"), "later 2/3");
  EXPECT_EQ(peek("first-run-ask.json"), R"({"asked":2,"done":false,"choice":"later"})");
  EXPECT_TRUE(commands::firstrun_should_ask());
  EXPECT_EQ(answer("later"), "later 3/3");
  EXPECT_FALSE(commands::firstrun_should_ask());
  EXPECT_EQ(peek("first-run-ask.json"), R"({"asked":3,"done":true,"choice":"later"})");
  EXPECT_EQ(take_lines(), (std::vector<std::string>{
                              "firstrun answer=later count=1 max=3 next=next_boot",
                              "firstrun answer=later count=2 max=3 next=next_boot",
                              "firstrun answer=later count=3 max=3 next=never",
                          }));
  // An answer after the question is settled is still taken, with the next count.
  EXPECT_EQ(answer("no"), "no");
  EXPECT_EQ(peek("first-run-ask.json"), R"({"asked":4,"done":true,"choice":"no"})");
}

TEST_F(AutostartTest, YesTurnsAutostartOnAndNoLeavesItAlone) {
  EXPECT_EQ(answer("yes"), "yes");
  EXPECT_TRUE(commands::autostart_query());
  EXPECT_EQ(peek("first-run-ask.json"), R"({"asked":1,"done":true,"choice":"yes"})");
  EXPECT_EQ(take_lines(), std::vector<std::string>{"firstrun answer=yes autostart=true"});

  EXPECT_EQ(answer("no"), "no");
  EXPECT_TRUE(run_value().has_value());
  EXPECT_EQ(peek("first-run-ask.json"), R"({"asked":2,"done":true,"choice":"no"})");
  EXPECT_EQ(take_lines(), std::vector<std::string>{"firstrun answer=no autostart=0"});
}

TEST_F(AutostartTest, FailedYesAndUnknownChoicesChangeNothing) {
  EXPECT_EQ(answer("later"), "later 1/3");
  const std::string before = peek("first-run-ask.json");
  take_lines();

  platform::sim::fail_call("RegSetKeyValueW", platform::kErrorAccessDenied);
  const std::string refused = answer("yes");
  EXPECT_TRUE(refused.starts_with("error reg add 失败: ")) << refused;
  // Written, but it does not read back: autostart is not on, so "yes" is not recorded either.
  platform::sim::fail_call("RegGetValueW", platform::kErrorAccessDenied);
  EXPECT_EQ(answer("yes"), "error " + std::string(commands::kAutostartNotOnText));
  ASSERT_TRUE(commands::autostart_apply(false).has_value());
  EXPECT_EQ(take_lines(), std::vector<std::string>{"firstrun answer=yes autostart=false action=keep_asking"});
  for (std::string_view choice : {"already-on", "legacy", "Yes", "", "later "}) {
    EXPECT_EQ(answer(choice), "error 未知选择:" + std::string(choice));
  }
  EXPECT_EQ(peek("first-run-ask.json"), before);
  EXPECT_TRUE(take_lines().empty());
  EXPECT_TRUE(commands::firstrun_should_ask());
}

// The document is replaced through a temporary: a write that fails before its rename leaves the earlier
// answer whole.
TEST_F(AutostartTest, AnswerDocumentIsReplacedWhole) {
  EXPECT_EQ(answer("later"), "later 1/3");
  const std::string before = peek("first-run-ask.json");
  base::fs::fail_next_write_for_testing(base::fs::WriteStep::Rename);
  EXPECT_EQ(answer("later"), "later 2/3");
  EXPECT_EQ(peek("first-run-ask.json"), before);
  EXPECT_EQ(answer("later"), "later 2/3");
  EXPECT_EQ(peek("first-run-ask.json"), R"({"asked":2,"done":false,"choice":"later"})");
}

TEST_F(AutostartTest, StatesTheQuestionStartsFrom) {
  // Autostart found on settles the question as "already-on".
  ASSERT_TRUE(commands::autostart_apply(true).has_value());
  EXPECT_FALSE(commands::firstrun_should_ask());
  EXPECT_EQ(peek("first-run-ask.json"), R"({"asked":0,"done":true,"choice":"already-on"})");
  EXPECT_EQ(take_lines(), std::vector<std::string>{"firstrun skip reason=autostart_already_on"});
  ASSERT_TRUE(commands::autostart_apply(false).has_value());

  // A document that is JSON but no object is read as it is: still to ask, and counting starts afresh.
  put("first-run-ask.json", "7");
  EXPECT_EQ(commands::firstrun_state_read(), json::Value(json::Number{"7"}));
  EXPECT_TRUE(commands::firstrun_should_ask());
  EXPECT_EQ(answer("later"), "later 1/3");

  // Only the legacy marker: settled, logged on every read, nothing written. A document that does not
  // parse counts as absent.
  std::filesystem::remove(file("first-run-ask.json"));
  put("first-run-ask.done", "");
  take_lines();
  EXPECT_FALSE(commands::firstrun_should_ask());
  EXPECT_FALSE(commands::firstrun_should_ask());
  EXPECT_EQ(take_lines(), (std::vector<std::string>{"firstrun skip reason=legacy_marker",
                                                    "firstrun skip reason=legacy_marker"}));
  EXPECT_EQ(peek("first-run-ask.json"), "<missing>");
  put("first-run-ask.json", "{not json");
  EXPECT_FALSE(commands::firstrun_should_ask());
  EXPECT_EQ(take_lines(), std::vector<std::string>{"firstrun skip reason=legacy_marker"});
}

TEST(AutostartNoLogFolder, QuestionIsAskedAndNothingIsWritten) {
  app::reset_attach_log_for_testing();
  app::set_echo_sink_for_testing([](std::string_view) {});
  platform::sim::reset();
  EXPECT_EQ(commands::firstrun_state_path(), std::nullopt);
  EXPECT_EQ(json::write_compact(commands::firstrun_state_read()), R"({"asked":0,"done":false})");
  EXPECT_EQ(commands::firstrun_answer("later").value_or(""), "later 1/3");
  EXPECT_EQ(commands::firstrun_answer("later").value_or(""), "later 1/3");
  app::set_echo_sink_for_testing({});
}

}  // namespace
