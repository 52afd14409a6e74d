// The program at start-up with a records file that holds a record whose unfinished rename can never be
// settled (the collected file was lost after the rename was cut short): beside a good record, the good file
// comes back, the stale record stays on file marked for recovery and named in the report, and the status
// and recover commands answer; once the user puts the lost file back at its origin by hand, Recover clears
// the record and the next start is quiet.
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

class OrganizerStaleRenameTest : public console_session::ConsoleFolderTest {
 protected:
  OrganizerStaleRenameTest() : ConsoleFolderTest("yib-organizer-stale") {}
  void SetUp() override {
    ConsoleFolderTest::SetUp();
    fs::create_directories(desktop());
    fs::create_directories(data("box"));
  }

  fs::path desktop() const { return dir_ / "profile" / "Desktop"; }
  // The record of `name`, renamed in the collection from old-<name> to <name>, neither of which exists.
  std::string stale_record(const std::string& name, const std::string& item) const {
    return R"({"origin":")" + (desktop() / name).string() + R"(","stored":")" + (data("box") / name).string() +
           R"(","item":)" + item + R"(,"previous":")" + (data("box") / ("old-" + name)).string() + R"("})";
  }
  std::vector<std::string> env() const { return console_session::environment(dir_); }
  static void start(LiveConsole& console) {
    ASSERT_TRUE(ok(console.ask(R"({"op":"start"})")));
    ASSERT_TRUE(ok(console.ask(R"({"op":"idle"})")));
  }
  // The captions of the boxes that are up.
  static std::vector<std::string> open_boxes(LiveConsole& console) {
    const json::Value dialogs = console.ask(R"({"op":"dialogs"})");
    std::vector<std::string> open;
    for (const json::Value& d : *member(dialogs, "dialogs").as_array()) {
      if (member(d, "open") == json::Value(true)) open.push_back(text(member(d, "caption")));
    }
    return open;
  }
  // The start's box tells the user a file remains (and nothing else is up); it is closed as a user would.
  static void close_recovery_box(LiveConsole& console) {
    EXPECT_EQ(open_boxes(console), std::vector<std::string>{"Collected files need recovery"});
    EXPECT_TRUE(ok(console.ask(R"({"op":"answer_dialogs","with":"ok"})")));
    ASSERT_TRUE(ok(console.ask(R"({"op":"idle"})")));
  }
  // The status command's count of files still to restore, as written.
  static std::string pending_files(LiveConsole& console) {
    const json::Value status = console.ask(R"({"op":"invoke","label":"settings","cmd":"yib_retired_status"})");
    EXPECT_TRUE(ok(status)) << json::write_compact(status);
    return json::write_compact(member(member(status, "result"), "pendingFiles"));
  }
};

TEST_F(OrganizerStaleRenameTest, AStaleRenameFailsAloneAndTheGoodRecordComesBack) {
  write_file(data("box") / "good.txt", "kept safe");
  const std::string stale = stale_record("stale.txt", "{}");
  const std::string marked = stale_record("stale.txt", R"({"recovery":true})");
  const std::string good = R"({"origin":")" + (desktop() / "good.txt").string() + R"(","stored":")" +
                           (data("box") / "good.txt").string() + R"(","item":{},"previous":null})";
  write_file(data("organizer-files.json"), "[" + stale + "," + good + "]");

  LiveConsole console(env(), {"--virtual-time"});
  start(console);
  close_recovery_box(console);

  EXPECT_EQ(read_file(desktop() / "good.txt"), "kept safe");
  EXPECT_FALSE(fs::exists(data("box") / "good.txt"));
  // Only the stale record stays, marked, its unfinished rename kept for a later try.
  EXPECT_EQ(read_file(data("organizer-files.json")), "[" + marked + "]");
  const auto report = json::parse(read_file(data("organizer-recovery.json")));
  ASSERT_TRUE(report) << read_file(data("organizer-recovery.json"));
  EXPECT_EQ(json::write_compact(member(*report, "failedPaths")),
            json::write_compact(json::Value(json::Array{json::Value((desktop() / "stale.txt").string())})));
  EXPECT_EQ(json::write_compact(member(*report, "restoredPaths")),
            json::write_compact(json::Value(json::Array{json::Value((desktop() / "good.txt").string())})));
  const json::Array* errors = member(*report, "errors").as_array();
  ASSERT_TRUE(errors && errors->size() == 1u) << json::write_compact(*report);
  EXPECT_TRUE(text(errors->front()).starts_with("stale.txt: ")) << text(errors->front());

  EXPECT_EQ(pending_files(console), "1");
  // Recovery refuses while the record remains, naming it.
  const json::Value recover = console.ask(R"({"op":"invoke","label":"settings","cmd":"yib_retired_recover"})");
  EXPECT_FALSE(ok(recover)) << json::write_compact(recover);
  EXPECT_TRUE(text(member(recover, "error")).starts_with("Some collected files could not be restored; update paused: stale.txt: "))
      << json::write_compact(recover);
  EXPECT_EQ(member(console.ask(R"({"op":"quit"})"), "code"), json::Value::integer(0));
  EXPECT_EQ(read_file(data("organizer-files.json")), "[" + marked + "]");
}

// The user puts the lost file back on the desktop and presses Recover: the file is where it belongs, so the
// record is done, updates go on, and the next start has nothing to tell.
TEST_F(OrganizerStaleRenameTest, TheLostFilePutBackByHandClearsItsRecord) {
  write_file(data("organizer-files.json"), "[" + stale_record("one.txt", "{}") + "]");
  {
    LiveConsole console(env(), {"--virtual-time"});
    start(console);
    close_recovery_box(console);
    EXPECT_EQ(pending_files(console), "1");

    write_file(desktop() / "one.txt", "put back by hand");
    // The recover command is the update gate: it passes once nothing remains.
    const json::Value recover = console.ask(R"({"op":"invoke","label":"settings","cmd":"yib_retired_recover"})");
    EXPECT_TRUE(ok(recover)) << json::write_compact(recover);
    EXPECT_EQ(pending_files(console), "0");
    EXPECT_EQ(read_file(data("organizer-files.json")), "[]");
    EXPECT_EQ(member(console.ask(R"({"op":"quit"})"), "code"), json::Value::integer(0));
  }
  LiveConsole again(env(), {"--virtual-time"});
  start(again);
  EXPECT_EQ(open_boxes(again), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(data("organizer-recovery.json")));
  EXPECT_EQ(read_file(desktop() / "one.txt"), "put back by hand");
  EXPECT_EQ(member(again.ask(R"({"op":"quit"})"), "code"), json::Value::integer(0));
}

}  // namespace
