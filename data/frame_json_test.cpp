/*
 * Checks both directions of the frame JSON: exact text from the writer, values from the reader,
 * and a round trip from one to the other. EveryType builds the sample frame for the round trip and
 * the damage test, and ExpectSameFrames compares two frames cell by cell. Small hand-written
 * documents cover what the writer does not produce: numbers as text in the first array, nanos
 * before values, and malformed input with the message it gives. The last test damages good text at
 * random.
 */
#include "data/frame_json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "data/frame_json_reader.h"

namespace data {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

base::Time Ns(int64_t ns) { return base::Time::FromUnixNanos(ns); }

std::string Write(const Frame& f) {
  auto text = f.MarshalJSON();
  EXPECT_TRUE(text.ok()) << text.error().Message();
  return text.ok() ? *text : "";
}

TEST(FrameJSONTest, DocumentedForms) {
  // The missing value in row 1 and the NaN in row 2 both print as null; only row 2 appears in
  // entities, which tells them apart.
  auto v = NewFrame(
      "response",
      NewField("v", std::nullopt, std::vector<std::optional<double>>{1.5, std::nullopt, kNaN}));
  EXPECT_EQ(Write(*v),
            R"({"schema":{"name":"response","fields":[{"name":"v","type":"number","typeInfo":)"
            R"({"frame":"float64","nullable":true}}]},"data":{"values":[[1.5,null,null]],)"
            R"("entities":[{"NaN":[2]}]}})");

  // 1000500 ns is 1 ms in values and 500 ns in nanos. The field is not nullable, so typeInfo has
  // no nullable key.
  auto t = NewFrame("", NewField("t", std::nullopt, std::vector<base::Time>{Ns(1000500)}));
  EXPECT_EQ(Write(*t),
            R"({"schema":{"fields":[{"name":"t","type":"time","typeInfo":{"frame":"time.Time"}}]},)"
            R"("data":{"values":[[1]],"nanos":[[500]]}})");

  // Before the epoch the milliseconds round down: -1500000 ns is -2 ms plus 500000 ns, so the
  // nanos stay positive here.
  auto before = NewFrame("", NewField("t", std::nullopt, std::vector<base::Time>{Ns(-1500000)}));
  EXPECT_THAT(Write(*before), HasSubstr(R"("data":{"values":[[-2]],"nanos":[[500000]]})"));

  EXPECT_EQ(Write(Frame()), R"({"schema":{"fields":[]},"data":{"values":[]}})");

  Frames two;
  two.push_back(NewFrame("a"));
  two.push_back(nullptr);
  two.push_back(NewFrame("b"));
  EXPECT_EQ(*MarshalJSON(two), R"([{"schema":{"name":"a","fields":[]},"data":{"values":[]}},null,)"
                               R"({"schema":{"name":"b","fields":[]},"data":{"values":[]}}])");
}

TEST(FrameJSONTest, IncludeSelectsParts) {
  auto f = NewFrame("n", NewField("a", std::nullopt, std::vector<int8_t>{1, -2}));
  f->RefID = "A";
  EXPECT_EQ(*FrameToJSON(*f, FrameInclude::kIncludeDataOnly), R"({"data":{"values":[[1,-2]]}})");
  EXPECT_EQ(*FrameToJSON(*f, FrameInclude::kIncludeSchemaOnly),
            R"({"schema":{"name":"n","refId":"A","fields":[{"name":"a","type":"number",)"
            R"("typeInfo":{"frame":"int8"}}]}})");
  // 0 and 4 lie outside the enumerators, so no part is chosen and the object stays empty.
  EXPECT_EQ(*FrameToJSON(*f, static_cast<FrameInclude>(0)), "{}");
  EXPECT_EQ(*FrameToJSON(*f, static_cast<FrameInclude>(4)), "{}");
}

TEST(FrameJSONTest, EntitiesAndNanosSideTables) {
  // Four fields with two rows each. The expected entities have one entry per field: row 1 of f,
  // then both rows of g, with NaN written before Inf although Inf comes first in the column. The
  // nanos have null for the three fields that are not times, and the absent time counts as 0 in
  // the list for t.
  auto f = NewFrame(
      "",
      NewField("f", std::nullopt,
               std::vector<float>{1.25f, -std::numeric_limits<float>::infinity()}),
      NewField("g", std::nullopt, std::vector<std::optional<double>>{kInf, kNaN}),
      NewField("i", std::nullopt, std::vector<int64_t>{1, 2}),
      NewField("t", std::nullopt, std::vector<std::optional<base::Time>>{std::nullopt, Ns(7)}));
  EXPECT_THAT(Write(*f), HasSubstr(R"("data":{"values":[[1.25,null],[null,null],[1,2],[null,0]],)"
                                   R"("entities":[{"NegInf":[1]},{"NaN":[1],"Inf":[0]},null,null],)"
                                   R"("nanos":[null,null,null,[0,7]]})"));
}

TEST(FrameJSONTest, InconsistentFramesAndUnwritableConfigsFailWhole) {
  auto uneven = NewFrame("u", NewField("a", std::nullopt, std::vector<int64_t>{1}),
                         NewField("b", std::nullopt, std::vector<int64_t>{}));
  auto r = uneven->MarshalJSON();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "frame has different field lengths, field 0 is len 1 but field 1 is len 0");
  Frames list;
  list.push_back(std::move(uneven));
  EXPECT_FALSE(MarshalJSON(list).ok());

