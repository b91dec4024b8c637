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

TEST(AppendRuneTest, WritesWhatDecodeRuneReadsBack) {
  // Each length's first and last code point, and the edges around the surrogates.
  for (uint32_t cp : {0x0u, 0x41u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD7FFu, 0xE000u, 0xFFFFu,
                      0x10000u, 0x1F600u, 0x10FFFFu}) {
    SCOPED_TRACE(cp);
    std::string out = "x";
    AppendRune(out, cp);
    uint32_t back = 0;
    ASSERT_EQ(DecodeRune(out, 1, &back), static_cast<int>(out.size() - 1));
    EXPECT_EQ(back, cp);
  }
}

}  // namespace
}  // namespace base
