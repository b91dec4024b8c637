#include "base/strings.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/base64.h"

namespace base {
namespace {

TEST(StringsTest, ParseIntDecimalOnly) {
  EXPECT_EQ(*ParseInt("42"), 42);
  EXPECT_EQ(*ParseInt("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(*ParseInt("+7"), 7);
  EXPECT_EQ(ParseInt("12a").error().Message(), "strconv.ParseInt: parsing \"12a\": invalid syntax");
  EXPECT_EQ(ParseInt("9223372036854775808").error().Message(),
            "strconv.ParseInt: parsing \"9223372036854775808\": value out of range");
  EXPECT_FALSE(ParseInt(" 1").ok());
  EXPECT_FALSE(ParseInt("").ok());
  EXPECT_FALSE(ParseInt("0x10").ok());
  EXPECT_EQ(*ParseIntAnyBase("0x10"), 16);
  EXPECT_EQ(*ParseIntAnyBase("-0b101"), -5);
  EXPECT_EQ(*ParseIntAnyBase("017"), 15);
}

TEST(StringsTest, ParseFloatForms) {
  EXPECT_EQ(*ParseFloat("12.50"), 12.5);
  EXPECT_EQ(*ParseFloat("1e3"), 1000);
  EXPECT_EQ(*ParseFloat("+.5"), 0.5);
  EXPECT_TRUE(std::isinf(*ParseFloat("-Infinity")));
  EXPECT_TRUE(std::isnan(*ParseFloat("NaN")));
  EXPECT_EQ(*ParseFloat("0x1p-2"), 0.25);
  EXPECT_FALSE(ParseFloat("--5").ok());
  EXPECT_FALSE(ParseFloat("+-5").ok());
  EXPECT_FALSE(ParseFloat("-").ok());
  EXPECT_EQ(ParseFloat("abc").error().Message(),
            "strconv.ParseFloat: parsing \"abc\": invalid syntax");
  EXPECT_EQ(ParseFloat("1e400").error().Message(),
            "strconv.ParseFloat: parsing \"1e400\": value out of range");
  EXPECT_FALSE(ParseFloat("1.5 ").ok());
  EXPECT_FALSE(ParseFloat("nan(1)").ok());
}

TEST(StringsTest, ParseBoolSpellings) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(*ParseBool(t)) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(*ParseBool(f));
  EXPECT_FALSE(ParseBool("yes").ok());
  EXPECT_FALSE(ParseBool("tRuE").ok());
}

TEST(StringsTest, CanonicalHeaderKey) {
  EXPECT_EQ(CanonicalHeaderKey("x-custom-id"), "X-Custom-Id");
  EXPECT_EQ(CanonicalHeaderKey("AUTHORIZATION"), "Authorization");
  EXPECT_EQ(CanonicalHeaderKey("fromalert"), "Fromalert");
  EXPECT_EQ(CanonicalHeaderKey("bad header"), "bad header");
}

TEST(StringsTest, SplitKeepsEmptyPieces) {
  EXPECT_EQ(Split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(Split("", ","), (std::vector<std::string>{""}));
  EXPECT_EQ(TrimSpace("  x y \n"), "x y");
}

}  // namespace
}  // namespace base

namespace base {
namespace {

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
