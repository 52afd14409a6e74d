/*
 * Exercises the real-weather configuration, record validation and the kept last report, using a
 * virtual clock fixed at `kNow` and a fresh folder per test. `set` and `publish` go through the
 * store functions and append each state they announce to `told_`, so tests can count
 * notifications. `weather_now` condenses the current state into the weather record and error text,
 * or the error code when the state cannot be read. Teardown clears any injected write failure and
 * the weather state so neither reaches the next test.
 */
#include "stores/real_weather.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/fs.h"
#include "base/json.h"
#include "settings_fixture.h"

namespace {

using settings_test::C;
using settings_test::J;

// The virtual clock starts here. Record `validUntil` values and `base::clock::advance` steps are
// offsets from it in the same unit.
constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr std::string_view kCity = R"({"schema":1,"enabled":true,"city":{"id":"101010100","name":"北京"}})";

// For example, record(kNow + 1, "snow") gives
// {"schema":1,"cityId":"101010100","kind":"snow","validUntil":1700000000001}.
std::string record(std::int64_t valid_until, std::string_view kind = "rain", std::string_view city = "101010100") {
  return R"({"schema":1,"cityId":")" + std::string(city) + R"(","kind":")" + std::string(kind) +
         R"(","validUntil":)" + std::to_string(valid_until) + "}";
}

class RealWeatherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Installed before anything in the store can read the time, so every validity check sees
    // `kNow`.
    base::clock::install_virtual(kNow);
    static std::atomic<int> counter{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("yib-weather-" + std::to_string(::getpid()) + "-" + std::to_string(counter++)) / ".quillmere";
    std::filesystem::remove_all(dir_.parent_path());
    std::filesystem::create_directories(dir_);
    stores::reset_weather_for_testing();
  }
  void TearDown() override {
    // Clears an injected failure that a test set but did not use, so it cannot hit a write in the
    // next test.
    base::fs::fail_next_write_for_testing(std::nullopt);
    stores::reset_weather_for_testing();
    std::filesystem::remove_all(dir_.parent_path());
  }

  std::string config_file() const {
    auto bytes = base::fs::read_file(dir_ / "real-weather.v1.json");
    // A readable marker makes a missing file fail the comparison instead of the helper throwing.
    return bytes ? *bytes : std::string("<missing>");
  }
  base::Result<json::Value> set(std::string_view config) {
    // Every state the store announces is recorded in compact form, so tests can count how often
    // the ponds were told.
    return stores::replace_weather_config(dir_, J(config), [this](const json::Value& s) { told_.push_back(C(s)); });
  }
  base::Result<json::Value> publish(std::string_view report) {
    return stores::publish_real_weather(dir_, J(report), [this](const json::Value& s) { told_.push_back(C(s)); });
  }
  std::string weather_now() {
    auto state = stores::real_weather_state(dir_);
    // Gives "<weather> <error>" on success, and only the error code when the state cannot be read.
    return state ? C(*state->find("weather")) + " " + C(*state->find("error")) : state.error();
  }

  std::filesystem::path dir_;
  std::vector<std::string> told_;
};

// `schema` must be the integer 1 (1.0 is refused) and `enabled` a boolean. A city that is present
// is checked even while disabled. Ids may have 1 to 12 characters and names 1 to 240, while a null
// city and extra keys are accepted.
TEST_F(RealWeatherTest, ConfigurationRules) {
  const struct {
    std::string config;
    std::string answer;
  } cases[] = {
      {R"({"schema":1,"enabled":false})", "ok"},
      {R"({"schema":1,"enabled":false,"city":null,"extra":[1]})", "ok"},
      {R"({"schema":1.0,"enabled":false})", "WEATHER_CONFIG_INVALID"},
      {R"({"schema":2,"enabled":false})", "WEATHER_CONFIG_INVALID"},
      {R"({"schema":1,"enabled":"yes"})", "WEATHER_CONFIG_INVALID"},
      {R"([1])", "WEATHER_CONFIG_INVALID"},
      {R"({"schema":1,"enabled":false,"city":{"id":"abc","name":"x"}})", "CITY_INVALID"},
      {R"({"schema":1,"enabled":true})", "CITY_INVALID"},
      {R"({"schema":1,"enabled":true,"city":{"id":"123456789012","name":"x"}})", "ok"},
      {R"({"schema":1,"enabled":true,"city":{"id":"1234567890123","name":"x"}})", "CITY_INVALID"},
      {R"({"schema":1,"enabled":true,"city":{"id":"","name":"x"}})", "CITY_INVALID"},
      {R"({"schema":1,"enabled":true,"city":{"id":"1","name":""}})", "CITY_INVALID"},
      {R"({"schema":1,"enabled":true,"city":{"id":"1","name":")" + std::string(240, 'n') + R"("}})", "ok"},
      {R"({"schema":1,"enabled":true,"city":{"id":"1","name":")" + std::string(241, 'n') + R"("}})", "CITY_INVALID"},
  };
  for (const auto& c : cases) {
    auto r = stores::validate_weather_config(J(c.config));
    EXPECT_EQ(r ? "ok" : r.error(), c.answer) << c.config;
  }
}

// `validUntil` must lie after now and at most `kWeatherMaxValidityMs` ahead. The kind must be one
// the check knows, the city must match the expected one, and `schema` must be an integer.
TEST_F(RealWeatherTest, RecordRulesAtTheValidityBounds) {
  const std::int64_t max = stores::kWeatherMaxValidityMs;
  const struct {
    std::string record;
    bool ok;
  } cases[] = {
      {record(kNow + max), true},  {record(kNow + max + 1), false}, {record(kNow), false},
      {record(kNow + 1, "snow"), true}, {record(kNow + 1, "hail"), false}, {record(kNow + 1, "rain", "7"), false},
      {R"({"schema":1.0,"cityId":"101010100","kind":"rain","validUntil":)" + std::to_string(kNow + 1) + "}", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stores::validate_weather_record(J(c.record), "101010100", kNow).has_value(), c.ok) << c.record;
  }
}

