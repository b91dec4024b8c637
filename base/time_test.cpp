/*
 * Checks the time code by round trips and at its edges: text against instants, calendar fields
 * just out of range, and nanosecond counts on both sides of the signed 64-bit limits. Expected
 * values are fixed, and the texts compared carry an offset set by the test or read from its input.
 * FromUnixMillis does take the local zone, but the test looks at its instant alone, so the results
 * do not depend on where they run.
 */
#include "base/time.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(TimeTest, RFC3339NanoDropsTrailingZeros) {
  EXPECT_EQ(FormatRFC3339Nano(Time::FromUnixNanos(0)), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(Time::FromUnixNanos(1704067200000000001)),
            "2024-01-01T00:00:00.000000001Z");
  // This is second -1 plus 998,500,000 ns, so the fraction counts forward from 23:59:59.
  EXPECT_EQ(FormatRFC3339Nano(Time::FromUnixNanos(-1500000)), "1969-12-31T23:59:59.9985Z");
  Time east;
  east.offset_seconds = 2 * 3600 + 30 * 60;
  EXPECT_EQ(FormatRFC3339Nano(east), "1970-01-01T02:30:00+02:30");
  Time west = Time::FromUnixNanos(1500);
  west.offset_seconds = -3600;
  // 1500 ns is cut to one microsecond, not rounded up to two.
  EXPECT_EQ(FormatRFC3339Micro(west), "1969-12-31T23:00:00.000001-01:00");
}

TEST(TimeTest, ParseRFC3339) {
  auto t = ParseRFC3339("2024-03-01T10:20:30.123456789+02:00");
  ASSERT_TRUE(t.has_value());
  // Rebuilding from the nanosecond count drops the +02:00 offset, so the text shows UTC, two hours
  // earlier.
  EXPECT_EQ(FormatRFC3339Nano(Time::FromUnixNanos(*t->UnixNanos())),
            "2024-03-01T08:20:30.123456789Z");
  EXPECT_EQ(ParseRFC3339("2024-03-01T00:00:00Z")->UnixNanos(), 1709251200000000000);
  // In turn: no time, no zone, a day February lacks, a point without digits, a space in place of
  // T, and an offset without its colon.
  for (const char* bad :
       {"2024-03-01", "2024-03-01T00:00:00", "2024-02-30T00:00:00Z", "2024-03-01T00:00:00.Z",
        "2024-03-01 00:00:00Z", "2024-03-01T00:00:00+0200"}) {
    EXPECT_FALSE(ParseRFC3339(bad).has_value()) << bad;
  }
}

TEST(TimeTest, CalendarFields) {
  EXPECT_EQ(ParseCivilDate("1970-01-01"), 0);
  // Text after the ten characters of the date is left to the caller.
  EXPECT_EQ(ParseCivilDate("2024-02-29T"), DaysFromCivil(2024, 2, 29));
  EXPECT_EQ(ParseCivilDate("x2000-12-31", 1), DaysFromCivil(2000, 12, 31));
  for (const char* bad : {"2023-02-29", "1900-02-29", "2024-04-31", "2024-13-01", "2024-00-10",
                          "2024-01-00", "2024-1-01", "2024/01/01", "2024-01-0", "+024-01-01"}) {
    EXPECT_FALSE(ParseCivilDate(bad).has_value()) << bad;
  }
  EXPECT_EQ(ParseTimeOfDay("T23:59:59", 1), 86399);
  EXPECT_EQ(ParseTimeOfDay("00:00:00", 0), 0);
  for (const char* bad : {"24:00:00", "12:60:00", "12:00:60", "12-00-00", "12:00:0", "1:00:00"}) {
    EXPECT_FALSE(ParseTimeOfDay(bad, 0).has_value()) << bad;
  }
  EXPECT_EQ(ParseDigits("ab0123", 2, 4), 123);
  EXPECT_FALSE(ParseDigits("0123", 2, 4).has_value());
  // Even a request for no digits fails when pos lies beyond the end.
  EXPECT_FALSE(ParseDigits("0123", 5, 0).has_value());
  EXPECT_FALSE(ParseDigits("01-3", 0, 4).has_value());
}

