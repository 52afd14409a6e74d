#include <gtest/gtest.h>

#include "base/fatal.h"
#include "base/fs.h"
#include "base/thread.h"
#include "organizer/file_moves.h"
#include "organizer/records.h"
#include "organizer/restore.h"

#include "organizer_fixture.h"
#include "platform/kobj.h"

namespace {

using namespace orgtest;

class RestoreTest : public OrganizerTest {};

// One pass over every kind of record: back to a free origin, back under a numbered name, already back,
// dropped, kept for recovery, and back into an origin folder that had been deleted.
TEST_F(RestoreTest, PassRestoresDropsAndKeepsRecords) {
  const stdfs::path desk = profile_ / "Desktop";
  const stdfs::path box = data() / "box";
  write_text(box / "free.txt", "free");
  write_text(box / "taken.pdf", "copy");
  write_text(desk / "taken.pdf", "other");
  write_text(desk / "taken（收纳恢复 1）.pdf", "other too");
  write_text(desk / "back.txt", "back");
  stdfs::create_directories(desk);
  write_text(box / "deep.txt", "deep");
  const stdfs::path gone_box = data() / "gone-box";

  const std::string kept_item = "{\"name\":\"lost\",\"recovery\":false}";
  write_records("[" + OrganizerTest::rec(desk / "free.txt", box / "free.txt") + "," +
                OrganizerTest::rec(desk / "taken.pdf", box / "taken.pdf") + "," +
                OrganizerTest::rec(desk / "back.txt", box / "back.txt") + "," +
                OrganizerTest::rec(desk / "dropped.txt", box / "dropped.txt") + "," +
                OrganizerTest::rec(desk / "lost.txt", gone_box / "lost.txt", kept_item) + "," +
                OrganizerTest::rec(profile_ / "Desktop" / "removed" / "sub" / "deep.txt", box / "deep.txt") + "]");

  auto report = organizer::organizer_restore_all_json();
  ASSERT_TRUE(report.has_value()) << report.error();
  const std::string d = desk.string();
  EXPECT_EQ(json::write_compact(*report),
            "{\"conflicts\":[\"" + d + "/taken（收纳恢复 2）.pdf\"],\"deletedPaths\":[\"" + d +
                "/dropped.txt\"],\"errors\":[\"lost.txt: Neither the original nor the organized file was found; the "
                "record was kept\"],\"failedPaths\":[\"" + d + "/lost.txt\"],\"moved\":0,\"restored\":4,"
                "\"restoredPaths\":[\"" + d + "/free.txt\",\"" + d + "/taken.pdf\",\"" + d + "/back.txt\",\"" +
                (profile_ / "Desktop" / "removed" / "sub" / "deep.txt").string() + "\"]}");
  EXPECT_EQ(read_text(desk / "free.txt"), "free");
  EXPECT_EQ(read_text(desk / "taken.pdf"), "other");
  EXPECT_EQ(read_text(desk / "taken（收纳恢复 2）.pdf"), "copy");
  EXPECT_EQ(read_text(profile_ / "Desktop" / "removed" / "sub" / "deep.txt"), "deep");
  EXPECT_FALSE(stdfs::exists(box / "free.txt"));
  // Only the failed record stays, marked for recovery, the rest of its item as it was.
  EXPECT_EQ(read_text(records()), "[" + OrganizerTest::rec(desk / "lost.txt", gone_box / "lost.txt",
                                                           "{\"name\":\"lost\",\"recovery\":true}") + "]");

  // The kept record fails again with the same text, in Chinese when the UI is.
  platform::env::set("YIB_LANG", "zh");
  auto again = organizer::organizer_restore_all();
  ASSERT_TRUE(again.has_value());
  ASSERT_EQ(again->errors.size(), 1u);
  EXPECT_EQ(again->errors[0], "lost.txt：原文件与收纳文件均未找到，保留记录");
  EXPECT_EQ(again->restored, 0);
}

TEST_F(RestoreTest, NoRecordsFileGivesAnEmptyReportAndCreatesNothing) {
  write_text(recovery(), "{\"errors\":[\"old\"]}");
  auto report = organizer::organizer_restore_all_json();
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(json::write_compact(*report),
            "{\"conflicts\":[],\"deletedPaths\":[],\"errors\":[],\"failedPaths\":[],\"moved\":0,\"restored\":0,"
            "\"restoredPaths\":[]}");
  EXPECT_FALSE(stdfs::exists(records()));
  organizer::write_recovery_report(report);
  EXPECT_FALSE(stdfs::exists(recovery()));
}

TEST_F(RestoreTest, DamagedRecordsMoveNothingAndFailTheCall) {
  write_text(data() / "box" / "a.txt", "a");
  const std::string text = "\xEF\xBB\xBF[" + OrganizerTest::rec(profile_ / "Desktop" / "a.txt", data() / "box" / "a.txt") + "]";
  write_records(text);
  auto report = organizer::organizer_restore_all_json();
  ASSERT_FALSE(report.has_value());
  EXPECT_TRUE(report.error().starts_with("Organizer records are damaged; no files were moved: "));
  EXPECT_TRUE(stdfs::exists(data() / "box" / "a.txt"));
  EXPECT_EQ(read_text(records()), text);
  organizer::write_recovery_report(report);
  EXPECT_EQ(read_text(recovery()), json::write_compact(json::Object{{"errors", json::Array{json::Value(report.error())}}}));
}

// Two records of one origin: the first restore takes both out of the file; the second copy comes back too,
// under a numbered name. Every record restored leaves "[]" and no recovery report.
TEST_F(RestoreTest, SameOriginTwiceAndEverythingRestored) {
  write_text(data() / "box1" / "n.txt", "one");
  write_text(data() / "box2" / "n.txt", "two");
  write_records("[" + OrganizerTest::rec(profile_ / "Desktop" / "n.txt", data() / "box1" / "n.txt") + "," +
                OrganizerTest::rec(profile_ / "Desktop" / "n.txt", data() / "box2" / "n.txt") + "]");
  write_text(recovery(), "{\"errors\":[\"old\"]}");
  auto report = organizer::organizer_restore_all_json();
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->find("restored")->as_number()->text, "2");
  EXPECT_EQ(read_text(profile_ / "Desktop" / "n.txt"), "one");
  EXPECT_EQ(read_text(profile_ / "Desktop" / "n（收纳恢复 1）.txt"), "two");
  EXPECT_EQ(read_text(records()), "[]");
  organizer::write_recovery_report(report);
  EXPECT_FALSE(stdfs::exists(recovery()));
}

