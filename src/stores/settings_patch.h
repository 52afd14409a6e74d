// Patch and reset of the settings document with optimistic concurrency: a request names the revision its
// page last saw, and is refused when a reset happened after it or when a key it changes belongs to a
// conflict group that another writer changed after it to a different value.
#pragma once

#include "base/json.h"
#include "base/result.h"
#include "stores/settings_store.h"

namespace stores {

// `request` is {baseRevision, reset?, patch?}. Answers the settings answer of the new document (or of the
// current one when the patch changes nothing), or the first failure: "SETTINGS_BUSY", the load's errors,
// "SETTINGS_NOT_INITIALIZED", "SETTINGS_REVISION_INVALID", "SETTINGS_PATCH_INVALID",
// "SETTINGS_VALUE_INVALID:<key>", "SETTINGS_CONFLICT:reset", "SETTINGS_CONFLICT:<key>",
// "SETTINGS_REVISION_EXHAUSTED", the write's errors. Runs wholly under the settings lock; a failure writes
// nothing (a recovery made by the load stays).
base::Result<json::Value> apply_settings_patch(const Path& data_dir, const json::Value& request);
// The same answered written, as the pages receive it.
base::Result<WrittenSettings> apply_settings_patch_written(const Path& data_dir, const json::Value& request);

// The same under a lock the caller already holds; with `written`, the answer goes there and the value is null.
base::Result<json::Value> apply_settings_patch_locked(const Path& data_dir, const json::Value& request,
                                                      SettingsRevisionCache& cache, WrittenSettings* written = nullptr);

}  // namespace stores
