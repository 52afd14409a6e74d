// Custom fish through the program as a user meets it, after the pond file and its backup were lost: the
// panel starts again from an empty catalog, and its edits never delete the older snapshot that still holds
// the user's designs.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/json.h"
#include "console_session.h"

namespace {

namespace fs = std::filesystem;
using console_session::compact;
using console_session::LiveConsole;
using console_session::member;
using console_session::ok;
using console_session::read_file;
using console_session::write_file;

TEST(CustomFishSnapshotsConsole, CatalogEditsKeepTheSnapshotOfTheLostPond) {
  const fs::path dir = fs::temp_directory_path() / ("yib-fish-snapshots-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const fs::path data = dir / "profile" / ".quillmere";
  fs::create_directories(dir / "run");
  const std::string designs = R"({"list":[{"id":"koi","name":"Koi"}],"revision":17,"schema":1})";
  write_file(data / "custom-fish.catalog-17.v1.json", designs);

  LiveConsole console(console_session::environment(dir), {"--virtual-time"});
  ASSERT_TRUE(ok(console.ask(R"({"op":"start"})")));
  ASSERT_TRUE(ok(console.ask(R"({"op":"idle"})")));
  const auto panel = [&](const std::string& request) {
    const json::Value a = console.ask(R"({"op":"invoke","label":"editor","cmd":"yib_custom_fish","args":{"request":)" +
                                      request + "}}");
    EXPECT_TRUE(ok(a)) << compact(a);
    return member(a, "result");
  };
  EXPECT_EQ(compact(member(panel(R"({"op":"get"})"), "catalogRevision")), "1");
  // Three edits of the catalog, each at the revision the panel last read.
  for (int revision = 1; revision <= 3; ++revision) {
    const json::Value a = panel(R"({"op":"catalog","catalogRevision":)" + std::to_string(revision) +
                                R"(,"list":[{"id":"fish-)" + std::to_string(revision) + R"("}]})");
    EXPECT_EQ(compact(member(a, "catalogRevision")), std::to_string(revision + 1)) << compact(a);
  }
  EXPECT_EQ(read_file(data / "custom-fish.catalog-17.v1.json"), designs);
  // Older snapshots of the new line go as before: only the new and the previous revision stay.
  EXPECT_FALSE(fs::exists(data / "custom-fish.catalog-2.v1.json"));
  EXPECT_TRUE(fs::exists(data / "custom-fish.catalog-3.v1.json"));
  EXPECT_TRUE(fs::exists(data / "custom-fish.catalog-4.v1.json"));
  EXPECT_TRUE(ok(console.ask(R"({"op":"tray","id":"quit"})")));
  EXPECT_EQ(console.wait_exit(), 0);
  fs::remove_all(dir);
}

}  // namespace
