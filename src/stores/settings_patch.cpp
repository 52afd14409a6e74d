#include "stores/settings_patch.h"

#include "stores/settings_rules.h"

namespace stores {

base::Result<json::Value> apply_settings_patch_locked(const Path& data_dir, const json::Value& request,
                                                      SettingsRevisionCache& cache, WrittenSettings* written) {
  // The answer as a value, or (with `written`) as its text, the value then being null.
  const auto answer = [&](json::Value document) {
    json::Value made = settings_answer(std::move(document));
    if (!written) return made;
    *written = written_settings(made);
    return json::Value();
  };
  // The written answer of the document just written or handed back, made in the settings cache from its text.
  const auto written_answer = [&]() -> base::Result<json::Value> {
    if (auto kept = answer_of_kept_settings(data_dir)) {
      *written = std::move(*kept);
      return json::Value();
    }
    auto reloaded = load_settings_document(data_dir, cache);
    if (!reloaded) return base::err(std::move(reloaded.error()));
    if (!*reloaded) return base::err("SETTINGS_NOT_INITIALIZED");
    return answer(std::move(**reloaded));
  };
  json::IndexedText earlier;
  auto loaded = load_settings_document_to_change(data_dir, cache, &earlier);
  if (!loaded) {
    // The user's reset is the way out of unusable settings: the request's base cannot name a revision
    // then, so any base revision is taken.
    const json::Value* reset = request.is_object() ? request.find("reset") : nullptr;
    const bool asks_reset = reset && reset->as_bool() && *reset->as_bool() &&
                            settings_unsigned(request.find("baseRevision")).has_value();
    if (loaded.error() == kSettingsRecoveryRequired && asks_reset) {
      auto fresh = start_settings_anew(data_dir, cache);
      if (!fresh) return base::err(fresh.error());
      return answer(std::move(*fresh));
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

  const std::optional<std::uint64_t> base_revision = settings_unsigned(request.find("baseRevision"));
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
      if (!written) {
        return_settings_document(data_dir, current);
        return settings_answer(std::move(**loaded));
      }
      if (!return_settings_document(data_dir, std::move(**loaded))) return answer(std::move(**loaded));
      return written_answer();
    }
  }
  if (*revision >= kMaxSettingsRevision) return base::err("SETTINGS_REVISION_EXHAUSTED");

  // What changes, member by member: the patched values, and the revision, the source, the fields and the
  // fish count's mark at the top. A reset empties the values.
  const std::uint64_t new_revision = *revision + 1;
  json::MemberChanges top, in_values;
  json::Object next_fields = fields;
  for (const auto& [key, value] : patch) next_fields[settings_conflict_group(key)] = json::Value::unsigned_integer(new_revision);
  if (reset) {
    top.set["values"] = json::Value(json::Object{});
    top.set["resetRevision"] = json::Value::unsigned_integer(new_revision);
    top.set["fishCountUnified"] = json::Value(true);
  } else {
    if (patch.contains("fishCount")) top.set["fishCountUnified"] = json::Value(true);
    in_values.set = std::move(patch);
  }
  top.set["revision"] = json::Value::unsigned_integer(new_revision);
  top.set["migrationSource"] = json::Value("native");
  top.set["fields"] = json::Value(std::move(next_fields));

  // The new text is made from the file's text where that is this process's writing of the loaded document:
  // only the changed members are written. The loaded document is then changed in place: the file still holds
  // it, and it becomes the backup without being read again.
  json::IndexedText text;
  const bool from_earlier = !earlier.starts.empty() && !reset;
  if (from_earlier) text = json::write_compact_changed(current, earlier, "values", top, in_values);
  hand_back.document = nullptr;
  json::Value next = std::move(**loaded);
  json::Object& n = *next.as_object();
  json::Object& next_values = *n["values"].as_object();
  for (auto& [key, value] : in_values.set) next_values[key] = std::move(value);
  for (auto& [key, value] : top.set) n[key] = std::move(value);
  if (!from_earlier) text = json::write_compact_indexed(next, "values");

  if (!written) {
    if (auto w = write_settings_text_over_loaded(data_dir, std::move(text), next); !w) return base::err(w.error());
    note_settings_revision(cache, data_dir, new_revision);
    return settings_answer(std::move(next));
  }
  // The document moves into the settings cache, and the answer is made there from the new text.
  if (auto w = write_settings_text_over_loaded(data_dir, std::move(text), std::move(next)); !w)
    return base::err(w.error());
  note_settings_revision(cache, data_dir, new_revision);
  return written_answer();
}

base::Result<json::Value> apply_settings_patch(const Path& data_dir, const json::Value& request) {
  auto guard = lock_settings_store();
  if (!guard) return base::err(guard.error());
  return apply_settings_patch_locked(data_dir, request, **guard);
}

base::Result<WrittenSettings> apply_settings_patch_written(const Path& data_dir, const json::Value& request) {
  auto guard = lock_settings_store();
  if (!guard) return base::err(guard.error());
  WrittenSettings written;
  if (auto patched = apply_settings_patch_locked(data_dir, request, **guard, &written); !patched)
    return base::err(std::move(patched.error()));
  return written;
}

}  // namespace stores
