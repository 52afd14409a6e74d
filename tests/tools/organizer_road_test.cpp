// The restore mode of the real program on a record whose file goes back to the public desktop: the move goes
// through the shell's elevation prompt, and a declined, aborted or failed prompt leaves the file and its
// record in place (exit code 1) until a later run whose prompt is allowed brings it back (exit code 0).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/json.h"
#include "console_session.h"

namespace {

namespace fs = std::filesystem;
using console_session::LiveConsole;
using console_session::read_file;

class OrganizerRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("yib-organizer-road-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "profile" / ".quillmere" / "box");
    fs::create_directories(dir_ / "public" / "Desktop");
    fs::create_directories(dir_ / "run");
    std::ofstream(stored(), std::ios::binary) << "shared notes";
    std::ofstream(records(), std::ios::binary)
        << R"([{"origin":")" << origin().string() << R"(","stored":")" << stored().string() << R"(","item":{}}])";
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path data() const { return dir_ / "profile" / ".quillmere"; }
  fs::path records() const { return data() / "organizer-files.json"; }
  fs::path stored() const { return data() / "box" / "notes.txt"; }
  fs::path origin() const { return dir_ / "public" / "Desktop" / "notes.txt"; }

  // One run of the restore mode with the prompt's answer scripted first, which must end with
  // `expected_exit`.
  void run_restore(const std::string& elevation, int expected_exit) {
    auto env = console_session::environment(dir_);
    env.push_back("PUBLIC=" + (dir_ / "public").string());
    LiveConsole console(env, {"--virtual-time", "--", "--restore-organizer"});
    console.expect_exit(expected_exit);
    const json::Value scripted = console.ask(elevation);
    EXPECT_TRUE(console_session::ok(scripted)) << json::write_compact(scripted);
    (void)console.ask(R"({"op":"start"})");
  }

  fs::path dir_;
};

TEST_F(OrganizerRoadTest, PublicDesktopRecordWaitsForAnAllowedPrompt) {
  for (const std::string elevation : {R"({"op":"elevation","answers":["cancel"]})",
                                      R"({"op":"elevation","answers":["abort_only"]})",
                                      R"({"op":"elevation","fail_hr":2147500037})"}) {
    SCOPED_TRACE(elevation);
    run_restore(elevation, 1);
    EXPECT_EQ(read_file(stored()), "shared notes") << elevation;
    EXPECT_FALSE(fs::exists(origin())) << elevation;
    EXPECT_NE(read_file(records()).find(R"("item":{"recovery":true})"), std::string::npos) << read_file(records());
    const std::string report = read_file(data() / "organizer-recovery.json");
    EXPECT_NE(report.find("notes.txt"), std::string::npos) << report;
  }
  EXPECT_NE(read_file(data() / "organizer-recovery.json").find("Unspecified error"), std::string::npos);

  run_restore(R"({"op":"elevation","answers":["allow"]})", 0);
  EXPECT_EQ(read_file(origin()), "shared notes");
  EXPECT_FALSE(fs::exists(stored()));
  EXPECT_EQ(read_file(records()), "[]");
  EXPECT_FALSE(fs::exists(data() / "organizer-recovery.json"));
}

}  // namespace