TEST(TimeTest, MillisRoundTowardMinusInfinity) {
  // The instant is second -1 plus 999 whole milliseconds, which makes -1; cutting toward zero
  // would give 0.
  EXPECT_EQ(Time::FromUnixNanos(-1).UnixMillis(), -1);
  EXPECT_EQ(Time::FromUnixNanos(1999999).UnixMillis(), 1);
  EXPECT_EQ(Time::FromUnixMillis(1500).UnixNanos(), 1500000000);
  EXPECT_EQ(Time::FromUnixMillis(-1).UnixNanos(), -1000000);
}

// Calendar years far outside what 64-bit nanoseconds hold keep their instant; only the
// nanosecond count says it has none.
TEST(TimeTest, InstantsKeepEveryCalendarYear) {
  struct Case {
    const char* text;
    std::optional<int64_t> nanos;
  } cases[] = {
      {"0001-01-01T00:00:00Z", std::nullopt},
      {"1677-09-21T00:12:43.145224192Z", INT64_MIN},
      {"1677-09-21T00:12:43.145224191Z", std::nullopt},
      {"2262-04-11T23:47:16.854775807Z", INT64_MAX},
      {"2262-04-11T23:47:16.854775808Z", std::nullopt},
      {"9999-12-31T23:59:59.999999999Z", std::nullopt},
  };
  for (const Case& c : cases) {
    auto t = ParseRFC3339(c.text);
    ASSERT_TRUE(t.has_value()) << c.text;
    EXPECT_EQ(FormatRFC3339Nano(*t), c.text);
    EXPECT_EQ(t->UnixNanos(), c.nanos) << c.text;
  }
  // Either side of where the plain product gives way to the checked one.
  struct Edge {
    int64_t seconds;
    int64_t nanos;
    std::optional<int64_t> want;
  } edges[] = {
      {9223372035, 999999999, 9223372035999999999}, {9223372036, 0, 9223372036000000000},
      {9223372036, 854775807, INT64_MAX},           {9223372036, 854775808, std::nullopt},
      {-9223372035, 0, -9223372035000000000},       {-9223372035, 1, -9223372034999999999},
      {-9223372036, 0, -9223372036000000000},       {-9223372037, 145224192, INT64_MIN},
      {-9223372037, 145224191, std::nullopt},
  };
  // Up to 9223372035 seconds either way UnixNanos multiplies directly; the larger ones here go
  // through UnixNanosNearLimits.
  for (const Edge& e : edges) {
    EXPECT_EQ(Time::FromUnix(e.seconds, e.nanos).UnixNanos(), e.want)
        << e.seconds << " " << e.nanos;
  }
  Time first = *ParseRFC3339("0001-01-01T00:00:00Z");
  Time last = *ParseRFC3339("9999-12-31T00:00:00Z");
  EXPECT_LT(first, last);
  EXPECT_EQ(first.UnixMillis(), -62135596800000);
  // Nearly 10,000 years exceed the roughly 292 that a Duration holds, so both directions saturate.
  EXPECT_EQ(Between(first, last), Duration::max());
  EXPECT_EQ(Between(last, first), Duration::min());
  EXPECT_EQ(FormatRFC3339Nano(last.Add(std::chrono::hours(24) - Duration(1))),
            "9999-12-31T23:59:59.999999999Z");
  // 999,999,999 + 2 ns spills into the next second, which carries the instant across the epoch.
  EXPECT_EQ(FormatRFC3339Nano(Time::FromUnixNanos(-1).Add(Duration(2))),
            "1970-01-01T00:00:00.000000001Z");
}

}  // namespace
}  // namespace base