// Two records of one origin whose second copy cannot come back (its move fails): the first restore takes
// only its own record out; the other stays, marked for recovery, and the count of pending files says so.
TEST_F(RestoreTest, SameOriginRecordsLeaveOnlyForTheirOwnFiles) {
  const stdfs::path origin = pub_desktop() / "n.txt";
  stdfs::remove(origin);
  write_text(data() / "box1" / "n.txt", "one");
  write_text(data() / "box2" / "n.txt", "two");
  int moves = 0;
  organizer::set_elevated_move([&](const organizer::Path& from, const organizer::Path& to) -> base::Result<void> {
    if (++moves > 1) return base::err(std::string("denied"));
    stdfs::rename(from, to);
    return {};
  });
  write_records("[" + OrganizerTest::rec(origin, data() / "box1" / "n.txt") + "," +
                OrganizerTest::rec(origin, data() / "box2" / "n.txt") + "]");
  auto report = organizer::organizer_restore_all();
  ASSERT_TRUE(report.has_value()) << report.error();
  EXPECT_EQ(report->restored, 1);
  EXPECT_EQ(report->errors, std::vector<std::string>{"n.txt: denied"});
  EXPECT_EQ(read_text(origin), "one");
  EXPECT_EQ(read_text(data() / "box2" / "n.txt"), "two");
  EXPECT_EQ(read_text(records()),
            "[" + OrganizerTest::rec(origin, data() / "box2" / "n.txt", "{\"recovery\":true}") + "]");
  EXPECT_EQ(organizer::organizer_pending_files(), 1u);
  stdfs::remove(origin);
}

