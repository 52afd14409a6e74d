// Custom fish files: the input is split at NUL bytes into the pond file, the catalog (put on disk as the
// revision-less catalog and as the snapshot the pond names, when it names one) and the store mirror that
// holds the catalog of older installations. A pond record that reads writes back to the same record; a load
// that succeeds leaves exactly one fish per design of a valid catalog; and what it persists loads back the
// same.
#include <set>

#include "base/fs.h"
#include "base/json.h"
#include "fuzz_support.h"
#include "stores/custom_fish.h"
#include "stores/custom_fish_files.h"
#include "stores/custom_fish_load.h"
#include "stores/settings_store.h"
#include "stores/store_mirror.h"

namespace {

std::string docs_text(const stores::CustomFishDocuments& docs) {
  return json::write_compact(json::Value(docs.catalog)) + " " + std::to_string(docs.catalog_revision) + " " +
         json::write_compact(stores::pond_to_value(docs.pond));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto dir = fuzz::private_profile() / ".quillmere";
  fuzz::reset_data_folder();
  stores::reset_custom_fish_for_testing();
  stores::reset_settings_store_for_testing();
  stores::reset_store_mirror_for_testing();
  std::string_view rest = fuzz::text_of(data, size);
  const std::string_view pond_bytes = fuzz::next_part(rest);
  const std::string_view catalog_bytes = fuzz::next_part(rest);
  const std::string_view mirror_bytes = fuzz::next_part(rest);

  // The pond record alone: what reads writes back as the same record.
  std::optional<stores::Pond> pond;
  if (auto value = json::parse(pond_bytes)) {
    if (auto read = stores::deserialize_pond(*value)) {
      const std::string written = stores::serialize_pond(*read);
      auto again = json::parse(written);
      fuzz::check(again.has_value(), "a written pond is JSON");
      auto reread = stores::deserialize_pond(*again);
      fuzz::check(reread && stores::pond_to_value(*reread) == stores::pond_to_value(*read),
                  "a pond reads back as the record it was written from");
      fuzz::check(stores::serialize_pond(*reread) == written, "writing a pond is stable");
      pond = std::move(*read);
    }
  }

  if (!pond_bytes.empty()) (void)base::fs::write_file(dir / std::string(stores::kFishPondFile), pond_bytes);
  if (!catalog_bytes.empty()) {
    (void)base::fs::write_file(dir / std::string(stores::kFishCatalogFile), catalog_bytes);
    if (pond && pond->catalog_revision != 0) {
      (void)base::fs::write_file(dir / stores::catalog_snapshot_name(pond->catalog_revision), catalog_bytes);
    }
  }
  if (!mirror_bytes.empty()) (void)base::fs::write_file(dir / "store.json", mirror_bytes);

  static const json::Array displays = *json::parse(
      R"([{"id":"D1","primary":true,"capacity":4},{"id":"D2","primary":false,"capacity":2}])")->as_array();
  auto loaded = stores::load_custom_fish(dir, displays);
  if (!loaded) return 0;
  fuzz::check(stores::catalog_list_valid(loaded->catalog), "a loaded catalog is valid");
  std::set<std::string> designs;
  for (const json::Value& entry : loaded->catalog) designs.insert(*entry.find("id")->as_string());
  std::multiset<std::string> fish;
  for (const stores::Fish& f : loaded->pond.fish) fish.insert(f.id);
  fuzz::check(fish.size() == designs.size() && std::set<std::string>(fish.begin(), fish.end()) == designs,
              "a loaded pond holds one fish per design");

  // Persisted as a request persists it, the documents load back the same.
  stores::CustomFishDocuments docs = std::move(*loaded);
  const stores::Pond before = docs.pond;
  docs.pond.catalog_revision = docs.catalog_revision;
  static const json::Value request = *json::parse(R"({"op":"tick"})");
  if (!stores::persist_custom_fish(dir, docs.catalog, docs.catalog_revision, docs.pond, request, before,
                                   docs.catalog_revision)) {
    return 0;
  }
  auto reloaded = stores::load_custom_fish(dir, displays);
  fuzz::check(reloaded.has_value(), "persisted custom fish load");
  fuzz::check(docs_text(*reloaded) == docs_text(docs), "persisted custom fish load back the same");
  return 0;
}
