/*
 * Pins the exact text that the formatting helpers produce, since messages and wire formats depend
 * on it character by character. Tables of values and expected strings cover durations and JSON
 * numbers, and single checks cover floats, quoting, placeholders and wrapped errors. The values
 * sit mostly on the borders where the output changes form.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace base {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The cases cross each unit border and check that inner zeros stay, as in 1h0m5s. The last one is
// the smallest count, whose plain negation would overflow.
TEST(FormatDurationTest, MatchesTheClassicUnits) {
  struct Case {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(12), "12ns"},
      {microseconds(350), "350\u00b5s"},
      {nanoseconds(1500), "1.5\u00b5s"},
      {microseconds(1500), "1.5ms"},
      {milliseconds(2), "2ms"},
      {milliseconds(250), "250ms"},
      {milliseconds(3456), "3.456s"},
      {seconds(60), "1m0s"},
      {minutes(2) + milliseconds(250), "2m0.25s"},
      {minutes(2) + milliseconds(3500), "2m3.5s"},
      {hours(1), "1h0m0s"},
      {hours(1) + seconds(5), "1h0m5s"},
      {-milliseconds(1500), "-1.5s"},
      {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

// The pairs 100000 and 1000000, and 0.0001 and 0.00001, lie on either side of the switch to
// exponent form. NaN and infinity ignore both format and precision.
TEST(FormatFloatTest, ShortestGeneralAndFixedForms) {
  EXPECT_EQ(FormatFloat(100000, 'g', -1), "100000");
  EXPECT_EQ(FormatFloat(1000000, 'g', -1), "1e+06");
  EXPECT_EQ(FormatFloat(0.0001, 'g', -1), "0.0001");
  EXPECT_EQ(FormatFloat(0.00001, 'g', -1), "1e-05");
  EXPECT_EQ(FormatFloat(12.5, 'g', -1), "12.5");
  EXPECT_EQ(FormatFloat(123456789, 'g', -1), "1.23456789e+08");
  EXPECT_EQ(FormatFloat(0.1, 'g', -1), "0.1");
  EXPECT_EQ(FormatFloat(0.5, 'f', 6), "0.500000");
  EXPECT_EQ(FormatFloat(std::nan(""), 'g', -1), "NaN");
  EXPECT_EQ(FormatFloat(-std::numeric_limits<double>::infinity(), 'f', 6), "-Inf");
}

// 1e20 and 1e21, and 1e-6 and 1e-7, straddle the two limits of the fixed form. 1e-7 also checks
// that the exponent loses its padding zero, while e-10 keeps both digits. The float case would
// print a longer number if the value were widened to double.
TEST(FormatFloatTest, JSONNumbers) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {{0, "0"},
               {1, "1"},
               {1.5, "1.5"},
               {1e20, "100000000000000000000"},
               {1e21, "1e+21"},
               {1e-6, "0.000001"},
               {1e-7, "1e-7"},
               {-2.5e-10, "-2.5e-10"},
               {0.1 + 0.2, "0.30000000000000004"},
               {123456789012, "123456789012"}};
  for (const auto& c : cases) {
    std::string out;
    AppendJSONFloat(out, c.v);
    EXPECT_EQ(out, c.want);
  }
  std::string f32;
  AppendJSONFloat32(f32, 0.1f);
  EXPECT_EQ(f32, "0.1");
}

// The byte 0xff is not UTF-8 and is escaped as a byte, while the valid two-byte letter passes
// through unchanged.
TEST(QuoteTest, EscapesLikeGoQuoting) {
  EXPECT_EQ(Quote("plain"), "\"plain\"");
  EXPECT_EQ(Quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(Quote("tab\tnl\n"), "\"tab\\tnl\\n\"");
  EXPECT_EQ(Quote(std::string("\x01", 1)), "\"\\x01\"");
  EXPECT_EQ(Quote("\xff"), "\"\\xff\"");
  EXPECT_EQ(Quote("caf\u00e9"), "\"caf\u00e9\"");
}

// Besides the plain verbs, this covers too few and too many arguments, and an unsigned value that
// does not fit in int64_t.
TEST(SprintfTest, Verbs) {
  Error err = NewError("boom");
  EXPECT_EQ(Format("%s=%d", "n", 42), "n=42");
  EXPECT_EQ(Format("%q", "x y"), "\"x y\"");
  EXPECT_EQ(Format("%v|%v|%v", true, 1.5, err), "true|1.5|boom");
  EXPECT_EQ(Format("%f", 0.5), "0.500000");
  EXPECT_EQ(Format("took %s", milliseconds(1500)), "took 1.5s");
  EXPECT_EQ(Format("100%%"), "100%");
  EXPECT_EQ(Format("%d %d"), "%!d(MISSING) %!d(MISSING)");
  EXPECT_EQ(Format("%d", 1, 2), "1%!(EXTRA 2)");
  EXPECT_EQ(Format("%x", 255), "ff");
  EXPECT_EQ(Format("%d", uint64_t{18446744073709551615u}), "18446744073709551615");
}

// Both verbs print the cause's text, but only %w links it so that Is can find it.
TEST(ErrorfTest, WrapsEveryPercentWCause) {
  Error cause = NewError("root");
  Error err = Errorf("layer: %w", cause);
  EXPECT_EQ(err.Message(), "layer: root");
  EXPECT_TRUE(Is(err, cause));
  Error printed = Errorf("layer: %v", cause);
  EXPECT_FALSE(Is(printed, cause));
}

}  // namespace
}  // namespace base