// A write of the records that fails: the call fails with the write's text, the moved files stay where
// they are, the records file holds its last good write, and the next pass finds the files back in place.
TEST_F(RestoreTest, FailedWriteEndsThePassAndTheNextPassFinishes) {
  write_text(data() / "box" / "a.txt", "a");
  write_text(data() / "box" / "b.txt", "b");
  const stdfs::path b_origin = pub_desktop() / "b.txt";
  const std::string before = "[" + OrganizerTest::rec(profile_ / "Desktop" / "a.txt", data() / "box" / "a.txt") + "," +
                             OrganizerTest::rec(b_origin, data() / "box" / "b.txt") + "]";
  write_records(before);
  const stdfs::path temp = base::fs::temp_path_for(records());
  organizer::set_elevated_move([&](const stdfs::path& from, const stdfs::path& to) -> base::Result<void> {
    stdfs::rename(from, to);
    stdfs::create_directories(temp);  // the next write of the records cannot make its temporary
    return {};
  });
  auto report = organizer::organizer_restore_all_json();
  ASSERT_FALSE(report.has_value());
  EXPECT_NE(report.error().find("os error"), std::string::npos) << report.error();
  EXPECT_EQ(read_text(profile_ / "Desktop" / "a.txt"), "a");
  EXPECT_EQ(read_text(b_origin), "b");
  EXPECT_EQ(read_text(records()), before);

  stdfs::remove(temp);
  auto next = organizer::organizer_restore_all();
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_EQ(next->restored, 2);
  EXPECT_TRUE(next->conflicts.empty());
  EXPECT_TRUE(next->errors.empty());
  EXPECT_EQ(read_text(records()), "[]");
  stdfs::remove(b_origin);
}

// A pass cut off between two writes of the records file (the process killed): the files it moved are back
// while their records still stand. The next pass counts them as restored, moves nothing twice and makes
// no numbered copy; the records file ends empty.
TEST_F(RestoreTest, APassCutOffBetweenWritesResumesWithoutDuplicates) {
  const stdfs::path desk = profile_ / "Desktop";
  constexpr int kRecords = 150;
  std::string all = "[";
  for (int i = 0; i < kRecords; ++i) {
    const std::string name = "f" + std::to_string(i) + ".txt";
    write_text(i < 100 ? desk / name : data() / "box" / name, name);
    all += OrganizerTest::rec(desk / name, data() / "box" / name) + (i + 1 < kRecords ? "," : "]");
  }
  write_records(all);
  auto report = organizer::organizer_restore_all();
  ASSERT_TRUE(report.has_value()) << report.error();
  EXPECT_EQ(report->restored, kRecords);
  EXPECT_TRUE(report->conflicts.empty());
  EXPECT_TRUE(report->errors.empty());
  EXPECT_EQ(read_text(records()), "[]");
  int on_desk = 0;
  for (const auto& entry : stdfs::directory_iterator(desk)) {
    EXPECT_EQ(read_text(entry.path()), entry.path().filename().string());
    ++on_desk;
  }
  EXPECT_EQ(on_desk, kRecords);
}

// Records that point out of the desktops and the collection folder, as written or through a link, fail
// and stay; their unfinished rename is not settled either.
TEST_F(RestoreTest, RecordsOutsideTheDesktopsAndTheCollectionStay) {
  const stdfs::path desk = profile_ / "Desktop";
  write_text(profile_ / "elsewhere" / "x.txt", "x");
  write_text(data() / "box" / "y.txt", "y");
  stdfs::create_directories(desk);
  stdfs::create_directory_symlink(profile_ / "elsewhere", desk / "link");
  const std::string previous = "{\"origin\":\"" + (desk / "p.txt").string() + "\",\"stored\":\"" +
                               (data() / "box" / "p.txt").string() + "\",\"item\":{},\"previous\":\"" +
                               (profile_ / "elsewhere" / "x.txt").string() + "\"}";
  write_records("[" + OrganizerTest::rec(desk / "x.txt", profile_ / "elsewhere" / "x.txt") + "," +
                OrganizerTest::rec(desk / "link" / "y.txt", data() / "box" / "y.txt") + "," +
                OrganizerTest::rec(profile_ / "Startup" / "y.txt", data() / "box" / "y.txt") + "," + previous + "]");
  auto report = organizer::organizer_restore_all();
  ASSERT_TRUE(report.has_value()) << report.error();
  EXPECT_EQ(report->restored, 0);
  ASSERT_EQ(report->errors.size(), 4u);
  for (const std::string& e : report->errors) {
    EXPECT_TRUE(e.ends_with(": The record's path lies outside the desktops and the collection folder; nothing was moved")) << e;
  }
  EXPECT_EQ(read_text(profile_ / "elsewhere" / "x.txt"), "x");
  EXPECT_EQ(read_text(data() / "box" / "y.txt"), "y");
  EXPECT_FALSE(stdfs::exists(profile_ / "elsewhere" / "y.txt"));
  EXPECT_FALSE(stdfs::exists(profile_ / "Startup"));
  EXPECT_FALSE(stdfs::exists(data() / "box" / "p.txt"));
  EXPECT_NE(read_text(records()).find("\"previous\":\"" + (profile_ / "elsewhere" / "x.txt").string()), std::string::npos);
}

