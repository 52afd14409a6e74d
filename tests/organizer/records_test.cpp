/*
 * Checks the organizer's records document from text to disk: which JSON forms parse and which are
 * refused, the exact compact text that is written, and reading and writing the file through a
 * temporary. Parsing accepts objects or arrays of three or four elements, and rejects any damage
 * with a non-empty error. The file tests run under OrganizerTest, whose profile supplies the data
 * folder and the language. The last test takes an unfinished rename, a record with a previous
 * path, through three file states in one sequence, each step starting from the files and records
 * the step before left.
 */
#include <gtest/gtest.h>

#include "base/fs.h"
#include "organizer/records.h"
#include "organizer_fixture.h"

namespace {

using namespace orgtest;
using organizer::ManagedFile;

TEST(OrganizerRecords, AcceptedForms) {
  // Objects in any member order with other members ignored, and arrays of three or four elements.
  auto r = organizer::parse_organizer_records(
      " [ {\"item\":{\"b\":1,\"a\":2},\"x\":0,\"stored\":\"/s/a.txt\",\"origin\":\"/o/a.txt\"} ,\n"
      "\t[\"/o/b.txt\",\"/s/b.txt\",null,\"/s/old.txt\"], [\"/o/c\",\"/s/c\",7,null],"
      "{\"origin\":\"/o/d\",\"stored\":\"/s/d\",\"item\":[],\"previous\":null} ]\r\n");
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->size(), 4u);
  EXPECT_EQ((*r)[0].origin, "/o/a.txt");
  EXPECT_EQ((*r)[0].stored, "/s/a.txt");
  // Item keys come back sorted: {"b":1,"a":2} is written as {"a":2,"b":1}.
  EXPECT_EQ(json::write_compact((*r)[0].item), "{\"a\":2,\"b\":1}");
  EXPECT_FALSE((*r)[0].previous.has_value());
  // The four-element array supplies previous as its fourth element, and its null third element
  // becomes a null item.
  EXPECT_EQ((*r)[1].previous, stdfs::path("/s/old.txt"));
  EXPECT_TRUE((*r)[1].item.is_null());
  EXPECT_FALSE((*r)[2].previous.has_value());
  EXPECT_FALSE((*r)[3].previous.has_value());
  // A name repeated inside the opaque item is the item's own business.
  EXPECT_TRUE(organizer::parse_organizer_records(
                  "[{\"origin\":\"/o\",\"stored\":\"/s\",\"item\":{\"origin\":1,\"origin\":2}}]")
                  .has_value());
}

TEST(OrganizerRecords, DamagedForms) {
  // One damaged form per entry, in order: empty text, a leading byte order mark, a bare object,
  // trailing text, each required member missing in turn, a non-string origin, a numeric previous,
  // a repeated origin, a repeated item after a string that holds a brace, arrays of two and five
  // elements, and a string element.
  const char* cases[] = {
      "",
      "\xEF\xBB\xBF[]",
      "{}",
      "[] x",
      "[{\"stored\":\"/s\",\"item\":{}}]",
      "[{\"origin\":\"/o\",\"item\":{}}]",
      "[{\"origin\":\"/o\",\"stored\":\"/s\"}]",
      "[{\"origin\":1,\"stored\":\"/s\",\"item\":{}}]",
      "[{\"origin\":\"/o\",\"stored\":\"/s\",\"item\":{},\"previous\":3}]",
      "[{\"origin\":\"/o\",\"origin\":\"/p\",\"stored\":\"/s\",\"item\":{}}]",
      "[{\"origin\":\"/o\",\"stored\":\"/s\",\"item\":{\"k\":\"}\"},\"item\":{}}]",
      "[[\"/o\",\"/s\"]]",
      "[[\"/o\",\"/s\",{},null,1]]",
      "[\"/o\"]",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto r = organizer::parse_organizer_records(text);
    EXPECT_FALSE(r.has_value());
    // Checked only on failure, so error() is never read from a success; every refusal must carry a
    // reason.
    if (!r) {
      EXPECT_FALSE(r.error().empty());
    }
  }
}

TEST(OrganizerRecords, WrittenTextIsCompactInFieldOrder) {
  std::vector<ManagedFile> list;
  // The first record's paths hold a quote, a backslash, a newline and Chinese text: the expected
  // output escapes the first three and keeps the Chinese characters as they are.
  list.push_back({"/o/\"q\"\\a.txt", "/s/文件\n.txt", json::Object{{"z", json::Value(true)}, {"a", json::Value()}}, {}});
  list.push_back({"/o/b", "/s/b", json::Value(), stdfs::path("/s/old")});
  auto text = organizer::format_organizer_records(list);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "[{\"origin\":\"/o/\\\"q\\\"\\\\a.txt\",\"stored\":\"/s/文件\\n.txt\",\"item\":{\"a\":null,\"z\":true},"
            "\"previous\":null},{\"origin\":\"/o/b\",\"stored\":\"/s/b\",\"item\":null,\"previous\":\"/s/old\"}]");
  EXPECT_EQ(organizer::format_organizer_records({}).value(), "[]");
  // A lone 0xFF byte is not valid UTF-8, so formatting the whole list fails.
  list.push_back({std::string("/o/\xFF"), "/s", json::Value(), {}});
  EXPECT_EQ(organizer::format_organizer_records(list).error(), "path contains invalid UTF-8 characters");
}

