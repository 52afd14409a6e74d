/*
 * Checks the environment wrapper and the clock conversions. Environment reads give one of three
 * states: unset, a value, or a value that is not valid Unicode. Invalid names and values are
 * refused, and a test seam makes one removal fail. Local time is read through TZ as set by env, so
 * a fixture saves and restores TZ, and a virtual clock guard drives local_time() to a chosen
 * instant. FileTime conversions are checked against fixed tick counts in both directions.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "base/clock.h"
#include "base/virtual_clock_guard.h"
#include "platform/clock.h"
#include "platform/env.h"

namespace {

namespace env = platform::env;
namespace pclock = platform::clock;

TEST(Env, TellsUnsetNotUnicodeAndValue) {
  const char* name = "YIB_TEST_ENV_THREE_WAY";
  ASSERT_TRUE(env::remove(name));
  EXPECT_EQ(env::get(name).status, env::GetStatus::Unset);
  // get_value folds Unset and NotUnicode into nullopt; only get tells them apart.
  EXPECT_EQ(env::get_value(name), std::nullopt);

  ASSERT_TRUE(env::set(name, "  padded value \t"));
  const auto got = env::get(name);
  EXPECT_EQ(got.status, env::GetStatus::Value);
  EXPECT_EQ(got.value, "  padded value \t");  // never trimmed here

  ASSERT_TRUE(env::set(name, ""));
  // An empty value still counts as a Value, not as Unset.
  EXPECT_EQ(env::get(name).status, env::GetStatus::Value);
  EXPECT_EQ(env::get_value(name), "");

  ASSERT_TRUE(env::set(name, "bad\xff"));
  // A value that is not valid Unicode is reported as NotUnicode with an empty value string instead
  // of being passed through.
  EXPECT_EQ(env::get(name).status, env::GetStatus::NotUnicode);
  EXPECT_EQ(env::get(name).value, "");
  EXPECT_EQ(env::get_value(name), std::nullopt);

  ASSERT_TRUE(env::set(name, "x"));
  const auto all = env::snapshot();
  // snapshot entries are whole NAME=value strings, so the variable is looked up by that joined
  // form.
  EXPECT_NE(std::find(all.begin(), all.end(), std::string(name) + "=x"), all.end());

  ASSERT_TRUE(env::remove(name));
  EXPECT_EQ(env::get(name).status, env::GetStatus::Unset);
  EXPECT_TRUE(env::remove(name));  // removing an unset variable succeeds
}

TEST(Env, RefusesInvalidNamesAndValues) {
  // The NUL case is built with an explicit length of 3 so the NUL is kept. An empty name, a name
  // holding '=' and a name holding a NUL are each refused by set and remove, and read as Unset.
  for (const std::string& bad : {std::string(""), std::string("A=B"), std::string("A\0B", 3)}) {
    EXPECT_FALSE(env::set(bad, "v"));
    EXPECT_FALSE(env::remove(bad));
    EXPECT_EQ(env::get(bad).status, env::GetStatus::Unset);
  }
  // A value with an embedded NUL is refused, and nothing is set under the name.
  EXPECT_FALSE(env::set("YIB_TEST_ENV_NUL", std::string("a\0b", 3)));
  EXPECT_EQ(env::get("YIB_TEST_ENV_NUL").status, env::GetStatus::Unset);
}

TEST(Env, RemovalFailureSeamFailsOnce) {
  const char* name = "YIB_TEST_ENV_SEAM";
  ASSERT_TRUE(env::set(name, "kept"));
  // The seam fails only the next removal: the variable survives it, and the following remove goes
  // through.
  env::fail_removal_for_testing(true);
  EXPECT_FALSE(env::remove(name));
  EXPECT_EQ(env::get_value(name), "kept");
  EXPECT_TRUE(env::remove(name));
  EXPECT_EQ(env::get(name).status, env::GetStatus::Unset);
}

// Local time follows TZ as set through the locked environment, and the clock's (virtual) wall time.
class LocalTimeTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = env::get_value("TZ"); }
  void TearDown() override {
    if (saved_) {
      env::set("TZ", *saved_);
    } else {
      env::remove("TZ");
    }
  }
  // Holds TZ as it was before the test. nullopt, which get_value also returns for a value that is
  // not Unicode, makes TearDown remove TZ.
  std::optional<std::string> saved_;
};

void expect_time(const pclock::LocalTime& t, int y, int mo, int d, int h, int mi, int s, int ms) {
  EXPECT_EQ(t.year, y);
  EXPECT_EQ(t.month, mo);
  EXPECT_EQ(t.day, d);
  EXPECT_EQ(t.hour, h);
  EXPECT_EQ(t.minute, mi);
  EXPECT_EQ(t.second, s);
  EXPECT_EQ(t.millisecond, ms);
}

TEST_F(LocalTimeTest, ConvertsInTheZoneOfTz) {
  ASSERT_TRUE(env::set("TZ", "UTC0"));
  // 1'700'000'000'123 ms is 2023-11-14 22:13:20 UTC plus 123 ms. Below, -1 ms lands on the last
  // millisecond of 1969, so negative times round toward the past.
  expect_time(pclock::local_time_at(1'700'000'000'123), 2023, 11, 14, 22, 13, 20, 123);
  expect_time(pclock::local_time_at(0), 1970, 1, 1, 0, 0, 0, 0);
  expect_time(pclock::local_time_at(-1), 1969, 12, 31, 23, 59, 59, 999);

  // A change of TZ is seen by the next call (China Standard Time, UTC+8: the day rolls over).
  ASSERT_TRUE(env::set("TZ", "CST-8"));
  // A POSIX TZ offset counts west as positive, so CST-8 is UTC+8: 22:13 plus eight hours is 06:13
  // on the 15th.
  expect_time(pclock::local_time_at(1'700'000'000'123), 2023, 11, 15, 6, 13, 20, 123);

  const base::clock::VirtualClockGuard clock(1'709'251'199'500);  // 2024-02-29 23:59:59.500 UTC
  ASSERT_TRUE(env::set("TZ", "UTC0"));
  expect_time(pclock::local_time(), 2024, 2, 29, 23, 59, 59, 500);
  ASSERT_TRUE(base::clock::advance(600));
  // Advancing the virtual clock 600 ms from 23:59:59.500 gives 00:00:00.100 and steps from the
  // leap day into March 1.
  expect_time(pclock::local_time(), 2024, 3, 1, 0, 0, 0, 100);
}

TEST(FileTime, ConvertsBothWays) {
  EXPECT_EQ(pclock::unix_ms_to_filetime(0), 116'444'736'000'000'000);
  EXPECT_EQ(pclock::filetime_to_unix_ms(116'444'736'000'000'000), 0);
  // 2023-11-14 22:13:20.123 UTC, and "72 hours earlier" as callers compute it.
  const std::int64_t ms = 1'700'000'000'123;
  // One millisecond is 10'000 ticks and the Unix epoch sits at 116'444'736'000'000'000 ticks:
  // 116'444'736'000'000'000 + 1'700'000'000'123 × 10'000 = 133'444'736'001'230'000.
  EXPECT_EQ(pclock::unix_ms_to_filetime(ms), 133'444'736'001'230'000);
  EXPECT_EQ(pclock::filetime_to_unix_ms(pclock::unix_ms_to_filetime(ms)), ms);
  EXPECT_EQ(pclock::unix_ms_to_filetime(ms - 72LL * 3600 * 1000), 133'444'736'001'230'000 - 72LL * 3600 * 10'000'000);
  // Sub-millisecond ticks round down, before the epoch as after it.
  EXPECT_EQ(pclock::filetime_to_unix_ms(116'444'736'000'009'999), 0);
  // One tick before the epoch is -1 ms, not 0: the conversion floors rather than truncating toward
  // zero.
  EXPECT_EQ(pclock::filetime_to_unix_ms(116'444'736'000'000'000 - 1), -1);
  EXPECT_EQ(pclock::filetime_to_unix_ms(0), -11'644'473'600'000);
  // No overflow at the ends.
  EXPECT_EQ(pclock::unix_ms_to_filetime(INT64_MAX), INT64_MAX);
  EXPECT_EQ(pclock::unix_ms_to_filetime(INT64_MIN), INT64_MIN);
}

}  // namespace
