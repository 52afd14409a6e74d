// Real weather: the input is split at NUL bytes into the configuration put on disk as real-weather.v1.json
// and a stream of requests, each "C" and a new configuration or "P" and the leading pond page's report. Time
// stands still on the virtual clock, so seeds with a valid report stay valid. Every request that succeeds
// is broadcast once and answered with the state the disk and the kept report give: its configuration is the
// one on disk, a replaced configuration reads back as given, and a kept report passes every rule for the
// configured city.
#include "base/clock.h"
#include "base/fs.h"
#include "base/json.h"
#include "fuzz_support.h"
#include "stores/real_weather.h"

namespace {

constexpr std::int64_t kNow = 1'700'000'000'000;

void check_state(const std::filesystem::path& dir, const json::Value& state) {
  fuzz::check(state.is_object(), "the weather state is an object");
  auto config = stores::read_weather_config(dir);
  fuzz::check(config.has_value(), "the configuration of an answered state reads");
  const json::Value* answered = state.find("config");
  fuzz::check(answered && *answered == *config, "the state carries the configuration on disk");
  const json::Value* weather = state.find("weather");
  fuzz::check(weather != nullptr, "the state has its weather member");
  if (weather->is_null()) return;
  const json::Value* city = config->find("city");
  const json::Value* id = city ? city->find("id") : nullptr;
  fuzz::check(id && id->as_string(), "a report is kept only for a configured city");
  fuzz::check(stores::validate_weather_record(*weather, *id->as_string(), kNow).has_value(),
              "a kept report passes every rule");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool clock_set = (base::clock::install_virtual(kNow), true);
  (void)clock_set;
  const auto dir = fuzz::private_profile() / ".quillmere";
  fuzz::reset_data_folder();
  stores::reset_weather_for_testing();
  std::string_view rest = fuzz::text_of(data, size);
  const std::string_view disk = fuzz::next_part(rest);
  if (!disk.empty()) (void)base::fs::write_file(dir / std::string(stores::kWeatherConfigFileName), disk);
  if (auto state = stores::real_weather_state(dir)) check_state(dir, *state);

  for (int requests = 0; !rest.empty() && requests < 8; ++requests) {
    const std::string_view line = fuzz::next_part(rest);
    if (line.empty()) continue;
    auto body = json::parse(line.substr(1));
    if (!body) continue;
    int told = 0;
    const stores::WeatherBroadcast broadcast = [&](const json::Value&) { ++told; };
    base::Result<json::Value> answer = base::err(std::string());
    if (line[0] == 'C') {
      answer = stores::replace_weather_config(dir, *body, broadcast);
      if (answer || answer.error().starts_with("WEATHER_SAVED_STATE_UNAVAILABLE")) {
        auto stored = stores::read_weather_config(dir);
        fuzz::check(stored && *stored == *body, "a replaced configuration reads back as given");
        fuzz::check(stores::validate_weather_config(*stored).has_value(), "a stored configuration is valid");
      }
    } else if (line[0] == 'P') {
      answer = stores::publish_real_weather(dir, *body, broadcast);
    } else {
      continue;
    }
    fuzz::check(told == (answer ? 1 : 0), "a state is broadcast once for each success and never otherwise");
    if (answer) check_state(dir, *answer);
  }
  return 0;
}
