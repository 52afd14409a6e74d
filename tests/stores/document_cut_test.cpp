// The stores' documents survive being cut short: a write cut at each step of its sequence, and a writer
// process killed anywhere (see document_cut.h).
#include "document_cut.h"

#include <string>
#include <vector>

#include "stores/custom_fish.h"
#include "stores/custom_fish_files.h"
#include "stores/custom_fish_load.h"
#include "stores/custom_turtles.h"
#include "stores/display_layout.h"
#include "stores/displays.h"
#include "stores/real_weather.h"
#include "stores/settings_migration.h"
#include "stores/settings_patch.h"
#include "stores/settings_store.h"
#include "stores/signed_save.h"
#include "stores/store_mirror.h"

namespace {

using cut_test::Document;
using cut_test::member_u64;
using cut_test::stdfs::path;

// Settings: version n is the document's revision after n patches.
Document settings_document() {
  // The fields are given in order: name, prepare, write and read. folder, cut_rounds and
  // backed_up_file keep their defaults.
  return {"settings",
          [](const path& dir) -> std::uint64_t {
            // init_settings creates the document, and its revision is the starting version; if it
            // answers nothing, the starting version is 0.
            auto first = stores::init_settings(dir, std::nullopt, "panel");
            return first ? member_u64(first->find("revision")).value_or(0) : 0;
          },
          [](const path& dir, std::uint64_t n) {
            // The patch names n - 1 as its base revision, and saturation n % 10000 changes the
            // content on each write. The write counts only when the answer reports revision n.
            const std::string request = "{\"baseRevision\":" + std::to_string(n - 1) +
                                        ",\"patch\":{\"saturation\":" + std::to_string(n % 10000) + "}}";
            auto answer = stores::apply_settings_patch(dir, *json::parse(request));
            return answer && member_u64(answer->find("revision")) == n;
          },
          [](const path& dir) -> std::optional<std::uint64_t> {
            // A failure to load (nullopt) means a broken document to the cut tests. A document
            // that does not exist yet reads as version 0.
            auto loaded = stores::load_settings(dir);
            if (!loaded) return std::nullopt;
            if (!*loaded) return 0;
            return member_u64((*loaded)->find("revision"));
          }};
}

// The local-storage mirror: version n is a key's value.
Document store_mirror_document() {
  // prepare has nothing to create: with no file yet, the read answers 0.
  return {"store-mirror", [](const path&) -> std::uint64_t { return 0; },
          [](const path& dir, std::uint64_t n) {
            // Each write replaces the whole mirror with a single key whose string value is n.
            return stores::store_write_guarded(dir, "{\"v\":1,\"keys\":{\"yib.cut\":\"" + std::to_string(n) + "\"}}", "panel")
                .has_value();
          },
          [](const path& dir) -> std::optional<std::uint64_t> {
            // The nested optional separates a failed read (nullopt) from a mirror that does not
            // exist yet (0).
            auto text = stores::read_store_text(dir);
            if (!text) return std::nullopt;
            if (!*text) return 0;
            auto v = json::parse(**text);
            const json::Value* keys = v ? v->find("keys") : nullptr;
            const json::Value* cut = keys ? keys->find("yib.cut") : nullptr;
            // A mirror that loads but lacks the key, or holds a non-string there, counts as not
            // loading.
            if (!cut || !cut->as_string()) return std::nullopt;
            return std::stoull(*cut->as_string());
          }};
}

// The signed save: version n is a signed member.
Document signed_save_document() {
  return {"game-save", [](const path&) -> std::uint64_t { return 0; },
          [](const path& dir, std::uint64_t n) {
            // The data member n carries the version.
            return stores::save_write_json(dir, "{\"data\":{\"n\":" + std::to_string(n) + "}}").has_value();
          },
          [](const path& dir) -> std::optional<std::uint64_t> {
            auto text = stores::read_signed_save(dir);
            if (!text) return std::nullopt;
            if (!*text) return 0;
            auto v = json::parse(**text);
            const json::Value* data = v ? v->find("data") : nullptr;
            const json::Value* tampered = v ? v->find("tampered") : nullptr;
            // A save whose tampered list is missing or not empty counts as not loading. So the
            // signature check must agree with the data that was read.
            if (!tampered || !tampered->as_array() || !tampered->as_array()->empty()) return std::nullopt;
            return member_u64(data ? data->find("n") : nullptr);
          }};
}

// The display selection: version n is the selected display "display-<n>", as the selection reads it over
// a list that does not hold it (the reason names the missing id).
Document display_selection_document() {
  return {"display-selection", [](const path&) -> std::uint64_t { return 0; },
          [](const path& dir, std::uint64_t n) {
            // The selection command's write.
            return base::fs::write_document(dir / std::string(stores::kDisplaySelectionFileName),
                                            "display-" + std::to_string(n) + "\n")
                .has_value();
          },
          [](const path& dir) -> std::optional<std::uint64_t> {
            // A single primary display whose id matches no written "display-n". Any id in the file
            // therefore goes through the missing-display fallback, which puts the id into the
            // reason.
            stores::DisplayInfo other;
            other.id = other.device = "\\\\.\\DISPLAY9";
            other.primary = true;
            const std::string reason = stores::select_display(dir, {other}).reason;
            // With no file, the default reason means version 0.
            if (reason.starts_with("default=")) return 0;
            constexpr std::string_view kMissing = "previous display missing (id=display-";
            // Any other reason means the file did not read as a written selection.
            if (!reason.starts_with(kMissing)) return std::nullopt;
            const std::size_t end = reason.find(')');
            // The version is taken from between the prefix and the first closing parenthesis. For
            // example, "(id=display-12) fallback ..." gives 12.
            return std::stoull(reason.substr(kMissing.size(), end - kMissing.size()));
          }};
}

// The display layout: version n is its revision.
Document layout_document() {
  return {"display-layout", [](const path&) -> std::uint64_t { return 0; },
          [](const path& dir, std::uint64_t n) {
            // Each proposal uses independent mode with owner A, and turtleCount n % 4 changes the
            // content between writes.
            auto proposal = json::parse(R"({"schema":2,"layout":"independent","ownerDisplayId":"A",)"
                                        R"("enabledDisplayIds":["A","B"],"globalPondDefaults":{"turtleCount":)" +
                                        std::to_string(n % 4) + "}}");
            // n - 1 is passed as the revision this edit builds on. The write counts only when the
            // edited document reports revision n.
            auto edited = stores::update_display_layout(dir, *proposal, n - 1, "A");
            return edited && member_u64(edited->find("revision")) == n;
          },
          [](const path& dir) -> std::optional<std::uint64_t> {
            // As with settings, nullopt is a failed read and an empty result is version 0.
            auto read = stores::read_display_layout(dir);
            if (!read) return std::nullopt;
            if (!*read) return 0;
            return member_u64((*read)->find("revision"));
          }};
}

// Custom fish: the pond file, written at every growth tick; version n is its fish's growth.
Document custom_fish_document() {
  // A catalog with the single design "a". Because it is a static local, the lambdas can use it
  // without capturing it.
  static const json::Array catalog = *json::parse(R"([{"id":"a"}])")->as_array();
  // Builds a pond with one fish whose runtime is n, so the fish's runtime carries the version.
  const auto pond_of = [](std::uint64_t n) {
    stores::Pond pond;
    pond.catalog_revision = 1;
    pond.fish.push_back(stores::Fish{.id = "a", .display_id = "D1", .slot = 0, .runtime = static_cast<double>(n)});
    return pond;
  };
  return {"custom-fish-pond",
          [pond_of](const path& dir) -> std::uint64_t {
            const stores::Pond first = pond_of(0);
            // The first persist, a get, writes the pond at version 0. EXPECT is used rather than
            // ASSERT because prepare must still return a value.
            EXPECT_TRUE(stores::persist_custom_fish(dir, catalog, 1, first, *json::parse(R"({"op":"get"})"), first, 0));
            return 0;
          },
          [pond_of](const path& dir, std::uint64_t n) {
            // A tick moves the pond from the version n - 1 pond to the version n pond.
            return stores::persist_custom_fish(dir, catalog, 1, pond_of(n), *json::parse(R"({"op":"tick"})"),
                                               pond_of(n - 1), 1)
                .has_value();
          },
          [](const path& dir) -> std::optional<std::uint64_t> {
            auto docs = stores::load_custom_fish(dir, json::Array{});
            // Anything other than catalog revision 1 with exactly one fish counts as not loading.
            if (!docs || docs->catalog_revision != 1 || docs->pond.fish.size() != 1) return std::nullopt;
            return static_cast<std::uint64_t>(docs->pond.fish[0].runtime);
          }};
}

// The custom-fish designs: version n is the catalog revision, each write a panel's change of the designs
// (a snapshot of the new revision, then the pond file that names it, then the old snapshots pruned).
Document custom_fish_catalog_document() {
  // Reads catalogRevision from a request's answer, or nullopt when the request failed.
  const auto revision_of = [](const base::Result<json::Value>& answer) -> std::optional<std::uint64_t> {
    return answer ? member_u64(answer->find("catalogRevision")) : std::nullopt;
  };
  return {"custom-fish-catalog",
          [revision_of](const path& dir) -> std::uint64_t {
            // A get answers the current catalog revision, which becomes the starting version.
            return revision_of(stores::custom_fish_request(dir, *json::parse(R"({"op":"get"})"), std::nullopt)).value_or(0);
          },
          [revision_of](const path& dir, std::uint64_t n) {
            // Names n - 1 as the base revision and replaces the list with the single design
            // "d<n>", so the design's id records which write produced it.
            const std::string request = R"({"op":"catalog","catalogRevision":)" + std::to_string(n - 1) +
                                        R"(,"list":[{"id":"d)" + std::to_string(n) + R"("}]})";
            return revision_of(stores::custom_fish_request(dir, *json::parse(request), std::nullopt)) == n;
          },
          [](const path& dir) -> std::optional<std::uint64_t> {
            // Read as the next start would: the designs kept in memory are forgotten (a killed writer
            // process moved the files on without this process).
            stores::reset_custom_fish_for_testing();
            auto docs = stores::load_custom_fish(dir, json::Array{});
            if (!docs) return std::nullopt;
            // Before any catalog write, the designs are empty at revision 1, which reads as
            // version 1.
            if (docs->catalog.empty() && docs->catalog_revision == 1) return 1;  // the first, empty catalog
            if (docs->catalog.size() != 1) return std::nullopt;
            const json::Value* id = docs->catalog[0].find("id");
            // A design id that disagrees with the catalog revision means the snapshot and the pond
            // file come from different writes. That counts as not loading.
            if (!id || !id->as_string() || *id->as_string() != "d" + std::to_string(docs->catalog_revision))
              return std::nullopt;
            return docs->catalog_revision;
          },
          "",
          100};
}

// Custom turtles: version n is the document's revision, each write a panel's request.
Document turtles_document() {
  return {"custom-turtles", [](const path&) -> std::uint64_t { return 0; },
          [](const path& dir, std::uint64_t n) {
            // Both write and read take the custom-turtles lock. Failing to get it makes the write
            // fail or the read count as not loading.
            auto held = stores::lock_custom_turtles();
            if (!held) return false;
            // An empty park with baseRevision n - 1. The write counts only when the answer's
            // revision is n.
            auto request = json::parse(R"({"op":"park","ids":[],"baseRevision":)" + std::to_string(n - 1) + "}");
            auto answer = stores::custom_turtle_request(*held, dir, *request, true, {});
            return answer && member_u64(answer->find("revision")) == n;
          },
          [](const path& dir) -> std::optional<std::uint64_t> {
            auto held = stores::lock_custom_turtles();
            if (!held) return std::nullopt;
            auto loaded = stores::load_custom_turtles(*held, dir);
            if (!loaded) return std::nullopt;
            return member_u64(loaded->find("revision"));
          }};
}

// The weather configuration: version n is the configured city's id.
Document weather_document() {
  return {"weather", [](const path&) -> std::uint64_t { return 0; },
          [](const path& dir, std::uint64_t n) {
            // The city id is the decimal text of n.
            auto config = json::parse(R"({"schema":1,"enabled":true,"city":{"id":")" + std::to_string(n) +
                                      R"(","name":"Cut"}})");
            return stores::replace_weather_config(dir, *config, {}).has_value();
          },
          [](const path& dir) -> std::optional<std::uint64_t> {
            auto config = stores::read_weather_config(dir);
            if (!config) return std::nullopt;
            const json::Value* city = config->find("city");
            // A missing or null city is version 0, before the first write.
            if (!city || city->is_null()) return 0;
            const json::Value* id = city->find("id");
            if (!id || !id->as_string()) return std::nullopt;
            // A city id that is present holds the version as decimal text.
            return std::stoull(*id->as_string());
          }};
}