// A record whose unfinished rename lost its file at both places (deleted by hand) fails alone: it stays,
// marked and with its `previous`, the records around it restore and settle, the count and the gate answer
// naming it, and once the file is back at the old place the next pass finishes the rename and restores it.
TEST_F(RestoreTest, AnUnsettledRenameFailsAloneAndTheOthersRestore) {
  const stdfs::path desk = profile_ / "Desktop";
  const stdfs::path box = data() / "box";
  write_text(box / "a.txt", "a");
  write_text(box / "old-b.txt", "b");
  stdfs::create_directories(desk);
  const auto renamed = [&](const std::string& name, std::string_view item) {
    return "{\"origin\":\"" + (desk / name).string() + "\",\"stored\":\"" + (box / name).string() +
           "\",\"item\":" + std::string(item) + ",\"previous\":\"" + (box / ("old-" + name)).string() + "\"}";
  };
  // And one whose file stands at both places: neither copy is touched.
  write_text(box / "old-both.txt", "old");
  write_text(box / "both.txt", "new");
  write_records("[" + OrganizerTest::rec(desk / "a.txt", box / "a.txt") + "," + renamed("gone.txt", "{}") + "," +
                renamed("both.txt", "{}") + "," + renamed("b.txt", "{}") + "]");

  auto report = organizer::organizer_restore_all();
  ASSERT_TRUE(report.has_value()) << report.error();
  EXPECT_EQ(report->restored_paths, (std::vector<std::string>{(desk / "a.txt").string(), (desk / "b.txt").string()}));
  EXPECT_EQ(report->failed_paths, (std::vector<std::string>{(desk / "gone.txt").string(), (desk / "both.txt").string()}));
  ASSERT_EQ(report->errors.size(), 2u);
  EXPECT_TRUE(report->errors[0].starts_with("gone.txt: ")) << report->errors[0];
  EXPECT_NE(report->errors[0].find("os error"), std::string::npos) << report->errors[0];
  EXPECT_EQ(report->errors[1], "both.txt: Rename recovery found a name conflict; the record was kept");
  EXPECT_EQ(read_text(desk / "a.txt"), "a");
  EXPECT_EQ(read_text(desk / "b.txt"), "b");
  EXPECT_EQ(read_text(box / "old-both.txt"), "old");
  EXPECT_EQ(read_text(box / "both.txt"), "new");
  EXPECT_EQ(read_text(records()),
            "[" + renamed("gone.txt", "{\"recovery\":true}") + "," + renamed("both.txt", "{\"recovery\":true}") + "]");
  EXPECT_EQ(organizer::organizer_pending_files(), 2u);
  auto gate = organizer::organizer_update_gate();
  ASSERT_FALSE(gate.has_value());
  EXPECT_TRUE(gate.error().starts_with("Some collected files could not be restored; update paused: gone.txt: "))
      << gate.error();

  write_text(box / "old-gone.txt", "found again");
  stdfs::remove(box / "old-both.txt");
  auto next = organizer::organizer_restore_all();
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_EQ(next->restored, 2);
  EXPECT_TRUE(next->errors.empty());
  EXPECT_EQ(read_text(desk / "gone.txt"), "found again");
  EXPECT_EQ(read_text(desk / "both.txt"), "new");
  EXPECT_EQ(read_text(records()), "[]");
}

