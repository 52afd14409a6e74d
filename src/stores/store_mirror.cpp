#include "stores/store_mirror.h"

#include <atomic>
#include <set>

#include <fmt/format.h>

#include "base/fs.h"
#include "core/attach_log.h"
#include "core/data_dir.h"
#include "base/once.h"
#include "base/text.h"
#include "stores/settings_rules.h"
#include "stores/settings_store.h"

namespace stores {

namespace fs = base::fs;
using std::filesystem::path;

namespace {

constexpr std::string_view kMirrorFile = "store.json";
// The keys each page's local storage held at its last write, by writer label. The panels and the pond
// page keep separate storages, so a page's write is the whole of its own storage but not of the mirror.
constexpr std::string_view kPageKeysMember = "pageKeys";

bool is_usable_json_text(std::string_view text) {
  return !base::text::trim_ws(text).empty() && json::parse(text).has_value();
}

// Set by a projection warning, cleared by every read that gets past the settings load, so a lasting
// settings failure is logged once rather than at every page read.
std::atomic<bool> projection_warned{false};

bool is_mirror(const json::Value& value) {
  const json::Value* keys = value.find("keys");
  return keys && keys->is_object();
}

json::Value empty_mirror() {
  json::Object mirror;
  mirror.emplace("keys", json::Object());
  mirror.emplace("v", json::Value::integer(1));
  return json::Value(std::move(mirror));
}

// Whether the file may exist: a failed check counts as present, so a page is never let past the settings
// document because of a transient error.
bool may_exist(const path& file) {
  auto meta = fs::metadata(file);
  return meta || !meta.error().not_found();
}

// The keys `writer` stored at its last write (empty when it never wrote, or wrote before this was kept).
std::set<std::string> page_keys_of(const json::Value& stored, std::string_view writer) {
  std::set<std::string> out;
  const json::Value* all = stored.find(kPageKeysMember);
  const json::Value* list = all ? all->find(writer) : nullptr;
  if (const json::Array* a = list ? list->as_array() : nullptr) {
    for (const json::Value& k : *a)
      if (k.is_string()) out.insert(*k.as_string());
  }
  return out;
}

// A page's mirror merged into the stored one: the page's keys replace the stored ones, and a stored key the
// page no longer holds goes only when this page stored it and no other page did; a key of unknown origin
// stays. The page's own key list is remembered for its next write.
void merge_page_write(json::Value& mirror, const json::Value& stored, std::string_view writer) {
  json::Object& o = *mirror.as_object();
  json::Object& keys = *o.at("keys").as_object();
  const std::set<std::string> own_before = page_keys_of(stored, writer);
  std::set<std::string> others;
  json::Object page_keys;
  if (const json::Value* all = stored.find(kPageKeysMember); all && all->is_object()) {
    for (const auto& [name, list] : *all->as_object()) {
      if (name == writer) continue;
      page_keys.emplace(name, list);
      const std::set<std::string> theirs = page_keys_of(stored, name);
      others.insert(theirs.begin(), theirs.end());
    }
  }
  json::Array own_now;
  for (const auto& [key, value] : keys) own_now.emplace_back(key);
  if (const json::Value* stored_keys = stored.find("keys"); stored_keys && stored_keys->is_object()) {
    for (const auto& [key, value] : *stored_keys->as_object()) {
      if (keys.contains(key)) continue;
      const bool removed_by_owner = own_before.contains(key) && !others.contains(key);
      if (!removed_by_owner) keys.emplace(key, value);
    }
  }
  page_keys.insert_or_assign(std::string(writer), json::Value(std::move(own_now)));
  o.insert_or_assign(std::string(kPageKeysMember), json::Value(std::move(page_keys)));
}

}  // namespace

fs::IoResult<TextWithBackup> read_text_with_backup(const path& file, std::size_t cap) {
  std::optional<std::string> main_text;
  if (auto read = fs::read_file_capped(file, cap)) {
    main_text = std::move(*read);
  } else if (!read.error().not_found()) {
    return std::unexpected(read.error());
  }
  if (main_text && is_usable_json_text(*main_text)) return TextWithBackup{std::move(main_text), false};

  const path backup = fs::backup_path_for(file);
  if (auto bak = fs::read_file_capped(backup, cap); bak && is_usable_json_text(*bak)) {
    app::attach_log(fmt::format("warn store_fallback missing={} used={} bytes={}", base::fs::path_utf8(file), base::fs::path_utf8(backup),
                                bak->size()));
    return TextWithBackup{std::move(*bak), true};
  }
  // Bytes that are not UTF-8 cannot be answered as text; with no backup to use they are a read error.
  if (main_text && !base::text::is_valid_utf8(*main_text)) {
    return std::unexpected(fs::IoError{"InvalidData", 0, "stream did not contain valid UTF-8"});
  }
  return TextWithBackup{std::move(main_text), false};
}

bool text_file_usable(const path& file, std::size_t cap) {
  auto read = fs::read_file_capped(file, cap);
  return read && is_usable_json_text(*read);
}

StoreMirrorLock& store_mirror_lock() {
  static base::NoDestructor<StoreMirrorLock> lock;
  return *lock;
}

base::Result<StoreMirrorLock::Guard> lock_store_mirror() {
  auto guard = store_mirror_lock().lock();
  if (guard.poisoned()) return base::err(std::string(kPoisonedLock));
  return guard;
}

base::Result<path> store_mirror_path(const path& data_dir) {
  auto dir = app::ensure_dir(data_dir);
  if (!dir) return base::err(dir.error());
  return data_dir / kMirrorFile;
}

base::Result<std::optional<std::string>> read_store_text(const path& data_dir) {
  auto file = store_mirror_path(data_dir);
  if (!file) return base::err(file.error());
  auto read = read_text_with_backup(*file, kStoreMirrorCap);
  if (!read) return base::err("读持久镜像失败: " + read.error().text());
  return std::move(read->text);
}

namespace {

// The mirror as read_store_mirror answers it, before it is written out: the stored text (none without a
// file) and, when that is a mirror, the mirror parsed, with the settings projected into it when their load
// worked.
struct MirrorRead {
  std::optional<std::string> stored;
  std::optional<json::Value> mirror;
  bool projected = false;
};

// Logs a settings load that failed for the projection, once until a load works again; true when it worked.
bool note_projection_load(const std::string* error) {
  if (!error) {
    projection_warned.store(false);
    return true;
  }
  if (!projection_warned.exchange(true)) app::attach_log(fmt::format("warn settings mirror_projection {}", *error));
  return false;
}

base::Result<MirrorRead> read_projected_mirror(const path& data_dir) {
  auto text = read_store_text(data_dir);
  if (!text) return base::err(text.error());
  MirrorRead out;
  out.stored = std::move(*text);
  if (!out.stored) {
    out.mirror = empty_mirror();
  } else {
    auto parsed = json::parse(*out.stored);
    if (!parsed || !is_mirror(*parsed)) return out;
    out.mirror = std::move(*parsed);
    // The pages' key lists are the mirror's own record, not page data.
    if (out.mirror->as_object()->erase(std::string(kPageKeysMember))) *out.stored = json::write_compact(*out.mirror);
  }

  auto settings = load_settings(data_dir);
  if (!note_projection_load(settings ? nullptr : &settings.error())) return out;
  out.projected = true;
  json::Object& keys = *out.mirror->as_object()->at("keys").as_object();
  if (*settings) {
    keys.insert_or_assign(std::string(kLegacySettingsKey),
                          json::write_compact(json::Value(settings_mirror_projection(**settings))));
  }
  return out;
}

bool nothing_stored(const MirrorRead& read) {
  return !read.stored && read.mirror && read.mirror->find("keys")->as_object()->empty();
}

}  // namespace

base::Result<std::optional<std::string>> read_store_mirror(const path& data_dir) {
  auto read = read_projected_mirror(data_dir);
  if (!read) return base::err(read.error());
  if (!read->mirror || !read->projected) return std::move(read->stored);
  if (nothing_stored(*read)) return std::optional<std::string>();
  return std::optional<std::string>(json::write_compact(*read->mirror));
}

base::Result<json::Object> read_store_mirror_settings(const path& data_dir,
                                                      std::initializer_list<std::string_view> names) {
  auto text = read_store_text(data_dir);
  if (!text) return base::err(text.error());
  std::optional<json::Value> mirror;
  if (*text) {
    mirror = json::parse(**text);
    if (!mirror || !is_mirror(*mirror)) return json::Object{};
  }
  json::Object picked;
  const auto pick = [&](const json::Value& settings) {
    for (std::string_view name : names) {
      if (const json::Value* value = settings.find(name)) picked.insert_or_assign(name, *value);
    }
  };
  auto from_document = visit_settings(data_dir, [&](const json::Value& document) {
    if (const json::Value* values = document.find("values")) pick(*values);
  });
  if (!note_projection_load(from_document ? nullptr : &from_document.error()) || !*from_document) {
    const json::Value* keys = mirror ? mirror->find("keys") : nullptr;
    const json::Value* entry = keys ? keys->find(kLegacySettingsKey) : nullptr;
    const std::string* copy = entry ? entry->as_string() : nullptr;
    std::optional<json::Value> parsed = copy ? json::parse(*copy) : std::nullopt;
    if (!parsed || !parsed->is_object()) return json::Object{};
    pick(*parsed);
    return picked;
  }
  return normalize_turtle_settings(json::Value(std::move(picked)), "settings.values").values;
}

base::Result<json::Value> read_store_keys(StoreMirrorHeld&, const path& data_dir) {
  auto text = read_store_text(data_dir);
  if (!text) return base::err(text.error());
  if (!*text) return empty_mirror();
  auto parsed = json::parse(**text);
  if (!parsed || !is_mirror(*parsed)) return base::err("STORE_INVALID");
  return std::move(*parsed);
}

base::Result<void> store_write_guarded(const path& data_dir, std::string_view text, std::string_view writer) {
  auto guard = lock_store_mirror();
  if (!guard) return base::err(guard.error());
  auto stored = read_store_keys(**guard, data_dir);
  if (!stored) return base::err(stored.error());
  if (stored->find("protocolVersion")) return base::err("LEGACY_WRITE_REJECTED");
  return write_store_mirror(**guard, data_dir, text, *stored, writer);
}

base::Result<void> write_store_mirror(StoreMirrorHeld&, const path& data_dir, std::string_view text,
                                      const json::Value& stored, std::string_view writer) {
  auto parsed = json::parse(text);
  if (!parsed || !is_mirror(*parsed)) return base::err("STORE_INVALID");
  json::Value mirror = std::move(*parsed);
  mirror.as_object()->erase(std::string(kPageKeysMember));
  merge_page_write(mirror, stored, writer);

  // Once the settings document exists it is the only source of the legacy settings entry: the stored
  // one stays. Before that a page's entry is taken as sent, and without one the stored entry stays too.
  const std::string settings_file(kSettingsFileName);
  json::Object& keys = *mirror.as_object()->at("keys").as_object();
  if (may_exist(data_dir / settings_file) || may_exist(data_dir / (settings_file + ".bak"))) {
    keys.erase(std::string(kLegacySettingsKey));
  }
  const json::Value* stored_keys = stored.find("keys");
  const json::Value* kept = stored_keys ? stored_keys->find(kLegacySettingsKey) : nullptr;
  if (kept) keys.emplace(std::string(kLegacySettingsKey), *kept);  // no-op when the page's entry stays

  auto file = store_mirror_path(data_dir);
  if (!file) return base::err(file.error());
  fs::WriteOptions options;
  options.backup = fs::BackupMode::Copy;
  options.backup_required = false;
  options.reader_uses = [](const path& current) { return text_file_usable(current, kStoreMirrorCap); };
  const std::string bytes = json::write_compact(mirror);
  // Never write what the reader would refuse.
  if (bytes.size() > kStoreMirrorCap) return base::err("STORE_TOO_LARGE");
  auto written = fs::write_document(*file, bytes, options);
  if (!written) {
    const std::string why = written.error().io.text();
    if (written.error().step == fs::WriteStep::Rename) return base::err("替换持久镜像失败: " + why);
    return base::err("写持久镜像临时文件失败: " + why);
  }
  note_store_mirror_source_written();
  if (written->previous_refused) {
    // The mirror replaced was one the reader turns away from: the backup keeps the last good one.
    app::attach_log(fmt::format("warn store_backup_kept path={} why=previous_unusable",
                                fs::path_utf8(fs::backup_path_for(*file))));
  }
  if (written->backup_warning) {
    // The new mirror is in place; only the backup of the previous one is missing or stale.
    app::attach_log(fmt::format("warn store_backup_failed path={} err={}", fs::path_utf8(fs::backup_path_for(*file)),
                                written->backup_warning->text()));
  }
  return {};
}

namespace {
std::atomic<std::uint64_t> mirror_generation{0};
}  // namespace

std::uint64_t store_mirror_generation() { return mirror_generation.load(); }
void note_store_mirror_source_written() {
  mirror_generation.fetch_add(1);
  store_mirror_source_signal().wake();
}

base::WakeSignal& store_mirror_source_signal() {
  static base::NoDestructor<base::WakeSignal> signal;
  return *signal;
}

void reset_store_mirror_for_testing() { projection_warned.store(false); }

}  // namespace stores
