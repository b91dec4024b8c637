/*
 * Checks the conversion from records to frames through the public ToDataFrame overloads, comparing
 * column names, column types, error texts and the cells as JSON. The first tests build generic
 * records by hand. Later ones declare Point, Outer and Holder through Described, and so also cover
 * the path from C++ members through ToAny and ToStruct. Tag parsing and naming are private to
 * Converter, so they are tested by the column names they lead to.
 */
#include "data/framestruct/framestruct.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "data/frame_json.h"

namespace data::framestruct {
namespace {

using ::testing::HasSubstr;

// Column names in frame order.
std::vector<std::string> Names(const Frame& f) {
  std::vector<std::string> out;
  for (const auto& field : f.Fields) out.push_back(field->Name);
  return out;
}

// The values part of the frame's JSON, which shows every cell and null.
std::string Values(const Frame& f) {
  auto json = FrameToJSON(f, FrameInclude::kIncludeDataOnly);
  // A non-fatal check, because the fatal ASSERT macros can only be used in functions that return
  // void. On failure the empty string makes the caller's comparison fail as well.
  EXPECT_TRUE(json.ok());
  return json.ok() ? *json : "";
}

// Returns null after recording the failure, so a test can stop with ASSERT_NE before it
// dereferences the frame.
std::unique_ptr<Frame> MustConvert(const RecordList& rows) {
  auto frame = ToDataFrame("response", rows);
  EXPECT_TRUE(frame.ok()) << frame.error().Message();
  return frame.ok() ? std::move(*frame) : nullptr;
}

TEST(ToDataFrameTest, RecordMapsGiveSortedNullableColumns) {
  auto f = MustConvert({{{"b", "x"}, {"a", 1.5}}, {{"a", 2.0}, {"c", true}}});
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Name, "response");
  EXPECT_EQ(f->RefID, "");
  EXPECT_EQ(f->Meta, nullptr);
  EXPECT_EQ(Names(*f), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(f->Fields[0]->Type(), FieldType::kNullableFloat64);
  EXPECT_EQ(f->Fields[1]->Type(), FieldType::kNullableString);
  EXPECT_EQ(f->Fields[2]->Type(), FieldType::kNullableBool);
  // The two nulls come from different places. Column b has one cell when the walk ends and is
  // padded by Finish; column c first appears in row 1 and is extended by one null before true is
  // appended.
  EXPECT_EQ(Values(*f), R"({"data":{"values":[[1.5,2],["x",null],[null,true]]}})");
  for (const auto& field : f->Fields) {
    EXPECT_FALSE(field->Labels.has_value());
    EXPECT_EQ(field->Config, nullptr);
  }
}

TEST(ToDataFrameTest, NullsAndMissingKeysArePadded) {
  auto f = MustConvert({{{"a", nullptr}, {"b", 1.0}}, {{"b", 2.0}}, {{"b", 3.0}, {"late", "z"}}});
  ASSERT_NE(f, nullptr);
  // The key a holds nothing but a null, so it never becomes a column. The column late starts in
  // row 2, behind two nulls.
  EXPECT_EQ(Names(*f), (std::vector<std::string>{"b", "late"}));
  EXPECT_EQ(Values(*f), R"({"data":{"values":[[1,2,3],[null,null,"z"]]}})");

  // A null first value of a key that later has values still gives one column.
  auto g = MustConvert({{{"a", nullptr}}, {{"a", 5.0}}});
  // The null in row 0 is skipped, so the column is created in row 1 as a float64 column and padded
  // at the front.
  EXPECT_EQ(Values(*g), R"({"data":{"values":[[null,5]]}})");
  // Only nulls: no column at all.
  auto h = MustConvert({{{"a", nullptr}}});
  EXPECT_TRUE(h->Fields.empty());
}

TEST(ToDataFrameTest, SingleRecordWithNestedMapsGivesDottedNames) {
  Record row{{"m", Record{{"y", 1.0}, {"x", "t"}, {"deeper", Record{{"z", false}}}}},
             {"a", int64_t{3}}};
  auto f = ToDataFrame("one", row);
  ASSERT_TRUE(f.ok()) << f.error().Message();
  // Names are sorted as whole dotted strings, after flattening, so "m.deeper.z" comes before "m.x"
  // whatever the nesting depth.
  EXPECT_EQ(Names(**f), (std::vector<std::string>{"a", "m.deeper.z", "m.x", "m.y"}));
  EXPECT_EQ(Values(**f), R"({"data":{"values":[[3],[false],["t"],[1]]}})");
  EXPECT_EQ((*f)->Fields[0]->Type(), FieldType::kNullableInt64);

  // The same kind of input wrapped in Any takes the overload that checks the kind of value first,
  // and must give the same naming.
  auto g = ToDataFrame("one", Any(Record{{"m", Record{{"y", 1.0}, {"x", "t"}}}}));
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(Names(**g), (std::vector<std::string>{"m.x", "m.y"}));
}

// A row with each leaf type once, and some of them again as optionals, to show that both forms
// lead to the nullable column type.
TEST(ToDataFrameTest, EveryLeafTypePlainAndOptional) {
  Record row{{"i8", int8_t{-1}},
             {"i16", int16_t{2}},
             {"i32", int32_t{3}},
             {"i64", int64_t{4}},
             {"u8", uint8_t{5}},
             {"u16", uint16_t{6}},
             {"u32", uint32_t{7}},
             {"u64", uint64_t{8}},
             {"f32", 1.5f},
             {"f64", 2.5},
             {"s", std::string("s")},
             {"b", true},
             {"t", base::Time::FromUnixNanos(1000000)},
             {"oi8", std::optional<int8_t>()},
             {"ou64", std::optional<uint64_t>(9)},
             {"of32", std::optional<float>()},
             {"os", std::optional<std::string>("o")},
             {"ot", std::optional<base::Time>()}};
  auto f = ToDataFrame("leaves", row);
  ASSERT_TRUE(f.ok()) << f.error().Message();
  std::map<std::string, FieldType> want{
      {"i8", FieldType::kNullableInt8},     {"i16", FieldType::kNullableInt16},
      {"i32", FieldType::kNullableInt32},   {"i64", FieldType::kNullableInt64},
      {"u8", FieldType::kNullableUint8},    {"u16", FieldType::kNullableUint16},
      {"u32", FieldType::kNullableUint32},  {"u64", FieldType::kNullableUint64},
      {"f32", FieldType::kNullableFloat32}, {"f64", FieldType::kNullableFloat64},
      {"s", FieldType::kNullableString},    {"b", FieldType::kNullableBool},
      {"t", FieldType::kNullableTime},      {"oi8", FieldType::kNullableInt8},
      {"ou64", FieldType::kNullableUint64}, {"of32", FieldType::kNullableFloat32},
      {"os", FieldType::kNullableString},   {"ot", FieldType::kNullableTime}};
  ASSERT_EQ((*f)->Fields.size(), want.size());
  for (const auto& field : (*f)->Fields) {
    EXPECT_EQ(field->Type(), want[field->Name]) << field->Name;
    EXPECT_EQ(field->Len(), 1);
    // An empty optional still creates a column holding a null, because its type is known. This
    // differs from a plain null in a map, which creates none.
    EXPECT_EQ(field->NilAt(0), field->Name == "oi8" || field->Name == "of32" || field->Name == "ot")
        << field->Name;
  }
}

TEST(ToDataFrameTest, ListsInsideRows) {
  // An empty list adds no column and no error, as if the key were missing.
  auto f = MustConvert({{{"a", 1.0}, {"list", Array{}}}});
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(Names(*f), (std::vector<std::string>{"a"}));

  // The list is refused because it is an Array with an element in it; that the element is a record
  // makes no difference.
  auto bad = ToDataFrame("x", RecordList{{{"a", 1.0}, {"list", Array{Record{{"b", 1.0}}}}}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "unsupported type: converted types may not contain slices");
}

// Inputs that are no record or list of records fail in Convert before any column exists, with one
// common text. The last two cases are valid records with a bad value, so they fail in UpsertField,
// which names the type. In the very last one the map follows the outer reference, and the inner
// one remains as "*float64".
TEST(ToDataFrameTest, UnsupportedInputs) {
  struct Case {
    Any input;
    std::string error;
  } cases[] = {
      {Any(Array{1.0, 2.0}), "unsupported type: can only convert structs, slices, and maps"},
      {Any(Array{Record{{"a", 1.0}}}),
       "unsupported type: can only convert structs, slices, and maps"},
      {Any(Array{}), "unsupported type: can only convert structs, slices, and maps"},
      {Any(2.0), "unsupported type: can only convert structs, slices, and maps"},
      {Any(base::Time()), "unsupported type: can only convert structs, slices, and maps"},
      {Any(), "unsupported type: can only convert structs, slices, and maps"},
      {Any(Ref()), "unsupported type: can only convert structs, slices, and maps"},
      {Any(Record{{"x", Unsupported{"long long"}}}), "unsupported type long long"},
      {Any(Record{{"x", Ref(std::make_shared<const Any>(Ref(std::make_shared<const Any>(1.0))))}}),
       "unsupported type *float64"},
  };
  for (const Case& c : cases) {
    auto f = ToDataFrame("x", c.input);
    ASSERT_FALSE(f.ok()) << c.error;
    EXPECT_EQ(f.error().Message(), c.error);
  }
  // One level of reference is followed at the top and in map values.
  auto ref = ToDataFrame(
      "x",
      Any(Ref(std::make_shared<const Any>(Record{{"a", Ref(std::make_shared<const Any>(1.0))}}))));
  ASSERT_TRUE(ref.ok()) << ref.error().Message();
  EXPECT_EQ(Names(**ref), (std::vector<std::string>{"a"}));
}

// No record means no rows and no columns, which is a success and not an error, through both the
// list overload and the one taking Any.
TEST(ToDataFrameTest, EmptyListGivesNamedFrameWithoutFields) {
  auto f = ToDataFrame("empty", RecordList{});
  ASSERT_TRUE(f.ok());
  EXPECT_EQ((*f)->Name, "empty");
  EXPECT_TRUE((*f)->Fields.empty());
  auto g = ToDataFrame("empty", Any(RecordList{}));
  ASSERT_TRUE(g.ok());
  EXPECT_TRUE((*g)->Fields.empty());
}

TEST(ToDataFrameTest, ValueOfAnotherTypeThanItsColumnFails) {
  auto f = ToDataFrame("x", RecordList{{{"a", 1.0}}, {{"a", "one"}}});
  ASSERT_FALSE(f.ok());
  // The value is named by its plain type and the column by its nullable one, hence string against
  // *float64. Row 0 fixed the column type.
  EXPECT_EQ(f.error().Message(), "a value of type string does not fit column a of type *float64");
  // Plain and optional forms of one type share a column.
  auto g =
      ToDataFrame("x", RecordList{{{"a", 1.0}}, {{"a", std::optional<double>()}}, {{"a", 2.0}}});
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(Values(**g), R"({"data":{"values":[[1,null,2]]}})");
  // An empty optional fixes the type too: the column is float32 after row 0, and the double in row
  // 1 is not narrowed to fit.
  auto h = ToDataFrame("x", RecordList{{{"a", std::optional<float>()}}, {{"a", 1.0}}});
  ASSERT_FALSE(h.ok());
}

// The nested key and the literal key both give "a.b". Whichever comes second finds one cell
// already present in row 0, so the order of the keys does not matter.
TEST(ToDataFrameTest, CollidingNamesInOneRowFail) {
  auto f = ToDataFrame("x", Record{{"a", Record{{"b", 1.0}}}, {"a.b", 2.0}});
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().Message(), "column a.b gets a second value in row 0");
}

// The converter is registered under the full dotted name, not the bare key v.
TEST(ToDataFrameTest, Converters) {
  auto twice = WithConverterFor("m.v", [](const Any& v) -> base::Result<Any> {
    const double* d = v.get_if<double>();
    if (d == nullptr) return base::NewError("not a number");
    return Any(int64_t(*d * 2));
  });
  auto f = ToDataFrame("c", RecordList{{{"m", Record{{"v", 2.0}}}}}, {twice});
  ASSERT_TRUE(f.ok()) << f.error().Message();
  // The input is a double, but the converter returns an int64_t and the column type is taken from
  // its result.
  EXPECT_EQ((*f)->Fields[0]->Type(), FieldType::kNullableInt64);
  EXPECT_EQ(Values(**f), R"({"data":{"values":[[4]]}})");
  auto g = ToDataFrame("c", RecordList{{{"m", Record{{"v", "x"}}}}}, {twice});
  ASSERT_FALSE(g.ok());
  // The converter's own error is kept and prefixed with the column name.
  EXPECT_EQ(g.error().Message(), "field conversion error m.v: not a number");
}

TEST(ParseTagsTest, Parts) {
  // Through the column names they produce.
  struct Case {
    const char* tag;
    const char* column;
  } cases[] =
      {
          {"a,omitparent,x", "a"},   {"a,b", "p.a"},
          {" a ,b", "p.a"},          {"", "p.Name"},
          {",omitparent", "Name"},   {"a,omitparent ,x", "a"},
          {"a,  omitparent", "p.a"},  // the last part is not trimmed
      };
  for (const Case& c : cases) {
    // The tagged member sits one level down, under p, so that a column name shows whether the
    // parent prefix was kept or dropped.
    Struct inner{"Inner", {{"Name", c.tag, true, Any(1.0)}}};
    auto f = ToDataFrame("t", Any(Struct{"Outer", {{"p", "", true, Any(inner)}}}));
    ASSERT_TRUE(f.ok()) << c.tag;
    EXPECT_EQ(Names(**f), (std::vector<std::string>{c.column})) << c.tag;
  }
}

// Typed records declared for conversion.
struct Point {
  base::Time time;
  double value = 0;
  std::string note;
  // Declared below as a hidden member, so it must not show up as a column.
  std::string secret;
  // Gives one filled and one null cell in the tests, both in a nullable int32 column.
  std::optional<int32_t> count;
};

struct Outer {
  Point point;
  std::string label;
  // A map inside a typed record; its presence switches the whole frame to sorted names.
  Record extra;
};

struct Holder {
  // Not owned, so the Point must outlive the conversion. Null is a tested case.
  const Point* ref = nullptr;
};

}  // namespace

// An explicit specialization has to sit in the namespace of its template, not in the unnamed one,
// so the unnamed namespace is closed above and opened again below. It must also come before the
// tests that use it.
template <>
struct Described<Point> {
  static constexpr std::string_view kName = "framestruct.Point";
  // Covers each kind of declaration: a renamed member marked first, an untagged one, one skipped
  // by "-", a hidden one, an optional, and a callable whose value is computed and stored nowhere.
  static constexpr auto kMembers =
      std::make_tuple(Member("Time", &Point::time, "time,,first"), Member("Value", &Point::value),
                      Member("Note", &Point::note, "-"), HiddenMember("secret", &Point::secret),
                      Member("Count", &Point::count, "n"),
                      Member(
                          "Double", [](const Point& p) { return p.value * 2; }, "double"));
};

template <>
struct Described<Outer> {
  static constexpr std::string_view kName = "framestruct.Outer";
  // In these tests Outer is converted at the top level, where the prefix is empty, so omitparent
  // does not change the name label.
  static constexpr auto kMembers = std::make_tuple(
      Member("Point", &Outer::point), Member("Label", &Outer::label, "label,omitparent"),
      Member("Extra", &Outer::extra));
};

template <>
struct Described<Holder> {
  static constexpr std::string_view kName = "framestruct.Holder";
  // ToAny turns this pointer into a reference to a converted Point, or, when null, into an
  // unsupported value with the pointer type's name.
  static constexpr auto kMembers = std::make_tuple(Member("Ref", &Holder::ref));
};

namespace {

TEST(ToDataFrameTest, TypedRecords) {
  std::vector<Point> points{{base::Time::FromUnixNanos(1000000), 1.5, "n", "s", 3},
                            {base::Time::FromUnixNanos(2000000), 2.5, "m", "t", std::nullopt}};
  auto f = ToDataFrame("points", points);
  ASSERT_TRUE(f.ok()) << f.error().Message();
  // Declaration order, with the "first" column moved to the front; skipped and hidden members
  // give no column.
  EXPECT_EQ(Names(**f), (std::vector<std::string>{"time", "Value", "n", "double"}));
  // Times appear in milliseconds, so 1000000 nanoseconds print as 1. The third column is the
  // optional count, and the fourth is twice the value: 1.5 gives 3.
  EXPECT_EQ(Values(**f), R"({"data":{"values":[[1,2],[1.5,2.5],[3,null],[3,5]]}})");
  EXPECT_EQ((*f)->Fields[0]->Type(), FieldType::kNullableTime);
  EXPECT_EQ((*f)->Fields[2]->Type(), FieldType::kNullableInt32);

  auto one = ToDataFrame("point", points[0]);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ((*one)->Rows(), 1);

  // Nested typed records and maps give dotted names; a map among the members sorts all names.
  Outer outer{points[0], "L", Record{{"k", "v"}}};
  Outer no_extra{points[1], "M", Record{}};
  auto nested = ToDataFrame("outer", std::vector<Outer>{outer, no_extra});
  ASSERT_TRUE(nested.ok()) << nested.error().Message();
  // Point.time leads because col0 holds the name with its prefix. The others are in byte order,
  // where capitals sort before small letters, so Point.Value precedes Point.double and label is
  // last.
  EXPECT_EQ(Names(**nested), (std::vector<std::string>{"Point.time", "Extra.k", "Point.Value",
                                                       "Point.double", "Point.n", "label"}));
  EXPECT_EQ(Values(**nested),
            R"({"data":{"values":[[1,2],["v",null],[1.5,2.5],[3,5],[3,null],["L","M"]]}})");

  // A typed record held by reference is not a leaf conversion knows.
  for (const Point* p : std::vector<const Point*>{&points[0], nullptr}) {
    auto by_ref = ToDataFrame("holder", Holder{p});
    ASSERT_FALSE(by_ref.ok());
    EXPECT_EQ(by_ref.error().Message(), "unsupported type *framestruct.Point");
  }

  // A list of typed records inside a list element cannot be converted.
  auto nested_list =
      ToDataFrame("x", Any(StructList{Struct{"S", {{"L", "", true, Any(Array{1.0})}}}}));
  ASSERT_FALSE(nested_list.ok());
  EXPECT_EQ(nested_list.error().Message(),
            "unsupported type: converted types may not contain slices");
}

// Columns with gaps at different intervals check that padding during the walk and at the end keeps
// each value in its own row.
TEST(ToDataFrameTest, ManyRowsStayAligned) {
  RecordList rows;
  for (int i = 0; i < 1000; ++i) {
    Record r{{"i", double(i)}};
    if (i % 2 == 0) r["even"] = true;
    if (i % 3 == 0) r["three"] = std::to_string(i);
    rows.push_back(std::move(r));
  }
  auto f = ToDataFrame("r", rows);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(*(*f)->RowLen(), 1000);
  EXPECT_EQ(Names(**f), (std::vector<std::string>{"even", "i", "three"}));
  // The last even row is 998, so the cell at 999 exists only through the padding in Finish.
  EXPECT_TRUE((*f)->NilAt(0, 999));
  EXPECT_FALSE((*f)->NilAt(0, 998));
  // 999 is divisible by 3 and 998 is not, so the text must sit in the last row with a null right
  // before it.
  EXPECT_EQ(*(*f)->Fields[2]->NullableElements<std::string>()[999], "999");
  EXPECT_TRUE((*f)->NilAt(2, 998));
}

}  // namespace
}  // namespace data::framestruct
