/*
 * Checks label sets through their text, JSON, fingerprint and comparison results, mostly against
 * literal expected values. UnmarshalJSON returns an error object that tests true on failure, so
 * EXPECT_TRUE around it expects the input to be rejected.
 */
#include "data/labels.h"

#include <gtest/gtest.h>

#include "data/json_records.h"

namespace data {
namespace {

TEST(LabelsTest, TextAndJSONFormsSortKeys) {
  Labels l{{"b", "2"}, {"a", "1"}};
  EXPECT_EQ(l.String(), "a=1, b=2");
  EXPECT_EQ(*MarshalJSON(l), R"({"a":"1","b":"2"})");
  EXPECT_EQ(Labels().String(), "");
  EXPECT_EQ(*MarshalJSON(Labels()), "{}");
  // The writer escapes angle brackets and ampersands, in keys as well as in values.
  EXPECT_EQ(*MarshalJSON(Labels{{"<k>", "a&b"}}), R"({"\u003ck\u003e":"a\u0026b"})");
  // Bytes order: upper case before lower case, multi-byte after ASCII.
  EXPECT_EQ(Labels({{"é", "1"}, {"a", "2"}, {"Z", "3"}}).String(), "Z=3, a=2, é=1");
}

// The empty set feeds no bytes, so its fingerprint is the starting value unchanged. The third case
// lists b before a but is hashed in key order.
TEST(LabelsTest, Fingerprints) {
  struct Case {
    Labels labels;
    uint64_t value;
    const char* text;
  } cases[] = {
      {{}, 14695981039346656037ull, "cbf29ce484222325"},
      {{{"a", "1"}}, 3235146384321265045ull, "2ce58c7ef9dbbd95"},
      {{{"b", "2"}, {"a", "1"}}, 16263881713929621185ull, "e1b4ea3fc3bf0ec1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.labels.Fingerprint().value(), c.value) << c.text;
    EXPECT_EQ(c.labels.Fingerprint().String(), c.text);
  }
  // A small value shows the zero padding to 16 digits.
  EXPECT_EQ(Fingerprint(0xab).String(), "00000000000000ab");
  // The separator keeps key and value boundaries apart.
  EXPECT_NE(Labels({{"ab", "c"}}).Fingerprint(), Labels({{"a", "bc"}}).Fingerprint());
}

TEST(LabelsTest, EqualsAndContains) {
  Labels ab{{"a", "1"}, {"b", "2"}};
  Labels a{{"a", "1"}};
  EXPECT_TRUE(ab.Contains(a));
  EXPECT_FALSE(a.Contains(ab));
  EXPECT_TRUE(a.Contains(Labels()));
  EXPECT_TRUE(Labels().Contains(Labels()));
  EXPECT_FALSE(ab.Contains(Labels{{"a", "2"}}));
  EXPECT_TRUE(ab.Equals(Labels{{"b", "2"}, {"a", "1"}}));
  EXPECT_FALSE(ab.Equals(a));
  EXPECT_FALSE((Labels{{"a", "1"}}.Equals(Labels{{"a", "2"}})));
  EXPECT_FALSE((Labels{{"a", "1"}}.Equals(Labels{{"b", "1"}})));
  EXPECT_TRUE(Labels().Equals(Labels()));
  // The copy owns its entries, so changing it must not reach ab.
  Labels copy = ab.Copy();
  copy["a"] = "x";
  EXPECT_EQ(ab.at("a"), "1");
}

TEST(LabelsTest, Reading) {
  Labels l;
  ASSERT_FALSE(UnmarshalJSON(R"({"b":"2","a":"\u00e9"})", l));
  EXPECT_EQ(l.String(), "a=é, b=2");
  // Three rejections: a member that is not a string, a root that is not an object, and a second
  // value after the first.
  EXPECT_TRUE(UnmarshalJSON(R"({"a":1})", l));
  EXPECT_TRUE(UnmarshalJSON(R"(["a"])", l));
  EXPECT_TRUE(UnmarshalJSON(R"({"a":"1"} {})", l));
}

}  // namespace
}  // namespace data
