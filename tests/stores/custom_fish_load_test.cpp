/*
 * These tests cover loading the custom-fish documents from a folder. load_custom_fish reads
 * catalog snapshots, the pond file, their backups and the legacy list in store.json. It rebuilds
 * or recovers what it can and refuses what it cannot. persist_custom_fish writes the documents
 * back. The FishLoad fixture passes the same two display records to every load, and its helpers
 * either expect success or hand back the error code. Each test seeds files with put, loads, and
 * then checks both the returned documents and the folder, so later loads in a test see whatever
 * earlier loads wrote.
 */
#include "stores/custom_fish_load.h"

#include <gtest/gtest.h>

#include <string>

#include "custom_fish_fixture.h"
#include "base/crypto.h"
#include "stores/custom_fish_recovery.h"

namespace {

using namespace fish_test;

class FishLoad : public FishTest {
 protected:
  // Display records as the request handler builds them: both displays, capacity 66.
  json::Array records() const {
    // The records are built as JSON text with the fixture's display ids quoted in, and then taken
    // as an array. This lets the loader see the same shape a request would carry.
    return *J(R"([{"id":)" + json::quote(ids_[0]) + R"(,"primary":true,"capacity":66},{"id":)" +
              json::quote(ids_[1]) + R"(,"primary":false,"capacity":66}])")
                .as_array();
  }
  stores::CustomFishDocuments load() {
    // Every call passes the folder and the same records, so results differ only by the files
    // present.
    auto docs = stores::load_custom_fish(dir_, records());
    // A failed load is recorded with its error text but does not stop the test.
    EXPECT_TRUE(docs) << (docs ? "" : docs.error());
    // On failure, a default-constructed document set is returned so the remaining checks still
    // run.
    return docs ? std::move(*docs) : stores::CustomFishDocuments{};
  }
  std::string load_error() {
    auto docs = stores::load_custom_fish(dir_, records());
    // A success returns "<loaded>", so comparing it with an error code fails with a readable
    // value.
    return docs ? "<loaded>" : docs.error();
  }
  static std::string fish_ids(const stores::Pond& p) {
    std::string out;
    // Each fish prints as its id, plus "@slot" when it has a display, followed by a space. For
    // example, two fish give "a@0 g ".
    for (const stores::Fish& f : p.fish) out += f.id + (f.display_id ? "@" + std::to_string(*f.slot) : "") + " ";
    return out;
  }
};

TEST_F(FishLoad, FreshFolderStartsEmptyOrFromTheLegacyListWithoutWriting) {
  stores::CustomFishDocuments empty = load();
  EXPECT_TRUE(empty.catalog.empty());
  EXPECT_EQ(empty.catalog_revision, 1u);
  EXPECT_TRUE(empty.pond.fish.empty());
  EXPECT_TRUE(names().empty());

  std::string eight;
  // The loop runs 'a' through 'h', because 'i' is excluded. It joins eight entries with commas.
  for (char c = 'a'; c < 'i'; ++c) eight += (eight.empty() ? "" : ",") + E(std::string(1, c));
  put("store.json", mirror(eight));
  stores::CustomFishDocuments docs = load();
  EXPECT_EQ(docs.catalog_revision, 1u);
  // Only the first six legacy designs get slots, 0 to 5; g and h stay unplaced.
  EXPECT_EQ(fish_ids(docs.pond), "a@0 b@1 c@2 d@3 e@4 f@5 g h ");
  for (const stores::Fish& f : docs.pond.fish) {
    EXPECT_EQ(f.progress, stores::kAdultProgress);
    EXPECT_TRUE(f.initialized);
    if (f.slot) {
      EXPECT_EQ(f.display_id, ids_[0]) << "the primary display, as nothing is selected";
    }
  }
  // Loading alone writes nothing, so the folder still holds only the legacy mirror.
  EXPECT_EQ(names(), std::vector<std::string>{"store.json"});

  // The first persist writes the snapshot and the pond.
  ASSERT_TRUE(stores::persist_custom_fish(dir_, docs.catalog, 1, docs.pond, J(R"({"op":"get"})"), docs.pond, 1));
  EXPECT_EQ(names(), (std::vector<std::string>{"custom-fish.catalog-1.v1.json", "custom-fish.pond.v1.json", "store.json"}));
  // rfind with position 0 checks that the snapshot text starts with the legacy list's first entry.
  EXPECT_EQ(peek("custom-fish.catalog-1.v1.json").rfind(R"({"list":[{"id":"a"},)", 0), 0u);
}

TEST_F(FishLoad, PondStageFallsBackToTheBackupAndRefusesWhatItCannotRestore) {
  put("custom-fish.catalog-2.v1.json", catalog(2, E("a") + "," + E("b")));
  // No pond file but a valid backup: restored and written out.
  put("custom-fish.pond.v1.json.bak", pond(2, {"a"}));
  // The pond stage reads the backup because the pond file is missing.
  stores::CustomFishDocuments docs = load();
  EXPECT_EQ(fish_ids(docs.pond), "a b ") << "the design missing from the pond is added, parked";
  EXPECT_FALSE(docs.pond.fish[1].initialized);
  // The restored pond is written under its own name with the backup's exact contents.
  EXPECT_EQ(peek("custom-fish.pond.v1.json"), pond(2, {"a"}));
  EXPECT_EQ(peek("custom-fish.recovery.v1.json"),
            R"({"catalogRevision":2,"fishCount":1,"growthResetToAdult":false,"schema":1,"status":"recovered"})");
  EXPECT_TRUE(logged("custom_fish recovery_complete revision=2 fish=1 originals_preserved=true"));

  // A damaged pond with a damaged backup stays untouched; so does one of another schema.
  for (const std::string& damaged : {std::string(), std::string("{"), std::string("\0\0{", 3)}) {
    // Tracing by size identifies which damaged form failed.
    SCOPED_TRACE(damaged.size());
    put("custom-fish.pond.v1.json", damaged);
    put("custom-fish.pond.v1.json.bak", "nope");
    EXPECT_EQ(load_error(), "CUSTOM_DATA_CORRUPT");
  }
  // A readable pond of schema 2 is refused even though a valid backup exists, and it is left
  // unchanged.
  put("custom-fish.pond.v1.json", R"({"schema":2,"fish":[]})");
  put("custom-fish.pond.v1.json.bak", pond(2, {"a"}));
  EXPECT_EQ(load_error(), "CUSTOM_SCHEMA_UNSUPPORTED");
  EXPECT_EQ(peek("custom-fish.pond.v1.json"), R"({"schema":2,"fish":[]})");
}

TEST_F(FishLoad, DamagedCatalogComesFromItsBackupThenFromTheNewestSnapshotUpToThePond) {
  put("custom-fish.pond.v1.json", pond(5, {"a"}));
  put("custom-fish.catalog-5.v1.json", "garbage");
  put("custom-fish.catalog-5.v1.json.bak", catalog(5, E("a") + "," + E("z")));
  put("custom-fish.catalog-7.v1.json", catalog(7, E("a") + "," + E("later")));
  stores::CustomFishDocuments docs = load();
  // The backup of snapshot 5 matches the pond's revision, so it is used rather than the newer
  // snapshot 7.
  EXPECT_EQ(docs.catalog_revision, 5u);
  EXPECT_EQ(C(json::Value(docs.catalog)), R"([{"id":"a"},{"id":"z"}])");
  EXPECT_EQ(peek("custom-fish.catalog-5.v1.json"), catalog(5, E("a") + "," + E("z")));
  // Recovery keeps one copy of each original it replaced, for the pond and for the damaged
  // snapshot.
  EXPECT_EQ(count_containing("custom-fish.pond.v1.json.recovery-original-"), 1u);
  EXPECT_EQ(count_containing("custom-fish.catalog-5.v1.json.recovery-original-"), 1u);

  // Snapshot 5 and its backup gone: snapshot 4 and the revision-less catalog agree; 4 is taken and the pond
  // follows it. Snapshot 7 lies above the pond's revision and is not looked at.
  std::filesystem::remove(file("custom-fish.catalog-5.v1.json"));
  std::filesystem::remove(file("custom-fish.catalog-5.v1.json.bak"));
  // The pond is reset to revision 5 because the previous load rewrote it.
  put("custom-fish.pond.v1.json", pond(5, {"a"}));
  put("custom-fish.catalog-4.v1.json", catalog(4, E("a") + "," + E("b")));
  put("custom-fish.catalog.v1.json", catalog(1, E("b") + "," + E("a")));
  docs = load();
  EXPECT_EQ(docs.catalog_revision, 4u);
  EXPECT_EQ(peek("custom-fish.pond.v1.json"), pond(4, {"a"}));
  EXPECT_EQ(peek("custom-fish.conflicts.v1.json"), "<missing>");
}

// The sources disagree: the newest snapshot wins and the designs only the others hold wait in the conflicts
// file, instead of a refusal on every request.
TEST_F(FishLoad, DisagreeingSourcesKeepTheNewestAndSetTheRestAside) {
  put("custom-fish.pond.v1.json", pond(5, {"a"}));
  put("custom-fish.catalog-4.v1.json", catalog(4, E("a") + "," + E("b")));
  put("custom-fish.catalog.v1.json", catalog(1, E("a") + "," + E("c")));
  put("store.json", mirror(E("a") + "," + E("d")));
  stores::CustomFishDocuments docs = load();
  // Snapshot 4 wins over both the revision-less catalog and the mirror list. Their extra designs,
  // c and d, go to the conflicts file.
  EXPECT_EQ(docs.catalog_revision, 4u);
  EXPECT_EQ(C(json::Value(docs.catalog)), R"([{"id":"a"},{"id":"b"}])");
  EXPECT_EQ(peek("custom-fish.conflicts.v1.json"), R"({"candidates":[{"id":"c"},{"id":"d"}],"schema":1})");

  // The next recovery adds nothing twice.
  put("custom-fish.pond.v1.json", pond(5, {"a"}));
  ASSERT_TRUE(stores::load_custom_fish(dir_, records()));
  EXPECT_EQ(peek("custom-fish.conflicts.v1.json"), R"({"candidates":[{"id":"c"},{"id":"d"}],"schema":1})");

  auto choices = stores::recovery_candidates(dir_, docs.catalog);
  ASSERT_TRUE(choices);
  EXPECT_EQ(C(json::Value(*choices)), R"([{"definition":{"id":"c"},"index":0},{"definition":{"id":"d"},"index":1}])");
  json::Array taken = docs.catalog;
  // The recovered id is built from candidate index 1 and d's definition. Once it is in the
  // catalog, d no longer appears as a choice.
  taken.push_back(J(R"({"id":")" + stores::recovered_fish_id(1, J(E("d"))) + R"("})"));
  EXPECT_EQ(C(json::Value(*stores::recovery_candidates(dir_, taken))), R"([{"definition":{"id":"c"},"index":0}])");
  // The id hashes the definition with its keys sorted, so {"name","id"} is hashed as
  // {"id","name"}.
  EXPECT_EQ(stores::recovered_fish_id(0, J(R"({"name":"x","id":"c"})")),
            "recovered-0-" + base::crypto::sha256_hex(R"({"id":"c","name":"x"})"));
}

// A pond file of nothing but zero bytes is rebuilt from the newest snapshot; an empty legacy list or an older
// snapshot never takes designs away, and whatever only they hold is set aside.
TEST_F(FishLoad, ZeroFilledPondIsRebuiltFromTheNewestDesigns) {
  // The pond file is 4096 zero bytes, which is not valid JSON.
  put("custom-fish.pond.v1.json", std::string(4096, '\0'));
  put("custom-fish.catalog-2.v1.json", catalog(2, E("a") + "," + E("old")));
  put("custom-fish.catalog-3.v1.json", catalog(3, E("a") + "," + E("b")));
  // The legacy list is empty and must not remove any designs.
  put("store.json", R"({"v":1,"keys":{"yib.custom.fish.v1":"{\"list\":[]}"}})");
  stores::CustomFishDocuments docs = load();
  // The rebuild writes one revision above the newest snapshot, 3 + 1 = 4.
  EXPECT_EQ(docs.catalog_revision, 4u);
  EXPECT_EQ(C(json::Value(docs.catalog)), R"([{"id":"a"},{"id":"b"}])");
  EXPECT_EQ(peek("custom-fish.catalog-4.v1.json"), catalog(4, E("a") + "," + E("b")));
  EXPECT_EQ(peek("custom-fish.recovery.v1.json"),
            R"({"catalogRevision":4,"fishCount":2,"growthResetToAdult":true,"schema":1,"status":"recovered"})");
  // "old" appears only in snapshot 2, so it is set aside rather than kept.
  EXPECT_EQ(peek("custom-fish.conflicts.v1.json"), R"({"candidates":[{"id":"old"}],"schema":1})");
  EXPECT_EQ(count_containing("custom-fish.pond.v1.json.recovery-original-"), 1u);
  for (const stores::Fish& f : docs.pond.fish) EXPECT_EQ(f.progress, stores::kAdultProgress);

