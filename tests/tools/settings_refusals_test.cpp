// Through the simulation console with the program's default wiring: settings writes that are refused again
// and again (a full disk, a held file). A refused recovery or reset is answered as a failure and leaves the
// store where it was, so its retry lands as the first attempt would have; the damaged file is kept aside
// once, not once per attempt.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "console_session.h"

namespace {

namespace fs = std::filesystem;
using console_session::compact;
using console_session::environment;
using console_session::LiveConsole;
using console_session::member;
using console_session::ok;
using console_session::read_file;
using console_session::text;
using console_session::write_file;

// A settings command of the settings panel.
json::Value settings(LiveConsole& console, std::string_view cmd, std::string_view args = "{}") {
  return console_session::invoke_command(console, "settings", cmd, args);
}

json::Value reset(LiveConsole& console) {
  return settings(console, "yib_settings_patch", R"({"request":{"baseRevision":0,"reset":true}})");
}

// The write steps of a settings document's write, each of which a refusal can stop.
constexpr const char* kSteps[] = {"create_temp", "write_temp", "flush_temp", "close_temp", "rename"};

class SettingsRefusals : public console_session::ConsoleFolderTest {
 protected:
  SettingsRefusals()
      : ConsoleFolderTest(std::string("yib-settings-refusals-") +
                          ::testing::UnitTest::GetInstance()->current_test_info()->name()) {}

  // The names of `file`'s copies kept aside in the data folder, and how many of them hold `bytes`.
  std::vector<std::string> kept_aside(std::string_view file) const {
    std::vector<std::string> out;
    const std::string prefix = std::string(file) + ".damaged-";
    for (const auto& e : fs::directory_iterator(data(""))) {
      if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().filename().string());
    }
    return out;
  }
  int copies_of(std::string_view file, const std::string& bytes) const {
    int n = 0;
    for (const std::string& name : kept_aside(file)) n += read_file(data(name)) == bytes ? 1 : 0;
    return n;
  }

  // Arms a refusal of the settings writes that reach `step`: of the (skip + 1)-th, and with `times` -1 of
  // every later one until `allow` (a held file, a full disk); with `kill` the process ends there instead.
  static void refuse(LiveConsole& console, std::string_view step, int skip = 0, int times = 1, bool kill = false) {
    ASSERT_TRUE(ok(console.ask(R"({"op":"cut_write","file":"settings.v2.json","step":")" + std::string(step) +
                               R"(","skip":)" + std::to_string(skip) + R"(,"times":)" + std::to_string(times) +
                               (kill ? R"(,"kill":true)" : "") + "}")));
  }
  static void allow(LiveConsole& console) { ASSERT_TRUE(ok(console.ask(R"({"op":"cut_write","clear":true})"))); }
  static bool refusal_pending(LiveConsole& console) {
    return member(console.ask(R"({"op":"cut_write"})"), "pending") == json::Value(true);
  }

  // The attach-log lines since the last call, joined.
  static std::string log(LiveConsole& console) {
    std::string all;
    const json::Value answer = console.ask(R"({"op":"log"})");
    if (const json::Array* lines = member(answer, "lines").as_array()) {
      for (const json::Value& l : *lines) all += text(l) + "\n";
    }
    return all;
  }
};

// The settings file is torn while its backup is whole, so every read recovers; the recovery's write is
// refused five times (its backup write or its document write, at each step), then it lands. The torn file is
// kept once, the backup's values are in force, and the one copy is what the log line names. A recovery
// killed after keeping the file leaves its copy, which the next start's recovery takes as the kept one.
TEST_F(SettingsRefusals, RefusedRecoveriesKeepTheTornFileOnce) {
  std::string torn_again;
  {
    LiveConsole console(environment(dir_), {"--virtual-time"});
    ASSERT_TRUE(console_session::start_until_pond_ready(console)) << "the pond page never reported ready";
    for (int n : {1, 2}) {
      ASSERT_TRUE(ok(console_session::patch_settings(console, R"({"clockX":)" + std::to_string(n) + "}")));
    }
    const std::string whole = read_file(data("settings.v2.json"));
    const std::string torn = whole.substr(0, whole.size() / 2);
    (void)log(console);
    // The refusal comes first: the program's own readers of the settings (which look again when the file
    // changes) retry the recovery too, and each attempt is refused and must leave no name behind.
    refuse(console, kSteps[0], 0, -1);
    write_file(data("settings.v2.json"), torn);
    for (int attempt = 0; attempt < 5; ++attempt) {
      SCOPED_TRACE(kSteps[attempt]);
      if (attempt > 0) refuse(console, kSteps[attempt], attempt % 2, -1);
      const json::Value refused = settings(console, "yib_settings_get");
      EXPECT_TRUE(text(member(refused, "error")).starts_with("SETTINGS_IO:")) << compact(refused);
      EXPECT_EQ(read_file(data("settings.v2.json")), torn);
      EXPECT_EQ(kept_aside("settings.v2.json"), std::vector<std::string>{}) << "a refused attempt keeps nothing";
    }
    allow(console);

    const json::Value landed = settings(console, "yib_settings_get");
    ASSERT_TRUE(ok(landed)) << compact(landed);
    EXPECT_EQ(text(member(member(landed, "result"), "migrationSource")), "recovered");
    EXPECT_EQ(compact(member(member(landed, "result"), "values")), R"({"clockX":1})") << "the backup's values";
    const std::vector<std::string> kept = kept_aside("settings.v2.json");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(read_file(data(kept[0])), torn);
    const std::string lines = log(console);
    EXPECT_NE(lines.find("warn settings backup_recovered revision="), std::string::npos) << lines;
    EXPECT_NE(lines.find(" kept=" + kept[0] + "\n"), std::string::npos) << lines;

    // Torn again, its backup holding clockX 3; this time the process ends inside the recovery's document write.
    for (int n : {3, 4}) {
      ASSERT_TRUE(ok(console_session::patch_settings(console, R"({"clockX":)" + std::to_string(n) + "}")));
    }
    const std::string whole_again = read_file(data("settings.v2.json"));
    torn_again = whole_again.substr(0, whole_again.size() / 2);
    refuse(console, "rename", 1, 1, true);
    write_file(data("settings.v2.json"), torn_again);
    (void)settings(console, "yib_settings_get");  // this read's recovery or an earlier reader's ends the program
    (void)console.kill_hard();
  }
  EXPECT_EQ(read_file(data("settings.v2.json")), torn_again) << "the program ended inside the recovery";
  EXPECT_EQ(copies_of("settings.v2.json", torn_again), 1) << "the killed attempt's copy stays";

  LiveConsole again(environment(dir_), {"--virtual-time"});
  ASSERT_TRUE(console_session::start_until_pond_ready(again)) << "the pond page never reported ready";
  const json::Value after = settings(again, "yib_settings_get");
  ASSERT_TRUE(ok(after)) << compact(after);
  EXPECT_EQ(compact(member(member(after, "result"), "values")), R"({"clockX":3})");
  EXPECT_EQ(kept_aside("settings.v2.json").size(), 2u) << "one copy of each torn file";
  EXPECT_EQ(copies_of("settings.v2.json", torn_again), 1);
  EXPECT_TRUE(ok(again.ask(R"({"op":"quit"})")));
}

