/*
 * Reads and writes the custom-fish documents of a data folder and turns fish into JSON answers. A
 * read caps the file size, strips a leading byte-order mark and logs where a parse stopped. A pond
 * is then checked record by record, in the object or positional-array form, and a catalog is
 * checked against its pond. A legacy fish list is taken from the store mirror. A write serializes
 * the document, refuses anything over the read cap and goes through the shared document writer
 * with a verified temp file and a kept backup. Temp file names come from a process-wide counter.
 */
#include "stores/custom_fish_files.h"

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <set>
#include <utility>

#include "base/fs.h"
#include "core/attach_log.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "stores/settings_store.h"
#include "stores/store_mirror.h"

namespace stores {
namespace {

namespace fs = base::fs;
using Path = std::filesystem::path;

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kSnapshotPrefix = "custom-fish.catalog-";
constexpr std::string_view kSnapshotSuffix = ".v1.json";
constexpr std::string_view kPngSkin = "data:image/png;base64,";
constexpr std::string_view kWebpSkin = "data:image/webp;base64,";

// 1-based line and column of a byte offset, as a reader reports where it stopped.
std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t offset) {
  // Clamps the offset so a parse error reported at or past the end never reads past the text.
  offset = std::min(offset, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return {line, offset - line_start + 1};
}

// One record member, by name in an object or by position in the array form.
const json::Value* member_at(const json::Value& record, std::string_view name, std::size_t index) {
  // In the array form a position past the end gives null, just like a name absent from an object,
  // so trailing optional members may be left out.
  if (const json::Array* a = record.as_array()) return index < a->size() ? &(*a)[index] : nullptr;
  return record.find(name);
}

// A record is an object, or an array of at most `fields` members in the record's order.
bool record_shape(const json::Value& record, std::size_t fields) {
  // Objects may carry any members. Arrays longer than `fields` are refused, and shorter ones leave
  // their last members absent.
  if (record.is_object()) return true;
  const json::Array* a = record.as_array();
  return a && a->size() <= fields;
}

// An unsigned integer written without fraction, exponent or sign, as the settings documents read them.
std::optional<std::uint64_t> unsigned_of(const json::Value& v) { return settings_unsigned(&v); }

// A number member: absent gives `fallback` (nullopt: required), another kind refuses.
bool read_real(const json::Value* v, std::optional<double> fallback, double& out) {
  // Only absence uses the fallback. A present null is not a number and refuses, so "runtime": null
  // fails while an omitted runtime reads as 0.
  if (!v) {
    if (!fallback) return false;
    out = *fallback;
    return true;
  }
  const json::Number* n = v->as_number();
  if (!n) return false;
  out = n->as_double();
  return true;
}

// Written as !(x < 0) so that NaN is left to isfinite and -0.0 passes.
bool finite_not_negative(double x) { return std::isfinite(x) && !(x < 0); }

void put_real(json::Writer& w, double d) { w.number(*json::Value::real(d).as_number()); }

}  // namespace

// Example: revision 7 gives "custom-fish.catalog-7.v1.json", which snapshot_name_revision reads
// back as 7.
std::string catalog_snapshot_name(std::uint64_t revision) {
  return std::string(kSnapshotPrefix) + std::to_string(revision) + std::string(kSnapshotSuffix);
}

std::optional<std::uint64_t> snapshot_name_revision(std::string_view name) {
  if (!name.starts_with(kSnapshotPrefix) || !name.ends_with(kSnapshotSuffix)) return std::nullopt;
  // Keeps the digits length below from wrapping when the name is shorter than prefix and suffix
  // together.
  if (name.size() < kSnapshotPrefix.size() + kSnapshotSuffix.size()) return std::nullopt;
  std::string_view digits = name.substr(kSnapshotPrefix.size(), name.size() - kSnapshotPrefix.size() - kSnapshotSuffix.size());
  // One leading '+' is allowed, and leading zeros are too: "+007" gives 7. A lone "+" leaves no
  // digits and is refused.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // value * 10 + d fits exactly when value <= (UINT64_MAX - d) / 10, so a name that would
    // overflow is refused instead of wrapping.
    if (value > (UINT64_MAX - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

CustomRead read_custom_json(const Path& path) {
  // Four outcomes: a missing file gives an empty optional (no document), an oversized one the
  // too-large code, any other read failure its own text, and bad JSON the corrupt code.
  auto bytes = fs::read_file_capped(path, kCustomFileCap);
  if (!bytes) {
    if (bytes.error().not_found()) return std::optional<json::Value>();
    if (bytes.error().kind == "FileTooLarge") return base::err(std::string(kCustomTooLarge));
    return base::err(bytes.error().text());
  }
  std::string_view text = *bytes;
  if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  auto parsed = json::parse_detailed(text);
  if (const json::ParseError* e = std::get_if<json::ParseError>(&parsed)) {
    // The position is counted after the mark is stripped. Only the file name, line and column are
    // logged, never the contents.
    const auto [line, column] = line_column(text, e->offset);
    app::attach_log(fmt::format("custom_fish read_failed file={} line={} column={}", base::fs::path_utf8(path.filename()), line,
                                column));
    return base::err(std::string(kCustomDataCorrupt));
  }
  return std::optional<json::Value>(std::move(std::get<json::ParseResult>(parsed).value));
}

// Only checks shape and kinds: ranges, empty ids and duplicates are left to deserialize_pond. A
// null or absent displayId or slot stays unset. A slot must be an unsigned integer with no
// fraction, exponent or sign. progress is required, the other numbers default to 0, and an absent
// initialized keeps the Fish default.
std::optional<Fish> deserialize_fish(const json::Value& value) {
  if (!record_shape(value, 9)) return std::nullopt;
  Fish fish;
  const json::Value* id = member_at(value, "id", 0);
  if (!id || !id->is_string()) return std::nullopt;
  fish.id = *id->as_string();
  if (const json::Value* d = member_at(value, "displayId", 1); d && !d->is_null()) {
    if (!d->is_string()) return std::nullopt;
    fish.display_id = *d->as_string();
  }
  if (const json::Value* s = member_at(value, "slot", 2); s && !s->is_null()) {
    fish.slot = unsigned_of(*s);
    if (!fish.slot) return std::nullopt;
  }
  if (!read_real(member_at(value, "progress", 3), std::nullopt, fish.progress) ||
      !read_real(member_at(value, "runtime", 4), 0.0, fish.runtime) ||
      !read_real(member_at(value, "feedBonus", 5), 0.0, fish.feed_bonus) ||
      !read_real(member_at(value, "windowRuntime", 6), 0.0, fish.window_runtime) ||
      !read_real(member_at(value, "windowBonus", 7), 0.0, fish.window_bonus)) {
    return std::nullopt;
  }
  if (const json::Value* i = member_at(value, "initialized", 8)) {
    if (!i->is_bool()) return std::nullopt;
    fish.initialized = *i->as_bool();
  }
  return fish;
}

base::Result<Pond> deserialize_pond(const json::Value& value) {
  const auto corrupt = [] { return base::err(std::string(kCustomDataCorrupt)); };
  if (!record_shape(value, 3)) return corrupt();
  Pond pond;
  const json::Value* schema = member_at(value, "schema", 0);
  // A schema above UINT32_MAX counts as corrupt, not as unsupported.
  const std::optional<std::uint64_t> schema_n = schema ? unsigned_of(*schema) : std::nullopt;
  if (!schema_n || *schema_n > UINT32_MAX) return corrupt();
  pond.schema = static_cast<std::uint32_t>(*schema_n);
  if (const json::Value* r = member_at(value, "catalogRevision", 1)) {
    const std::optional<std::uint64_t> revision = unsigned_of(*r);
    if (!revision) return corrupt();
    pond.catalog_revision = *revision;
  }
  const json::Value* fish = member_at(value, "fish", 2);
  if (!fish || !fish->is_array()) return corrupt();
  for (const json::Value& element : *fish->as_array()) {
    std::optional<Fish> f = deserialize_fish(element);
    if (!f) return corrupt();
    pond.fish.push_back(std::move(*f));
  }
  // Checked only after every fish has parsed, so a malformed document reports corrupt whatever its
  // schema, and only a well-formed one with another schema reports unsupported.
  if (pond.schema != 1) return base::err(std::string(kCustomSchemaUnsupported));
  // The views point into pond.fish, which is not changed again before the return. An empty or
  // repeated id, or progress outside 0..kAdultProgress, makes the whole pond corrupt.
  std::set<std::string_view> ids;
  for (const Fish& f : pond.fish) {
    if (f.id.empty() || !ids.insert(f.id).second) return corrupt();
    if (!std::isfinite(f.progress) || f.progress < 0 || f.progress > kAdultProgress) return corrupt();
    for (const double x : {f.runtime, f.feed_bonus, f.window_runtime, f.window_bonus}) {
      if (!finite_not_negative(x)) return corrupt();
    }
  }
  return pond;
}

// Each entry must be an object with a unique string id of 1 to 99 bytes. A name is limited to 299
// bytes only when it is a string. A skin, when it is a non-empty string, must start with the PNG
// or WebP data prefix.
bool catalog_list_valid(const json::Array& list) {
  std::set<std::string_view> ids;
  for (const json::Value& entry : list) {
    if (!entry.is_object()) return false;
    const json::Value* id = entry.find("id");
    const std::string* id_text = id ? id->as_string() : nullptr;
    if (!id_text || id_text->empty() || id_text->size() > 99) return false;
    if (!ids.insert(*id_text).second) return false;
    if (const json::Value* name = entry.find("name"); name && name->is_string() && name->as_string()->size() > 299) {
      return false;
    }
    if (const json::Value* skin = entry.find("skin"); skin && skin->is_string() && !skin->as_string()->empty()) {
      const std::string& s = *skin->as_string();
      if (!s.starts_with(kPngSkin) && !s.starts_with(kWebpSkin)) return false;
    }
  }
  return true;
}

base::Result<FishCatalog> parse_fish_catalog(const json::Value& value, const Pond* pond) {
  const json::Value* schema = value.is_object() ? value.find("schema") : nullptr;
  const json::Number* schema_n = schema ? schema->as_number() : nullptr;
  // A non-object fails here, so the find calls below only run on objects.
  if (!schema_n || !schema_n->is_integer_form() || schema_n->as_i64() != 1) {
    return base::err(std::string(kCustomSchemaUnsupported));
  }
  const json::Value* list = value.find("list");
  if (!list || !list->is_array() || !catalog_list_valid(*list->as_array())) {
    return base::err(std::string(kCustomCatalogInvalid));
  }
  if (pond) {
    std::set<std::string_view> ids;
    // catalog_list_valid has already required a string id in every entry, so each lookup finds
    // one. A pond fish whose id is missing from the list fails the catalog. Entries with no fish
    // are allowed.
    for (const json::Value& entry : *list->as_array()) ids.insert(*entry.find("id")->as_string());
    for (const Fish& f : pond->fish) {
      if (!ids.contains(f.id)) return base::err(std::string(kCustomCatalogInvalid));
    }
  }
  FishCatalog catalog;
  catalog.list = *list->as_array();
  const json::Value* revision = value.find("revision");
  // An absent revision, or one that is not an unsigned integer, reads as 1.
  catalog.revision = revision ? unsigned_of(*revision).value_or(1) : 1;
  return catalog;
}

// A missing mirror, a mirror with no keys object or no legacy key all mean no list. A legacy entry
// that is not a string, does not parse, has no list or has an invalid list gives catalog-invalid.
// An unparsable mirror gives corrupt.
base::Result<std::optional<json::Array>> read_legacy_fish_list(const Path& data_dir) {
  auto text = read_store_mirror(data_dir);
  if (!text) return base::err(std::move(text.error()));
  if (!*text) return std::optional<json::Array>();
  std::optional<json::Value> mirror = json::parse(**text);
  if (!mirror) return base::err(std::string(kCustomDataCorrupt));
  const json::Value* keys = mirror->find("keys");
  if (!keys || !keys->is_object()) return std::optional<json::Array>();
  const json::Value* entry = keys->find(kLegacyFishKey);
  if (!entry) return std::optional<json::Array>();
  const std::string* entry_text = entry->as_string();
  std::optional<json::Value> legacy = entry_text ? json::parse(*entry_text) : std::nullopt;
  const json::Value* list = legacy ? legacy->find("list") : nullptr;
  if (!list || !list->is_array() || !catalog_list_valid(*list->as_array())) {
    return base::err(std::string(kCustomCatalogInvalid));
  }
  return std::optional<json::Array>(*list->as_array());
}

// Turns "no list" into an empty array and passes errors through.
base::Result<json::Array> legacy_fish_list_or_empty(const Path& data_dir) {
  auto list = read_legacy_fish_list(data_dir);
  if (!list) return base::err(std::move(list.error()));
  return list->value_or(json::Array{});
}

// Decides whether the current file may replace the backup. It must exist and parse. For the pond
// file it must also fully deserialize, including schema 1.
bool backup_candidate_valid(const Path& path) {
  auto read = read_custom_json(path);
  if (!read || !*read) return false;
  if (path.filename() == kFishPondFile) return deserialize_pond(**read).has_value();
  return true;
}

std::string write_stamp() {
  static std::atomic<std::uint64_t> counter{0};
  const std::int64_t ms = platform::clock::unix_ms();
  // A negative clock reads as 0. The counter makes two stamps taken in the same millisecond by one
  // process differ, e.g. "1000-42-5" then "1000-42-6", so the two temp names below never collide.
  return fmt::format("{}-{}-{}", ms < 0 ? 0 : ms, platform::process::current_pid(), counter.fetch_add(1));
}

// Writes every member in record order, with null for an unset displayId or slot, so
// deserialize_fish reads the result back unchanged by name.
std::string serialize_pond(const Pond& pond) {
  json::Writer w;
  w.begin_object();
  w.key("schema").unsigned_integer(pond.schema);
  w.key("catalogRevision").unsigned_integer(pond.catalog_revision);
  w.key("fish").begin_array();
  for (const Fish& f : pond.fish) {
    w.begin_object();
    w.key("id").string(f.id);
    w.key("displayId");
    f.display_id ? w.string(*f.display_id) : w.null();
    w.key("slot");
    f.slot ? w.unsigned_integer(*f.slot) : w.null();
    w.key("progress");
    put_real(w, f.progress);
    w.key("runtime");
    put_real(w, f.runtime);
    w.key("feedBonus");
    put_real(w, f.feed_bonus);
    w.key("windowRuntime");
    put_real(w, f.window_runtime);
    w.key("windowBonus");
    put_real(w, f.window_bonus);
    w.key("initialized").boolean(f.initialized);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return w.take();
}

base::Result<void> write_custom_json_atomic(const Path& path, const CustomDocument& document) {
  // A bare file name has no folder to create or hold the temp files, so it is refused before
  // anything is touched.
  if (!path.has_parent_path()) return base::err(std::string(kCustomPathInvalid));
  const Path folder = path.parent_path();
  if (auto made = fs::create_dir_all(folder); !made) return base::err(made.error().text());
  const std::string bytes = std::holds_alternative<Pond>(document)
                                ? serialize_pond(std::get<Pond>(document))
                                : json::write_compact(std::get<json::Value>(document));
  // Never write what the reader would refuse: the designs would be locked out at the next load.
  if (bytes.size() > kCustomFileCap) return base::err(std::string(kCustomTooLarge));
  const std::string base_name = base::fs::path_utf8(path.stem());
  fs::WriteOptions options;
  options.backup = fs::BackupMode::Copy;
  options.temp_path = folder / base::fs::path_from_utf8(base_name + "." + write_stamp() + ".tmp");
  options.backup_temp_path = folder / base::fs::path_from_utf8(base_name + "." + write_stamp() + ".bak.tmp");
  options.verify = true;
  options.flush_backup = true;
  // A current file that is damaged (or, for the pond, not a valid pond) never replaces a good backup.
  options.reader_uses = backup_candidate_valid;
  auto written = fs::write_document(path, bytes, options);
  if (!written) {
    // Only a verify failure of the temp file as invalid data maps to the custom code. Every other
    // step reports its I/O text.
    if (written.error().step == fs::WriteStep::VerifyTemp && written.error().io.kind == "InvalidData") {
      return base::err(std::string(kCustomWriteVerifyFailed));
    }
    return base::err(written.error().io.text());
  }
  return {};
}

json::Value fish_to_value(const Fish& f) {
  // Made in name order in one block of its size: a pond of a thousand fish makes a thousand of these per
  // answer, and growing each member by member costs more than the rest of the answer.
  json::Object::Members m;
  m.reserve(9);
  // from_sorted takes members already in name order: displayId, feedBonus, id, initialized,
  // progress, runtime, slot, windowBonus, windowRuntime ('B' before 'R'). A new member must be
  // placed in that order.
  m.emplace_back("displayId", f.display_id ? json::Value(*f.display_id) : json::Value());
  m.emplace_back("feedBonus", json::Value::real(f.feed_bonus));
  m.emplace_back("id", json::Value(f.id));
  m.emplace_back("initialized", json::Value(f.initialized));
  m.emplace_back("progress", json::Value::real(f.progress));
  m.emplace_back("runtime", json::Value::real(f.runtime));
  m.emplace_back("slot", f.slot ? json::Value::unsigned_integer(*f.slot) : json::Value());
  m.emplace_back("windowBonus", json::Value::real(f.window_bonus));
  m.emplace_back("windowRuntime", json::Value::real(f.window_runtime));
  return json::Value(json::Object::from_sorted(std::move(m)));
}

json::Value fish_list_to_value(const std::vector<Fish>& fish) {
  json::Array out;
  out.reserve(fish.size());
  for (const Fish& f : fish) out.push_back(fish_to_value(f));
  return json::Value(std::move(out));
}

// Gives the same three members as serialize_pond, but as a value for an answer rather than file
// bytes.
json::Value pond_to_value(const Pond& pond) {
  json::Object o;
  o["schema"] = json::Value::unsigned_integer(pond.schema);
  o["catalogRevision"] = json::Value::unsigned_integer(pond.catalog_revision);
  o["fish"] = fish_list_to_value(pond.fish);
  return json::Value(std::move(o));
}

json::Value runtime_map_to_value(const SlotReports& reports) {
  json::Object o;
  for (const auto& [display, list] : reports) o[display] = list;
  return json::Value(std::move(o));
}

bool recovery_growth_reset(const json::Value* record) {
  if (!record || !record->is_object()) return false;
  const json::Value* reset = record->find("growthResetToAdult");
  // True only for a boolean true. A missing member or another kind, such as the string "true",
  // gives false.
  return reset && reset->as_bool() && *reset->as_bool();
}

std::optional<std::string> record_id_text(const json::Value* record) {
  const json::Value* id = record ? record->find("id") : nullptr;
  if (!id || !id->is_string()) return std::nullopt;
  return *id->as_string();
}

std::optional<std::uint64_t> record_capacity(const json::Value* record) {
  const json::Value* capacity = record ? record->find("capacity") : nullptr;
  // Takes only an unsigned integer written without fraction, exponent or sign. Anything else, like
  // 2.0 or -1, gives none.
  return capacity ? unsigned_of(*capacity) : std::nullopt;
}

}  // namespace stores
