/*
 * Checks the number, boolean, header-name and splitting helpers, and the Base64 encoder, against
 * literal results. Error cases compare whole messages where the wording matters and otherwise only
 * that parsing failed. The two float readers are also run against each other over hand-picked
 * limits and generated decimals, with the general one as the reference.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>

#include "base/base64.h"

namespace base {
namespace {

TEST(StringsTest, ParseIntDecimalOnly) {
  EXPECT_EQ(*ParseInt("42"), 42);
  // The magnitude 2^63 fits only behind a minus; the same digits without one are out of range
  // below.
  EXPECT_EQ(*ParseInt("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(*ParseInt("+7"), 7);
  EXPECT_EQ(ParseInt("12a").error().Message(), "strconv.ParseInt: parsing \"12a\": invalid syntax");
  EXPECT_EQ(ParseInt("9223372036854775808").error().Message(),
            "strconv.ParseInt: parsing \"9223372036854775808\": value out of range");
  EXPECT_FALSE(ParseInt(" 1").ok());
  EXPECT_FALSE(ParseInt("").ok());
  // Without prefix support the x counts as a digit of value 33, too large for base 10.
  EXPECT_FALSE(ParseInt("0x10").ok());
  EXPECT_EQ(*ParseIntAnyBase("0x10"), 16);
  // The sign comes off before the prefix is looked for, so 0b101 is read as 5 and then negated.
  EXPECT_EQ(*ParseIntAnyBase("-0b101"), -5);
  EXPECT_EQ(*ParseIntAnyBase("017"), 15);
}

TEST(StringsTest, ParseFloatForms) {
  EXPECT_EQ(*ParseFloat("12.50"), 12.5);
  // The short road has no exponents, so this one is read by the general reader.
  EXPECT_EQ(*ParseFloat("1e3"), 1000);
  EXPECT_EQ(*ParseFloat("+.5"), 0.5);
  EXPECT_TRUE(std::isinf(*ParseFloat("-Infinity")));
  EXPECT_TRUE(std::isnan(*ParseFloat("NaN")));
  // Hexadecimal with a binary exponent: 1 times 2^-2.
  EXPECT_EQ(*ParseFloat("0x1p-2"), 0.25);
  EXPECT_FALSE(ParseFloat("--5").ok());
  EXPECT_FALSE(ParseFloat("+-5").ok());
  EXPECT_FALSE(ParseFloat("-").ok());
  EXPECT_EQ(ParseFloat("abc").error().Message(),
            "strconv.ParseFloat: parsing \"abc\": invalid syntax");
  // Only overflow is an error here; a value such as 1e-400 reads as zero.
  EXPECT_EQ(ParseFloat("1e400").error().Message(),
            "strconv.ParseFloat: parsing \"1e400\": value out of range");
  // Nothing is trimmed, so the caller has to remove surrounding space first.
  EXPECT_FALSE(ParseFloat("1.5 ").ok());
  EXPECT_FALSE(ParseFloat("nan(1)").ok());
}

TEST(StringsTest, ParseFloatSameAsTheGeneralReading) {
  // Plain decimals take a shorter road; it must give the general reading's outcome bit for bit,
  // at its limits (53-bit mantissas, 22 fractional digits, 19 digits) and beyond them.
  std::vector<std::string> texts = {"0",
                                    "-0",
                                    "+0",
                                    "0.0",
                                    "-0.000",
                                    "5.",
                                    ".5",
                                    "+.5",
                                    "-.5",
                                    ".",
                                    "-",
                                    "+",
                                    "",
                                    "..5",
                                    "1.2.3",
                                    "007",
                                    "12.50",
                                    "9007199254740992",
                                    "9007199254740993",
                                    "-9007199254740993",
                                    "0.1",
                                    "0.3",
                                    "1234567890.123456",
                                    "1.0000000000000000000001",
                                    "0.0000000000000000000001",
                                    "0.00000000000000000000001",
                                    "9999999999999999999",
                                    "99999999999999999999",
                                    "123456789012345678.9",
                                    "4.35",
                                    "1e5",
                                    "1.5 ",
                                    " 1.5",
                                    "1,5",
                                    "0x10",
                                    "١٢"};
  // The fixed seed makes each run test the same texts, so a failure can be repeated.
  std::mt19937_64 rng(16);
  for (int i = 0; i < 20000; ++i) {
    std::string t;
    if (rng() % 4 == 0) t += rng() % 2 ? '-' : '+';
    // Up to 11 digits before the point and 13 after make at most 24, which crosses the 19-digit
    // limit; with none on either side the text may be empty, a sign or a lone point.
    int int_digits = static_cast<int>(rng() % 12);
    int frac_digits = static_cast<int>(rng() % 14);
    for (int d = 0; d < int_digits; ++d) t += static_cast<char>('0' + rng() % 10);
    // About one text in five has no point, and its two runs of digits join into one integer.
    if (rng() % 5 != 0) t += '.';
    for (int d = 0; d < frac_digits; ++d) t += static_cast<char>('0' + rng() % 10);
    texts.push_back(t);
  }
  for (const std::string& t : texts) {
    SCOPED_TRACE(t);
    auto fast = ParseFloat(t);
    auto general = ParseFloatGeneral(t);
    // Fatal on a mismatch, since the lines below read an error or a value from both results.
    ASSERT_EQ(fast.ok(), general.ok());
    if (!fast.ok()) {
      EXPECT_EQ(fast.error().Message(), general.error().Message());
      continue;
    }
    // Comparing bits tells -0.0 from 0.0, which compare equal as doubles.
    EXPECT_EQ(std::bit_cast<uint64_t>(*fast), std::bit_cast<uint64_t>(*general));
  }
}

TEST(StringsTest, ParseBoolSpellings) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(*ParseBool(t)) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(*ParseBool(f));
  EXPECT_FALSE(ParseBool("yes").ok());
  // The accepted spellings are a fixed list, not a comparison that ignores case.
  EXPECT_FALSE(ParseBool("tRuE").ok());
}

TEST(StringsTest, CanonicalHeaderKey) {
  EXPECT_EQ(CanonicalHeaderKey("x-custom-id"), "X-Custom-Id");
  EXPECT_EQ(CanonicalHeaderKey("AUTHORIZATION"), "Authorization");
  EXPECT_EQ(CanonicalHeaderKey("fromalert"), "Fromalert");
  // A space may not stand in a header name, so even the first letter stays lower case.
  EXPECT_EQ(CanonicalHeaderKey("bad header"), "bad header");
}

TEST(StringsTest, SplitKeepsEmptyPieces) {
  EXPECT_EQ(Split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  // Empty text still gives one piece, because the tail after the last separator is always added.
  EXPECT_EQ(Split("", ","), (std::vector<std::string>{""}));
  // Only the ends are trimmed; the space between the letters stays.
  EXPECT_EQ(TrimSpace("  x y \n"), "x y");
}

}  // namespace
}  // namespace base

namespace base {
namespace {

// The inputs run from zero to six bytes, covering each remainder modulo three: one byte left over
// gives two padding signs, two give one, none gives none. The last case reaches both
// non-alphanumeric signs, as 0xff begins with the six bits of 63, a slash, and 0xfb with those of
// 62, a plus. It states its length because the zero byte inside would otherwise end the string.
TEST(Base64Test, StandardAlphabetWithPaddingAsRFC4648Lists) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string_view("\xff\x00\x01\xfb", 4), "/wAB+w=="}};
  for (const auto& [in, want] : cases) EXPECT_EQ(Base64Encode(in), want);
}

}  // namespace
}  // namespace base