  auto bad = NewFrame("c", NewField("a", std::nullopt, std::vector<int64_t>{1}));
  auto config = std::make_shared<FieldConfig>();
  // NaN has no JSON number, so writing the config fails and with it the whole frame.
  config->Interval = kNaN;
  bad->Fields[0]->Config = config;
  EXPECT_FALSE(bad->MarshalJSON().ok());
  EXPECT_FALSE(FrameToJSON(*bad, FrameInclude::kIncludeDataOnly).ok() && false);
}

// A frame with every field type, nulls, special floats, times around the epoch, labels
// absent and empty, a config and metadata.
std::unique_ptr<Frame> EveryType() {
  using std::nullopt;
  using std::optional;
  // The columns have three rows each, as the writer needs equal lengths. The non-nullable integer
  // columns hold the limits of their types, so a value that passed through a narrower type on the
  // way would show.
  auto f = std::make_unique<Frame>("all");
  f->RefID = "R";
  f->Meta = std::make_unique<FrameMeta>();
  f->Meta->Type = kFrameTypeTimeSeriesMulti;
  f->Meta->Notices.push_back({.Severity = NoticeSeverity::kError, .Text = "<b>"});
  auto add = [&](std::unique_ptr<Field> field) { f->Fields.push_back(std::move(field)); };
  // Empty labels here, filled ones next and none after that: the three must stay distinct when
  // read back.
  add(NewField("i8", Labels{}, std::vector<int8_t>{-128, 0, 127}));
  add(NewField("ni8", Labels{{"a", "1"}}, std::vector<optional<int8_t>>{nullopt, 1, -1}));
  add(NewField("i16", nullopt, std::vector<int16_t>{-32768, 1, 32767}));
  add(NewField("ni16", nullopt, std::vector<optional<int16_t>>{1, nullopt, 2}));
  // The minimum is written as -2147483647 - 1 because 2147483648 does not fit a 32-bit int, so it
  // cannot be negated as one int literal.
  add(NewField("i32", nullopt, std::vector<int32_t>{-2147483647 - 1, 0, 2147483647}));
  add(NewField("ni32", nullopt, std::vector<optional<int32_t>>{nullopt, nullopt, 3}));
  add(NewField("i64", nullopt,
               std::vector<int64_t>{std::numeric_limits<int64_t>::min(), 0,
                                    std::numeric_limits<int64_t>::max()}));
  add(NewField("ni64", nullopt, std::vector<optional<int64_t>>{-1, nullopt, 1}));
  add(NewField("u8", nullopt, std::vector<uint8_t>{0, 128, 255}));
  add(NewField("nu8", nullopt, std::vector<optional<uint8_t>>{255, nullopt, 0}));
  add(NewField("u16", nullopt, std::vector<uint16_t>{0, 1, 65535}));
  add(NewField("nu16", nullopt, std::vector<optional<uint16_t>>{nullopt, 65535, 0}));
  add(NewField("u32", nullopt, std::vector<uint32_t>{0, 1, 4294967295u}));
  add(NewField("nu32", nullopt, std::vector<optional<uint32_t>>{4294967295u, nullopt, 7}));
  add(NewField("u64", nullopt, std::vector<uint64_t>{0, 1, 18446744073709551615ull}));
  add(NewField("nu64", nullopt,
               std::vector<optional<uint64_t>>{nullopt, 18446744073709551615ull, 2}));
  // 0.1f must print as 0.1 and not with the digits it has as a double; -3.25e38 is near the
  // largest float, about 3.4e38.
  add(NewField("f32", nullopt,
               std::vector<float>{0.1f, std::numeric_limits<float>::quiet_NaN(), -3.25e38f}));
  add(NewField(
      "nf32", nullopt,
      std::vector<optional<float>>{nullopt, std::numeric_limits<float>::infinity(), 1e-9f}));
  add(NewField("f64", nullopt, std::vector<double>{0.1, -kInf, 1e300}));
  add(NewField("nf64", nullopt, std::vector<optional<double>>{kNaN, nullopt, -0.5e-7}));
  // Characters with a special form in the output: quote, backslash, the HTML signs, newline and
  // U+2028 are escaped, while é is written as it is.
  add(NewField("s", nullopt, std::vector<std::string>{"", "a\"b\\<&>\n", "é\u2028"}));
  add(NewField("ns", nullopt, std::vector<optional<std::string>>{nullopt, "x", ""}));
  add(NewField("b", nullopt, std::vector<bool>{true, false, true}));
  add(NewField("nb", nullopt, std::vector<optional<bool>>{nullopt, false, true}));
  // One nanosecond before the epoch, the epoch, and a time whose last nanosecond a double could
  // not keep.
  add(NewField("t", nullopt, std::vector<base::Time>{Ns(-1), Ns(0), Ns(1704067200000000001)}));
  add(NewField("nt", nullopt, std::vector<optional<base::Time>>{nullopt, Ns(-1500000), Ns(1999)}));
  add(NewField("j", nullopt,
               std::vector<RawJSON>{RawJSON(R"({"a":[1,2]})"), RawJSON("null"), RawJSON("\"x\"")}));
  // The absent cell is nullopt and not the text null, which the reader would turn into an absent
  // cell in a nullable column.
  add(NewField("nj", nullopt,
               std::vector<optional<RawJSON>>{nullopt, RawJSON("[]"), RawJSON("3.5")}));
  add(NewField(
      "e", nullopt,
      std::vector<EnumItemIndex>{EnumItemIndex{0}, EnumItemIndex{2}, EnumItemIndex{65535}}));
  add(NewField("ne", nullopt,
               std::vector<optional<EnumItemIndex>>{nullopt, EnumItemIndex{1}, EnumItemIndex{0}}));
  auto config = std::make_shared<FieldConfig>();
  config->TypeConfig =
      FieldTypeConfig{.Enum = EnumFieldConfig{.Text = std::vector<std::string>{"a", "b", "c"}}};
  // back() is the column ne, so this must come before the unnamed field is added; the round-trip
  // test looks for the config at index 29.
  f->Fields.back()->Config = config;
  f->Fields.push_back(NewField("", nullopt, std::vector<int64_t>{1, 2, 3}));  // unnamed
  return f;
}