// Built once. Its order must match kNames in document_test_name and the Range of the
// instantiation, because the test parameter indexes all three.
const std::vector<Document>& documents() {
  static const std::vector<Document> all = {settings_document(),           store_mirror_document(),
                                            signed_save_document(),        display_selection_document(),
                                            layout_document(),             custom_fish_document(),
                                            turtles_document(),            weather_document(),
                                            custom_fish_catalog_document()};
  return all;
}

class DocumentCutTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    // The parameter goes into the folder name, so each document's test gets its own data folder.
    dir_ = cut_test::fresh_data_folder(std::to_string(GetParam()));
    // Resets the in-process state of every store, so one document's test cannot see state left by
    // another's.
    stores::reset_settings_store_for_testing();
    stores::reset_store_mirror_for_testing();
    stores::reset_display_layout_lock_for_testing();
    stores::reset_custom_fish_for_testing();
    stores::reset_custom_turtle_lock_for_testing();
    stores::reset_weather_for_testing();
  }
  void TearDown() override {
    // Clears any pending one-shot write failure before the next test.
    base::fs::fail_next_write_for_testing(std::nullopt);
    // Removes the parent of the data folder, which fresh_data_folder created for this test.
    cut_test::stdfs::remove_all(dir_.parent_path());
  }

  // The test parameter is the index into documents().
  const Document& doc() const { return documents()[static_cast<std::size_t>(GetParam())]; }

  path dir_;
};

