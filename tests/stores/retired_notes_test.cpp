/*
 * Exercises reading the legacy note out of a store mirror and exporting it into a `retired-notes`
 * folder. `read_legacy_note` separates an absent or empty note, which gives no value, from a
 * malformed one, which gives an error. The export tests write a mirror into a per-test folder and
 * check that the file name is built from the first 8 bytes of the note's SHA-256 in lowercase hex.
 * They also check that an unchanged note reuses its file, that foreign files push the name to -1,
 * -2 and so on, and that an error follows once every name is taken.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "stores/retired_notes.h"

namespace {

namespace stdfs = std::filesystem;

json::Value mirror_with(json::Value entry) {
  // The mirror shape is {"keys":{"yib.notes.v1":entry},"v":1}. In the real format the entry is a
  // JSON text held as a string.
  return json::Object{{"keys", json::Object{{"yib.notes.v1", std::move(entry)}}}, {"v", json::Value::integer(1)}};
}

TEST(RetiredNotes, ReadLegacyNoteCases) {
  // A null mirror, a missing key, an empty entry and an empty text all mean no note rather than an
  // error.
  EXPECT_EQ(stores::read_legacy_note(json::Value()).value(), std::nullopt);
  EXPECT_EQ(stores::read_legacy_note(json::Object{{"keys", json::Object{}}}).value(), std::nullopt);
  EXPECT_EQ(stores::read_legacy_note(mirror_with("")).value(), std::nullopt);
  EXPECT_EQ(stores::read_legacy_note(mirror_with(R"({"text":""})")).value(), std::nullopt);
  EXPECT_EQ(stores::read_legacy_note(mirror_with(R"({"text":"buy fish food"})")).value(), "buy fish food");
  EXPECT_EQ(stores::read_legacy_note(mirror_with(json::Value::integer(3))).error(), "Invalid saved note");
  EXPECT_EQ(stores::read_legacy_note(mirror_with("{}")).error(), "Invalid saved note text");
  EXPECT_EQ(stores::read_legacy_note(mirror_with(R"({"text":5})")).error(), "Invalid saved note text");
  auto bad = stores::read_legacy_note(mirror_with("not json"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("Saved note could not be read: ")) << bad.error();
}

class NoteExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder is named after the running test, so tests in one process never share it.
    dir_ = stdfs::temp_directory_path() / ("yib-note-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_);
  }
  void TearDown() override { stdfs::remove_all(dir_); }
  void write_mirror(std::string_view note) {
    // The note object is written to compact text first and then stored as a string inside the
    // mirror, which is the layered form the reader expects.
    json::Value m = mirror_with(json::write_compact(json::Object{{"text", std::string(note)}}));
    std::ofstream(dir_ / "store.json", std::ios::binary) << json::write_compact(m);
  }
  std::string digits(std::string_view note) {
    auto d = base::crypto::sha256(note);
    // 8 digest bytes give 16 hex characters, so names look like `notes-` plus 16 hex digits plus
    // `.txt`.
    return base::text::hex_lower(std::string_view(reinterpret_cast<const char*>(d.data()), 8));
  }
  stdfs::path dir_;
};

TEST_F(NoteExportTest, NothingToExportCreatesNothing) {
  EXPECT_EQ(stores::export_retired_note(dir_).value(), std::nullopt);
  write_mirror("");
  EXPECT_EQ(stores::export_retired_note(dir_).value(), std::nullopt);
  EXPECT_FALSE(stdfs::exists(dir_ / "retired-notes"));
}

TEST_F(NoteExportTest, SameNoteSameFileOtherContentNextNumber) {
  write_mirror("first note");
  const stdfs::path expected = dir_ / "retired-notes" / ("notes-" + digits("first note") + ".txt");
  EXPECT_EQ(stores::export_retired_note(dir_).value(), expected);
  EXPECT_EQ(base::fs::read_file(expected).value(), "first note");
  // A file under the note's name that already holds the same text is reused and returned as is.
  EXPECT_EQ(stores::export_retired_note(dir_).value(), expected);  // found, not rewritten

  write_mirror("second note");
  const stdfs::path second = dir_ / "retired-notes" / ("notes-" + digits("second note") + ".txt");
  EXPECT_EQ(stores::export_retired_note(dir_).value(), second);
  EXPECT_TRUE(stdfs::exists(expected));

  // A foreign file under the note's name pushes it to -1, then -2.
  const std::string d = digits("third");
  write_mirror("third");
  // Files with other contents under the note's name and under -1 force the export on to -2.
  std::ofstream(dir_ / "retired-notes" / ("notes-" + d + ".txt")) << "foreign";
  std::ofstream(dir_ / "retired-notes" / ("notes-" + d + "-1.txt")) << "foreign";
  EXPECT_EQ(stores::export_retired_note(dir_).value(), dir_ / "retired-notes" / ("notes-" + d + "-2.txt"));
}

TEST_F(NoteExportTest, EveryNameTakenIsAnError) {
  const std::string d = digits("crowded");
  write_mirror("crowded");
  stdfs::create_directories(dir_ / "retired-notes");
  std::ofstream(dir_ / "retired-notes" / ("notes-" + d + ".txt")) << "x";
  // Together with the bare name, this fills all 1000 names (the bare name and -1 to -999), leaving
  // none free.
  for (int n = 1; n <= 999; ++n) {
    std::ofstream(dir_ / "retired-notes" / ("notes-" + d + "-" + std::to_string(n) + ".txt")) << "x";
  }
  EXPECT_EQ(stores::export_retired_note(dir_).error(), "Too many note export files");
}

}  // namespace