// The user puts a file back at its origin by hand while its record still holds an unfinished rename. Only
// when the file is at neither collected place does the record count as restored and leave the file; a
// rename that finds a file at both places, or whose move fails while its file is still there, fails alone
// with every copy untouched, the origin's included.
TEST_F(RestoreTest, AnUnsettledRenameWhoseFileIsBackAtItsOriginIsRestoredOnlyWhenLost) {
  const stdfs::path desk = profile_ / "Desktop";
  const stdfs::path box = data() / "box";
  struct Case {
    std::string name;
    std::vector<stdfs::path> collected;  // files at the collected places, under their own names as text
    stdfs::path stored;
    bool restored;
    std::string error;  // the text after "<name>: ", or a part of it when it is the system's
  };
  const std::vector<Case> cases = {
      {"lost.txt", {}, box / "lost.txt", true, ""},
      {"both.txt", {box / "old-both.txt", box / "both.txt"}, box / "both.txt", false,
       "Rename recovery found a name conflict; the record was kept"},
      // The new place's folder is gone, so the rename cannot be finished while the file is still there.
      {"held.txt", {box / "old-held.txt"}, data() / "gone-box" / "held.txt", false, "os error"},
  };
  const auto renamed = [&](const Case& c, std::string_view item) {
    return "{\"origin\":\"" + (desk / c.name).string() + "\",\"stored\":\"" + c.stored.string() +
           "\",\"item\":" + std::string(item) + ",\"previous\":\"" + (box / ("old-" + c.name)).string() + "\"}";
  };
  stdfs::create_directories(box);
  std::string all = "[";
  for (const Case& c : cases) {
    write_text(desk / c.name, "put back by hand");
    for (const stdfs::path& p : c.collected) write_text(p, p.filename().string());
    all += renamed(c, "{}") + ",";
  }
  all.back() = ']';
  write_records(all);

  auto report = organizer::organizer_restore_all();
  ASSERT_TRUE(report.has_value()) << report.error();
  std::vector<std::string> restored;
  std::vector<std::string> failed;
  std::string kept = "[";
  for (const Case& c : cases) {
    (c.restored ? restored : failed).push_back((desk / c.name).string());
    if (!c.restored) kept += renamed(c, "{\"recovery\":true}") + ",";
    EXPECT_EQ(read_text(desk / c.name), "put back by hand") << c.name;
    for (const stdfs::path& p : c.collected) EXPECT_EQ(read_text(p), p.filename().string()) << c.name;
  }
  kept.back() = ']';
  EXPECT_EQ(report->restored_paths, restored);
  EXPECT_EQ(report->failed_paths, failed);
  EXPECT_TRUE(report->conflicts.empty());
  ASSERT_EQ(report->errors.size(), failed.size());
  for (std::size_t i = 0, e = 0; i < cases.size(); ++i) {
    if (cases[i].restored) continue;
    const std::string& error = report->errors[e++];
    EXPECT_TRUE(error.starts_with(cases[i].name + ": ")) << error;
    EXPECT_NE(error.find(cases[i].error), std::string::npos) << error;
  }
  EXPECT_EQ(read_text(records()), kept);
  EXPECT_EQ(organizer::organizer_pending_files(), failed.size());
}

TEST_F(RestoreTest, ItemsThatAreNotObjectsAreMarkedWherePossible) {
  write_records("[[\"" + (profile_ / "Desktop" / "a").string() + "\",\"" + (data() / "gone" / "a").string() + "\",null],[\"" +
                (profile_ / "Desktop" / "b").string() + "\",\"" + (data() / "gone" / "b").string() + "\",[1]]]");
  auto report = organizer::organizer_restore_all();
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->failed_paths.size(), 2u);
  const std::string text = read_text(records());
  EXPECT_NE(text.find("\"item\":{\"recovery\":true}"), std::string::npos) << text;
  EXPECT_NE(text.find("\"item\":[1]"), std::string::npos) << text;
}