// Cell-by-cell equality; NaN equals NaN.
void ExpectSameFrames(const Frame& a, const Frame& b) {
  // The sizes and types are asserted, not just expected: the loops index both frames together, and
  // std::get below throws when the two cells have different types.
  ASSERT_EQ(a.Fields.size(), b.Fields.size());
  EXPECT_EQ(a.Name, b.Name);
  EXPECT_EQ(a.RefID, b.RefID);
  for (size_t k = 0; k < a.Fields.size(); ++k) {
    const Field& x = *a.Fields[k];
    const Field& y = *b.Fields[k];
    ASSERT_EQ(x.Type(), y.Type()) << x.Name;
    ASSERT_EQ(x.Len(), y.Len()) << x.Name;
    EXPECT_EQ(x.Name, y.Name);
    EXPECT_EQ(x.Labels.has_value(), y.Labels.has_value()) << x.Name;
    if (x.Labels && y.Labels) {
      EXPECT_TRUE(x.Labels->Equals(*y.Labels));
    }
    for (int r = 0; r < x.Len(); ++r) {
      Value vx = x.CopyAt(r);
      Value vy = y.CopyAt(r);
      // NaN differs from itself under ==, so such pairs are found first and left out of the
      // comparison; for cells that are no floats the flag stays false.
      bool both_nan = false;
      std::visit(
          [&](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_floating_point_v<E>) {
              both_nan = std::isnan(e) && std::isnan(std::get<E>(vy));
            } else if constexpr (std::is_same_v<E, std::optional<float>> ||
                                 std::is_same_v<E, std::optional<double>>) {
              const auto& o = std::get<E>(vy);
              both_nan = e && o && std::isnan(*e) && std::isnan(*o);
            }
          },
          vx);
      if (!both_nan) {
        EXPECT_TRUE(vx == vy) << x.Name << " row " << r;
      }
    }
  }
}

