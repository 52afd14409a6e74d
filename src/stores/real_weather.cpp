/*
 * Keeps the real-weather configuration in a file in the data folder, and the last weather report
 * or error text in process memory. There are two process-wide mutexes. weather_lock serialises
 * publish_real_weather and replace_weather_config; kept_weather guards the kept report and is
 * always taken after it, never before. A poisoned mutex answers WEATHER_BUSY. Every answer is the
 * state {config, weather, error}; the weather is shown only while it belongs to the configured
 * city and validUntil lies ahead. Writers pass the new state to the optional broadcast callback
 * only after they succeed.
 */
#include "stores/real_weather.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/fs.h"
#include "base/once.h"
#include "base/text.h"

namespace stores {
namespace {

using json::Value;

constexpr std::string_view kWeatherBusy = "WEATHER_BUSY";
constexpr std::string_view kConfigInvalid = "WEATHER_CONFIG_INVALID";
constexpr std::string_view kCityInvalid = "CITY_INVALID";
// A caller's error text is cut to this many characters before it is kept.
constexpr std::size_t kMaxKeptErrorChars = 100;

// The two members change apart: publishing weather clears the error, but publishing an error
// leaves the last weather in place.
struct KeptWeather {
  std::optional<Value> weather;
  std::optional<std::string> error;
};

base::Mutex<WeatherLockState>& weather_lock() {
  static base::NoDestructor<base::Mutex<WeatherLockState>> lock;
  return *lock;
}
base::Mutex<KeptWeather>& kept_weather() {
  static base::NoDestructor<base::Mutex<KeptWeather>> kept;
  return *kept;
}

// The guard moves out to the caller and holds the lock until it is destroyed.
base::Result<base::Mutex<KeptWeather>::Guard> lock_kept() {
  auto guard = kept_weather().lock();
  if (guard.poisoned()) return base::err(std::string(kWeatherBusy));
  return guard;
}

// The answer when no file exists; it passes validate_weather_config, since a disabled config may
// have a null city.
Value default_config() {
  return Value(json::Object{{"schema", Value::unsigned_integer(1)}, {"enabled", false}, {"city", Value()}});
}

// The configured city id as JSON: null when `city` or its `id` is missing.
Value city_id_of(const Value& config) {
  const Value* city = config.find("city");
  const Value* id = city ? city->find("id") : nullptr;
  return id ? *id : Value();
}

// One to twelve ASCII digits: "2643743" passes, while "", "12a" and a 13-digit id fail.
bool ascii_digits(std::string_view s) {
  return !s.empty() && s.size() <= 12 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool unsigned_is(const Value* v, std::uint64_t want) {
  const json::Number* n = v ? v->as_number() : nullptr;
  return n && n->as_u64() == want;
}

// The kept report while it belongs to the configured city and has not expired.
Value current_weather(const KeptWeather& kept, const Value& config, std::int64_t now_ms) {
  // The kept record must carry the configured city id, which must itself be text. validUntil must
  // be strictly later than now: with now_ms 1000, a validUntil of 1000 already gives null.
  if (!kept.weather) return Value();
  const Value configured = city_id_of(config);
  const Value* city = kept.weather->find("cityId");
  if (!configured.is_string() || !city || *city != configured) return Value();
  const Value* until = kept.weather->find("validUntil");
  const auto until_ms = until && until->as_number() ? until->as_number()->as_u64() : std::nullopt;
  if (!until_ms || static_cast<std::int64_t>(*until_ms) <= now_ms) return Value();
  return *kept.weather;
}

// The kept error is shown whether or not the weather is.
base::Result<Value> state_of(const Value& config) {
  auto kept = lock_kept();
  if (!kept) return base::err(std::move(kept.error()));
  json::Object state;
  state["config"] = config;
  state["weather"] = current_weather(**kept, config, base::clock::unix_ms());
  state["error"] = (*kept)->error ? Value(*(*kept)->error) : Value();
  return Value(std::move(state));
}

}  // namespace

// The parsed value is returned without any check of its shape; an oversized or unparseable file
// answers WEATHER_CONFIG_INVALID.
base::Result<json::Value> read_weather_config(const Path& data_dir) {
  auto bytes = base::fs::read_file_capped(data_dir / kWeatherConfigFileName, kWeatherConfigCap);
  if (!bytes) {
    if (bytes.error().not_found()) return default_config();
    if (bytes.error().kind == "FileTooLarge") return base::err(std::string(kConfigInvalid));
    return base::err(bytes.error().text());
  }
  std::optional<Value> config = json::parse(*bytes);
  if (!config) return base::err(std::string(kConfigInvalid));
  return std::move(*config);
}

// A disabled config with a missing or null city is accepted. Otherwise the city needs a digit id
// and a name of 1 to 240 bytes, so an enabled config with a null city answers CITY_INVALID.
base::Result<void> validate_weather_config(const json::Value& config) {
  const Value* enabled = config.find("enabled");
  if (!config.is_object() || !unsigned_is(config.find("schema"), 1) || !enabled || !enabled->is_bool()) {
    return base::err(std::string(kConfigInvalid));
  }
  const Value* city = config.find("city");
  if (!*enabled->as_bool() && (!city || city->is_null())) return {};
  const Value* id = city ? city->find("id") : nullptr;
  const Value* name = city ? city->find("name") : nullptr;
  if (!city || !city->is_object() || !id || !id->is_string() || !ascii_digits(*id->as_string()) || !name ||
      !name->is_string() || name->as_string()->empty() || name->as_string()->size() > 240) {
    return base::err(std::string(kCityInvalid));
  }
  return {};
}

base::Result<WeatherGuard> lock_weather() {
  WeatherGuard guard = weather_lock().lock();
  if (guard.poisoned()) return base::err(std::string(kWeatherBusy));
  return guard;
}

// The guard is only proof that the caller holds weather_lock.
base::Result<void> clear_kept_weather(const WeatherGuard&) {
  auto kept = lock_kept();
  if (!kept) return base::err(std::move(kept.error()));
  (*kept)->weather.reset();
  (*kept)->error.reset();
  return {};
}

// validUntil must lie in (now, now + kWeatherMaxValidityMs]: with now_ms 5000, 5000 is refused and
// 5001 passes if within the limit. A negative now is always refused.
base::Result<void> validate_weather_record(const json::Value& record, std::string_view city_id, std::int64_t now_ms) {
  const auto invalid = [] { return base::err(std::string("WEATHER_DATA_INVALID")); };
  const Value* schema = record.find("schema");
  const json::Number* schema_n = schema ? schema->as_number() : nullptr;
  if (!schema_n || schema_n->as_i64() != 1) return invalid();
  const Value* city = record.find("cityId");
  if (!city || !city->is_string() || *city->as_string() != city_id) return invalid();
  const Value* kind = record.find("kind");
  const std::string* k = kind ? kind->as_string() : nullptr;
  if (!k || (*k != "clear" && *k != "rain" && *k != "snow")) return invalid();
  const Value* until = record.find("validUntil");
  const auto until_ms = until && until->as_number() ? until->as_number()->as_u64() : std::nullopt;
  if (!until_ms || now_ms < 0 || *until_ms <= static_cast<std::uint64_t>(now_ms) ||
      *until_ms > static_cast<std::uint64_t>(now_ms) + kWeatherMaxValidityMs) {
    return invalid();
  }
  return {};
}

// Takes no weather_lock; it reads the file and then locks the kept report.
base::Result<json::Value> real_weather_state(const Path& data_dir) {
  auto config = read_weather_config(data_dir);
  if (!config) return base::err(std::move(config.error()));
  return state_of(*config);
}

// The config is read again under the lock. A report is refused unless weather is enabled and the
// request's cityId equals the configured one.
base::Result<json::Value> publish_real_weather(const Path& data_dir, const json::Value& request,
                                               const WeatherBroadcast& broadcast) {
  auto held = lock_weather();
  if (!held) return base::err(std::move(held.error()));
  auto config = read_weather_config(data_dir);
  if (!config) return base::err(std::move(config.error()));
  const Value configured = city_id_of(*config);
  if (!configured.is_string()) return base::err(std::string(kCityInvalid));
  const Value* enabled = config->find("enabled");
  const Value* city = request.find("cityId");
  if (!enabled || enabled->as_bool() == nullptr || !*enabled->as_bool() || !city || *city != configured) {
    return base::err(std::string("WEATHER_CONFIG_CHANGED"));
  }
  {
    // The guard's scope closes before state_of, which locks the kept report itself.
    auto kept = lock_kept();
    if (!kept) return base::err(std::move(kept.error()));
    const Value* weather = request.find("weather");
    if (weather && !weather->is_null()) {
      // The clock is clamped at 0 because validate_weather_record refuses a negative now.
      const std::int64_t now = std::max<std::int64_t>(0, base::clock::unix_ms());
      if (auto valid = validate_weather_record(*weather, *configured.as_string(), now); !valid) {
        return base::err(std::move(valid.error()));
      }
      (*kept)->weather = *weather;
      (*kept)->error.reset();
    } else {
      // With no weather, the error text is kept, or WEATHER_UNAVAILABLE when none is given; the
      // weather already kept stays.
      const Value* error = request.find("error");
      const std::string* text = error ? error->as_string() : nullptr;
      (*kept)->error = base::text::cut_chars(text ? *text : std::string("WEATHER_UNAVAILABLE"), kMaxKeptErrorChars);
    }
  }
  // The state is built from the config read under the lock; broadcast happens only when building
  // it succeeds.
  auto state = state_of(*config);
  if (!state) return state;
  if (broadcast) broadcast(*state);
  return state;
}

base::Result<json::Value> replace_weather_config(const Path& data_dir, const json::Value& config,
                                                 const WeatherBroadcast& broadcast) {
  auto held = lock_weather();
  if (!held) return base::err(std::move(held.error()));
  if (auto valid = validate_weather_config(config); !valid) return base::err(std::move(valid.error()));
  const std::string text = json::write_compact(config);
  // The same cap as the read, so a file written here can always be read back.
  if (text.size() > kWeatherConfigCap) return base::err(std::string(kConfigInvalid));
  // An unreadable current file must not lock the user out of fixing it: it counts as no previous city.
  auto current = read_weather_config(data_dir);
  const Value previous_city = current ? city_id_of(*current) : Value();

  if (auto made = base::fs::create_dir_all(data_dir); !made) return base::err(made.error().text());
  if (auto written = base::fs::write_document(data_dir / kWeatherConfigFileName, text); !written) {
    return base::err(written.error().io.text());
  }

  // The new configuration is in place: from here on the answer says so even when the state cannot be had.
  auto saved_but = [](const std::string& why) { return base::err("WEATHER_SAVED_STATE_UNAVAILABLE:" + why); };
  // Only a change of city id drops the kept weather and error. Switching "123" to "456" clears
  // both, while toggling `enabled` on the same city keeps them.
  if (city_id_of(config) != previous_city) {
    if (auto cleared = clear_kept_weather(*held); !cleared) return saved_but(cleared.error());
  }
  auto state = state_of(config);
  if (!state) return saved_but(state.error());
  if (broadcast) broadcast(*state);
  return state;
}

// Poison is cleared first, so the lock below cannot fail.
void reset_weather_for_testing() {
  weather_lock().clear_poison();
  kept_weather().clear_poison();
  auto kept = kept_weather().lock();
  kept->weather.reset();
  kept->error.reset();
}

// Throws while the kept guard is alive, which leaves the kept mutex poisoned; later reads then
// answer WEATHER_BUSY until the reset above.
void poison_kept_weather_for_testing() {
  try {
    auto guard = kept_weather().lock();
    throw 0;
  } catch (int) {
  }
}

}  // namespace stores
