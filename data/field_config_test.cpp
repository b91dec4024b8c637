/*
 * Pins the JSON text of field configurations in both directions. Cases build a value in memory or
 * start from literal JSON, pass it through MarshalJSON or UnmarshalJSON, and mostly compare exact
 * text, so member order, escaping and number forms are part of the contract. UnmarshalJSON returns
 * an error that tests true on failure, so ASSERT_FALSE marks a successful read and EXPECT_TRUE a
 * rejected one.
 */
#include "data/field_config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "data/json_records.h"

namespace data {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Neighbouring rows sit on both sides of each switch of notation: 100000 against 1000000, and
// 0.0001 against 0.00001.
TEST(ConfFloat64Test, TextForms) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {100000, "100000"}, {1000000, "1e+06"}, {0.0001, "0.0001"}, {0.00001, "1e-05"},
      {1.5, "1.5"},       {-2, "-2"},         {0, "0"},           {123456.5, "123456.5"},
      {1e21, "1e+21"},    {kNaN, "null"},     {kInf, "null"},     {-kInf, "null"},
  };
  // The value is streamed because the NaN and the two infinity rows expect the same text and could
  // not be told apart by it.
  for (const Case& c : cases) EXPECT_EQ(ConfFloat64Text(c.v), c.text) << c.v;
  // Three different values write as null but only -Infinity comes back, so NaN and +Infinity do
  // not survive a round trip.
  EXPECT_EQ(*ParseConfFloat64JSON("null"), -kInf);
  EXPECT_EQ(*ParseConfFloat64JSON("1e+06"), 1e6);
  // Spaces around the number are accepted; a quoted number and empty input are errors.
  EXPECT_EQ(*ParseConfFloat64JSON(" -0.5 "), -0.5);
  EXPECT_FALSE(ParseConfFloat64JSON("\"1\"").ok());
  EXPECT_FALSE(ParseConfFloat64JSON("").ok());
}

TEST(FieldConfigTest, WritesOnlyWhatIsSetInMemberOrder) {
  FieldConfig c;
  c.Unit = "percent";
  c.SetFilterable(true);
  // Unit was assigned first, yet filterable leads: the output follows the order of declaration,
  // not of assignment.
  EXPECT_EQ(*MarshalJSON(c), R"({"filterable":true,"unit":"percent"})");
  EXPECT_EQ(*MarshalJSON(FieldConfig()), "{}");
  // Optional members are written when set, also to false and 0.
  EXPECT_EQ(*MarshalJSON(FieldConfig().SetFilterable(false).SetDecimals(0)),
            R"({"filterable":false,"decimals":0})");
}

