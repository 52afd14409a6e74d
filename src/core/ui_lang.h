// The language of the program's own texts (tray, message boxes, error pages, command errors): Chinese or
// English, chosen by YIB_LANG, then the user's setting `lang`, then the system's default UI language.
// Also env_flag, the one parser of on/off environment switches.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "base/json.h"

namespace app {

enum class UiLang : std::uint8_t { Chinese, English, FollowSystem };

// True when native texts are to be Chinese. Evaluated completely on every call (only the system default is
// kept); any thread; takes the read lock of the stored choice.
bool ui_lang_is_zh();

// The stored choice; FollowSystem until the first load_ui_lang that found a setting.
UiLang ui_lang();

// `lang` of the settings: the integer 0 is Chinese, 1 English; everything else (other numbers, 1.0, -0,
// strings such as "1", booleans, null, absence as nullptr) follows the system.
UiLang lang_choice(const json::Value* value);

// What the settings store answered when asked for the `lang` setting of a data folder.
struct LangSettingLookup {
  enum class Status {
    Unavailable,  // the settings lock is unusable, or the document cannot be read or needs recovery
    NoDocument,   // no settings document yet: the store mirror's legacy settings count
    Found,        // a document: `lang` is its values.lang (nullopt when the document, values or lang is missing)
  };
  Status status = Status::Unavailable;
  std::optional<json::Value> lang;
};

// The settings store lives above this layer, so start-up registers how to ask it. Replaces an earlier one.
using LangSettingProvider = std::function<LangSettingLookup(const std::filesystem::path& data_folder)>;
void set_lang_setting_provider(LangSettingProvider provider);
// Whether a provider is installed.
bool lang_setting_provider_installed();

// Sets the stored choice from the setting `lang` of `data_folder`, asking the registered provider (none
// registered counts as Unavailable). Unavailable leaves the choice as it is; NoDocument reads the legacy
// entry "yib.settings.v1" of "store.json" (any failure there follows the system). A lock whose earlier
// writer failed is not written any more.
void load_ui_lang(const std::filesystem::path& data_folder);
// The same with the store's answer in hand.
void load_ui_lang(const std::filesystem::path& data_folder, const LangSettingLookup& lookup);

// An on/off environment switch: its trimmed, ASCII-lower-cased value is "1" or "true". Unset and not valid
// text count as off; env_flag_value tells them apart (nullopt).
bool env_flag(std::string_view name);
std::optional<bool> env_flag_value(std::string_view name);

// Forgets the stored choice (back to FollowSystem) and the kept system default.
void reset_ui_lang_for_testing();

}  // namespace app