// The program starts with the settings file and its backup both damaged, so reads ask for a reset, while
// the legacy store still holds older values. A reset refused at each step of its write leaves the store
// asking for the reset (no first run takes the legacy values); its retry lands with empty values, the
// damaged files kept once each, and a restart keeps it.
TEST_F(SettingsRefusals, ARefusedResetLeavesTheStoreAskingForIt) {
  for (const char* step : kSteps) {
    SCOPED_TRACE(step);
    fs::remove_all(data(""));
    const std::string main_bytes = R"({"schema":2,"revision":)" + std::string(step);
    const std::string backup_bytes = "{torn backup " + std::string(step);
    write_file(data("settings.v2.json"), main_bytes);
    write_file(data("settings.v2.json.bak"), backup_bytes);
    write_file(data("store.json"), R"({"keys":{"yib.settings.v1":"{\"fishCount\":40}"},"v":1})");
    std::string revision;
    {
      LiveConsole console(environment(dir_), {"--virtual-time"});
      ASSERT_TRUE(console_session::start_until_pond_ready(console)) << "the pond page never reported ready";
      const json::Value before = settings(console, "yib_settings_get");
      ASSERT_TRUE(text(member(before, "error")).starts_with("SETTINGS_RECOVERY_REQUIRED")) << compact(before);

      refuse(console, step);
      const json::Value refused = reset(console);
      EXPECT_TRUE(text(member(refused, "error")).starts_with("SETTINGS_IO:")) << compact(refused);
      EXPECT_FALSE(refusal_pending(console)) << "the reset met the refusal";
      EXPECT_EQ(read_file(data("settings.v2.json")), main_bytes) << "still under its name";
      EXPECT_EQ(read_file(data("settings.v2.json.bak")), backup_bytes);
      EXPECT_EQ(kept_aside("settings.v2.json"), std::vector<std::string>{});
      EXPECT_EQ(kept_aside("settings.v2.json.bak"), std::vector<std::string>{});
      const json::Value read = settings(console, "yib_settings_get");
      EXPECT_TRUE(text(member(read, "error")).starts_with("SETTINGS_RECOVERY_REQUIRED")) << compact(read);

      const json::Value landed = reset(console);
      ASSERT_TRUE(ok(landed)) << compact(landed);
      EXPECT_EQ(compact(member(member(landed, "result"), "values")), "{}");
      EXPECT_EQ(text(member(member(landed, "result"), "migrationSource")), "native");
      EXPECT_EQ(copies_of("settings.v2.json", main_bytes), 1);
      EXPECT_EQ(copies_of("settings.v2.json.bak", backup_bytes), 1);
      EXPECT_FALSE(fs::exists(data("settings.v2.json.bak")));
      revision = compact(member(member(landed, "result"), "revision"));
      EXPECT_TRUE(ok(console.ask(R"({"op":"quit"})")));
    }
    LiveConsole again(environment(dir_), {"--virtual-time"});
    ASSERT_TRUE(console_session::start_until_pond_ready(again)) << "the pond page never reported ready";
    const json::Value after = settings(again, "yib_settings_get");
    ASSERT_TRUE(ok(after)) << compact(after);
    EXPECT_EQ(compact(member(member(after, "result"), "values")), "{}");
    EXPECT_EQ(text(member(member(after, "result"), "migrationSource")), "native") << "no first run after the reset";
    EXPECT_EQ(compact(member(member(after, "result"), "revision")), revision);
    EXPECT_TRUE(ok(again.ask(R"({"op":"quit"})")));
  }
}

}  // namespace