TEST(FieldConfigTest, FullForm) {
  FieldConfig c;
  c.DisplayName = "D";
  c.DisplayNameFromDS = "DS";
  c.Path = "p";
  c.Description = "d<>";
  c.Filterable = true;
  c.Writeable = false;
  c.Unit = "ms";
  c.SetDecimals(2).SetMin(kNaN).SetMax(1e6);
  c.Interval = 0.25;
  ValueMapper vm;
  // Inserted b before a, but the expected text has a first, because ValueMapper is a std::map and
  // iterates in key order.
  vm["b"] = {.Text = "B", .Index = 1};
  vm["a"] = {.Color = "red"};
  c.Mappings.push_back(vm);
  // The unset To leaves no key in the expected text, whereas Min, which is set to NaN, appears as
  // null.
  c.Mappings.push_back(RangeValueMapper{.From = 1.0, .Result = {.Text = "r"}});
  c.Mappings.push_back(SpecialValueMapper{.Match = "null", .Result = {}});
  // The first step is open at its lower end. Its -Infinity is written as null and, unlike the NaN
  // in Min, reads back as the same value.
  c.Thresholds =
      ThresholdsConfig{.Mode = kThresholdsModeAbsolute,
                       .Steps = std::vector<Threshold>{{.Value = -kInf, .Color = "green"},
                                                       {.Value = 80, .State = "s"}}};
  // Object keys come out sorted, so fixedColor precedes mode in the text, and align precedes width
  // for Custom below.
  c.Color = base::json::Object{{"mode", "fixed"}, {"fixedColor", "blue"}};
  DataLink link{.Title = "t", .TargetBlank = true, .URL = "http://x?a=1&b=2"};
  // ExplorePanelsState stays null and so has no key in the text. The range start of 1500000000 ns
  // is 1.5 s after the epoch and prints as 00:00:01.5Z; the end at 0 prints without a fraction.
  link.Internal = InternalDataLink{
      .Query = base::json::Object{{"expr", "up"}},
      .DatasourceUID = "uid",
      .DatasourceName = "n",
      .Transformations = std::vector<LinkTransformationConfig>{{.Type = "regex", .Field = "f"}},
      .Range = TimeRange{base::Time::FromUnixNanos(1500000000), base::Time::FromUnixNanos(0)}};
  c.Links.push_back(link);
  c.NoValue = "-";
  c.TypeConfig = FieldTypeConfig{
      .Enum = EnumFieldConfig{.Text = std::vector<std::string>{"x", "y"}, .Color = {"c"}}};
  c.Custom = base::json::Object{{"width", 100}, {"align", "left"}};

  const char* want =
      R"({"displayName":"D","displayNameFromDS":"DS","path":"p","description":"d\u003c\u003e",)"
      R"("filterable":true,"writeable":false,"unit":"ms","decimals":2,"min":null,"max":1e+06,)"
      R"("interval":0.25,"mappings":[)"
      R"({"options":{"a":{"color":"red"},"b":{"text":"B","index":1}},"type":"value"},)"
      R"({"options":{"from":1,"result":{"text":"r"}},"type":"range"},)"
      R"({"options":{"match":"null","result":{}},"type":"special"}],)"
      R"("thresholds":{"mode":"absolute","steps":[{"value":null,"color":"green"},)"
      R"({"value":80,"state":"s"}]},"color":{"fixedColor":"blue","mode":"fixed"},)"
      R"("links":[{"title":"t","targetBlank":true,"url":"http://x?a=1\u0026b=2","internal":)"
      R"({"query":{"expr":"up"},"datasourceUid":"uid","datasourceName":"n",)"
      R"("transformations":[{"type":"regex","field":"f"}],)"
      R"("timeRange":{"from":"1970-01-01T00:00:01.5Z","to":"1970-01-01T00:00:00Z"}}}],)"
      R"("noValue":"-","type":{"enum":{"text":["x","y"],"color":["c"]}},)"
      R"("custom":{"align":"left","width":100}})";
  auto text = MarshalJSON(c);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, want);

  // Read back and written again: the same text, except that min reads back as -Infinity
  // (which writes as null again).
  FieldConfig back;
  ASSERT_FALSE(UnmarshalJSON(*text, back));
  EXPECT_EQ(*back.Min, -kInf);
  EXPECT_EQ(*back.Max, 1e6);
  EXPECT_EQ((*back.Thresholds->Steps)[0].Value, -kInf);
  EXPECT_EQ(back.Links[0].Internal->Range->From, base::Time::FromUnixNanos(1500000000));
  EXPECT_EQ(*MarshalJSON(back), want);
}

TEST(FieldConfigTest, NonFinitePlainFloatsCannotBeWritten) {
  FieldConfig c;
  // Interval is a plain double, not a ConfFloat64, so infinity has no null form to fall back on
  // and the whole marshal fails.
  c.Interval = kInf;
  EXPECT_FALSE(MarshalJSON(c).ok());
  c.Interval = 0;
  EXPECT_TRUE(MarshalJSON(c).ok());
}

TEST(FieldConfigTest, AbsentAndEmptyListsAndMaps) {
  ThresholdsConfig t{.Mode = "percentage"};
  EXPECT_EQ(*MarshalJSON(t), R"({"mode":"percentage","steps":null})");
  // emplace() makes the optional present around an empty vector, which moves the output from null
  // to [].
  t.Steps.emplace();
  EXPECT_EQ(*MarshalJSON(t), R"({"mode":"percentage","steps":[]})");
  EXPECT_EQ(*MarshalJSON(EnumFieldConfig()), R"({"text":null})");
  FieldConfig c;
  // Empty objects count as absent for Color and Custom, but a present TypeConfig is written even
  // with nothing in it, hence the lone type member.
  c.Color = base::json::Object{};
  c.Custom = base::json::Object{};
  c.TypeConfig.emplace();
  EXPECT_EQ(*MarshalJSON(c), R"({"type":{}})");
}

