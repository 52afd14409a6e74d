/*
 * Tests for the custom-fish file layer. Reading strips a UTF-8 byte order mark, refuses files over
 * kCustomFileCap and logs the line and column of bad JSON. Pond records and catalog lists are
 * validated by per-field rules, and serialize_pond writes a fixed member order that reads back as
 * the same pond. write_custom_json_atomic is exercised for its backup rule, its size cap and a
 * failure injected at each step of its write sequence. The remaining tests read the legacy list
 * from a store mirror and parse revision numbers out of snapshot file names. Each test builds its
 * files in the fixture's folder with put and inspects them with peek.
 */
#include "stores/custom_fish_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "custom_fish_fixture.h"

namespace {

using namespace fish_test;
namespace fs = base::fs;

// outcome folds a CustomRead into one string: the error code when the read failed, the compact
// JSON text when a document came back, or "<absent>" when the read succeeded but found no file.
std::string outcome(const stores::CustomRead& r) {
  if (!r) return r.error();
  return *r ? C(**r) : "<absent>";
}

TEST_F(FishTest, ReadingSkipsTheByteOrderMarkRefusesNonJsonAndIsCapped) {
  // The three leading bytes are the UTF-8 byte order mark. They are skipped, so the compact result
  // is just the object.
  put("a.json", "\xEF\xBB\xBF{\"x\":1}");
  EXPECT_EQ(outcome(stores::read_custom_json(file("a.json"))), R"({"x":1})");
  // A missing file is a successful read with no document, not an error.
  EXPECT_EQ(outcome(stores::read_custom_json(file("none.json"))), "<absent>");

  put("custom-fish.pond.v1.json", "");
  EXPECT_EQ(outcome(stores::read_custom_json(file("custom-fish.pond.v1.json"))), "CUSTOM_DATA_CORRUPT");
  EXPECT_TRUE(logged("custom_fish read_failed file=custom-fish.pond.v1.json line=1 column=1")) << log_.size();
  put("b.json", "{\n  \"a\": 1,\n  oops");
  EXPECT_EQ(outcome(stores::read_custom_json(file("b.json"))), "CUSTOM_DATA_CORRUPT");
  // The parser stops at "oops" on the third line, which starts after two spaces, so the position
  // is column 3.
  EXPECT_TRUE(logged("custom_fish read_failed file=b.json line=3 column=3"));

  // A file past the cap is refused without being read whole (a sparse file: no disk space needed).
  put("huge.json", "");
  // Growing the file with resize_file makes it sparse. The cap check is expected to refuse it by
  // size, before reading the contents.
  std::filesystem::resize_file(file("huge.json"), stores::kCustomFileCap + 1);
  const auto huge = stores::read_custom_json(file("huge.json"));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error(), "CUSTOM_TOO_LARGE");
  std::filesystem::resize_file(file("huge.json"), stores::kCustomFileCap);  // exactly the cap: read, not JSON
  // At exactly the cap the file is read, but its bytes are the zeros resize_file filled in, which
  // are not JSON.
  EXPECT_EQ(outcome(stores::read_custom_json(file("huge.json"))), "CUSTOM_DATA_CORRUPT");
}

