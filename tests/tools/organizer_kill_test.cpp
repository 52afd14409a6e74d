// The organizer's records written while the program dies: the start puts the files the retired organizer
// collected back on the desktop and rewrites its records as it goes. The program is killed at each step of
// each records write of that pass, one start per kill; the next real start must finish the pass with every
// file back in its place, whole, and nothing left behind.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "console_session.h"

namespace {

namespace fs = std::filesystem;
using console_session::compact;
using console_session::LiveConsole;
using console_session::ok;
using console_session::read_file;

constexpr const char* kSteps[] = {"create_temp", "write_temp", "flush_temp", "close_temp", "verify_temp", "backup", "rename"};
constexpr const char* kFiles[] = {"notes.txt", "plan.txt"};

class OrganizerKillTest : public console_session::ConsoleFolderTest {
 protected:
  OrganizerKillTest() : ConsoleFolderTest("yib-organizer-kill") {}

  fs::path stored(const char* name) const { return data("box") / name; }
  fs::path origin(const char* name) const { return dir_ / "profile" / "Desktop" / name; }

  // Two collected files and their records, as the retired organizer left them.
  void seed() {
    fs::remove_all(dir_ / "profile");
    fs::create_directories(data("box"));
    fs::create_directories(dir_ / "profile" / "Desktop");
    json::Array records;
    for (const char* name : kFiles) {
      std::ofstream(stored(name), std::ios::binary) << "content of " << name;
      records.push_back(json::Object{{"origin", origin(name).string()}, {"stored", stored(name).string()}, {"item", json::Object{}}});
    }
    std::ofstream(data("organizer-files.json"), std::ios::binary) << compact(json::Value(std::move(records)));
  }

  // Each file lies whole in exactly one place, and a file not yet back has its record.
  void expect_nothing_lost() {
    const std::string records = read_file(data("organizer-files.json"));
    ASSERT_TRUE(json::parse(records).has_value()) << records;
    for (const char* name : kFiles) {
      const bool back = fs::exists(origin(name));
      EXPECT_NE(back, fs::exists(stored(name))) << name;
      EXPECT_EQ(read_file(back ? origin(name) : stored(name)), std::string("content of ") + name);
      if (!back) {
        EXPECT_NE(records.find(stored(name).string()), std::string::npos) << name << " lost its record";
      }
    }
  }

  std::vector<std::string> temporaries() const {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
      if (e.path().extension() == ".tmp") found.push_back(fs::relative(e.path(), dir_).string());
    }
    return found;
  }
};

TEST_F(OrganizerKillTest, AKillAtAnyStepOfARecordsWriteLosesNoFile) {
  const std::vector<std::string> env = console_session::environment(dir_);
  int kills = 0;
  int left_by_kills = 0;
  for (const char* step : kSteps) {
    for (int skip = 0;; ++skip) {
      SCOPED_TRACE(std::string(step) + " of records write " + std::to_string(skip + 1));
      seed();
      bool killed = false;
      {
        LiveConsole console(env, {"--virtual-time"});
        ASSERT_TRUE(ok(console.ask(R"({"op":"cut_write","kill":true,"file":"organizer-files","step":")" +
                                   std::string(step) + R"(","skip":)" + std::to_string(skip) + "}")));
        // The pass runs in the start, after its answer.
        killed = console.ask(R"({"op":"start"})").is_null() || console.ask(R"({"op":"idle"})").is_null();
        if (killed) {
          (void)console.kill_hard();
        } else {
          EXPECT_EQ(console_session::member(console.ask(R"({"op":"cut_write"})"), "pending"), json::Value(true));
          ASSERT_TRUE(ok(console.ask(R"({"op":"quit"})")));
        }
      }
      expect_nothing_lost();
      if (!killed) break;  // every records write of the pass got past this step
      ++kills;
      left_by_kills += static_cast<int>(temporaries().size());

      // The next real start finishes the pass.
      LiveConsole console(env, {"--virtual-time"});
      ASSERT_TRUE(ok(console.ask(R"({"op":"start"})")));
      ASSERT_TRUE(ok(console.ask(R"({"op":"idle"})")));
      EXPECT_EQ(temporaries(), std::vector<std::string>());
      for (const char* name : kFiles) {
        EXPECT_EQ(read_file(origin(name)), std::string("content of ") + name);
        EXPECT_FALSE(fs::exists(stored(name))) << name;
      }
      EXPECT_EQ(read_file(data("organizer-files.json")), "[]");
      ASSERT_TRUE(ok(console.ask(R"({"op":"quit"})")));
      if (::testing::Test::HasFailure()) return;
    }
  }
  EXPECT_GT(kills, 0);
  std::printf("program kills: document=organizer-records kills=%d temporaries-left-by-kills=%d\n", kills, left_by_kills);
}

}  // namespace
