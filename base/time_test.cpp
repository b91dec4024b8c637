/*
 * Checks the formatters, parsers and rounding of base/time.h against exact values. Formatted
 * results are compared as whole strings, parsed ones mostly as numbers of nanoseconds, days or
 * seconds. Texts that must be rejected run in loops that print the offending one on failure. The
 * expectations hold in any local zone, since FromUnixMillis is checked by its instant alone.
 */
#include "base/time.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(TimeTest, RFC3339NanoDropsTrailingZeros) {
  EXPECT_EQ(FormatRFC3339Nano(Time::FromUnixNanos(0)), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(Time::FromUnixNanos(1704067200000000001)),
            "2024-01-01T00:00:00.000000001Z");
  // Before 1970 the second is floored: -1.5 ms is 23:59:59 plus 998500000 ns, printed as .9985.
  EXPECT_EQ(FormatRFC3339Nano(Time::FromUnixNanos(-1500000)), "1969-12-31T23:59:59.9985Z");
  Time east{0, 2 * 3600 + 30 * 60};
  EXPECT_EQ(FormatRFC3339Nano(east), "1970-01-01T02:30:00+02:30");
  // 1500 ns is 1.5 microseconds; the sixth digit is cut, not rounded up to 2.
  EXPECT_EQ(FormatRFC3339Micro(Time{1500, -3600}), "1969-12-31T23:00:00.000001-01:00");
}

TEST(TimeTest, ParseRFC3339) {
  auto t = ParseRFC3339("2024-03-01T10:20:30.123456789+02:00");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(FormatRFC3339Nano(Time::FromUnixNanos(t->unix_nanos)),
            "2024-03-01T08:20:30.123456789Z");
  EXPECT_EQ(ParseRFC3339("2024-03-01T00:00:00Z")->unix_nanos, 1709251200000000000);
  for (const char* bad :
       {"2024-03-01", "2024-03-01T00:00:00", "2024-02-30T00:00:00Z", "2024-03-01T00:00:00.Z",
        "2024-03-01 00:00:00Z", "2024-03-01T00:00:00+0200"}) {
    EXPECT_FALSE(ParseRFC3339(bad).has_value()) << bad;
  }
}

TEST(TimeTest, CalendarFields) {
  EXPECT_EQ(ParseCivilDate("1970-01-01"), 0);
  // Text after the ten date characters is ignored, so a date can be read out of a longer text.
  EXPECT_EQ(ParseCivilDate("2024-02-29T"), DaysFromCivil(2024, 2, 29));
  EXPECT_EQ(ParseCivilDate("x2000-12-31", 1), DaysFromCivil(2000, 12, 31));
  // 1900 divides by 100 but not by 400, so it has no 29 February.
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
  // Position 5 is past the end of a four-character text, so even zero digits cannot be read there.
  EXPECT_FALSE(ParseDigits("0123", 5, 0).has_value());
  EXPECT_FALSE(ParseDigits("01-3", 0, 4).has_value());
}

TEST(TimeTest, MillisRoundTowardMinusInfinity) {
  EXPECT_EQ(Time::FromUnixNanos(-1).UnixMillis(), -1);
  EXPECT_EQ(Time::FromUnixNanos(1999999).UnixMillis(), 1);
  EXPECT_EQ(Time::FromUnixMillis(1500).unix_nanos, 1500000000);
}

}  // namespace
}  // namespace base
