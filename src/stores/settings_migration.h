// The first settings read: when no settings document exists yet it is created from the best source there
// is - the legacy settings in the store mirror on disk, else the page's own local-storage copy, else empty
// defaults - and every decision leaves evidence in `settings-migration.v1.json`. A document made from
// defaults and never edited adopts the first non-empty page copy that arrives later.
#pragma once

#include <optional>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "stores/settings_store.h"

namespace stores {

inline constexpr std::string_view kMigrationEvidenceFileName = "settings-migration.v1.json";
inline constexpr std::string_view kMigrationRule =
    "disk-first; first-nonempty-cache-only-while-native-defaults-unedited";
inline constexpr std::size_t kStoreMirrorMigrationCap = 67108864;  // 64 MiB
// The evidence keeps the first this many distinct page copies; later ones are not recorded.
inline constexpr std::size_t kMaxMigrationCandidates = 16;

// The body of `yib_settings_get`. `legacy` is the page's "yib.settings.v1" text when it sent one; `caller`
// labels it ("panel" from the framework's invoke handler, "wallpaper" from the host bridge). Answers the
// settings answer, or "SETTINGS_BUSY", the load's errors, "SETTINGS_IO:<text>", "SETTINGS_LEGACY_INVALID",
// "SETTINGS_CACHE_INVALID", "SETTINGS_TOO_LARGE", "SETTINGS_CORRUPT" or the write's errors. Runs wholly under
// the settings lock, so two first calls never both migrate. A failed migration leaves no document, so the
// next call tries again.
//
// Only keys the settings accept by name enter the stored values from the mirror, the page copy or an
// adoption; their values are kept as the pages wrote them.
base::Result<json::Value> init_settings(const Path& data_dir, std::optional<std::string_view> legacy,
                                        std::string_view caller);
// The same answered written, as the pages receive it.
base::Result<WrittenSettings> init_settings_written(const Path& data_dir, std::optional<std::string_view> legacy,
                                                    std::string_view caller);

// Records the page copy (as a candidate under `caller`, while fewer than kMaxMigrationCandidates are kept) and
// the selected source ("disk", "defaults", the
// caller label, or "existing", which leaves the selected source as it was). Never fails its caller: an error
// is logged as "warn settings migration_evidence <error>". The caller holds the settings lock.
void write_migration_evidence(const Path& data_dir, std::optional<std::string_view> legacy, std::string_view caller,
                              std::string_view selected);

// The members of `values` that a patch would accept (the key table's rules), with the turtle values stored as
// the unsigned integers a patch stores. Every member left out is logged as
// "warn settings migration_value_dropped source=<source> key=<key>" (the value is not logged).
json::Object settings_values_passing_rules(const json::Object& values, std::string_view source);

}  // namespace stores