TEST_F(FishTest, PondRecordsAreReadByTheirRules) {
  struct Case {
    const char* text;
    const char* expected;  // the fish as the answer lists them, or the failure
  };
  // Both the object form and the compact array form are accepted. In the array form each fish is a
  // nine-element tuple in the member order serialize_pond writes. Fields left out come back as
  // null or 0.0, and initialized defaults to true. The rules below refuse a missing progress,
  // progress above 86400 or below 0, a negative slot, a negative runtime (while -0.0 passes), an
  // empty or repeated id, a non-string displayId and a missing fish list. Schema 2 is unsupported,
  // but a malformed record is reported as corrupt first.
  const Case cases[] = {
      {R"({"schema":1,"fish":[{"id":"a","progress":5}]})",
       R"([{"displayId":null,"feedBonus":0.0,"id":"a","initialized":true,"progress":5.0,"runtime":0.0,"slot":null,)"
       R"("windowBonus":0.0,"windowRuntime":0.0}])"},
      {R"([1,3,[["a","d1",2,86400,1.5,0,0,0,false]]])",
       R"([{"displayId":"d1","feedBonus":0.0,"id":"a","initialized":false,"progress":86400.0,"runtime":1.5,"slot":2,)"
       R"("windowBonus":0.0,"windowRuntime":0.0}])"},
      {R"({"schema":1,"fish":[{"id":"a"}]})", "CUSTOM_DATA_CORRUPT"},
      {R"({"schema":1,"fish":[{"id":"a","progress":86400.5}]})", "CUSTOM_DATA_CORRUPT"},
      {R"({"schema":1,"fish":[{"id":"a","progress":-1}]})", "CUSTOM_DATA_CORRUPT"},
      {R"({"schema":1,"fish":[{"id":"a","progress":1,"slot":-1}]})", "CUSTOM_DATA_CORRUPT"},
      {R"({"schema":1,"fish":[{"id":"a","progress":1,"runtime":-0.5}]})", "CUSTOM_DATA_CORRUPT"},
      {R"({"schema":1,"fish":[{"id":"a","progress":1,"runtime":-0.0}]})", "ok"},
      {R"({"schema":1,"fish":[{"id":"","progress":1}]})", "CUSTOM_DATA_CORRUPT"},
      {R"({"schema":1,"fish":[{"id":"a","progress":1},{"id":"a","progress":2}]})", "CUSTOM_DATA_CORRUPT"},
      {R"({"schema":1,"fish":[{"id":"a","progress":1,"displayId":5}]})", "CUSTOM_DATA_CORRUPT"},
      {R"({"schema":2,"fish":[]})", "CUSTOM_SCHEMA_UNSUPPORTED"},
      {R"({"schema":2,"fish":[{"progress":1}]})", "CUSTOM_DATA_CORRUPT"},
      {R"({"schema":1})", "CUSTOM_DATA_CORRUPT"},
      {R"([1,0,[],"extra"])", "CUSTOM_DATA_CORRUPT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto pond = stores::deserialize_pond(J(c.text));
    // On success, "ok" means only that parsing worked; any other expectation is compared with the
    // fish list rewritten as compact JSON.
    if (!pond) {
      EXPECT_EQ(pond.error(), c.expected);
    } else if (std::string_view(c.expected) != "ok") {
      EXPECT_EQ(C(stores::fish_list_to_value(pond->fish)), c.expected);
    }
  }
}

TEST_F(FishTest, CatalogsAreValidatedByTheirRules) {
  const std::string id99(99, 'i');
  struct Case {
    std::string list;
    bool valid;
  };
  // Ids may be up to 99 characters and names up to 299. A non-string name and an object skin are
  // tolerated. A skin is either empty or a data URL: gif is refused, webp with an empty payload
  // passes, and a URL with no comma after base64 is refused. Duplicate ids, empty ids and
  // non-object entries are all refused.
  const Case lists[] = {
      {"", true},
      {R"({"id":")" + id99 + R"("})", true},
      {R"({"id":")" + id99 + R"(i"})", false},
      {R"({"id":"a","name":")" + std::string(299, 'n') + R"("})", true},
      {R"({"id":"a","name":")" + std::string(300, 'n') + R"("})", false},
      {R"({"id":"a","name":7,"skin":{"x":1}})", true},
      {R"({"id":"a","skin":""})", true},
      {R"({"id":"a","skin":"data:image/gif;base64,AAAA"})", false},
      {R"({"id":"a","skin":"data:image/webp;base64,"})", true},
      {R"({"id":"a","skin":"data:image/png;base64"})", false},
      {R"({"id":"a"},{"id":"a"})", false},
      {R"({"id":""})", false},
      {R"("a")", false},
  };
  for (const Case& c : lists) {
    SCOPED_TRACE(c.list);
    // Each case's entries are wrapped in brackets to make the array that catalog_list_valid
    // checks.
    EXPECT_EQ(stores::catalog_list_valid(*J("[" + c.list + "]").as_array()), c.valid);
  }

  // A schema written as 1.0 counts as unsupported, while the integer 1 is accepted below.
  EXPECT_EQ(stores::parse_fish_catalog(J(R"({"schema":1.0,"list":[]})"), nullptr).error(), "CUSTOM_SCHEMA_UNSUPPORTED");
  EXPECT_EQ(stores::parse_fish_catalog(J(R"({"schema":1})"), nullptr).error(), "CUSTOM_CATALOG_INVALID");
  EXPECT_EQ(stores::parse_fish_catalog(J(R"({"schema":1,"list":[]})"), nullptr)->revision, 1u);
  // A revision that is missing or negative falls back to 1.
  EXPECT_EQ(stores::parse_fish_catalog(J(R"({"schema":1,"list":[],"revision":-3})"), nullptr)->revision, 1u);
  const stores::Pond uses_b = *stores::deserialize_pond(J(pond(0, {"b"})));
  EXPECT_TRUE(stores::parse_fish_catalog(J(catalog(2, E("a"))), nullptr));
  // The catalog alone is valid, but given a pond that uses fish "b", a catalog listing only "a" is
  // refused.
  EXPECT_EQ(stores::parse_fish_catalog(J(catalog(2, E("a"))), &uses_b).error(), "CUSTOM_CATALOG_INVALID");
}

TEST_F(FishTest, PondFileBytesFollowTheRecordOrder) {
  stores::Pond p;
  p.catalog_revision = 7;
  p.fish.push_back({.id = "a\"/é", .display_id = "D1", .slot = 3, .progress = 86400, .runtime = 0.1,
                    .window_runtime = 1e-7, .initialized = false});
  p.fish.push_back({.id = "b", .progress = 12.5});
  // Members follow the record order, not alphabetical order. Whole numbers keep ".0" (86400
  // becomes 86400.0), 1e-7 keeps its exponent, the quote inside the id is escaped while "/" and
  // "é" are written as they are, and the second fish's missing fields appear as null, 0.0 and
  // true.
  EXPECT_EQ(stores::serialize_pond(p),
            R"({"schema":1,"catalogRevision":7,"fish":[{"id":"a\"/é","displayId":"D1","slot":3,"progress":86400.0,)"
            R"("runtime":0.1,"feedBonus":0.0,"windowRuntime":1e-7,"windowBonus":0.0,"initialized":false},)"
            R"({"id":"b","displayId":null,"slot":null,"progress":12.5,"runtime":0.0,"feedBonus":0.0,)"
            R"("windowRuntime":0.0,"windowBonus":0.0,"initialized":true}]})");
  // It reads back as the same pond.
  EXPECT_EQ(stores::pond_to_value(*stores::deserialize_pond(J(stores::serialize_pond(p)))), stores::pond_to_value(p));
}