// The records file is outside input: a record whose paths are relative or climb with ".." moves nothing
// (not even its unfinished rename) and stays, marked, with the rest of the pass going on.
TEST_F(RestoreTest, RecordPathsThatEscapeTheirFolderMoveNothing) {
  const stdfs::path desk = profile_ / "Desktop";
  const stdfs::path box = data() / "box";
  write_text(box / "x.txt", "collected");
  write_text(box / "ok.txt", "fine");
  stdfs::create_directories(desk);
  const stdfs::path startup = profile_ / "Startup";
  stdfs::create_directories(startup);
  struct Case {
    std::string name;
    std::string record;
  };
  const auto prev = [](const stdfs::path& o, const stdfs::path& s, const stdfs::path& p) {
    return "{\"origin\":\"" + o.string() + "\",\"stored\":\"" + s.string() + "\",\"item\":{},\"previous\":\"" +
           p.string() + "\"}";
  };
  const std::vector<Case> cases = {
      {"origin climbs out of the desktop", OrganizerTest::rec(desk / ".." / "Startup" / "x.txt", box / "x.txt")},
      {"relative origin", OrganizerTest::rec("Startup/x.txt", box / "x.txt")},
      {"relative stored", OrganizerTest::rec(desk / "y.txt", "box/x.txt")},
      {"stored climbs", OrganizerTest::rec(desk / "z.txt", box / ".." / "box" / "x.txt")},
      {"previous climbs", prev(desk / "w.txt", box / "w.txt", box / ".." / "box" / "x.txt")},
  };
  std::string all = "[";
  for (const Case& c : cases) all += c.record + ",";
  all += OrganizerTest::rec(desk / "ok.txt", box / "ok.txt") + "]";
  write_records(all);

  auto report = organizer::organizer_restore_all();
  ASSERT_TRUE(report.has_value()) << report.error();
  EXPECT_EQ(report->restored, 1);
  ASSERT_EQ(report->errors.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_TRUE(report->errors[i].ends_with(": The record's path is not a full path or climbs with ..; the record was kept"))
        << cases[i].name << ": " << report->errors[i];
  }
  EXPECT_EQ(read_text(box / "x.txt"), "collected");
  EXPECT_EQ(read_text(desk / "ok.txt"), "fine");
  EXPECT_TRUE(stdfs::is_empty(startup));
  EXPECT_FALSE(stdfs::exists(box / "w.txt"));
  // Every refused record stays, marked, the unfinished rename with its `previous`.
  std::string want = "[";
  for (const Case& c : cases) {
    std::string r = c.record;
    r.replace(r.find("\"item\":{}"), 9, "\"item\":{\"recovery\":true}");
    want += r + ",";
  }
  want.back() = ']';
  EXPECT_EQ(read_text(records()), want);
}

TEST(UniqueTargetName, NumberedNames) {
  const stdfs::path dir = stdfs::temp_directory_path() / ("yib-org-names-" + std::to_string(::getpid()));
  stdfs::remove_all(dir);
  for (const char* n : {"report.pdf", "archive.tar.gz", ".profile", "name.", "free.txt"}) write_text(dir / n, "");
  stdfs::create_directories(dir / "Photos");
  write_text(dir / "report（收纳恢复 1）.pdf", "");
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"report.pdf", "report（收纳恢复 2）.pdf"},    {"archive.tar.gz", "archive.tar（收纳恢复 1）.gz"},
      {".profile", ".profile（收纳恢复 1）"},         {"Photos", "Photos（收纳恢复 1）"},
      {"name.", "name（收纳恢复 1）."},               {"new.txt", "new.txt"},
  };
  for (const Case& c : cases) EXPECT_EQ(organizer::unique_target_name(dir, c.name), dir / c.want) << c.name;
  stdfs::remove_all(dir);
}

TEST(OrganizerPaths, SamePathAndKeys) {
  EXPECT_TRUE(organizer::same_path("C:\\Users\\a\\.\\x.txt", "c:/Users//a/x.txt"));
  EXPECT_TRUE(organizer::same_path("/home/a/./b", "/home//a/b/"));
  EXPECT_FALSE(organizer::same_path("/home/A/b", "/home/a/b"));
  EXPECT_FALSE(organizer::same_path("/a/b", "a/b"));
  EXPECT_EQ(organizer::organizer_path_key("//?/C:/Users/ÄB/Ω/"), "c:\\users\\äb\\ω");
}

