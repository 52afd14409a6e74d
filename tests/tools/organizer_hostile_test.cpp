// The restore mode of the real program against collected files whose way back meets the user's own files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "console_session.h"

namespace {

namespace fs = std::filesystem;
using console_session::LiveConsole;
using console_session::read_file;
using console_session::write_file;

// A file that comes back to a desktop on another file system is copied there through a temporary beside
// its target: a file of the user's that already carries such a name keeps its bytes, and the collected
// file arrives whole.
TEST(OrganizerHostileTest, CopyAcrossFileSystemsLeavesTheUsersFilesBesideTheTargetAlone) {
  const fs::path dir = fs::temp_directory_path() / ("yib-organizer-hostile-" + std::to_string(::getpid()));
  const fs::path other = fs::path("/dev/shm") / ("yib-organizer-hostile-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::remove_all(other);
  std::error_code ec;
  fs::create_directories(other, ec);
  struct stat a{}, b{};
  fs::create_directories(dir / "profile" / ".quillmere" / "box");
  if (ec || ::stat(other.c_str(), &a) != 0 || ::stat(dir.c_str(), &b) != 0 || a.st_dev == b.st_dev) {
    fs::remove_all(dir);
    fs::remove_all(other);
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  fs::create_directories(dir / "run");
  // The user's desktop lives on the other file system.
  fs::create_directory_symlink(other, dir / "profile" / "Desktop");
  const fs::path desktop = dir / "profile" / "Desktop";
  const fs::path data = dir / "profile" / ".quillmere";

  struct Case {
    std::string name;
    std::vector<std::string> users_files;  // names beside the target the user already has
  };
  const std::vector<Case> cases = {
      {"a.txt", {"a.txt.yib-move"}},
      {"b.txt", {"b.txt.yib-move", "b.txt.yib-move-1", "b.txt.yib-move-2"}},
  };
  std::string records = "[";
  for (const Case& c : cases) {
    write_file(data / "box" / c.name, "collected " + c.name);
    for (const std::string& u : c.users_files) write_file(desktop / u, "the user's own " + u);
    if (records.size() > 1) records += ",";
    records += R"({"origin":")" + (desktop / c.name).string() + R"(","stored":")" + (data / "box" / c.name).string() +
               R"(","item":{}})";
  }
  write_file(data / "organizer-files.json", records + "]");

  {
    LiveConsole console(console_session::environment(dir), {"--virtual-time", "--", "--restore-organizer"});
    (void)console.ask(R"({"op":"start"})");
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_file(desktop / c.name), "collected " + c.name);
    EXPECT_FALSE(fs::exists(data / "box" / c.name));
    for (const std::string& u : c.users_files) EXPECT_EQ(read_file(desktop / u), "the user's own " + u) << u;
  }
  EXPECT_EQ(read_file(data / "organizer-files.json"), "[]");
  fs::remove_all(dir);
  fs::remove_all(other);
}

// A record that names a desktop or the collection folder itself, as the collected file or as the place it
// came from, moves nothing: the folder and every file of the user's in it stay where they are, and the
// record is kept with its reason.
TEST(OrganizerHostileTest, RecordNamingAWholeDesktopOrTheCollectionFolderMovesNothing) {
  const fs::path dir = fs::temp_directory_path() / ("yib-organizer-roots-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const fs::path desktop = dir / "profile" / "Desktop";
  const fs::path pub = dir / "public" / "Desktop";
  const fs::path data = dir / "profile" / ".quillmere";
  for (const fs::path& p : {desktop, pub, data / "box", dir / "run"}) fs::create_directories(p);
  write_file(desktop / "work.docx", "the user's work");
  write_file(pub / "shared.txt", "everyone's");
  write_file(data / "box" / "kept.txt", "collected");

  struct Case {
    fs::path origin, stored;
  };
  const std::vector<Case> cases = {
      {data / "box" / "desk", desktop},
      {data / "box" / "pub", pub},
      {desktop / "quillmere", data},
      {desktop / "quillmere2", data / "."},
      {desktop, data / "box" / "kept.txt"},
  };
  std::string records = "[";
  for (const Case& c : cases) {
    if (records.size() > 1) records += ",";
    records += R"({"origin":")" + c.origin.string() + R"(","stored":")" + c.stored.string() + R"(","item":{}})";
  }
  write_file(data / "organizer-files.json", records + "]");

  {
    auto env = console_session::environment(dir);
    env.push_back("PUBLIC=" + (dir / "public").string());
    LiveConsole console(env, {"--virtual-time", "--", "--restore-organizer"});
    console.expect_exit(1);
    (void)console.ask(R"({"op":"start"})");
  }

  EXPECT_EQ(read_file(desktop / "work.docx"), "the user's work");
  EXPECT_EQ(read_file(pub / "shared.txt"), "everyone's");
  EXPECT_EQ(read_file(data / "box" / "kept.txt"), "collected");
  for (const Case& c : cases) {
    if (c.origin != desktop) {
      EXPECT_FALSE(fs::exists(c.origin)) << c.origin;
    }
  }
  const auto left = json::parse(read_file(data / "organizer-files.json"));
  ASSERT_TRUE(left && left->as_array()) << read_file(data / "organizer-files.json");
  EXPECT_EQ(left->as_array()->size(), cases.size());
  const std::string report = read_file(data / "organizer-recovery.json");
  EXPECT_NE(report.find("lies outside the desktops and the collection folder"), std::string::npos) << report;
  fs::remove_all(dir);
}

}  // namespace