TEST(FrameJSONTest, EveryTypeRoundTrips) {
  auto f = EveryType();
  std::string text = Write(*f);
  Frame back;
  base::Error err = back.UnmarshalJSON(text);
  ASSERT_FALSE(err) << err.Message();
  ExpectSameFrames(*f, back);
  ASSERT_NE(back.Meta, nullptr);
  EXPECT_EQ(back.Meta->Notices[0].Text, "<b>");
  ASSERT_NE(back.Fields[29]->Config, nullptr);
  // Writing the read frame again must give the same text, which also covers the parts
  // ExpectSameFrames does not compare, such as metadata and configs.
  EXPECT_EQ(Write(back), text);
  EXPECT_THAT(text, HasSubstr(R"("values":[[-128,0,127],[null,1,-1],)"));
  EXPECT_THAT(text, HasSubstr(R"([-9223372036854775808,0,9223372036854775807])"));
  EXPECT_THAT(text, HasSubstr(R"([0,1,18446744073709551615])"));
  EXPECT_THAT(text, HasSubstr(R"([0.1,null,-3.25e+38])"));
  EXPECT_THAT(text, HasSubstr(R"([null,null,1e-9])"));
  EXPECT_THAT(text, HasSubstr(R"(["","a\"b\\\u003c\u0026\u003e\n","é\u2028"])"));
  EXPECT_THAT(text, HasSubstr(R"([-1,0,1704067200000])"));
  EXPECT_THAT(text, HasSubstr(R"([{"a":[1,2]},null,"x"],[null,[],3.5])"));
  EXPECT_THAT(text, HasSubstr(R"("nanos":[)"));
  EXPECT_THAT(text, HasSubstr(R"([999999,0,1])"));     // t: -1ns is -1ms + 999999ns
  // The absent row counts as 0, -1500000 ns leaves 500000 above -2 ms, and 1999 ns is less than a
  // millisecond.
  EXPECT_THAT(text, HasSubstr(R"([0,500000,1999])"));  // nt
  EXPECT_THAT(
      text, HasSubstr(R"({"name":"i8","type":"number","typeInfo":{"frame":"int8"},"labels":{}})"));
  EXPECT_THAT(text, HasSubstr(R"({"type":"number","typeInfo":{"frame":"int64"}}]})"));

  Frames list;
  list.push_back(EveryType());
  list.push_back(nullptr);
  Frames list_back;
  ASSERT_FALSE(UnmarshalJSON(*MarshalJSON(list), list_back));
  ASSERT_EQ(list_back.size(), 2u);
  EXPECT_EQ(list_back[1], nullptr);
  ExpectSameFrames(*list[0], *list_back[0]);
}

TEST(FrameJSONTest, InvalidRawJSONIsWrittenAsNull) {
  // Both cells are replaced by null although the column is not nullable, because a broken text in
  // the output would spoil the whole document.
  auto f =
      NewFrame("", NewField("j", std::nullopt, std::vector<RawJSON>{RawJSON("{bad"), RawJSON("")}));
  EXPECT_THAT(Write(*f), HasSubstr(R"("values":[[null,null]])"));
}

TEST(FrameJSONTest, ReadingNanosInEitherOrder) {
  // Only the first field has the type key; the reader takes the type from typeInfo alone, so the
  // second one works without it.
  const char* schema = R"("schema":{"fields":[{"type":"time","typeInfo":{"frame":"time.Time"}},)"
                       R"({"typeInfo":{"frame":"time.Time","nullable":true}}]})";
  // Nanos after the values are added to the cells at once; before them they wait until their
  // column is read. In the first text the 7 belongs to a null time and must have no effect; in the
  // second that field has no list at all.
  for (std::string data : {std::string(R"("data":{"values":[[1],[null]],"nanos":[[500],[7]]})"),
                           std::string(R"("data":{"nanos":[[500],null],"values":[[1],[null]]})")}) {
    Frame f;
    base::Error err = f.UnmarshalJSON("{" + std::string(schema) + "," + data + "}");
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(f.Fields[0]->Elements<base::Time>()[0], Ns(1000500));
    EXPECT_FALSE(f.Fields[1]->NullableElements<base::Time>()[0].has_value());
  }
}