class MoveTest : public OrganizerTest {};

TEST_F(MoveTest, PublicDesktopMovesGoThroughTheElevatedMove) {
  write_text(data() / "a.txt", "a");
  const stdfs::path target = pub_desktop() / "sub" / "a.txt";
  EXPECT_TRUE(organizer::is_under_public_desktop(target));
  EXPECT_TRUE(organizer::is_under_public_desktop(pub_desktop()));
  EXPECT_FALSE(organizer::is_under_public_desktop(pub_desktop().string() + "2/a.txt"));

  EXPECT_EQ(organizer::move_managed_file(data() / "a.txt", target).error(), "The system file operation is unavailable");
  organizer::set_elevated_move([](const stdfs::path&, const stdfs::path&) -> base::Result<void> { base::fatal("boom"); });
  EXPECT_EQ(organizer::move_managed_file(data() / "a.txt", target).error(),
            "The system file operation thread panicked");
  int calls = 0;
  organizer::set_elevated_move([&](const stdfs::path& from, const stdfs::path& to) -> base::Result<void> {
    ++calls;
    stdfs::create_directories(to.parent_path());
    stdfs::rename(from, to);
    return {};
  });
  ASSERT_TRUE(organizer::move_managed_file(data() / "a.txt", target).has_value());
  EXPECT_EQ(read_text(target), "a");
  write_text(data() / "b.txt", "b");
  EXPECT_EQ(organizer::move_managed_file(data() / "b.txt", target).error(),
            "The target already exists; the original file was kept");
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(stdfs::exists(data() / "b.txt"));
  // The plain move never replaces either.
  write_text(data() / "c.txt", "c");
  EXPECT_FALSE(organizer::move_managed_file(data() / "c.txt", data() / "b.txt").has_value());
  EXPECT_EQ(read_text(data() / "b.txt"), "b");
}

TEST_F(RestoreTest, UpdateGate) {
  EXPECT_TRUE(organizer::organizer_update_gate().has_value());
  write_records("[" + OrganizerTest::rec(profile_ / "Desktop" / "x.txt", data() / "gone" / "x.txt") + "," +
                OrganizerTest::rec(profile_ / "Desktop" / "y.txt", data() / "gone" / "y.txt") + "]");
  auto gate = organizer::organizer_update_gate();
  ASSERT_FALSE(gate.has_value());
  EXPECT_EQ(gate.error(),
            "Some collected files could not be restored; update paused: x.txt: Neither the original nor the organized "
            "file was found; the record was kept; y.txt: Neither the original nor the organized file was found; the "
            "record was kept");
  EXPECT_FALSE(stdfs::exists(recovery()));
  EXPECT_EQ(organizer::organizer_pending_files().value(), 2u);
}

TEST_F(RestoreTest, RecoveryReportKeepsErrorsSorted) {
  organizer::RestoreReport r;
  r.errors = {"a: e"};
  r.failed_paths = {"/a"};
  organizer::write_recovery_report(organizer::report_json(r));
  EXPECT_EQ(read_text(recovery()),
            "{\"conflicts\":[],\"deletedPaths\":[],\"errors\":[\"a: e\"],\"failedPaths\":[\"/a\"],\"moved\":0,"
            "\"restored\":0,\"restoredPaths\":[]}");
  organizer::write_recovery_report(base::err(std::string("whole \"call\"")));
  EXPECT_EQ(read_text(recovery()), "{\"errors\":[\"whole \\\"call\\\"\"]}");
  organizer::write_recovery_report(json::Value(json::Object{{"errors", json::Array{}}}));
  EXPECT_FALSE(stdfs::exists(recovery()));
  platform::env::remove("USERPROFILE");
  organizer::write_recovery_report(base::err(std::string("x")));  // no data folder: nothing happens
}

class LockTest : public OrganizerTest {};

