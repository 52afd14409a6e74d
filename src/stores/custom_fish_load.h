// Custom fish loading and persistence: the documents of one data folder built from its files, and written
// back after a request. A load takes the pond from its backup when the pond file is damaged, picks the
// catalog snapshot the pond names, imports the legacy catalog of older installations, hands damaged catalogs
// and zero-filled pond files to the recovery, creates a first pond when there is none, and leaves exactly
// one fish per design. It writes files only through a recovery.
//
// Both run under the custom-fish state lock (custom_fish.h); the legacy import takes the settings store's
// lock through the store mirror, and the first pond reads the display selection, after it.
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/json.h"
#include "base/result.h"
#include "stores/custom_fish_files.h"

namespace stores {

struct CustomFishDocuments {
  std::filesystem::path data_dir;
  json::Array catalog;
  std::uint64_t catalog_revision = 0;
  Pond pond;
};

// Whether two ponds write the same document: every field equal, the numbers to the bit (the writer gives
// one text to one double).
bool same_pond(const Pond& a, const Pond& b);

// Loads the documents for `data_dir`. `display_records` are the display entries of the request (only their
// `id`, `primary` and `capacity` are read), used for the first pond. Failures: the readers' and the
// recovery's texts; no state is returned then.
base::Result<CustomFishDocuments> load_custom_fish(const std::filesystem::path& data_dir,
                                                   const json::Array& display_records);

// Writes the snapshot of `revision` when the revision changed or its file is missing, then the pond, unless
// the request was a "get" that changed nothing and the pond file exists. A snapshot the new revision finds
// in its place is kept as "<file>.recovery-original-<stamp>". A failure puts the snapshots of a new
// revision back as they were.
base::Result<void> persist_custom_fish(const std::filesystem::path& data_dir, const json::Array& catalog,
                                       std::uint64_t revision, const Pond& pond, const json::Value& request,
                                       const Pond& pond_before, std::uint64_t revision_before);

}  // namespace stores