  // A snapshot of another schema stops the rebuild before anything is written.
  put("custom-fish.pond.v1.json", std::string(16, '\0'));
  // A bare array is taken as a snapshot of another schema.
  put("custom-fish.catalog-9.v1.json", "[]");
  const auto before = names();
  EXPECT_EQ(load_error(), "CUSTOM_SCHEMA_UNSUPPORTED");
  // The folder listing before and after shows that the refusal wrote nothing.
  EXPECT_EQ(names(), before);
}

TEST_F(FishLoad, PersistWritesOnlyWhatChanged) {
  put("custom-fish.catalog-1.v1.json", catalog(1, E("a")));
  put("custom-fish.pond.v1.json", pond(1, {"a"}));
  stores::CustomFishDocuments docs = load();
  const json::Value get = J(R"({"op":"get"})");
  put("custom-fish.pond.v1.json", "marker");  // would be replaced by any write
  // A "get" with an unchanged pond leaves the pond file alone.
  ASSERT_TRUE(stores::persist_custom_fish(dir_, docs.catalog, 1, docs.pond, get, docs.pond, 1));
  EXPECT_EQ(peek("custom-fish.pond.v1.json"), "marker");
  std::filesystem::remove(file("custom-fish.catalog-1.v1.json"));
  // With snapshot 1 deleted, the same "get" writes the snapshot back but still not the pond.
  ASSERT_TRUE(stores::persist_custom_fish(dir_, docs.catalog, 1, docs.pond, get, docs.pond, 1));
  EXPECT_EQ(peek("custom-fish.catalog-1.v1.json"), catalog(1, E("a")));
  EXPECT_EQ(peek("custom-fish.pond.v1.json"), "marker");
  // A "park" request writes the pond even when its ids are empty and nothing changed.
  ASSERT_TRUE(stores::persist_custom_fish(dir_, docs.catalog, 1, docs.pond, J(R"({"op":"park","ids":[]})"), docs.pond, 1));
  EXPECT_EQ(peek("custom-fish.pond.v1.json"), pond(1, {"a"}));
}

}  // namespace