TEST_F(LockTest, NamedMutexFollowsTheLowerCasedRecordsPath) {
  // FNV-1a 64 of "a" is af63dc4c8601ec8c.
  EXPECT_EQ(organizer::restore_mutex_name("A"), "Local\\QuillmereOrganizerFiles-af63dc4c8601ec8c");
  EXPECT_EQ(organizer::restore_mutex_name(""), "Local\\QuillmereOrganizerFiles-cbf29ce484222325");
  EXPECT_EQ(organizer::restore_mutex_name("/X/Ä"), organizer::restore_mutex_name("/x/ä"));
}

TEST_F(LockTest, AHolderThatFailedPoisonsTheLock) {
  auto t = base::spawn("poisoner", [] {
    auto lock = organizer::acquire_restore_lock();
    if (lock) base::fatal("failed while holding the restore lock");
  });
  ASSERT_TRUE(t.has_value());
  EXPECT_FALSE(t->join());
  EXPECT_EQ(organizer::acquire_restore_lock().error(), "poisoned lock: another task failed inside");
  EXPECT_EQ(organizer::organizer_restore_all().error(), "poisoned lock: another task failed inside");
  organizer::reset_restore_lock_for_testing();
  EXPECT_TRUE(organizer::acquire_restore_lock().has_value());
}

// A holder in this process or in another one keeps the lock only for the bounded wait: the caller then
// fails with the lock text, which tells a busy lock from every other failure.
TEST_F(LockTest, BusyLockIsWaitedForBoundedly) {
  {
    auto held = organizer::acquire_restore_lock();
    ASSERT_TRUE(held.has_value());
    std::optional<base::Result<organizer::RestoreLock>> outcome;
    auto other = base::spawn("second", [&] { outcome.emplace(organizer::acquire_restore_lock(50)); });
    ASSERT_TRUE(other.has_value());
    other->join();
    ASSERT_TRUE(outcome.has_value());
    ASSERT_FALSE(outcome->has_value());
    EXPECT_EQ(outcome->error(), "Could not acquire the organizer restore lock");
    EXPECT_TRUE(organizer::is_restore_lock_busy(outcome->error()));
  }
  // The named layer, held through a handle of its own as another process holds it.
  auto named = platform::kobj::create_named_mutex(organizer::restore_mutex_name(records()), false);
  ASSERT_TRUE(named.has_value());
  ASSERT_EQ(platform::kobj::wait_mutex(named->handle, 0), platform::kobj::WaitOutcome::Acquired);
  auto busy = organizer::acquire_restore_lock(50);
  ASSERT_FALSE(busy.has_value());
  EXPECT_TRUE(organizer::is_restore_lock_busy(busy.error()));
  ASSERT_TRUE(platform::kobj::release_mutex(named->handle).has_value());
  EXPECT_TRUE(organizer::acquire_restore_lock(50).has_value());
  EXPECT_FALSE(organizer::is_restore_lock_busy("poisoned lock: another task failed inside"));
}

// Without a profile there is no data folder and so no records file: nothing was collected, nothing fails.
TEST_F(LockTest, MissingProfileMeansNothingToRestore) {
  platform::env::remove("USERPROFILE");
  auto report = organizer::organizer_restore_all_json();
  ASSERT_TRUE(report.has_value()) << report.error();
  EXPECT_FALSE(organizer::restore_failed(report));
  EXPECT_EQ(organizer::organizer_pending_files().value(), 0u);
  EXPECT_TRUE(organizer::organizer_update_gate().has_value());
}

// One records file, one mutex, however its folder is spelled: through a link to the profile or with "."
// parts.
TEST_F(LockTest, NamedMutexFollowsTheCanonicalRecordsPath) {
  stdfs::create_directories(data());
  const stdfs::path link = profile_.string() + "-link";
  stdfs::remove(link);
  stdfs::create_directory_symlink(profile_, link);
  const std::string name = organizer::restore_mutex_name(records());
  EXPECT_EQ(organizer::restore_mutex_name(link / ".quillmere" / "organizer-files.json"), name);
  EXPECT_EQ(organizer::restore_mutex_name(profile_ / "." / ".quillmere" / "organizer-files.json"), name);
  EXPECT_NE(organizer::restore_mutex_name(profile_ / "other" / "organizer-files.json"), name);
  stdfs::remove(link);
}

}  // namespace
