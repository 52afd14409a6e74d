// The program at start-up with a records file that holds, beside a good record, one whose unfinished rename
// can never be settled (the collected file was deleted by hand after the rename was cut short): the good
// file comes back, the stale record stays on file marked for recovery and named in the report, and the
// status and recover commands answer.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "console_session.h"

namespace {

namespace fs = std::filesystem;
using console_session::LiveConsole;
using console_session::member;
using console_session::ok;
using console_session::read_file;
using console_session::text;
using console_session::write_file;

TEST(OrganizerStaleRenameTest, AStaleRenameFailsAloneAndTheGoodRecordComesBack) {
  const fs::path dir = fs::temp_directory_path() / ("yib-organizer-stale-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const fs::path desktop = dir / "profile" / "Desktop";
  const fs::path data = dir / "profile" / ".quillmere";
  fs::create_directories(desktop);
  fs::create_directories(dir / "run");
  write_file(data / "box" / "good.txt", "kept safe");
  fs::create_directories(data / "box");  // neither box/old-stale.txt nor box/stale.txt exists
  const auto stale_record = [&](const std::string& item) {
    return R"({"origin":")" + (desktop / "stale.txt").string() + R"(","stored":")" +
           (data / "box" / "stale.txt").string() + R"(","item":)" + item + R"(,"previous":")" +
           (data / "box" / "old-stale.txt").string() + R"("})";
  };
  const std::string stale = stale_record("{}");
  const std::string marked = stale_record(R"({"recovery":true})");
  const std::string good = R"({"origin":")" + (desktop / "good.txt").string() + R"(","stored":")" +
                           (data / "box" / "good.txt").string() + R"(","item":{},"previous":null})";
  write_file(data / "organizer-files.json", "[" + stale + "," + good + "]");

  LiveConsole console(console_session::environment(dir), {"--virtual-time"});
  ASSERT_TRUE(ok(console.ask(R"({"op":"start"})")));
  ASSERT_TRUE(ok(console.ask(R"({"op":"idle"})")));
  // A file remains, so the start's box tells the user (and nothing else is up); it is closed like a user
  // would.
  const json::Value dialogs = console.ask(R"({"op":"dialogs"})");
  std::vector<std::string> open_boxes;
  for (const json::Value& d : *member(dialogs, "dialogs").as_array()) {
    if (member(d, "open") == json::Value(true)) open_boxes.push_back(text(member(d, "caption")));
  }
  EXPECT_EQ(open_boxes, std::vector<std::string>{"Collected files need recovery"}) << json::write_compact(dialogs);
  EXPECT_TRUE(ok(console.ask(R"({"op":"answer_dialogs","with":"ok"})")));
  ASSERT_TRUE(ok(console.ask(R"({"op":"idle"})")));

  EXPECT_EQ(read_file(desktop / "good.txt"), "kept safe");
  EXPECT_FALSE(fs::exists(data / "box" / "good.txt"));
  // Only the stale record stays, marked, its unfinished rename kept for a later try.
  EXPECT_EQ(read_file(data / "organizer-files.json"), "[" + marked + "]");
  const auto report = json::parse(read_file(data / "organizer-recovery.json"));
  ASSERT_TRUE(report) << read_file(data / "organizer-recovery.json");
  EXPECT_EQ(json::write_compact(member(*report, "failedPaths")),
            json::write_compact(json::Value(json::Array{json::Value((desktop / "stale.txt").string())})));
  EXPECT_EQ(json::write_compact(member(*report, "restoredPaths")),
            json::write_compact(json::Value(json::Array{json::Value((desktop / "good.txt").string())})));
  const json::Array* errors = member(*report, "errors").as_array();
  ASSERT_TRUE(errors && errors->size() == 1u) << json::write_compact(*report);
  EXPECT_TRUE(text(errors->front()).starts_with("stale.txt: ")) << text(errors->front());

  const json::Value status = console.ask(R"({"op":"invoke","label":"settings","cmd":"yib_retired_status"})");
  ASSERT_TRUE(ok(status)) << json::write_compact(status);
  EXPECT_EQ(member(member(status, "result"), "pendingFiles"), json::Value::integer(1)) << json::write_compact(status);
  // Recovery refuses while the record remains, naming it.
  const json::Value recover = console.ask(R"({"op":"invoke","label":"settings","cmd":"yib_retired_recover"})");
  EXPECT_FALSE(ok(recover)) << json::write_compact(recover);
  EXPECT_TRUE(text(member(recover, "error")).starts_with("Some collected files could not be restored; update paused: stale.txt: "))
      << json::write_compact(recover);
  EXPECT_EQ(member(console.ask(R"({"op":"quit"})"), "code"), json::Value::integer(0));
  EXPECT_EQ(read_file(data / "organizer-files.json"), "[" + marked + "]");
  fs::remove_all(dir);
}

}  // namespace