TEST(FieldConfigTest, ReadingThresholds) {
  Threshold t;
  ASSERT_FALSE(UnmarshalJSON(R"({"value":null,"color":"red"})", t));
  EXPECT_EQ(t.Value, -kInf);
  EXPECT_EQ(t.Color, "red");
  // A string value is ignored without an error. Value was already -Infinity from the first read,
  // so the check below holds whether it was kept or set again.
  ASSERT_FALSE(UnmarshalJSON(R"({"value":"12","state":"x"})", t));
  EXPECT_EQ(t.Value, -kInf);  // only numbers are taken
  ASSERT_FALSE(UnmarshalJSON(R"({"value":12.5})", t));
  EXPECT_EQ(t.Value, 12.5);
  // Thresholds refuse unknown keys, unlike FieldConfig, which skips them. rfind from position 0
  // can match only at the start, so it tests a prefix and leaves the rest of the message free.
  base::Error err = UnmarshalJSON(R"({"value":1,"colour":"red"})", t);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("bind l1: unexpected field: colour", 0), 0u) << err.Message();
}

TEST(FieldConfigTest, ReadingValueMappings) {
  ValueMappings m;
  // The first mapping has type before options and the second has it after, so reading must not
  // depend on key order.
  ASSERT_FALSE(UnmarshalJSON(R"([{"type":"value","options":{"x":{"text":"X"}}},)"
                             R"({"options":{"to":null},"type":"range"}])",
                             m));
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(std::get<ValueMapper>(m[0]).at("x").Text, "X");
  // A null bound is present and equals -Infinity, while a missing bound leaves the optional empty.
  EXPECT_EQ(*std::get<RangeValueMapper>(m[1]).To, -kInf);
  EXPECT_FALSE(std::get<RangeValueMapper>(m[1]).From.has_value());

  base::Error err = UnmarshalJSON(R"([{"type":"regex","options":{}}])", m);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "unknown mapping type: regex");
  err = UnmarshalJSON(R"([{"type":"range","options":{"from":"x"}}])", m);
  ASSERT_TRUE(err);
  // Missing options, options that are an array, and an element that is not an object are all
  // rejected.
  EXPECT_TRUE(UnmarshalJSON(R"([{"type":"value"}])", m));
  EXPECT_TRUE(UnmarshalJSON(R"([{"type":"value","options":[1]}])", m));
  EXPECT_TRUE(UnmarshalJSON(R"([1])", m));
}

TEST(FieldConfigTest, ReadingIgnoresUnknownKeysAndChecksTypes) {
  FieldConfig c;
  ASSERT_FALSE(UnmarshalJSON(R"({"unit":"s","future":{"a":[1,2]},"decimals":3,"min":null,)"
                             R"("filterable":null,"custom":{"k":[true]}})",
                             c));
  EXPECT_EQ(c.Unit, "s");
  EXPECT_EQ(*c.Decimals, 3);
  // null depends on the member: min becomes -Infinity, but filterable stays without a value.
  EXPECT_EQ(*c.Min, -kInf);
  EXPECT_FALSE(c.Filterable.has_value());
  EXPECT_EQ(*base::json::Marshal(c.Custom), R"({"k":[true]})");
  // 70000 is above the uint16_t maximum of 65535 and -1 is below its minimum. The unknown key x is
  // refused even though the threshold is nested in a lenient FieldConfig. Only the error is
  // checked, not what c holds after a failed read.
  for (const char* bad :
       {R"({"unit":5})", R"({"decimals":70000})", R"({"decimals":-1})", R"({"filterable":"yes"})",
        R"({"links":{}})", R"({"min":[1]})", R"({"thresholds":{"steps":[{"value":1,"x":2}]}})",
        R"({"links":[{"internal":{"timeRange":{"from":"yesterday"}}}]})"}) {
    EXPECT_TRUE(UnmarshalJSON(bad, c)) << bad;
  }
}

}  // namespace
}  // namespace data