TEST_P(DocumentCutTest, AWriteCutAtAnyStepLeavesThePreviousVersion) {
  // Uses the document's own round count: 700 by default and 100 for the catalog, whose every write
  // is a whole request.
  cut_test::cut_every_write_step(doc(), dir_, doc().cut_rounds);
}

TEST_P(DocumentCutTest, AWriterKilledAnywhereLosesNoAcknowledgedVersion) {
  // The seed is derived from the parameter, so each document gets a different kill sequence that
  // still repeats from run to run. Each runs 50 kills.
  cut_test::kill_writer_anywhere(doc(), dir_, static_cast<unsigned>(GetParam()) * 7919u + 1u, 50);
}

// The documents whose reader turns to their backup when the file is damaged: a damaged file never pushes
// the last good copy out of the backup, whatever the next write then meets.
TEST(DamagedDocumentCutTest, AWriteCutOverADamagedFileKeepsTheLastGoodCopy) {
  // The Document is taken by value, so backed_up_file can be set on the copy without changing the
  // shared entries.
  for (Document doc : {store_mirror_document(), signed_save_document()}) {
    const path dir = cut_test::fresh_data_folder(std::string("damaged-") + doc.name);
    stores::reset_store_mirror_for_testing();
    // Names the file whose backup the reader turns to: save.json for the game save and store.json
    // for the mirror.
    doc.backed_up_file = doc.name == std::string("game-save") ? "save.json" : "store.json";
    cut_test::damaged_then_cut(doc, dir);
    cut_test::stdfs::remove_all(dir.parent_path());
  }
}

std::string document_test_name(const ::testing::TestParamInfo<int>& info) {
  constexpr const char* kNames[] = {"Settings", "StoreMirror", "SignedSave", "DisplaySelection",
                                    "Layout",   "CustomFish",  "Turtles",    "Weather", "CustomFishCatalog"};
  // The names are indexed by the same parameter as documents(), so both lists must stay in the
  // same order.
  return kNames[info.param];
}

// Range(0, 9) runs indices 0 through 8, one for each entry of documents().
INSTANTIATE_TEST_SUITE_P(Documents, DocumentCutTest, ::testing::Range(0, 9), document_test_name);

}  // namespace