TEST_F(FishTest, WriterKeepsOnlyAValidPreviousFileAsBackup) {
  const stores::Pond first = *stores::deserialize_pond(J(pond(1, {"a"})));
  const stores::Pond second = *stores::deserialize_pond(J(pond(2, {"a", "b"})));
  const std::filesystem::path pond_path = file("custom-fish.pond.v1.json");

  put("custom-fish.pond.v1.json", "garbage");
  put("custom-fish.pond.v1.json.bak", pond(0, {"old"}));
  ASSERT_TRUE(stores::write_custom_json_atomic(pond_path, first));
  // The previous file was not JSON, so the existing backup is kept and only the pond file is
  // replaced.
  EXPECT_EQ(peek("custom-fish.pond.v1.json"), pond(1, {"a"}));
  EXPECT_EQ(peek("custom-fish.pond.v1.json.bak"), pond(0, {"old"})) << "garbage must not replace a good backup";

  // JSON that is no valid pond is not a backup of the pond either.
  put("custom-fish.pond.v1.json", R"({"schema":1})");
  // Valid JSON that is not a valid pond is not promoted to backup either.
  ASSERT_TRUE(stores::write_custom_json_atomic(pond_path, first));
  EXPECT_EQ(peek("custom-fish.pond.v1.json.bak"), pond(0, {"old"}));

  ASSERT_TRUE(stores::write_custom_json_atomic(pond_path, second));
  // This time the previous file was a valid pond, so it becomes the backup.
  EXPECT_EQ(peek("custom-fish.pond.v1.json.bak"), pond(1, {"a"}));
  EXPECT_EQ(peek("custom-fish.pond.v1.json"), pond(2, {"a", "b"}));

  // Other documents are written compact with sorted members; any JSON is a backup for them.
  ASSERT_TRUE(stores::write_custom_json_atomic(file("custom-fish.conflicts.v1.json"), J(R"({"z":[1.50],"a":"/"})")));
  ASSERT_TRUE(stores::write_custom_json_atomic(file("custom-fish.conflicts.v1.json"), J(R"({"b":1})")));
  EXPECT_EQ(peek("custom-fish.conflicts.v1.json"), R"({"b":1})");
  // The backup holds the earlier document rewritten compact, with members sorted and 1.50 kept as
  // written.
  EXPECT_EQ(peek("custom-fish.conflicts.v1.json.bak"), R"({"a":"/","z":[1.50]})");

  EXPECT_EQ(count_containing(".tmp"), 0u);
  EXPECT_EQ(stores::write_custom_json_atomic("relative.json", J("{}")).error(), "CUSTOM_PATH_INVALID");

  // What the reader would refuse is never written: a catalog one byte over the cap is refused, the file
  // stays as it was, and one of exactly the cap is written.
  const std::string frame = R"({"list":[{"id":"k","skin":""}],"revision":9,"schema":1})";
  // The skin is sized to make the compact catalog cap + 1 bytes. This relies on the writer's
  // sorted compact output matching the frame literal byte for byte.
  std::string skin(stores::kCustomFileCap - frame.size() + 1, 'A');
  const auto catalog = [&] {
    return J(R"({"list":[{"id":"k","skin":")" + skin + R"("}],"revision":9,"schema":1})");
  };
  EXPECT_EQ(stores::write_custom_json_atomic(file("custom-fish.conflicts.v1.json"), catalog()).error(), "CUSTOM_TOO_LARGE");
  EXPECT_EQ(peek("custom-fish.conflicts.v1.json"), R"({"b":1})");
  // Removing one character brings the document to exactly kCustomFileCap bytes, which is allowed.
  skin.pop_back();
  EXPECT_TRUE(stores::write_custom_json_atomic(file("custom-fish.conflicts.v1.json"), catalog()));
  EXPECT_EQ(std::filesystem::file_size(file("custom-fish.conflicts.v1.json")), stores::kCustomFileCap);
  // Two calls in a row never return the same stamp.
  EXPECT_NE(stores::write_stamp(), stores::write_stamp());
}

