#include "stores/signed_save.h"

#include <variant>

#include <fmt/format.h>

#include "base/fs.h"
#include "core/attach_log.h"
#include "core/data_dir.h"
#include "base/crypto.h"
#include "base/once.h"
#include "base/text.h"
#include "stores/store_mirror.h"

namespace stores {

namespace fs = base::fs;
using std::filesystem::path;

namespace {

constexpr std::string_view kSaveFile = "save.json";
constexpr std::string_view kKeyFile = "save.key";

base::Result<SignedSaveLock::Guard> lock_signed_save() {
  auto guard = signed_save_lock().lock();
  if (guard.poisoned()) return base::err(std::string(kPoisonedLock));
  return guard;
}

}  // namespace

SignedSaveLock& signed_save_lock() {
  static base::NoDestructor<SignedSaveLock> lock;
  return *lock;
}

base::Result<path> save_json_path(const path& folder) {
  auto dir = app::ensure_dir(folder);
  if (!dir) return base::err(dir.error());
  return folder / kSaveFile;
}

base::Result<SaveKey> save_key_load(SignedSaveHeld&, const path& folder) {
  auto save_path = save_json_path(folder);
  if (!save_path) return base::err(save_path.error());
  const path key_path = save_path->parent_path() / kKeyFile;

  auto bytes = fs::read_file(key_path);
  if (bytes && bytes->size() >= kSaveKeyBytes) {
    // A key that an earlier version left readable by others is closed before it is used again.
    if (auto closed = fs::restrict_to_owner(key_path); !closed) {
      app::attach_log(fmt::format("warn save_key_mode path={} err={}", base::fs::path_utf8(key_path), closed.error().text()));
    }
    return SaveKey{std::move(*bytes), false};
  }
  // Only a key that is not there (or too short to be one of ours) is made anew: a key that exists but
  // cannot be read must not be replaced, or every tampered member would be accepted and signed again.
  if (!bytes && !bytes.error().not_found()) return base::err("读存档密钥失败: " + bytes.error().text());
  auto fresh = base::crypto::random_bytes(kSaveKeyBytes);
  if (!fresh) return base::err("拿不到随机数: " + fresh.error());
  (void)fs::create_dir_all(key_path.parent_path());
  // Temporary and rename: a process killed mid-write must not leave a cut key that the next read would
  // silently replace (accepting every member). Owner-only: the key is the save's only protection.
  fs::WriteOptions options;
  options.owner_only = true;
  auto written = fs::write_document(key_path, *fresh, options);
  if (!written) return base::err("写存档密钥失败: " + written.error().io.text());
  return SaveKey{std::move(*fresh), true};
}

std::string save_value_json_text(const json::Value& value) { return json::write_compact(value); }

std::string save_hmac_hex(std::string_view key, std::string_view text) {
  return base::crypto::hmac_sha256_hex(key, text);
}

base::Result<void> write_signed_save(SignedSaveHeld& held, const path& folder, const json::Value& data) {
  auto key = save_key_load(held, folder);
  if (!key) return base::err(key.error());

  json::Object sigs;
  if (const json::Object* members = data.as_object()) {
    for (const auto& [name, value] : *members) {
      sigs.emplace(name, save_hmac_hex(key->bytes, save_value_json_text(value)));
    }
  }
  json::Object doc;
  doc.emplace("v", json::Value::integer(2));
  doc.emplace("data", data);
  doc.emplace("sigs", std::move(sigs));

  auto save_path = save_json_path(folder);
  if (!save_path) return base::err(save_path.error());
  if (auto made = fs::create_dir_all(save_path->parent_path()); !made) {
    return base::err("建数据目录失败: " + made.error().text());
  }

  fs::WriteOptions options;
  options.backup = fs::BackupMode::Copy;
  options.backup_required = false;
  options.reader_uses = [](const path& current) { return text_file_usable(current, kSaveDocumentCap); };
  const std::string bytes = json::write_compact(json::Value(std::move(doc)));
  // Never write what the reader would refuse.
  if (bytes.size() > kSaveDocumentCap) return base::err(std::string(kSaveTooLarge));
  auto written = fs::write_document(*save_path, bytes, options);
  if (!written) {
    const std::string why = written.error().io.text();
    if (written.error().step == fs::WriteStep::Rename) return base::err("替换存档失败: " + why);
    return base::err("写临时存档失败: " + why);
  }
  if (written->previous_refused) {
    // The save replaced was one the reader turns away from: the backup keeps the last good one.
    app::attach_log(fmt::format("warn save_backup_kept path={} why=previous_unusable",
                                fs::path_utf8(fs::backup_path_for(*save_path))));
  }
  if (written->backup_warning) {
    // The new save is in place; only the backup of the previous one is missing or stale.
    app::attach_log(fmt::format("warn save_backup_failed path={} err={}", fs::path_utf8(fs::backup_path_for(*save_path)),
                                written->backup_warning->text()));
  }
  return {};
}

base::Result<json::Value> save_write_data(std::string_view text) {
  auto parsed = json::parse_detailed(text);
  if (const auto* bad = std::get_if<json::ParseError>(&parsed)) {
    return base::err(fmt::format("存档不是 JSON: {} at byte {}", bad->reason, bad->offset));
  }
  json::Value& value = std::get<json::ParseResult>(parsed).value;
  if (value.find("protocolVersion")) return base::err("OWNER_VALIDATION_REQUIRED");
  // A save without an object to sign would replace the game state with nothing, and a second one would
  // push the last good save out of the backup as well.
  json::Object* members = value.as_object();
  const auto data = members ? members->find("data") : json::Object::iterator{};
  if (!members || data == members->end() || !data->second.is_object()) return base::err(std::string(kSaveDataInvalid));
  return std::move(data->second);
}

base::Result<void> save_write_json(const path& folder, std::string_view text) {
  auto data = save_write_data(text);
  if (!data) return base::err(data.error());
  auto guard = lock_signed_save();
  if (!guard) return base::err(guard.error());
  return write_signed_save(**guard, folder, *data);
}

base::Result<std::optional<std::string>> read_signed_save(const path& folder) {
  auto guard = lock_signed_save();
  if (!guard) return base::err(guard.error());
  SignedSaveHeld& held = **guard;

  auto save_path = save_json_path(folder);
  if (!save_path) return base::err(save_path.error());
  auto read = read_text_with_backup(*save_path, kSaveDocumentCap);
  if (!read) return base::err("读存档失败: " + read.error().text());
  if (!read->text || base::text::trim_ws(*read->text).empty()) return std::optional<std::string>();
  const std::string& text = *read->text;

  // Before parsing: a non-blank save always leaves a key behind.
  auto key = save_key_load(held, folder);
  if (!key) return base::err(key.error());

  auto parsed = json::parse(text);
  const json::Value* data = parsed ? parsed->find("data") : nullptr;
  if (!data) return std::optional<std::string>(text);

  const json::Value* sigs_member = parsed->find("sigs");
  const json::Object* sigs = sigs_member ? sigs_member->as_object() : nullptr;
  bool rewrite = !sigs_member || key->made_now;
  if (key->made_now && sigs && !sigs->empty()) {
    // The save was signed under a key that is gone: its members cannot be checked and are taken as they are.
    app::attach_log(fmt::format("warn save_key_missing path={} signed_members={} action=rekey",
                                fs::path_utf8(save_path->parent_path() / kKeyFile), sigs->size()));
  }

  json::Object accepted;
  json::Array tampered;
  if (const json::Object* members = data->as_object()) {
    for (const auto& [name, value] : *members) {
      const json::Value* sig = nullptr;
      if (sigs) {
        if (auto found = sigs->find(name); found != sigs->end()) sig = &found->second;
      }
      if (key->made_now) {
        accepted.emplace(name, value);
      } else if (sig && sig->is_string()) {
        const std::string expected = save_hmac_hex(key->bytes, save_value_json_text(value));
        if (base::crypto::constant_time_equal(expected, *sig->as_string())) {
          accepted.emplace(name, value);
        } else {
          tampered.emplace_back(name);
        }
      } else {
        accepted.emplace(name, value);
        rewrite = true;
      }
    }
  }

  if (rewrite) {
    json::Value kept = *data;
    if (json::Object* members = kept.as_object()) {
      for (const json::Value& name : tampered) members->erase(*name.as_string());
    }
    if (auto written = write_signed_save(held, folder, kept); !written) return base::err(written.error());
  }

  json::Object answer;
  answer.emplace("data", std::move(accepted));
  answer.emplace("rekeyed", key->made_now);
  answer.emplace("tampered", std::move(tampered));
  answer.emplace("v", json::Value::integer(2));
  return std::optional<std::string>(json::write_compact(json::Value(std::move(answer))));
}

std::optional<std::string> io_error_to_string(const std::optional<fs::IoError>& error) {
  if (!error) return std::nullopt;
  return error->text();
}

}  // namespace stores
