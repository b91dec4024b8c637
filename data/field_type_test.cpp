/*
 * Walks FieldType through its 30 column types by number, then through values outside that range,
 * and finally through the conversions from and to text. The expectations depend on the enum's
 * numbering, so reordering or inserting kinds breaks the first test even where the strings stay
 * right. Misuse is expected to surface as a thrown base::Panic, whereas unreadable JSON comes back
 * as a failed Result.
 */
#include "data/field_type.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace data {
namespace {

TEST(FieldTypeTest, ItemTypeStringsAndPairs) {
  const char* names[] = {"int8",   "int16",  "int32",     "int64",           "uint8",
                         "uint16", "uint32", "uint64",    "float32",         "float64",
                         "string", "bool",   "time.Time", "json.RawMessage", "enum"};
  // Pair k holds the values 2k+1 and 2k+2, so k = 12 gives 25 and 26, the two time types, and the
  // last pair ends at 30.
  for (int k = 0; k < 15; ++k) {
    FieldType plain(2 * k + 1);
    FieldType nullable(2 * k + 2);
    EXPECT_EQ(plain.ItemTypeString(), names[k]);
    EXPECT_EQ(nullable.ItemTypeString(), "*" + std::string(names[k]));
    EXPECT_EQ(plain.String(), "[]" + std::string(names[k]));
    EXPECT_FALSE(plain.Nullable());
    EXPECT_TRUE(nullable.Nullable());
    // Both conversions are idempotent: a type already in the requested form comes back unchanged.
    EXPECT_EQ(plain.NullableType(), nullable);
    EXPECT_EQ(nullable.NullableType(), nullable);
    EXPECT_EQ(nullable.NonNullableType(), plain);
    EXPECT_EQ(plain.NonNullableType(), plain);
    // The ten numeric kinds come first; k = 9 gives 19 and 20, the upper bound that Numeric tests
    // against.
    EXPECT_EQ(plain.Numeric(), k < 10);
    EXPECT_EQ(nullable.Numeric(), k < 10);
    EXPECT_EQ(plain.Time(), k == 12);
    EXPECT_EQ(nullable.JSON(), k == 13);
    for (FieldType t : {plain, nullable}) {
      auto [back, ok] = FieldTypeFromItemTypeString(t.ItemTypeString());
      EXPECT_TRUE(ok);
      EXPECT_EQ(back, t);
    }
  }
}

TEST(FieldTypeTest, UnknownValues) {
  EXPECT_EQ(FieldType(0).ItemTypeString(), "invalid/unsupported type");
  EXPECT_EQ(FieldType(31).ItemTypeString(), "invalid/unsupported type");
  EXPECT_EQ(FieldType(0).String(), "invalid/unsupported");
  EXPECT_EQ(FieldType(-3).String(), "invalid/unsupported");
  // Above 30 the "[]" prefix stays and the item text ends in "type"; zero and negatives get the
  // shorter text.
  EXPECT_EQ(FieldType(31).String(), "[]invalid/unsupported type");
  for (int v : {0, 31, -1}) {
    try {
      (void)FieldType(v).NullableType();
      // Reached only if the call returns normally.
      ADD_FAILURE() << "no panic for " << v;
    } catch (const base::Panic& p) {
      EXPECT_EQ(std::string(p.what()), "unsupported vector ptype: " + FieldType(v).String());
    }
    EXPECT_THROW((void)FieldType(v).NonNullableType(), base::Panic);
    EXPECT_THROW((void)FieldType(v).Nullable(), base::Panic);
  }
}

TEST(FieldTypeTest, PanicTextShowsTheValue) {
  try {
    (void)FieldType(31).NullableType();
    ADD_FAILURE();
  } catch (const base::Panic& p) {
    // Spelled out in full, because the test above builds its expected text with String() and would
    // follow a change there.
    EXPECT_STREQ(p.what(), "unsupported vector ptype: []invalid/unsupported type");
  }
}

TEST(FieldTypeTest, FromItemTypeStringAliasesAreExact) {
  struct Case {
    const char* text;
    FieldType type;
    bool ok;
  } cases[] = {
      {"int", FieldType::kInt64, true},
      {"float", FieldType::kFloat64, true},
      {"double", FieldType::kFloat64, true},
      {"boolean", FieldType::kBool, true},
      {"Double", FieldType::kNullableString, false},
      {"*double", FieldType::kNullableString, false},
      {"", FieldType::kNullableString, false},
      {"time.time", FieldType::kNullableString, false},
  };
  // A failed lookup must still yield nullable string, so both halves of the pair are compared.
  // Aliases have no "*" form.
  for (const Case& c : cases) {
    auto [type, ok] = FieldTypeFromItemTypeString(c.text);
    EXPECT_EQ(type, c.type) << c.text;
    EXPECT_EQ(ok, c.ok) << c.text;
  }
}

TEST(FieldTypeTest, JSONForm) {
  EXPECT_EQ(*MarshalFieldTypeJSON(FieldType::kNullableTime), "\"*time.Time\"");
  EXPECT_EQ(*UnmarshalFieldTypeJSON("\"*json.RawMessage\""), FieldType::kNullableJSON);
  // Aliases are accepted on reading only; writing this type gives "float64".
  EXPECT_EQ(*UnmarshalFieldTypeJSON("\"double\""), FieldType::kFloat64);
  auto bad = UnmarshalFieldTypeJSON("\"decimal\"");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "unknown field type: decimal");
  EXPECT_FALSE(UnmarshalFieldTypeJSON("7").ok());
  EXPECT_FALSE(UnmarshalFieldTypeJSON("\"int8").ok());
}

}  // namespace
}  // namespace data