// Every custom-fish document goes through the one writer: a cut at any step of its sequence leaves the file
// as it was, the backup as it was (or, past the backup step, a copy of the file) and no temporary behind.
TEST_F(FishTest, AWriteCutAtAnyStepLeavesFileAndBackupAsTheyWere) {
  const stores::Pond older = *stores::deserialize_pond(J(pond(1, {"a"})));
  const stores::Pond old = *stores::deserialize_pond(J(pond(2, {"a", "b"})));
  const stores::Pond next = *stores::deserialize_pond(J(pond(3, {"c"})));
  // The write steps in the order the writer performs them; each one is cut in turn for each
  // document kind.
  const fs::WriteStep steps[] = {fs::WriteStep::CreateTemp, fs::WriteStep::WriteTemp,  fs::WriteStep::FlushTemp,
                                 fs::WriteStep::CloseTemp,  fs::WriteStep::VerifyTemp, fs::WriteStep::Backup,
                                 fs::WriteStep::Rename};
  struct Doc {
    const char* name;
    stores::CustomDocument older, old, next;
  };
  const Doc docs[] = {
      {"custom-fish.pond.v1.json", older, old, next},
      {"custom-fish.catalog-3.v1.json", J(catalog(3, E("a"))), J(catalog(3, E("b"))), J(catalog(3, E("c")))},
      {"custom-fish.recovery.v1.json", J(R"({"n":1})"), J(R"({"n":2})"), J(R"({"n":3})")},
  };
  for (const Doc& d : docs) {
    for (const fs::WriteStep step : steps) {
      SCOPED_TRACE(std::string(d.name) + " " + std::string(fs::write_step_name(step)));
      const std::filesystem::path path = file(d.name);
      ASSERT_TRUE(stores::write_custom_json_atomic(path, d.older));
      // Writing twice first leaves `older` in the backup and `old` in the file, which is the state
      // each cut is measured against.
      ASSERT_TRUE(stores::write_custom_json_atomic(path, d.old));
      const std::string file_before = peek(d.name);
      const std::string bak_before = peek(std::string(d.name) + ".bak");

      fs::fail_next_write_for_testing(step);
      const auto r = stores::write_custom_json_atomic(path, d.next);
      ASSERT_FALSE(r);
      // The injected failure surfaces as the raw error text, with no custom-fish code mapped onto
      // it.
      EXPECT_EQ(r.error(), "injected failure (os error 5)");
      EXPECT_EQ(peek(d.name), file_before);
      // Cut at the rename, the backup already holds the current file: nothing of it is lost either way.
      EXPECT_EQ(peek(std::string(d.name) + ".bak"), step == fs::WriteStep::Rename ? file_before : bak_before);
      EXPECT_EQ(count_containing(".tmp"), 0u);
    }
  }
  // A temporary that does not read back as written is the verify failure.
  fs::fail_next_write_for_testing(fs::WriteStep::VerifyTemp, {"InvalidData", 0, "differs"});
  // A verify failure injected with the "InvalidData" kind is reported as
  // CUSTOM_WRITE_VERIFY_FAILED rather than as the raw error text.
  EXPECT_EQ(stores::write_custom_json_atomic(file("custom-fish.pond.v1.json"), next).error(), "CUSTOM_WRITE_VERIFY_FAILED");
}

