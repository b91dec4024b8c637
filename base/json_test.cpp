/*
 * Compares the JSON writer and the two readers of generic values with exact output text. The
 * writer cases make calls directly; most value cases read a text, marshal it and compare, so
 * reading, key sorting and writing are checked together. Parse leaves the form of a number to the
 * writer, while ParseKeepingNumbers must give back the spelling it read, so the expected texts
 * differ between them. The cases share no state.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "base/json_dom.h"
#include "base/json_value.h"
#include "base/json_writer.h"
#include "base/strings.h"

namespace base::json {
namespace {

TEST(JsonWriterTest, EscapesHtmlAndControlCharacters) {
  std::string out;
  AppendJSONString(out, "<a href=\"x\">&</a>\n\t\x01\u2028");
  EXPECT_EQ(out, "\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\\n\\t\\u0001\\u2028\"");
  out.clear();
  // The space after \xff matters: a hex escape takes in every hex digit that follows, so a letter
  // such as b placed right there would become part of it.
  AppendJSONString(out, "bad\xff byte, caf\u00e9");
  EXPECT_EQ(out, "\"bad\\ufffd byte, caf\u00e9\"");
}

TEST(JsonWriterTest, CommasAndNesting) {
  JsonWriter w;
  w.BeginObject().Key("a").Int(1).Key("b").BeginArray().Bool(true).Null().String("x").EndArray();
  // Object c closes without a member, and d after it must still get its comma: the first-member
  // state is kept per nesting level.
  w.Key("c").BeginObject().EndObject().Key("d").Double(0.5).EndObject();
  EXPECT_EQ(w.str(), R"({"a":1,"b":[true,null,"x"],"c":{},"d":0.5})");
  EXPECT_TRUE(w.error().ok());
}

TEST(JsonWriterTest, NonFiniteNumbersAreAnError) {
  JsonWriter w;
  w.BeginArray().Double(std::nan("")).EndArray();
  ASSERT_TRUE(w.error());
  EXPECT_EQ(w.error().Message(), "json: unsupported value: NaN");
}

TEST(JsonValueTest, RoundTripSortsKeysAndKeepsLastDuplicate) {
  auto v = Parse(R"( {"b": [1, 2.5, "x", null, false], "a": {"z": 1, "y": 2}, "b2": 1e300,
                      "a": {"k": "<&>"}} )");
  ASSERT_TRUE(v.ok()) << v.error().Message();
  auto text = Marshal(*v);
  ASSERT_TRUE(text.ok());
  // The second a replaces the first as a whole, so z and y are gone, not merged. 1e300 comes back
  // as 1e+300 because the double is formatted anew.
  EXPECT_EQ(*text, R"({"a":{"k":"\u003c\u0026\u003e"},"b":[1,2.5,"x",null,false],"b2":1e+300})");
  ASSERT_NE(v->Find("b"), nullptr);
  EXPECT_EQ(v->Find("b")->as_array().size(), 5u);
  EXPECT_EQ(v->Find("a")->Find("k")->as_string(), "<&>");
}

TEST(JsonValueTest, RejectsMalformedInput) {
  for (const char* bad : {"", "{", "[1,]", "{\"a\" 1}", "nul", "1 2", "\"unterminated"}) {
    EXPECT_FALSE(Parse(bad).ok()) << bad;
    EXPECT_FALSE(Valid(bad)) << bad;
  }
  EXPECT_TRUE(Valid(" [1, {\"a\": null}] "));
}

// Numbers passed along keep the text they came in; keys are still sorted on the way out.
TEST(JsonValueTest, NumbersKeepTheirText) {
  auto v = ParseKeepingNumbers(
      R"( {"z":[1e20,-0.0,100000000000000000000,1.50,-12E-3],"a":{"y":true,"b":null,"s":"\u00e9"}} )");
  ASSERT_TRUE(v.ok()) << v.error().Message();
  EXPECT_EQ(
      *Marshal(*v),
      R"({"a":{"b":null,"s":"é","y":true},"z":[1e20,-0.0,100000000000000000000,1.50,-12E-3]})");
  // This integer is above the largest unsigned 64-bit one, 18446744073709551615, so its digits
  // survive through the kept text, with a double beside it for arithmetic.
  const Value& big = v->Find("z")->as_array()[2];
  EXPECT_TRUE(big.is_number());
  EXPECT_EQ(big.as_number(), 1e20);
  // Equality compares the doubles, so a number with text equals one without.
  EXPECT_EQ(big, Value(1e20));
  EXPECT_EQ(*Marshal(*ParseKeepingNumbers("7")), "7");
  // 1e400 is beyond the range of a double; it can be written because kept text goes out raw and
  // skips the finite-number check.
  EXPECT_EQ(*Marshal(*ParseKeepingNumbers("1e400")), "1e400");
  // A scalar document with white space around it (found by fuzzing: "null\n" was refused, and
  // so was a boolean with four white space characters or more after it).
  for (const char* scalar : {"null\n", " null ", "true\n", " false\t", "\"a\"\n", " 7 ", "true    ",
                             "false\n\n\n\n\n", "null      ", "\"a\"     ", "7     "}) {
    auto r = ParseKeepingNumbers(scalar);
    ASSERT_TRUE(r.ok()) << scalar << ": " << r.error().Message();
    EXPECT_EQ(*Marshal(*r), TrimSpace(scalar)) << scalar;
  }
  for (const char* bad : {"",   "{",       "[1,]",   "01",     "1.",        "+1",        "0x10",
                          ".5", "{} x",    "nul",    "[1 2]",  "{\"a\" 1}", "\"\xff\"",  "NaN",
                          "-",  "\"a\" x", "null x", "true 1", "nullx",     "\"a\"\"b\""}) {
    auto r = ParseKeepingNumbers(bad);
    EXPECT_FALSE(r.ok()) << bad;
    // EXPECT_FALSE does not stop the test, so error() is read only when there is one.
    if (!r.ok()) {
      EXPECT_EQ(r.error().Message().rfind("invalid JSON: ", 0), 0u) << bad;
    }
  }
}

// Nesting is read as deep as the whole-document reader goes, and no deeper: a text of brackets
// alone (found by fuzzing) once took one call per bracket until the stack overflowed.
TEST(JsonValueTest, NestingHasALimit) {
  auto nested = [](size_t depth, bool closed) {
    return std::string(depth, '[') + (closed ? std::string(depth, ']') : std::string());
  };
  // 1000 levels lie under simdjson's default depth limit of 1024, and the 2000 below lie over it.
  auto deep = ParseKeepingNumbers(nested(1000, true));
  ASSERT_TRUE(deep.ok()) << deep.error().Message();
  EXPECT_TRUE(Valid(nested(1000, true)));
  for (const std::string& text :
       {nested(2000, true), nested(1 << 20, false), "{\"a\":" + nested(1 << 20, false)}) {
    auto r = ParseKeepingNumbers(text);
    ASSERT_FALSE(r.ok()) << text.size();
    EXPECT_EQ(r.error().Message().rfind("invalid JSON: ", 0), 0u) << r.error().Message();
  }
}

TEST(JsonValueTest, CopiesAreIndependent) {
  Value a = Array{Value(1), Value("x")};
  Value b = a;
  // Both values share one array until here; the non-const as_array() sees two owners and gives b
  // its own copy before the push.
  b.as_array().push_back(Value(true));
  EXPECT_EQ(a.as_array().size(), 2u);
  EXPECT_EQ(b.as_array().size(), 3u);
}

}  // namespace
}  // namespace base::json
