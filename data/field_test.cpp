/*
 * Exercises fields as typed columns behind a generic interface: construction from a list or a
 * type, row access, growth, appending one field to another and conversion to float. Rows travel as
 * the Value variant, and for nullable columns At yields a pointer to the stored element while
 * CopyAt yields an optional of its own. Misuse, such as a bad row or a wrong type, is expected to
 * panic, with the text captured by PanicOf; data that has no float form comes back as an error in
 * the result instead.
 */
#include "data/field.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/error.h"
#include "base/panic_for_test.h"

namespace data {
namespace {

using base::PanicOf;
using ::testing::HasSubstr;

base::Time Ns(int64_t ns) { return base::Time::FromUnixNanos(ns); }

TEST(NewFieldTest, CopiesTheListIntoTheMatchingColumn) {
  // An empty list still fixes the column type, because the type comes from the vector's element
  // type and not from its contents.
  auto f = NewField("x", std::nullopt, std::vector<int64_t>{});
  EXPECT_EQ(f->Len(), 0);
  EXPECT_EQ(f->Type(), FieldType::kInt64);
  EXPECT_FALSE(f->Labels.has_value());
  EXPECT_EQ(f->Config, nullptr);

  std::vector<std::optional<std::string>> values{"a", std::nullopt};
  auto g = NewField("s", Labels{{"k", "v"}}, values);
  EXPECT_EQ(g->Type(), FieldType::kNullableString);
  EXPECT_EQ(g->Capacity(), 2);  // exactly its length
  EXPECT_EQ(g->Labels->at("k"), "v");
  EXPECT_TRUE(g->NilAt(1));

  auto b = NewField("b", std::nullopt, std::vector<bool>{true, false, true});
  EXPECT_EQ(b->Type(), FieldType::kBool);
  EXPECT_EQ(b->Elements<bool>()[2], true);
}

TEST(NewFieldTest, UnsupportedValuesArePanicsNamingTheField) {
  // A single int64_t is refused even though a list of them is fine.
  EXPECT_EQ(PanicOf([] { NewField("x", std::nullopt, int64_t{5}); }),
            "field 'x' specified with unsupported type int64");
  EXPECT_EQ(PanicOf([] { NewField("y", std::nullopt, std::vector<std::vector<int8_t>>{}); }),
            "field 'y' specified with unsupported type [][]int8");
  // Where int64_t is long, as on 64-bit Linux, long long is a distinct type and matches no column.
  // Only the message up to the opening brackets is compared, leaving the type's printed name open.
  EXPECT_THAT(PanicOf([] { NewField("z", std::nullopt, std::vector<long long>{1}); }),
              HasSubstr("field 'z' specified with unsupported type []"));
  EXPECT_EQ(PanicOf([] { NewField("w", std::nullopt, std::vector<std::optional<char>>{}); }),
            "field 'w' specified with unsupported type []*char");
}

TEST(NewFieldTest, FromFieldTypeMakesZerosOrNulls) {
  // Types 1 to 30 come in pairs, odd for plain and the next even number for its nullable form,
  // such as 7 for int64 and 8 for *int64. Parity therefore predicts both NilAt and the presence
  // flag of ConcreteAt.
  for (int t = 1; t <= 30; ++t) {
    auto f = NewFieldFromFieldType(FieldType(t), 3);
    EXPECT_EQ(f->Type(), FieldType(t));
    EXPECT_EQ(f->Len(), 3);
    EXPECT_EQ(f->Name, "");
    for (int r = 0; r < 3; ++r) {
      EXPECT_EQ(f->NilAt(r), t % 2 == 0);
      auto [v, ok] = f->ConcreteAt(r);
      EXPECT_EQ(ok, t % 2 == 1);
    }
  }
  // 0 and 31 are the nearest numbers on either side of the valid range.
  EXPECT_EQ(PanicOf([] { NewFieldFromFieldType(FieldType(0), 1); }), "unsupported FieldType");
  EXPECT_EQ(PanicOf([] { NewFieldFromFieldType(FieldType(31), 1); }), "unsupported FieldType");
}

TEST(ColumnTest, NonNullableGenericOperations) {
  auto f = NewField("n", std::nullopt, std::vector<int32_t>{1, 2, 3});
  EXPECT_EQ(std::get<int32_t>(f->At(1)), 2);
  EXPECT_FALSE(f->NilAt(99));  // non-nullable columns never check
  // The literals are wrapped as int32_t because a column takes its exact element type and does not
  // convert other integers.
  f->Set(0, int32_t{10});
  f->SetConcrete(1, int32_t{20});
  f->Append(int32_t{4});
  f->Insert(0, int32_t{0});
  f->Insert(f->Len(), int32_t{5});  // at the end: append
  // The two sets give 10, 20, 3; Append adds 4, the insert at 0 puts 0 in front, and the insert at
  // the length adds 5.
  EXPECT_EQ(f->Elements<int32_t>(), (std::vector<int32_t>{0, 10, 20, 3, 4, 5}));
  // Row 2 holds 20; the rows after it move down by one.
  f->Delete(2);
  EXPECT_EQ(f->Elements<int32_t>(), (std::vector<int32_t>{0, 10, 3, 4, 5}));
  *std::get<int32_t*>(f->PointerAt(0)) = 7;
  EXPECT_EQ(std::get<int32_t>(f->CopyAt(0)), 7);
  f->Extend(2);
  EXPECT_EQ(f->Len(), 7);
  // Extend(2) took the length from 5 to 7, so row 6 is the last of the two new zero rows.
  EXPECT_EQ(std::get<int32_t>(f->At(6)), 0);
  f->Extend(0);
  EXPECT_EQ(f->Len(), 7);
}

TEST(ColumnTest, NullableAtViewsCopyAtCopiesPointerAtChangesInPlace) {
  auto f = NewField("s", std::nullopt, std::vector<std::optional<std::string>>{"a", std::nullopt});
  // The view points into the column, so it is read before the appends further down, which may move
  // the elements.
  Value view = f->At(0);
  Value copy = f->CopyAt(0);
  *std::get<std::optional<std::string>*>(f->PointerAt(0)) = "changed";
  // The view sees the stored element, the copy does not.
  EXPECT_EQ(*std::get<const std::string*>(view), "changed");
  EXPECT_EQ(*std::get<std::optional<std::string>>(copy), "a");
  // A null row is a null pointer through At but an empty optional through CopyAt.
  EXPECT_EQ(std::get<const std::string*>(f->At(1)), nullptr);
  EXPECT_FALSE(std::get<std::optional<std::string>>(f->CopyAt(1)).has_value());

  // For a null row the value is the type's zero, here an empty string, so only the flag tells null
  // from a stored empty string.
  auto [zero, present] = f->ConcreteAt(1);
  EXPECT_FALSE(present);
  EXPECT_EQ(std::get<std::string>(zero), "");

  // Every form of handle, and nothing at all for null.
  f->Set(1, std::optional<std::string>("b"));
  // A Value that holds nothing appends a null row, as does the null pointer two appends later.
  f->Append(Value());
  std::string elsewhere = "c";
  f->Append(Value(std::in_place_type<const std::string*>, &elsewhere));
  f->Append(Value(std::in_place_type<const std::string*>, nullptr));
  f->SetConcrete(0, std::string("d"));
  const auto& data = f->NullableElements<std::string>();
  // This must stop the test on failure, since the lines below index up to row 4.
  ASSERT_EQ(data.size(), 5u);
  EXPECT_EQ(data[0], "d");
  EXPECT_EQ(data[1], "b");
  EXPECT_FALSE(data[2]);
  EXPECT_EQ(data[3], "c");
  EXPECT_FALSE(data[4]);
  *std::get<std::optional<std::string>*>(f->PointerAt(4)) = std::nullopt;
  EXPECT_TRUE(f->NilAt(4));
}

TEST(ColumnTest, ProgrammingErrors) {
  auto plain = NewField("p", std::nullopt, std::vector<double>{1, 2});
  auto nullable = NewField("n", std::nullopt, std::vector<std::optional<double>>{1.0});
  // With two rows, 2 is the first invalid index, and the row accessors below share this text.
  const std::string range = "runtime error: index out of range [2] with length 2";
  EXPECT_EQ(PanicOf([&] { plain->At(2); }), range);
  EXPECT_EQ(PanicOf([&] { plain->CopyAt(2); }), range);
  EXPECT_EQ(PanicOf([&] { plain->ConcreteAt(2); }), range);
  EXPECT_EQ(PanicOf([&] { plain->PointerAt(2); }), range);
  EXPECT_EQ(PanicOf([&] { plain->Set(2, 1.0); }), range);
  EXPECT_EQ(PanicOf([&] { plain->SetConcrete(2, 1.0); }), range);
  EXPECT_EQ(PanicOf([&] { plain->Delete(2); }), range);
  EXPECT_EQ(PanicOf([&] { plain->At(-1); }),
            "runtime error: index out of range [-1] with length 2");
  EXPECT_EQ(PanicOf([&] { nullable->NilAt(1); }),
            "runtime error: index out of range [1] with length 1");
  // Insert allows an index equal to the length, so 3 is the first refused index for two rows, and
  // it has its own message.
  EXPECT_EQ(PanicOf([&] { plain->Insert(3, 1.0); }),
            "Invalid index; vector length should be greater or equal to that index");
  EXPECT_FALSE(PanicOf([&] { plain->Extend(-1); }).empty());

  // Values are never converted to fit, not even a 1 that a double could hold. In the messages a
  // star marks an optional, so *float64 is std::optional<double>.
  EXPECT_EQ(PanicOf([&] { plain->Set(0, int64_t{1}); }),
            "value of type int64 can not be stored in a []float64 column");
  EXPECT_EQ(PanicOf([&] { plain->Append(std::optional<double>(1)); }),
            "value of type *float64 can not be stored in a []float64 column");
  EXPECT_EQ(PanicOf([&] { plain->Append(Value()); }),
            "value of type <nil> can not be stored in a []float64 column");
  EXPECT_EQ(PanicOf([&] { nullable->Append(1.5f); }),
            "value of type float32 can not be stored in a []*float64 column");
  // SetConcrete takes the bare element type even on a nullable column, so an optional is refused
  // here.
  EXPECT_EQ(PanicOf([&] { nullable->SetConcrete(0, std::optional<double>(1)); }),
            "value of type *float64 can not be stored in a []*float64 column");
  EXPECT_FALSE(PanicOf([&] { nullable->Insert(0, std::string("x")); }).empty());
  // Failed operations change nothing.
  EXPECT_EQ(plain->Len(), 2);
  EXPECT_EQ(nullable->Len(), 1);

  // Direct access to the elements must match both the element type and its nullability: float is
  // refused for a double column, and so is the nullable form of double.
  EXPECT_FALSE(PanicOf([&] { plain->Elements<float>(); }).empty());
  EXPECT_FALSE(PanicOf([&] { plain->NullableElements<double>(); }).empty());
}

TEST(ColumnTest, GrowReservesExactlyAndClearKeepsCapacity) {
  auto f = NewField("g", std::nullopt, std::vector<bool>{true, false});
  // Grow asks for room beyond the current length, not beyond the capacity: 2 rows + 2 gives 4,
  // then 2 + 5 gives 7. A later Grow(2) needs only 4 and changes nothing.
  f->Grow(2);
  EXPECT_EQ(f->Capacity(), 4);
  f->Grow(5);
  EXPECT_EQ(f->Capacity(), 7);
  f->Grow(2);
  EXPECT_EQ(f->Capacity(), 7);
  f->Grow(0);
  // A negative count does nothing here, while Extend(-1) panics.
  f->Grow(-3);
  EXPECT_EQ(f->Capacity(), 7);
  EXPECT_EQ(f->Len(), 2);
  EXPECT_TRUE(std::get<bool>(f->At(0)));
  f->Clear();
  EXPECT_EQ(f->Len(), 0);
  EXPECT_EQ(f->Capacity(), 7);

  auto n = NewField("n", std::nullopt, std::vector<std::optional<base::Time>>(2));
  n->Grow(5);
  EXPECT_EQ(n->Capacity(), 7);
}

TEST(ColumnTest, BoolColumnsInsertAndDelete) {
  auto f = NewField("b", std::nullopt, std::vector<bool>{});
  // Rows whose index is a multiple of 3 are true. Inserting at 1 and then deleting row 0 leaves
  // the new value at row 0 and every other row at its old index, so row 1 is false and row 3 true.
  for (int i = 0; i < 20; ++i) f->Append(i % 3 == 0);
  f->Insert(1, true);
  f->Delete(0);
  ASSERT_EQ(f->Len(), 20);
  EXPECT_TRUE(std::get<bool>(f->At(0)));
  EXPECT_FALSE(std::get<bool>(f->At(1)));
  EXPECT_TRUE(std::get<bool>(f->At(3)));
  *std::get<bool*>(f->PointerAt(1)) = true;
  // The write went through a real bool*, which the packed bits of std::vector<bool> cannot offer,
  // so the column's storage has to give each bool its own address.
  EXPECT_TRUE(f->Elements<bool>()[1]);
}

TEST(FieldTest, AppendAllCopiesRows) {
  auto a = NewField("a", std::nullopt, std::vector<std::optional<int8_t>>{1});
  auto b = NewField("b", std::nullopt, std::vector<std::optional<int8_t>>{std::nullopt, 3});
  a->AppendAll(b.get());
  // A null source adds nothing, so the length is 1 + 2 = 3.
  a->AppendAll(nullptr);
  ASSERT_EQ(a->Len(), 3);
  EXPECT_TRUE(a->NilAt(1));
  EXPECT_EQ(*a->NullableElements<int8_t>()[2], 3);
  // Copies, not shared elements.
  b->Set(1, std::optional<int8_t>(9));
  EXPECT_EQ(*a->NullableElements<int8_t>()[2], 3);

  auto other = NewField("o", std::nullopt, std::vector<int8_t>{1});
  // int8 rows do not go into a *int8 column: nullability has to match as well as the element type.
  EXPECT_FALSE(PanicOf([&] { a->AppendAll(other.get()); }).empty());
  auto empty = NewField("e", std::nullopt, std::vector<int64_t>{});
  a->AppendAll(empty.get());  // empty: nothing, not even the type check
  EXPECT_EQ(a->Len(), 3);
}

TEST(FieldTest, FloatAt) {
  auto u64 = NewField("u", std::nullopt, std::vector<uint64_t>{18446744073709551615ull});
  // The largest uint64_t has no exact double, so both sides are the same rounded value, 2^64.
  EXPECT_EQ(*u64->FloatAt(0), 18446744073709551615.0);
  auto f32 = NewField("f", std::nullopt, std::vector<float>{1.5f});
  EXPECT_EQ(*f32->FloatAt(0), 1.5);
  auto nf = NewField("nf", std::nullopt, std::vector<std::optional<double>>{std::nullopt, 2.5});
  // What null becomes depends on the type: NaN for the float, string and time columns here, but 0
  // for bool.
  EXPECT_TRUE(std::isnan(*nf->FloatAt(0)));
  EXPECT_EQ(*nf->FloatAt(1), 2.5);
  auto nb = NewField("nb", std::nullopt, std::vector<std::optional<bool>>{std::nullopt, true});
  EXPECT_EQ(*nb->FloatAt(0), 0);
  EXPECT_EQ(*nb->FloatAt(1), 1);
  auto ns = NewField("ns", std::nullopt,
                     std::vector<std::optional<std::string>>{std::nullopt, "1e3", "abc", "-Inf"});
  EXPECT_TRUE(std::isnan(*ns->FloatAt(0)));
  EXPECT_EQ(*ns->FloatAt(1), 1000);
  auto bad = ns->FloatAt(2);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "strconv.ParseFloat: parsing \"abc\": invalid syntax");
  EXPECT_EQ(*ns->FloatAt(3), -std::numeric_limits<double>::infinity());
  // Times convert to whole milliseconds, cut toward zero: 1500000 ns is 1.5 ms and gives 1, and
  // -1.5 ms gives -1 rather than -2.
  auto t = NewField("t", std::nullopt, std::vector<base::Time>{Ns(1500000), Ns(-1500000)});
  EXPECT_EQ(*t->FloatAt(0), 1);
  EXPECT_EQ(*t->FloatAt(1), -1);
  auto nt = NewField("nt", std::nullopt, std::vector<std::optional<base::Time>>{std::nullopt});
  EXPECT_TRUE(std::isnan(*nt->FloatAt(0)));