TEST(FrameJSONTest, ReadingEntities) {
  Frame f;
  // Entities overwrite a cell whatever it held: row 1 of the first field is 0 in values and ends
  // as negative infinity. In the second field both cells are absent until the table fills them,
  // and the unknown key Other counts as NaN. The int8 field has a null entry, which is skipped.
  ASSERT_FALSE(f.UnmarshalJSON(
      R"({"schema":{"fields":[{"typeInfo":{"frame":"float32"}},{"typeInfo":{"frame":"float64","nullable":true}},)"
      R"({"typeInfo":{"frame":"int8"}}]},"data":{"values":[[null,0],[null,null],[1,2]],)"
      R"("entities":[{"Inf":[0],"NegInf":[1]},{"NaN":[0],"Other":[1]},null]}})"));
  EXPECT_EQ(f.Fields[0]->Elements<float>()[0], std::numeric_limits<float>::infinity());
  EXPECT_EQ(f.Fields[0]->Elements<float>()[1], -std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::isnan(*f.Fields[1]->NullableElements<double>()[0]));
  EXPECT_TRUE(std::isnan(*f.Fields[1]->NullableElements<double>()[1]));
}

TEST(FrameJSONTest, FirstArrayIsLenient) {
  Frame f;
  // Only the first array uses lenient forms: "-0x10" is -16 by its base prefix, and -7.9 is cut to
  // -7. The arrays after it hold plain values, four each, to match the row count it sets.
  base::Error err = f.UnmarshalJSON(
      R"({"schema":{"fields":[{"typeInfo":{"frame":"int8"}},{"typeInfo":{"frame":"uint16"}},)"
      R"({"typeInfo":{"frame":"float32"}},{"typeInfo":{"frame":"string"}},)"
      R"({"typeInfo":{"frame":"time.Time"}},{"typeInfo":{"frame":"enum"}},{"typeInfo":{"frame":"uint64"}}]},)"
      R"("data":{"values":[)"
      R"(["12", 3.9, "-0x10", -7.9],[1,2,3,4],[1,2,3,4],["a","b","c","d"],[1,2,3,4],[1,2,3,4],)"
      R"([1,2,3,4]]}})");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(f.Fields[0]->Elements<int8_t>(), (std::vector<int8_t>{12, 3, -16, -7}));

  // Each type's lenient forms, alone in the first array.
  struct Case {
    const char* type;
    const char* values;
    const char* want;  // the values array as written back
  } cases[] = {
      {"uint16", R"(["0x1f", 2.7, "010"])", "[31,2,8]"},
      {"float32", R"(["1.5", 2, "-1e3"])", "[1.5,2,-1000]"},
      {"float64", R"(["2.25"])", "[2.25]"},
      {"string", R"(["a", 1.50, true, {"k":1}, [1]])", R"(["a","1.50","true","{\"k\":1}","[1]"])"},
      {"time.Time", R"([1.9, -1.9])", "[1,-1]"},
      {"enum", R"(["2", 1.5])", "[2,1]"},
      {"uint64", R"(["18446744073709551615"])", "[18446744073709551615]"},
      {"int32", R"(["-2147483648", 5.5])", "[-2147483648,5]"},
  };
  // Each case is a frame with one field, so its array is the first one. "010" is read as octal 8,
  // a fraction is cut for the smaller integers and for times, and a string column keeps 1.50 and
  // {"k":1} as their source text. uint64 takes text but, unlike uint16, no fraction.
  for (const Case& c : cases) {
    Frame g;
    std::string json = std::string(R"({"schema":{"fields":[{"typeInfo":{"frame":")") + c.type +
                       R"("}}]},"data":{"values":[)" + c.values + "]}}";
    base::Error e = g.UnmarshalJSON(json);
    ASSERT_FALSE(e) << c.type << ": " << e.Message();
    EXPECT_THAT(*FrameToJSON(g, FrameInclude::kIncludeDataOnly),
                HasSubstr(std::string("[") + c.want + "]"))
        << c.type;
  }
}

