// Real weather: the configuration `real-weather.v1.json` (whether real weather is wanted and for which
// city), the report the leading pond page publishes after fetching the weather itself, the last good report
// kept in memory, and the state every page receives. The program never fetches weather.
//
// Two process-wide locks: the weather lock serialises publishing and replacing the configuration; the kept
// report's lock is taken inside it, only for the moment of a read or an update. A poisoned one answers
// "WEATHER_BUSY".
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "base/json.h"
#include "base/mutex.h"
#include "base/result.h"

namespace stores {

using Path = std::filesystem::path;

inline constexpr std::string_view kWeatherConfigFileName = "real-weather.v1.json";
// The configuration is small; a file above this is not one.
inline constexpr std::size_t kWeatherConfigCap = 65536;
// A report is good for at most this long after it is published (two hours and five minutes).
inline constexpr std::int64_t kWeatherMaxValidityMs = 7'500'000;

// ---- the configuration ----

// The stored configuration as written; {"city":null,"enabled":false,"schema":1} without a file. Errors:
// "WEATHER_CONFIG_INVALID" (not JSON, or above the cap), the OS error text of any other read failure.
base::Result<json::Value> read_weather_config(const Path& data_dir);

// The rules a new configuration must pass: an object with `schema` the integer 1 and a boolean `enabled`
// ("WEATHER_CONFIG_INVALID"); unless disabled without a city, `city` {id: 1 to 12 ASCII digits, name: 1 to
// 240 bytes} ("CITY_INVALID"). Other members are kept.
base::Result<void> validate_weather_config(const json::Value& config);

// ---- the locks ----

struct WeatherLockState {};
using WeatherGuard = base::Mutex<WeatherLockState>::Guard;
base::Result<WeatherGuard> lock_weather();

// Forgets the kept report and error (the configured city changed). "WEATHER_BUSY" when poisoned.
base::Result<void> clear_kept_weather(const WeatherGuard& held);

// ---- reports ----

// Every rule of a report: schema 1 (signed or unsigned integer form), cityId equal to `city_id`, kind
// "clear", "rain" or "snow", validUntil an unsigned integer later than `now_ms` and at most 7,500,000 ms
// after it. Else "WEATHER_DATA_INVALID".
base::Result<void> validate_weather_record(const json::Value& record, std::string_view city_id, std::int64_t now_ms);

// {config, weather, error}: the kept report only while its city is the configured one and it has not
// expired; else null. Errors: the configuration's, "WEATHER_BUSY".
base::Result<json::Value> real_weather_state(const Path& data_dir);

// Sends the state to every pond page.
using WeatherBroadcast = std::function<void(const json::Value& state)>;

// The leading pond page's report {cityId, weather?, error?}: kept when valid (the error cleared), or its
// error text (else "WEATHER_UNAVAILABLE", cut to 100 characters) kept beside the last good report. Then the
// state is broadcast and answered. Errors: "WEATHER_BUSY", the configuration's, "CITY_INVALID" (no city
// configured), "WEATHER_CONFIG_CHANGED" (disabled, or another city), "WEATHER_DATA_INVALID".
base::Result<json::Value> publish_real_weather(const Path& data_dir, const json::Value& request,
                                               const WeatherBroadcast& broadcast);

// Replaces the configuration (the body of `yib_weather_set`): validated, written through a flushed
// temporary and a rename (no backup); a current file that cannot be read counts as no previous city and is
// overwritten. When the city id changed, the kept report is forgotten. Once the new file is in place the
// state is broadcast and answered, or, when it cannot be built, "WEATHER_SAVED_STATE_UNAVAILABLE:<why>"
// (the configuration is saved). Errors before that: "WEATHER_BUSY", the validation's, the folder and file
// errors as OS texts.
base::Result<json::Value> replace_weather_config(const Path& data_dir, const json::Value& config,
                                                 const WeatherBroadcast& broadcast);

// ---- test seams ----

// Forgets the kept report and clears both locks' poison.
void reset_weather_for_testing();
// Leaves the kept report's lock poisoned, as a holder that failed inside it would.
void poison_kept_weather_for_testing();

}  // namespace stores