TEST_F(RealWeatherTest, PublishKeepsTheLastGoodReportUntilItExpiresOrTheCityChanges) {
  // With no file yet, the state reports the default disabled config and neither weather nor error.
  EXPECT_EQ(C(*stores::real_weather_state(dir_)),
            R"({"config":{"city":null,"enabled":false,"schema":1},"error":null,"weather":null})");
  // No city is configured yet, so any publish is refused.
  EXPECT_EQ(publish(R"({"cityId":"101010100"})").error(), "CITY_INVALID");
  ASSERT_TRUE(set(kCity));
  // A report for a city other than the configured one is refused as stale.
  EXPECT_EQ(publish(R"({"cityId":"999"})").error(), "WEATHER_CONFIG_CHANGED");

  auto kept = publish(R"({"cityId":"101010100","weather":)" + record(kNow + 60'000) + "}");
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(told_.size(), 2u) << "the set and the publish each tell the ponds";
  EXPECT_EQ(publish(R"({"cityId":"101010100","weather":)" + record(kNow + 1, "hail") + "}").error(),
            "WEATHER_DATA_INVALID");
  // The rejected "hail" report left the previous good record in place.
  EXPECT_EQ(weather_now(), C(J(record(kNow + 60'000))) + " null");

  // A failure keeps the record beside its text; no text says WEATHER_UNAVAILABLE; texts are cut to 100.
  ASSERT_TRUE(publish(R"({"cityId":"101010100","error":")" + std::string(150, 'e') + "\"}"));
  EXPECT_EQ(weather_now(), C(J(record(kNow + 60'000))) + " \"" + std::string(100, 'e') + "\"");
  ASSERT_TRUE(publish(R"({"cityId":"101010100"})"));
  EXPECT_EQ(weather_now(), C(J(record(kNow + 60'000))) + R"( "WEATHER_UNAVAILABLE")");

  // A renamed city keeps the report; an expired one is no weather any more.
  ASSERT_TRUE(set(R"({"schema":1,"enabled":true,"city":{"id":"101010100","name":"Beijing"}})"));
  EXPECT_EQ(weather_now(), C(J(record(kNow + 60'000))) + R"( "WEATHER_UNAVAILABLE")");
  // The clock now stands exactly at `validUntil`, which already counts as expired, matching the
  // refusal of record(kNow).
  base::clock::advance(60'000);
  EXPECT_EQ(weather_now(), R"(null "WEATHER_UNAVAILABLE")");

  // Another city forgets both.
  ASSERT_TRUE(publish(R"({"cityId":"101010100","weather":)" + record(kNow + 120'000) + "}"));
  // Changing the city id drops both the kept record and the kept error, and the returned state
  // shows that at once.
  auto moved = set(R"({"schema":1,"enabled":true,"city":{"id":"2","name":"X"}})");
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(C(*moved->find("weather")) + C(*moved->find("error")), "nullnull");
}

TEST_F(RealWeatherTest, AnUnreadableConfigurationCanBeReplacedAndFailedWritesKeepTheOldOne) {
  // A corrupt configuration blocks reading and publishing, but `set` can still replace it.
  ASSERT_TRUE(base::fs::write_file(dir_ / "real-weather.v1.json", "{not json").has_value());
  EXPECT_EQ(stores::real_weather_state(dir_).error(), "WEATHER_CONFIG_INVALID");
  EXPECT_EQ(publish(R"({"cityId":"1"})").error(), "WEATHER_CONFIG_INVALID");
  auto fixed = set(kCity);
  ASSERT_TRUE(fixed) << fixed.error();
  EXPECT_EQ(config_file(), C(J(kCity)));

  // The write fails after the temporary file is written, so the saved configuration must stay the
  // old one.
  base::fs::fail_next_write_for_testing(base::fs::WriteStep::FlushTemp);
  EXPECT_EQ(set(R"({"schema":1,"enabled":false})").error(), "injected failure (os error 5)");
  EXPECT_EQ(config_file(), C(J(kCity)));

  // A file one byte over the cap is refused as invalid rather than read.
  ASSERT_TRUE(base::fs::write_file(dir_ / "real-weather.v1.json", std::string(stores::kWeatherConfigCap + 1, ' ')).has_value());
  EXPECT_EQ(stores::real_weather_state(dir_).error(), "WEATHER_CONFIG_INVALID");
}

TEST_F(RealWeatherTest, ASavedConfigurationIsNeverAnsweredAsAFailureOfTheWrite) {
  ASSERT_TRUE(set(kCity));
  told_.clear();
  // The configuration write succeeds, but the kept state is unreachable. The answer therefore says
  // the saved state is unavailable rather than that the write failed, and no notification goes
  // out.
  stores::poison_kept_weather_for_testing();
  const std::string other = R"({"schema":1,"enabled":true,"city":{"id":"2","name":"X"}})";
  EXPECT_EQ(set(other).error(), "WEATHER_SAVED_STATE_UNAVAILABLE:WEATHER_BUSY");
  EXPECT_EQ(config_file(), C(J(other)));
  EXPECT_TRUE(told_.empty());
  EXPECT_EQ(stores::real_weather_state(dir_).error(), "WEATHER_BUSY");
}

}  // namespace
