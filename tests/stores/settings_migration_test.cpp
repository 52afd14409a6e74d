/*
 * Tests init_settings, which on its first call picks the settings from the store mirror
 * store.json, its backup or a page copy, writes settings.v2.json and the evidence file
 * settings-migration.v1.json. Later calls answer that document, record each new page copy as
 * evidence, and adopt the first non-empty copy only while the document still holds untouched
 * defaults. Each test starts from an empty folder. Tests that need several first calls clear the
 * folder and call reset_settings_store_for_testing before each one. The helpers turn answers and
 * evidence into compact text, so each expectation is one string comparison.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "settings_fixture.h"
#include "stores/settings_migration.h"
#include "stores/settings_patch.h"

namespace {

using settings_test::C;
using settings_test::J;
using settings_test::SettingsTest;

// The evidence file records this rule text verbatim, and the tests compare that file byte for
// byte, so this text must match what the store writes.
constexpr const char* kRule = "disk-first; first-nonempty-cache-only-while-native-defaults-unedited";

class SettingsMigrationTest : public SettingsTest {
 protected:
  // An answer comes back as its compact JSON and an error as its code text. Successes therefore
  // start with "{" and errors never do, which StoreMirrorSources uses to tell them apart. The
  // caller becomes the "source" of any recorded page copy.
  std::string get(std::optional<std::string_view> legacy, std::string_view caller = "panel") {
    auto r = stores::init_settings(dir_, legacy, caller);
    return r ? C(*r) : r.error();
  }
  // A store mirror whose "yib.settings.v1" entry holds `settings` (a JSON text, stored as a text).
  static std::string store_with(std::string_view settings) {
    // The settings entry is stored as a JSON string holding an object, not as the object itself.
    // The "entry not a text" case shows the object form is refused.
    return C(json::Value(json::Object{
        {"keys", json::Object{{"yib.settings.v1", json::Value(settings)}, {"other", json::Value("x")}}},
        {"v", json::Value::integer(1)}}));
  }
  // Gives "<missing>" when no evidence was written.
  std::string evidence() { return peek("settings-migration.v1.json"); }
  // J adds a test failure when the evidence is missing or unparsable, so only call this once
  // evidence must exist.
  std::string evidence_member(std::string_view member) {
    const json::Value e = J(evidence());
    const json::Value* m = e.find(member);
    return m ? C(*m) : "<absent>";
  }
};

// With no mirror and no page copy, the document starts at revision 1 with empty values and
// migrationSource "defaults".
TEST_F(SettingsMigrationTest, NothingAnywhereGivesDefaults) {
  EXPECT_EQ(get(std::nullopt, "wallpaper"),
            R"({"fields":{},"migrationSource":"defaults","resetRevision":0,"revision":1,"schema":2,)"
            R"("turtleCompatibility":[],"values":{}})");
  // The file lacks the turtleCompatibility member that the answer carries.
  EXPECT_EQ(peek("settings.v2.json"),
            R"({"fields":{},"migrationSource":"defaults","resetRevision":0,"revision":1,"schema":2,"values":{}})");
  EXPECT_EQ(evidence(), std::string(R"({"candidates":[],"initialSource":"defaults","rule":")") + kRule +
                            R"(","schema":1,"selectedSource":"defaults"})");
  // Nothing is copied aside when there was no store.json to copy.
  EXPECT_FALSE(base::fs::exists(file("store.settings-migration.bak")));
  // Later calls answer the document.
  EXPECT_EQ(C(*J(get(std::nullopt)).find("revision")), "1");
}

// Disk wins even when the page sends different values. The page copy is kept only as an evidence
// candidate.
TEST_F(SettingsMigrationTest, DiskSettingsWinOverThePageCopyAndTheStoreFilesAreCopiedAsideOnce) {
  const std::string store = store_with(R"({"fishCount":40})");
  put("store.json", store);
  put("store.json.bak", "previous bytes");
  put("store.settings-migration.previous.bak", "an older copy");

  json::Value a = J(get(R"({"fishCount":12})"));
  EXPECT_EQ(C(*a.find("values")), R"({"fishCount":40})");
  EXPECT_EQ(C(*a.find("migrationSource")), R"("disk")");
  EXPECT_EQ(evidence_member("initialSource"), R"("disk")");
  // The candidate's source is "panel" because get passes it by default.
  EXPECT_EQ(evidence_member("candidates"), R"([{"raw":"{\"fishCount\":12}","source":"panel"}])");
  // The main mirror, not store.json.bak, is copied aside byte for byte. An existing previous.bak
  // keeps its older bytes.
  EXPECT_EQ(peek("store.settings-migration.bak"), store);
  EXPECT_EQ(peek("store.settings-migration.previous.bak"), "an older copy");
}

TEST_F(SettingsMigrationTest, StoreMirrorSources) {
  struct Case {
    const char* name;
    std::optional<std::string> store;
    std::optional<std::string> store_bak;
    const char* cache;
    const char* expect;  // values of the answer, or the error
  };
  // When main parses and has keys but lacks the entry, the page copy is used and the backup is
  // ignored. When main fails to parse or lacks keys, the backup is used instead. An unparsable
  // backup gives SETTINGS_CORRUPT, while an unusable but parsable one gives
  // SETTINGS_LEGACY_INVALID. An empty page text counts the same as an empty page object.
  const Case cases[] = {
      {"main without the entry: the page copy, not the backup", R"({"keys":{"other":"x"},"v":1})",
       store_with(R"({"lang":1})"), R"({"lang":2})", R"({"lang":2})"},
      {"main not JSON: the backup", "{oops", store_with(R"({"lang":1})"), nullptr, R"({"lang":1})"},
      {"main without keys: the backup", R"({"v":1})", store_with(R"({"lang":1})"), nullptr, R"({"lang":1})"},
      {"only a backup", std::nullopt, store_with(R"({"lang":3})"), nullptr, R"({"lang":3})"},
      {"main unusable, no backup", "[1]", std::nullopt, nullptr, "SETTINGS_LEGACY_INVALID"},
      {"main unusable, backup unusable", "[1]", R"({"keys":[]})", nullptr, "SETTINGS_LEGACY_INVALID"},
      {"main unusable, backup not JSON", "[1]", "{oops", nullptr, "SETTINGS_CORRUPT"},
      {"entry not a text", R"({"keys":{"yib.settings.v1":{"lang":1}}})", std::nullopt, nullptr,
       "SETTINGS_LEGACY_INVALID"},
      {"entry text not an object", store_with("[1]"), std::nullopt, nullptr, "SETTINGS_LEGACY_INVALID"},
      {"cache not an object", std::nullopt, std::nullopt, "[]", "SETTINGS_CACHE_INVALID"},
      {"cache not JSON", std::nullopt, std::nullopt, "{", "SETTINGS_CACHE_INVALID"},
      {"empty cache text", std::nullopt, std::nullopt, "", "{}"},
      {"empty cache object", std::nullopt, std::nullopt, "{}", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case must be a first call, so both the folder and the store's test state are reset.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    stores::reset_settings_store_for_testing();
    if (c.store) put("store.json", *c.store);
    if (c.store_bak) put("store.json.bak", *c.store_bak);
    // A null cache means no page copy at all, which differs from the empty text "".
    const std::string got = get(c.cache ? std::optional<std::string_view>(c.cache) : std::nullopt);
    if (got.starts_with("{")) {
      EXPECT_EQ(C(*J(got).find("values")), c.expect);
    } else {
      EXPECT_EQ(got, c.expect);
      // A refused migration must leave no settings document behind.
      EXPECT_FALSE(base::fs::exists(file("settings.v2.json")));
    }
  }
}

TEST_F(SettingsMigrationTest, StoreMirrorReadErrorIsAnswered) {
  // A directory named store.json makes the read fail. This must surface as SETTINGS_IO rather than
  // being treated as an absent mirror.
  std::filesystem::create_directory(file("store.json"));
  const std::string e = get(std::nullopt);
  EXPECT_TRUE(e.starts_with("SETTINGS_IO:")) << e;
}

// A refused first call writes no document, so the next call migrates from scratch and can succeed.
TEST_F(SettingsMigrationTest, FailedMigrationIsTriedAgain) {
  EXPECT_EQ(get("[]"), "SETTINGS_CACHE_INVALID");
  EXPECT_EQ(C(*J(get(R"({"lang":1})")).find("values")), R"({"lang":1})");
}

TEST_F(SettingsMigrationTest, DefaultsAdoptTheFirstNonEmptyPageCopyOnce) {
  // The empty page text counts as no copy, so defaults are written at revision 1.
  EXPECT_EQ(C(*J(get("", "wallpaper")).find("migrationSource")), R"("defaults")");
  const std::string revision1 = peek("settings.v2.json");

  // The first non-empty copy replaces the defaults. The revision rises to 2, the caller becomes
  // migrationSource, and each adopted key's conflict group records revision 2; for example, clockX
  // is recorded under clockPosition.
  json::Value a = J(get(R"({"lang":1,"clockX":5})", "panel"));
  EXPECT_EQ(C(*a.find("revision")), "2");
  EXPECT_EQ(C(*a.find("values")), R"({"clockX":5,"lang":1})");
  EXPECT_EQ(C(*a.find("migrationSource")), R"("panel")");
  EXPECT_EQ(C(*a.find("fields")), R"({"clockPosition":2,"lang":2})");
  // The revision 1 file is kept as the backup before the adoption overwrites it.
  EXPECT_EQ(peek("settings.v2.json.bak"), revision1);
  EXPECT_EQ(evidence_member("selectedSource"), R"("panel")");

  // A third page copy only adds evidence.
  json::Value b = J(get(R"({"lang":0})", "wallpaper"));
  // Adoption happens once: a later copy leaves revision 2 and the values as they are.
  EXPECT_EQ(C(*b.find("revision")), "2");
  EXPECT_EQ(evidence_member("selectedSource"), R"("panel")");
  EXPECT_EQ(evidence_member("initialSource"), R"("defaults")");
  // Candidates keep their arrival order. The empty copy from the first call was never recorded.
  EXPECT_EQ(evidence_member("candidates"),
            R"([{"raw":"{\"lang\":1,\"clockX\":5}","source":"panel"},{"raw":"{\"lang\":0}","source":"wallpaper"}])");
}

// A patch moves the document past its defaults, so a later page copy is no longer adopted.
TEST_F(SettingsMigrationTest, APatchEndsTheChanceToAdopt) {
  get(std::nullopt);
  ASSERT_TRUE(stores::apply_settings_patch(dir_, J(R"({"baseRevision":1,"patch":{"lang":1}})")));
  json::Value a = J(get(R"({"fishCount":3})"));
  EXPECT_EQ(C(*a.find("values")), R"({"lang":1})");
}

// A document already exists from disk, so every copy here is evidence only. A repeat of the same
// raw text and source is skipped, while the same text from another source is added. The invalid
// "[]" is still recorded and does not fail the call.
TEST_F(SettingsMigrationTest, EvidenceCandidatesAreDistinctPairs) {
  put("store.json", store_with(R"({"fishCount":40})"));
  get(R"({"lang":1})", "panel");
  get(R"({"lang":1})", "panel");
  get(R"({"lang":1})", "wallpaper");
  get("[]", "panel");  // a document exists: only evidence
  EXPECT_EQ(evidence_member("candidates"),
            R"([{"raw":"{\"lang\":1}","source":"panel"},{"raw":"{\"lang\":1}","source":"wallpaper"},)"
            R"({"raw":"[]","source":"panel"}])");
  EXPECT_EQ(evidence_member("selectedSource"), R"("disk")");
  // A page copy equal to the stored values adds nothing.
  get(R"({"fishCount":40})", "panel");
  // A copy equal to the stored values adds nothing, so the count stays at 3.
  EXPECT_EQ(J(evidence_member("candidates")).as_array()->size(), 3u);
  // The evidence has a backup from its second version on.
  EXPECT_TRUE(base::fs::exists(file("settings-migration.v1.json.bak")));

  // A page that sends a new copy at every call does not grow the evidence past its bound: the first
  // copies stay, later ones are not recorded and the file is left alone.
  for (int i = 0; i < 40; ++i) get(R"({"fishCount":)" + std::to_string(i) + "}", "panel");
  const json::Value candidates = J(evidence_member("candidates"));
  // The bound holds even though this loop sends 40 distinct copies. Only the earliest candidates
  // survive.
  ASSERT_EQ(candidates.as_array()->size(), stores::kMaxMigrationCandidates);
  EXPECT_EQ(C(candidates.as_array()->front()), R"({"raw":"{\"lang\":1}","source":"panel"})");
}

// A write of the evidence killed between its backup's rename and its own leaves the evidence in the backup
// alone: the next one goes on from there, with its first source and its candidates.
TEST_F(SettingsMigrationTest, EvidenceLeftInItsBackupAloneGoesOn) {
  put("store.json", store_with(R"({"fishCount":40})"));
  get(R"({"lang":1})", "panel");
  // The rename stands in for a write interrupted after its backup step, leaving the evidence only
  // in the .bak file.
  std::filesystem::rename(file("settings-migration.v1.json"), file("settings-migration.v1.json.bak"));
  get(R"({"lang":2})", "wallpaper");
  EXPECT_EQ(evidence_member("initialSource"), R"("disk")");
  EXPECT_EQ(evidence_member("candidates"),
            R"([{"raw":"{\"lang\":1}","source":"panel"},{"raw":"{\"lang\":2}","source":"wallpaper"}])");
}

// The candidates member is an object rather than an array, so the evidence is invalid. The test
// expects exactly one warning, a normal answer, and the file left unchanged.
TEST_F(SettingsMigrationTest, BrokenEvidenceIsLoggedAndNeverFailsTheCall) {
  put("settings-migration.v1.json", R"({"candidates":{}})");
  EXPECT_EQ(C(*J(get(R"({"lang":1})")).find("values")), R"({"lang":1})");
  EXPECT_EQ(log_, std::vector<std::string>{"warn settings migration_evidence SETTINGS_MIGRATION_INVALID"});
  EXPECT_EQ(evidence(), R"({"candidates":{}})");
}

// Keys the settings refuse, and values their rules refuse, never enter the stored values, whichever way
// they arrive; each one left out is logged.
TEST_F(SettingsMigrationTest, RefusedKeysAndValuesNeverEnterTheValues) {
  // This key is one byte over the 128-byte name limit checked in settings_rules_test.
  const std::string long_key(129, 'k');
  // Only fishCount passes as written. turtleSpecies 3.0 is kept but stored as the integer 3. The
  // other keys are refused names, an unknown key, a text, a negative number, and a turtle count
  // above its limit of 15.
  const std::string dirty = R"({"__proto__":{"x":1},"constructor":1,"prototype":2,")" + long_key +
                            R"(":3,"madeUp":4,"fishCount":40,"clockX":"evil","fishSpeed":-5,"turtleCount":20,)"
                            R"("turtleSpecies":3.0})";
  put("store.json", store_with(dirty));
  json::Value a = J(get(std::nullopt));
  EXPECT_EQ(C(*J(peek("settings.v2.json")).find("values")), R"({"fishCount":40,"turtleSpecies":3})");
  EXPECT_EQ(C(*a.find("values")), R"({"fishCount":40,"turtleSpecies":3})");
  // Only these five keys have their drop warnings checked here.
  for (const char* key : {"__proto__", "clockX", "fishSpeed", "turtleCount", "madeUp"}) {
    EXPECT_NE(std::find(log_.begin(), log_.end(),
                        "warn settings migration_value_dropped source=disk key=\"" + std::string(key) + "\""),
              log_.end())
        << key;
  }

  // A page copy: the same filter; a copy with nothing acceptable counts as no copy.
  std::filesystem::remove_all(dir_);
  std::filesystem::create_directories(dir_);
  stores::reset_settings_store_for_testing();
  // Every key in this copy is refused, so it counts as no copy and the document starts from
  // defaults.
  EXPECT_EQ(C(*J(get(R"({"__proto__":{},"madeUp":1,"fishCount":-1})")).find("migrationSource")), R"("defaults")");

  // Adoption: the same filter, and the refused keys get no conflict field either.
  json::Value adopted = J(get(dirty, "wallpaper"));
  EXPECT_EQ(C(*adopted.find("revision")), "2");
  EXPECT_EQ(C(*J(peek("settings.v2.json")).find("values")), R"({"fishCount":40,"turtleSpecies":3})");
  // Conflict fields are written only for the keys that were kept.
  EXPECT_EQ(C(*adopted.find("fields")), R"({"fishCount":2,"turtleSpecies":2})");
}

}  // namespace