class RecordsFileTest : public OrganizerTest {};

TEST_F(RecordsFileTest, WriteReplacesThroughItsTemporaryAndReadsBack) {
  const stdfs::path file = data() / "nested" / "organizer-files.json";
  std::vector<ManagedFile> list{{"/o/a", "/s/a", json::Object{}, {}}};
  ASSERT_TRUE(organizer::write_organizer_records(file, list).has_value());
  EXPECT_EQ(read_text(file), "[{\"origin\":\"/o/a\",\"stored\":\"/s/a\",\"item\":{},\"previous\":null}]");
  EXPECT_FALSE(stdfs::exists(base::fs::temp_path_for(file)));
  auto back = organizer::read_organizer_records(file);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->size(), 1u);
  // A missing file reads as an empty list, not as an error.
  EXPECT_TRUE(organizer::read_organizer_records(data() / "none.json").value().empty());
  // A failed write leaves the document as it was.
  stdfs::create_directories(base::fs::temp_path_for(file));
  EXPECT_FALSE(organizer::write_organizer_records(file, {}).has_value());
  EXPECT_EQ(organizer::read_organizer_records(file).value().size(), 1u);
}

TEST_F(RecordsFileTest, DamagedFileIsReportedWithItsPrefix) {
  write_records("{}");
  auto r = organizer::read_organizer_records(records());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("Organizer records are damaged; no files were moved: ")) << r.error();
  // The prefix follows YIB_LANG at the time of the read, so the same file gives the Chinese text
  // after the switch.
  platform::env::set("YIB_LANG", "zh");
  r = organizer::read_organizer_records(records());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("收纳记录损坏，未移动任何文件：")) << r.error();
}

// An unfinished rename: settled when only the old place holds the file, left unsettled for its record
// alone when both do or neither does; the file is rewritten only after a settle.
TEST_F(RecordsFileTest, UnfinishedRenamesAreSettled) {
  const stdfs::path s = data() / "store";
  const std::string text = "[{\"origin\":\"" + (profile_ / "a.txt").string() + "\",\"stored\":\"" +
                           (s / "new.txt").string() + "\",\"item\":{},\"previous\":\"" + (s / "old.txt").string() +
                           "\"}]";
  write_records(text);

  write_text(s / "old.txt", "A");
  write_text(s / "new.txt", "B");
  // With both old and new present, nothing is renamed: the record keeps previous, the conflict is
  // reported and the file text stays unchanged.
  auto both = organizer::read_organizer_records_settling(records());
  ASSERT_TRUE(both.has_value()) << both.error();
  ASSERT_EQ(both->unsettled.size(), 1u);
  EXPECT_EQ(both->unsettled[0].second, "Rename recovery found a name conflict; the record was kept");
  EXPECT_EQ(both->records[0].previous, s / "old.txt");
  EXPECT_EQ(read_text(records()), text);
  EXPECT_EQ(read_text(s / "old.txt"), "A");
  EXPECT_EQ(read_text(s / "new.txt"), "B");

  stdfs::remove(s / "old.txt");
  stdfs::remove(s / "new.txt");
  // With neither present, the rename attempt fails with a system error, reported for record index
  // 0, and the record stays as written.
  auto neither = organizer::read_organizer_records_settling(records());
  ASSERT_TRUE(neither.has_value()) << neither.error();
  ASSERT_EQ(neither->records.size(), 1u);
  EXPECT_EQ(neither->records[0].previous, s / "old.txt");
  ASSERT_EQ(neither->unsettled.size(), 1u);
  EXPECT_EQ(neither->unsettled[0].first, 0u);
  EXPECT_NE(neither->unsettled[0].second.find("os error"), std::string::npos) << neither->unsettled[0].second;
  EXPECT_EQ(read_text(records()), text);

  write_text(s / "old.txt", "A");
  // With only old present, the plain read settles as well: it renames old.txt onto new.txt, clears
  // previous and rewrites the file.
  auto settled = organizer::read_organizer_records(records());
  ASSERT_TRUE(settled.has_value()) << settled.error();
  EXPECT_FALSE((*settled)[0].previous.has_value());
  EXPECT_EQ(read_text(s / "new.txt"), "A");
  EXPECT_FALSE(stdfs::exists(s / "old.txt"));
  EXPECT_EQ(read_text(records()), "[{\"origin\":\"" + (profile_ / "a.txt").string() + "\",\"stored\":\"" +
                                      (s / "new.txt").string() + "\",\"item\":{},\"previous\":null}]");
}

}  // namespace