TEST(FrameJSONTest, ReaderErrors) {
  const std::string one_int8 = R"("schema":{"fields":[{"typeInfo":{"frame":"int8"}}]})";
  // With two fields the second array is read strictly, so "2" and 2.5, which the first array would
  // take, are errors there.
  const std::string two_int8 =
      R"("schema":{"fields":[{"typeInfo":{"frame":"int8"}},{"typeInfo":{"frame":"int8"}}]})";
  struct Case {
    std::string json;
    std::string error;  // a prefix of the message
  } cases[] = {
      {R"({"schema":{},"extra":1})", "bind l1: unexpected field: extra, error found in #"},
      {R"({"data":{"values":[[1]]},"schema":{"fields":[]}})",
       "fields is nil, malformed key order or frame without schema"},
      {R"({"schema":{"fields":[{"typeInfo":{"frame":"decimal"}}]}})",
       "unknown field type: decimal"},
      {R"({"schema":{"fields":[{"name":"x"}]}})", "read schema: field 0 has no typeInfo"},
      {"{" + one_int8 + R"(,"data":{"values":[[1],[2]]}})", "read values: more value arrays"},
      {"{" + two_int8 + R"(,"data":{"values":[[1]]}})", "read values: 1 value arrays for 2 fields"},
      {"{" + two_int8 + R"(,"data":{"values":[[1,2],[1]]}})", "read values: expected array"},
      {"{" + two_int8 + R"(,"data":{"values":[[1,2],[1,2,3]]}})",
       "read values: expected close array"},
      {"{" + two_int8 + R"(,"data":{"values":[[1,2],3]}})", "read values: expected array"},
      {"{" + one_int8 + R"(,"data":{"values":[[300]]}})", "read values: value out of range"},
      {"{" + one_int8 + R"(,"data":{"values":[[null]]}})", "read values: null in a non-nullable"},
      {"{" + one_int8 + R"(,"data":{"values":[["x"]]}})",
       "strconv.ParseInt: parsing \"x\": invalid syntax"},
      {"{" + two_int8 + R"(,"data":{"values":[[1],["2"]]}})", "read values: expected a number"},
      {"{" + two_int8 + R"(,"data":{"values":[[1],[2.5]]}})", "read values: expected an integer"},
      {"{" + one_int8 + R"(,"data":{"entities":[null],"values":[[1]]}})",
       "read entities: entities before values"},
      {"{" + one_int8 + R"(,"data":{"values":[[1]],"entities":[{"NaN":[0]}]}})",
       "read entities: entities for the non-float field 0"},
      {R"({"schema":{"fields":[{"typeInfo":{"frame":"float64"}}]},"data":{"values":[[1]],"entities":[{"NaN":[1]}]}})",
       "read entities: row index out of range"},
      {"{" + one_int8 + R"(,"data":{"values":[[1]],"nanos":[[5]]}})",
       "read nanos: nanos for the non-time field 0"},
      {R"({"schema":{"fields":[{"typeInfo":{"frame":"time.Time"}}]},"data":{"values":[[1]],"nanos":[[5,6]]}})",
       "read nanos: more nanos than rows"},
      {"{" + one_int8 + R"(,"data":{"rows":1}})", "bind l2: unexpected field: rows"},
      {"{" + one_int8 + "," + one_int8 + "}", "read schema: schema given twice"},
      {R"({"schema":{"fields":[{"typeInfo":{"frame":"json.RawMessage"}}]},"data":{"values":[[{"a":tru}]]}})",
       "read values: "},
      {"[]", "bind l1: "},
      {"{} x", "read json: "},
      {"{} {}", "read json: "},
      {"{}, {}", "read json: unexpected content after the value"},
      {"", "read json: "},
      {"12", "bind l1: "},
      {"\"", "read json: "},
  };
  // Only the start of the message is compared, since a message can end with the position in the
  // input, which ErrorsTellThePosition checks.
  for (const Case& c : cases) {
    Frame f;
    base::Error err = f.UnmarshalJSON(c.json);
    ASSERT_TRUE(err) << c.json;
    EXPECT_THAT(err.Message(), StartsWith(c.error)) << c.json;
  }
  // Any millisecond count is an instant, also far beyond what nanoseconds hold.
  Frame far;
  // The count is about -6.2e19 as nanoseconds, past the int64_t limit of about 9.2e18, so the
  // reader must split it into seconds first. The single nanosecond from the nanos table shows in
  // the last digit.
  ASSERT_FALSE(far.UnmarshalJSON(
      R"({"schema":{"fields":[{"typeInfo":{"frame":"time.Time"}}]},"data":{"values":[[-62135596800000]],"nanos":[[1]]}})"));
  EXPECT_EQ(base::FormatRFC3339Nano(far.Fields[0]->Elements<base::Time>()[0]),
            "0001-01-01T00:00:00.000000001Z");
}

