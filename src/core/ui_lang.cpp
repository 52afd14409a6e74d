/*
 * Decides whether the UI uses Chinese. The YIB_LANG variable wins when it names a known language;
 * otherwise the choice stored by load_ui_lang applies, and FollowSystem falls back to the user's
 * default UI language, read once and cached. load_ui_lang gets the setting from an installed
 * provider, or from the old store mirror when no settings document exists, and writes it under the
 * cell's write lock. Also parses boolean environment flags.
 */
#include "core/ui_lang.h"

#include <atomic>
#include <mutex>
#include <string>

#include "core/host_facts.h"
#include "base/fs.h"
#include "base/mutex.h"
#include "base/once.h"
#include "base/text.h"
#include "platform/env.h"

namespace app {
namespace {

constexpr std::uint16_t kLangChinese = 0x04;  // LANG_CHINESE, any sublanguage

base::RwMutex<UiLang>& ui_lang_cell() {
  static base::NoDestructor<base::RwMutex<UiLang>> cell(UiLang::FollowSystem);
  return *cell;
}

// -1 not computed yet, else 0 or 1. Two first callers may both compute; they find the same answer.
std::atomic<int> g_system_is_zh{-1};

struct Provider {
  std::mutex mu;
  LangSettingProvider fn;
};

Provider& provider() {
  static base::NoDestructor<Provider> p;
  return *p;
}

// Trims Unicode white space at both ends and lower-cases ASCII letters.
std::string normalize_switch(std::string_view s) { return base::text::ascii_lower(base::text::trim_ws(s)); }

bool system_is_zh() {
  int known = g_system_is_zh.load(std::memory_order_acquire);
  if (known < 0) {
    // Only the low ten bits, the primary language, are compared, so every Chinese sublanguage
    // counts.
    known = (user_default_ui_language() & 0x3FF) == kLangChinese ? 1 : 0;
    g_system_is_zh.store(known, std::memory_order_release);
  }
  return known == 1;
}

// Reads the setting from the old layout: store.json holds a "keys" object whose "yib.settings.v1"
// entry is a JSON string that itself encodes the settings object with "lang".
UiLang legacy_store_choice(const std::filesystem::path& data_folder) {
  const std::filesystem::path store = data_folder / "store.json";
  auto bytes = base::fs::read_file(store);
  // A write killed between its backup's rename and its own leaves the mirror in its backup alone.
  if (!bytes && bytes.error().not_found()) bytes = base::fs::read_file(base::fs::backup_path_for(store));
  // A missing file, bad JSON or wrong type anywhere along the way means following the system.
  if (!bytes) return UiLang::FollowSystem;
  auto mirror = json::parse(*bytes);
  if (!mirror) return UiLang::FollowSystem;
  const json::Value* keys = mirror->find("keys");
  const json::Value* entry = keys ? keys->find("yib.settings.v1") : nullptr;
  const std::string* text = entry ? entry->as_string() : nullptr;
  if (!text) return UiLang::FollowSystem;
  auto legacy = json::parse(*text);
  if (!legacy || !legacy->is_object()) return UiLang::FollowSystem;
  return lang_choice(legacy->find("lang"));
}

}  // namespace

// Only a JSON number is read: 0 means Chinese and 1 English; a string "0", null or 2 all follow
// the system.
UiLang lang_choice(const json::Value* value) {
  const json::Number* number = value ? value->as_number() : nullptr;
  if (!number) return UiLang::FollowSystem;
  // Exactly the integers 0 and 1 as written; "-0", "1.0" and "1e0" are no integers of the setting.
  if (number->text == "0") return UiLang::Chinese;
  if (number->text == "1") return UiLang::English;
  return UiLang::FollowSystem;
}

UiLang ui_lang() { return *ui_lang_cell().read(); }

bool ui_lang_is_zh() {
  const platform::env::GetResult env = platform::env::get("YIB_LANG");
  if (env.status == platform::env::GetStatus::Value) {
    // Trimming and lower-casing make " ZH-CN " count as zh-cn; any other value, such as "fr",
    // falls through to the stored setting.
    const std::string v = normalize_switch(env.value);
    if (v == "zh" || v == "zh-cn" || v == "zh-sg" || v == "zh-hans") return true;
    if (v == "en" || v == "en-us") return false;
  }
  // A lock whose writer failed is still read.
  switch (ui_lang()) {
    case UiLang::Chinese:
      return true;
    case UiLang::English:
      return false;
    case UiLang::FollowSystem:
      break;
  }
  return system_is_zh();
}

void set_lang_setting_provider(LangSettingProvider fn) {
  std::lock_guard<std::mutex> lk(provider().mu);
  provider().fn = std::move(fn);
}

bool lang_setting_provider_installed() {
  std::lock_guard<std::mutex> lk(provider().mu);
  return static_cast<bool>(provider().fn);
}

void load_ui_lang(const std::filesystem::path& data_folder) {
  LangSettingProvider fn;
  {
    std::lock_guard<std::mutex> lk(provider().mu);
    // Copied under the lock, so a concurrent set_lang_setting_provider cannot swap it out
    // mid-call.
    fn = provider().fn;
  }
  // Called without our locks held: the provider takes the settings store's own lock.
  const LangSettingLookup lookup = fn ? fn(data_folder) : LangSettingLookup{};
  load_ui_lang(data_folder, lookup);
}

void load_ui_lang(const std::filesystem::path& data_folder, const LangSettingLookup& lookup) {
  UiLang choice = UiLang::FollowSystem;
  switch (lookup.status) {
    case LangSettingLookup::Status::Unavailable:
      // An unavailable setting keeps whatever choice is already stored instead of resetting it.
      return;
    case LangSettingLookup::Status::Found:
      choice = lang_choice(lookup.lang ? &*lookup.lang : nullptr);
      break;
    case LangSettingLookup::Status::NoDocument:
      choice = legacy_store_choice(data_folder);
      break;
  }
  auto cell = ui_lang_cell().write();
  // A poisoned write lock leaves the old value in place.
  if (cell.poisoned()) return;
  *cell = choice;
}

std::optional<bool> env_flag_value(std::string_view name) {
  const platform::env::GetResult env = platform::env::get(name);
  if (env.status != platform::env::GetStatus::Value) return std::nullopt;
  const std::string v = normalize_switch(env.value);
  // A variable that is set but is neither "1" nor "true" answers false, not nullopt; only a status
  // other than Value gives nullopt.
  return v == "1" || v == "true";
}

bool env_flag(std::string_view name) { return env_flag_value(name).value_or(false); }

void reset_ui_lang_for_testing() {
  *ui_lang_cell().write() = UiLang::FollowSystem;
  // Clearing the cache makes the next system_is_zh ask the platform again.
  g_system_is_zh.store(-1, std::memory_order_release);
}

}  // namespace app
