#include "base/utf8.h"

#include <gtest/gtest.h>

namespace base {
namespace {

// Broken text becomes U+FFFD (a \ufffd escape for half a surrogate pair); everything else stays
// byte for byte, and the result is UTF-8 whatever came in.
TEST(ReplaceBrokenJSONTextTest, MendsOnlyWhatIsBroken) {
  const std::string kFFFD = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {R"({"a":"x\u00e9\"y"})", R"({"a":"x\u00e9\"y"})"},
      {"{\"a\":\"\xC3\xA9\xE2\x82\xAC\"}", "{\"a\":\"\xC3\xA9\xE2\x82\xAC\"}"},
      {"{\"a\":\"\xff(\xc3\"}", "{\"a\":\"" + kFFFD + "(" + kFFFD + "\"}"},
      {R"({"a":"\ud83d\ude00"})", R"({"a":"\ud83d\ude00"})"},
      {R"({"a":"\ud83dx","b":"\ude00"})", R"({"a":"\ufffdx","b":"\ufffd"})"},
      {R"({"a":"\\ud83d"})", R"({"a":"\\ud83d"})"},
      // A backslash before a byte beyond ASCII is no escape: the byte is weighed on its own
      // (found by fuzzing; it was copied as it was, so the result was not UTF-8).
      {"\"\\\xa2x\"", "\"\\" + kFFFD + "x\""},
      {"\"\\\xC3\xA9\"", "\"\\\xC3\xA9\""},
      {"\"au\\\xf8\xf8\"", "\"au\\" + kFFFD + kFFFD + "\""},
      {"\"\\", "\"\\"},
  };
  for (const Case& c : cases) {
    const std::string mended = ReplaceBrokenJSONText(c.in);
    EXPECT_EQ(mended, c.out) << c.in;
    EXPECT_TRUE(ValidUTF8(mended)) << c.in;
    EXPECT_EQ(ReplaceBrokenJSONText(mended), mended) << c.in;
  }
}

}  // namespace
}  // namespace base