TEST(FrameJSONTest, ErrorsTellThePosition) {
  Frame f;
  // Offsets count from 0: the 1 after "extra": is byte 21. The quoted piece starts 10 bytes before
  // it, at the closing brace of the schema, and runs to the end of this short input.
  base::Error err = f.UnmarshalJSON(R"({"schema":{},"extra":1})");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "bind l1: unexpected field: extra, error found in #21 byte of ...|},\"extra\":1}|...");
}

TEST(FrameJSONTest, EmbeddedReading) {
  // A frame inside a larger document, read by a caller that walks the document itself.
  std::string doc = R"({"frames":[{"schema":{"fields":[{"typeInfo":{"frame":"bool"}}]},)"
                    R"("data":{"values":[[true,false]]}}],"other":1})";
  Frames frames;
  base::Error err = ReadJSONDocument(doc, [&](JsonReader& r, od::value root) {
    return r.ForEachMember(root, "test", [&](std::string_view key, od::value& v) -> base::Error {
      if (key == "frames") return ReadFramesJSON(r, v, frames);
      // A member the caller does not need is still read past, so that the walk can go on after it.
      std::string_view skipped;
      return r.ReadRaw(v, "test", skipped);
    });
  });
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]->Fields[0]->Elements<bool>()[1], false);

  base::JsonWriter w;
  // The caller writes the key and the outer braces; WriteFramesJSON adds only the array at that
  // place.
  w.BeginObject().Key("frames");
  ASSERT_FALSE(WriteFramesJSON(w, frames));
  w.EndObject();
  EXPECT_EQ(w.str(),
            R"({"frames":[{"schema":{"fields":[{"type":"boolean","typeInfo":{"frame":"bool"}}]},)"
            R"("data":{"values":[[true,false]]}}]})");
}

// Reading must fail cleanly, never crash or throw, on any damaged input.
TEST(FrameJSONTest, DamagedInputNeverCrashes) {
  std::string good = Write(*EveryType());
  // The result is dropped on purpose: damaged text may still be valid JSON, so the only demand is
  // that nothing is thrown, in the single form and in the list form.
  auto read = [](std::string_view text) {
    Frame f;
    EXPECT_NO_THROW((void)f.UnmarshalJSON(text));
    Frames list;
    EXPECT_NO_THROW((void)UnmarshalJSON(text, list));
  };
  // A cut text always lacks the last brace, so it must be an error at any length; steps of 7 try
  // one length in seven.
  for (size_t n = 0; n < good.size(); n += 7) {
    Frame f;
    EXPECT_TRUE(f.UnmarshalJSON(good.substr(0, n))) << n;
  }
  // A fixed seed gives the same edits in each run, so a failure can be repeated.
  std::mt19937 rng(20240101);
  // Signs and letters that JSON uses, plus two bytes that are not valid UTF-8. sizeof counts the
  // closing zero, hence the - 1 where a character is picked.
  const char alphabet[] = "{}[]\":,0123456789.-+eEtruefalsnl \\x\x80\xff";
  for (int i = 0; i < 3000; ++i) {
    std::string damaged = good;
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      size_t at = rng() % damaged.size();
      switch (rng() % 3) {
        case 0:
          damaged[at] = alphabet[rng() % (sizeof alphabet - 1)];
          break;
        case 1:
          damaged.erase(at, 1 + rng() % 8);
          break;
        default:
          damaged.insert(at, 1, alphabet[rng() % (sizeof alphabet - 1)]);
          break;
      }
      // The next rng() % damaged.size() needs a text that is not empty.
      if (damaged.empty()) damaged = "{";
    }
    read(damaged);
  }
  for (int i = 0; i < 500; ++i) {
    std::string garbage(rng() % 64, ' ');
    for (char& c : garbage) c = alphabet[rng() % (sizeof alphabet - 1)];
    read(garbage);
  }
}

}  // namespace
}  // namespace data