  // Raw JSON and enum columns have no float form. Both calls report this as an error, even for the
  // null enum row, whereas the bad row at the end of the test panics.
  auto j = NewField("j", std::nullopt, std::vector<RawJSON>{RawJSON("1")});
  auto e = NewField("e", std::nullopt, std::vector<std::optional<EnumItemIndex>>{std::nullopt});
  for (const Field* f : {j.get(), e.get()}) {
    auto r = f->FloatAt(0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "unsupported field type data.FieldType");
    auto n = f->NullableFloatAt(0);
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error().Message(), "unsupported field type data.FieldType");
  }
  EXPECT_FALSE(PanicOf([&] { (void)t->FloatAt(2); }).empty());
}

TEST(FieldTest, NullableFloatAt) {
  auto nf = NewField("nf", std::nullopt, std::vector<std::optional<double>>{std::nullopt, 2.5});
  // Two layers are unwrapped: the result, which may hold an error, and inside it the optional,
  // which is empty for a null row. FloatAt gives NaN for the same row.
  EXPECT_FALSE(nf->NullableFloatAt(0)->has_value());
  EXPECT_EQ(**nf->NullableFloatAt(1), 2.5);
  auto i = NewField("i", std::nullopt, std::vector<int16_t>{-3});
  EXPECT_EQ(**i->NullableFloatAt(0), -3);
  // Text that is no number has to end in an error, not in an empty optional, which would look like
  // a null row.
  auto s = NewField("s", std::nullopt, std::vector<std::optional<std::string>>{"x"});
  EXPECT_FALSE(s->NullableFloatAt(0).ok());
  auto ps = NewField("ps", std::nullopt, std::vector<std::string>{"x"});
  EXPECT_FALSE(ps->NullableFloatAt(0).ok());
}

}  // namespace
}  // namespace data