TEST_F(FishTest, LegacyListFromTheStoreMirror) {
  // Without store.json, the read succeeds with no legacy list.
  EXPECT_EQ(stores::read_legacy_fish_list(dir_).value(), std::nullopt);
  put("store.json", mirror(E("a") + "," + E("b")));
  EXPECT_EQ(C(json::Value(stores::read_legacy_fish_list(dir_).value().value())), R"([{"id":"a"},{"id":"b"}])");
  put("store.json", mirror(E("a") + "," + E("a")));
  EXPECT_EQ(stores::read_legacy_fish_list(dir_).error(), "CUSTOM_CATALOG_INVALID");
  put("store.json", R"({"v":1,"keys":{"yib.custom.fish.v1":"not json"}})");
  // The stored key's value has to parse as JSON; text that does not is refused as an invalid
  // catalog.
  EXPECT_EQ(stores::read_legacy_fish_list(dir_).error(), "CUSTOM_CATALOG_INVALID");
}

TEST_F(FishTest, SnapshotNames) {
  EXPECT_EQ(stores::snapshot_name_revision("custom-fish.catalog-12.v1.json"), 12u);
  // A leading "+" is accepted before the digits.
  EXPECT_EQ(stores::snapshot_name_revision("custom-fish.catalog-+12.v1.json"), 12u);
  // The largest uint64 value parses. One more, in the list below, overflows and is refused.
  EXPECT_EQ(stores::snapshot_name_revision("custom-fish.catalog-18446744073709551615.v1.json"), UINT64_MAX);
  // An empty number, a bare sign, a minus sign, trailing letters, an overflowing value and a name
  // with no number all yield nullopt.
  for (const char* bad : {"custom-fish.catalog-.v1.json", "custom-fish.catalog-+.v1.json", "custom-fish.catalog--1.v1.json",
                          "custom-fish.catalog-1a.v1.json", "custom-fish.catalog-18446744073709551616.v1.json",
                          "custom-fish.catalog.v1.json"}) {
    EXPECT_EQ(stores::snapshot_name_revision(bad), std::nullopt) << bad;
  }
}

}  // namespace
