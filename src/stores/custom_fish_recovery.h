// Custom fish recovery: what the loader does when the catalog or the pond file is damaged. The catalog
// fallback takes the catalog's backup, else the newest catalog among the snapshots up to the pond's
// revision, the revision-less catalog and the legacy list; the rebuild after a pond file of nothing but zero
// bytes takes the newest snapshot's designs. Designs that another source holds and the chosen catalog lacks
// are kept in "custom-fish.conflicts.v1.json" (which only grows), from where the panel can take them back;
// every file a recovery overwrites is copied to "<file>.recovery-original-<stamp>" first, once per original.
//
// Runs inside a load or a request, under the custom-fish state lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/fs.h"
#include "stores/custom_fish_files.h"

namespace stores {

// The catalog fallback for the catalog file the loader tried, limited to revisions up to `limit` (the pond's
// catalogRevision, 0 without a pond). Every source must list the pond's designs. Failures:
// "CUSTOM_DATA_CORRUPT" (no source), "CUSTOM_REVISION_OVERFLOW", read and listing failures.
base::Result<FishCatalog> recover_catalog(const std::filesystem::path& data_dir,
                                          const std::filesystem::path& catalog_path, const Pond* pond,
                                          std::uint64_t limit);

// The catalog after a zero-filled pond file: the designs of the newest non-empty source (snapshot by
// revision, then the revision-less file, then the legacy list), at one revision above every revision a
// source carries. Failures: "CUSTOM_DATA_CORRUPT" (no source), "CUSTOM_SCHEMA_UNSUPPORTED" (a snapshot of
// another schema; nothing written), "CUSTOM_REVISION_OVERFLOW", read, listing and write failures.
base::Result<FishCatalog> rebuild_catalog_from_sources(const std::filesystem::path& data_dir);

// After a restore: the damaged originals preserved, the snapshot of `revision`, the pond (its
// catalogRevision set to `revision`) and the recovery record written, one log line. A refused pond write
// removes the snapshot this call added.
base::Result<void> write_recovery(const std::filesystem::path& data_dir, const std::filesystem::path& pond_path,
                                  const std::filesystem::path& catalog_path, Pond& pond, const json::Array& entries,
                                  std::uint64_t revision, bool growth_reset);

// Copies an existing file to "<file>.recovery-original-<stamp>", flushed; nothing for a missing file, nor
// when a kept original of the file already holds the same bytes (a recovery tried again after a refused
// write or a kill keeps each original once).
base::Result<void> preserve_original(const std::filesystem::path& path);

// "<file>.recovery-original-<stamp>" for a ".json" file: the name a kept original of `path` takes.
std::filesystem::path recovery_original_path(const std::filesystem::path& path);

// The snapshot files of a folder listing with a revision up to `max`, in listing order.
std::vector<std::pair<std::uint64_t, std::filesystem::path>> catalog_snapshots(
    const std::vector<base::fs::DirEntry>& listing, std::uint64_t max);

// The conflict candidates not taken back yet: {index, definition} for each, by position in the file.
// Failures: the file's read failure, "CUSTOM_CATALOG_INVALID" (no `candidates` array).
base::Result<json::Array> recovery_candidates(const std::filesystem::path& data_dir, const json::Array& entries);

// "recovered-<index>-<sha-256 hex of the entry's compact JSON>".
std::string recovered_fish_id(std::uint64_t index, const json::Value& entry);

}  // namespace stores
