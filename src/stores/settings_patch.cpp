#include "stores/settings_patch.h"

#include "stores/settings_rules.h"

namespace stores {

base::Result<json::Value> apply_settings_patch_locked(const Path& data_dir, const json::Value& request,
                                                      SettingsRevisionCache& cache) {
  auto loaded = load_settings_document_to_change(data_dir, cache);
  if (!loaded) {
    // The user's reset is the way out of unusable settings: the request's base cannot name a revision
    // then, so any base revision is taken.
    const json::Value* reset = request.is_object() ? request.find("reset") : nullptr;
    const bool asks_reset = reset && reset->as_bool() && *reset->as_bool() &&
                            settings_unsigned(request.find("baseRevision")).has_value();
    if (loaded.error() == kSettingsRecoveryRequired && asks_reset) {
      auto fresh = start_settings_anew(data_dir, cache);
      if (!fresh) return base::err(fresh.error());
      return settings_answer(std::move(*fresh));
    }
    return base::err(loaded.error());
  }
  if (!*loaded) return base::err("SETTINGS_NOT_INITIALIZED");
  const json::Value& current = **loaded;
  // A request that writes nothing hands the document back to the settings cache for the next read.
  struct HandBack {
    const Path& dir;
    const json::Value* document;
    ~HandBack() {
      if (document) return_settings_document(dir, *document);
    }
  } hand_back{data_dir, &current};

  const std::optional<std::uint64_t> base_revision =
      request.is_object() ? settings_unsigned(request.find("baseRevision")) : std::nullopt;
  const std::optional<std::uint64_t> revision = settings_unsigned(current.find("revision"));
  if (!base_revision || !revision || *base_revision > *revision) return base::err("SETTINGS_REVISION_INVALID");

  const json::Value* reset_member = request.find("reset");
  const bool reset = reset_member && reset_member->as_bool() && *reset_member->as_bool();
  json::Object patch;
  if (!reset) {
    const json::Value* p = request.find("patch");
    if (!p || !p->is_object()) return base::err("SETTINGS_PATCH_INVALID");
    patch = *p->as_object();
  }

  // json::Object iterates in ascending byte order of the keys, which picks the key that is reported.
  for (auto& [key, value] : patch) {
    std::optional<json::Value> stored = settings_value_as_stored(key, value);
    if (!stored) return base::err("SETTINGS_VALUE_INVALID:" + key);
    value = std::move(*stored);
  }

  if (reset && *base_revision != *revision) return base::err("SETTINGS_CONFLICT:reset");
  if (auto reset_at = settings_unsigned(current.find("resetRevision")); reset_at && *reset_at > *base_revision)
    return base::err("SETTINGS_CONFLICT:reset");

  const json::Object& values = *current.find("values")->as_object();
  const json::Object& fields = *current.find("fields")->as_object();
  for (const auto& [key, value] : patch) {
    auto field = fields.find(settings_conflict_group(key));
    if (field == fields.end()) continue;
    const std::optional<std::uint64_t> changed_at = settings_unsigned(&field->second);
    if (!changed_at || *changed_at <= *base_revision) continue;
    auto stored = values.find(key);
    if (stored == values.end() || !(stored->second == value)) return base::err("SETTINGS_CONFLICT:" + key);
  }

  if (!reset) {
    // A patch that sets every value to what it already is (and leaves fishCountUnified as it is) writes
    // nothing.
    bool same = true;
    for (const auto& [key, value] : patch) {
      auto stored = values.find(key);
      same = same && stored != values.end() && stored->second == value;
    }
    const json::Value* unified = current.find("fishCountUnified");
    if (same && (!patch.contains("fishCount") || (unified && *unified == json::Value(true)))) {
      hand_back.document = nullptr;
      return_settings_document(data_dir, current);
      return settings_answer(std::move(**loaded));
    }
  }
  if (*revision >= kMaxSettingsRevision) return base::err("SETTINGS_REVISION_EXHAUSTED");

  // The next document is the loaded one, changed in place: the file still holds the loaded document, and it
  // becomes the backup without being read again.
  hand_back.document = nullptr;
  json::Value next = std::move(**loaded);
  json::Object& n = *next.as_object();
  if (reset) {
    n["values"] = json::Value(json::Object{});
    n["resetRevision"] = json::Value::unsigned_integer(*revision + 1);
    n["fishCountUnified"] = json::Value(true);
  } else {
    json::Object& next_values = *n["values"].as_object();
    for (auto& [key, value] : patch) next_values[key] = std::move(value);
    if (patch.contains("fishCount")) n["fishCountUnified"] = json::Value(true);
  }

  const std::uint64_t new_revision = *revision + 1;
  n["revision"] = json::Value::unsigned_integer(new_revision);
  n["migrationSource"] = json::Value("native");
  json::Object& next_fields = *n["fields"].as_object();
  for (const auto& [key, value] : patch)
    next_fields[settings_conflict_group(key)] = json::Value::unsigned_integer(new_revision);

  if (auto w = write_settings_document_over_loaded(data_dir, kSettingsFileName, next); !w)
    return base::err(w.error());
  note_settings_revision(cache, data_dir, next);
  return settings_answer(std::move(next));
}

base::Result<json::Value> apply_settings_patch(const Path& data_dir, const json::Value& request) {
  auto guard = lock_settings_store();
  if (!guard) return base::err(guard.error());
  return apply_settings_patch_locked(data_dir, request, **guard);
}

}  // namespace stores
