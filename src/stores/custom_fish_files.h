// Custom fish records and their files in the data folder: the pond record (`Pond`, one `Fish` per design),
// the catalog of designs (`FishCatalogEntry` values, kept and compared as JSON values), the readers and
// validators of every custom-fish file, and the one verified writer through which each of them is written.
//
// Files: "custom-fish.pond.v1.json" (the pond, written in its records' field order), the immutable catalog
// snapshots "custom-fish.catalog-<revision>.v1.json", the revision-less "custom-fish.catalog.v1.json" (only
// read), "custom-fish.conflicts.v1.json", "custom-fish.recovery.v1.json", each with the ".bak" its writer
// keeps, and the copies "<file>.recovery-original-<stamp>" a recovery makes. Everything but the pond is
// written compact with sorted object members.
//
// The files are read and written under the custom-fish state lock (custom_fish.h); the troubleshooting
// export reads them without it. Readers change nothing but the log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace stores {

inline constexpr std::string_view kCustomDataCorrupt = "CUSTOM_DATA_CORRUPT";
inline constexpr std::string_view kCustomSchemaUnsupported = "CUSTOM_SCHEMA_UNSUPPORTED";
inline constexpr std::string_view kCustomCatalogInvalid = "CUSTOM_CATALOG_INVALID";
inline constexpr std::string_view kCustomPathInvalid = "CUSTOM_PATH_INVALID";
inline constexpr std::string_view kCustomWriteVerifyFailed = "CUSTOM_WRITE_VERIFY_FAILED";
inline constexpr std::string_view kCustomRevisionOverflow = "CUSTOM_REVISION_OVERFLOW";
// A file over kCustomFileCap: read_custom_json refuses it, so the writer never writes one.
inline constexpr std::string_view kCustomTooLarge = "CUSTOM_TOO_LARGE";

inline constexpr std::string_view kFishPondFile = "custom-fish.pond.v1.json";
inline constexpr std::string_view kFishCatalogFile = "custom-fish.catalog.v1.json";
inline constexpr std::string_view kFishConflictsFile = "custom-fish.conflicts.v1.json";
inline constexpr std::string_view kFishRecoveryFile = "custom-fish.recovery.v1.json";
// The local-storage key of the catalog of older installations, read from the store mirror.
inline constexpr std::string_view kLegacyFishKey = "yib.custom.fish.v1";

// A custom-fish file is read up to this size; a longer one is a read failure, never loaded whole.
inline constexpr std::size_t kCustomFileCap = 64 * 1024 * 1024;
// Growth in seconds of a grown (adult) fish.
inline constexpr double kAdultProgress = 86400.0;

// One fish of the pond. Members in the order the pond file writes them.
struct Fish {
  std::string id;
  std::optional<std::string> display_id;  // none: parked
  std::optional<std::uint64_t> slot;
  double progress = 0;
  double runtime = 0;
  double feed_bonus = 0;
  double window_runtime = 0;
  double window_bonus = 0;
  bool initialized = true;
};

struct Pond {
  std::uint32_t schema = 1;
  std::uint64_t catalog_revision = 0;  // 0 names the revision-less catalog file
  std::vector<Fish> fish;
};

struct FishCatalog {
  json::Array list;
  std::uint64_t revision = 1;
};

// A catalog snapshot's file name for a revision.
std::string catalog_snapshot_name(std::uint64_t revision);
// The revision a snapshot file name carries: "custom-fish.catalog-" + one or more decimal digits (one
// leading "+" allowed) that fit 64 bits + ".v1.json"; nullopt for any other name.
std::optional<std::uint64_t> snapshot_name_revision(std::string_view name);

// ---- reading ----

// A file's outcome: absent (nullopt), a failure text, or the value.
using CustomRead = base::Result<std::optional<json::Value>>;

// Reads the whole file, at most kCustomFileCap bytes, skipping a leading UTF-8 byte-order mark. Failures: the
// system's error text, or "CUSTOM_DATA_CORRUPT" for bytes that are not JSON (logged as
// "custom_fish read_failed file=<name> line=<l> column=<c>").
CustomRead read_custom_json(const std::filesystem::path& path);

// The pond record of a value (members by name, or an array of them in the record's order; other members are
// ignored, and a name given twice counts with its later value). Failures: "CUSTOM_DATA_CORRUPT" (a refused
// record, an empty or repeated fish id, a number out of its range), "CUSTOM_SCHEMA_UNSUPPORTED" (schema not
// 1; the record is read first).
base::Result<Pond> deserialize_pond(const json::Value& value);
std::optional<Fish> deserialize_fish(const json::Value& value);

// Every element an object with an `id` of 1 to 99 bytes, unique; a string `name` of at most 299 bytes; a
// non-empty string `skin` beginning "data:image/png;base64," or "data:image/webp;base64,".
bool catalog_list_valid(const json::Array& list);

// `schema` the integer 1 ("CUSTOM_SCHEMA_UNSUPPORTED"), `list` a valid list ("CUSTOM_CATALOG_INVALID"); with
// a pond, every fish's design listed ("CUSTOM_CATALOG_INVALID"). A missing or unusable `revision` is 1.
base::Result<FishCatalog> parse_fish_catalog(const json::Value& value, const Pond* pond);

// The catalog list under the store mirror's "yib.custom.fish.v1" entry: nullopt without a mirror or entry;
// "CUSTOM_DATA_CORRUPT" for a mirror that is not JSON; "CUSTOM_CATALOG_INVALID" for an entry that is not a
// JSON text of an object with a valid `list`; the mirror reader's failure texts.
base::Result<std::optional<json::Array>> read_legacy_fish_list(const std::filesystem::path& data_dir);
base::Result<json::Array> legacy_fish_list_or_empty(const std::filesystem::path& data_dir);

// True when the file reads as JSON and, for the pond file, as a valid pond.
bool backup_candidate_valid(const std::filesystem::path& path);

// ---- writing ----

// "<unix ms>-<process id>-<counter>": never the same twice in one process.
std::string write_stamp();

// The pond file's bytes: the records' field order, null for a parked fish's display and slot, floats in
// their shortest round-trip text with ".0" kept on whole numbers.
std::string serialize_pond(const Pond& pond);

using CustomDocument = std::variant<Pond, json::Value>;

// Writes a document through "<base>.<stamp>.tmp" (created new, flushed, read back and compared), keeps the
// current file as "<file>.bak" (through "<base>.<stamp>.bak.tmp", flushed) only when it is itself valid, and
// renames the temporary over the file. Failures: "CUSTOM_PATH_INVALID" (no parent folder),
// "CUSTOM_WRITE_VERIFY_FAILED", the system's error text; the file and its backup stay as they were.
base::Result<void> write_custom_json_atomic(const std::filesystem::path& path, const CustomDocument& document);

// ---- values for comparing and answering ----

json::Value fish_to_value(const Fish& fish);
json::Value fish_list_to_value(const std::vector<Fish>& fish);
json::Value pond_to_value(const Pond& pond);

// The slot reports a pond page sent with its last tick, by display id.
using SlotReports = std::map<std::string, json::Value>;
json::Value runtime_map_to_value(const SlotReports& reports);

// Readers of the recovery record, requests and display records.
bool recovery_growth_reset(const json::Value* record);
std::optional<std::string> record_id_text(const json::Value* record);
std::optional<std::uint64_t> record_capacity(const json::Value* record);

}  // namespace stores
