/*
 * Pins the JSON text of frame metadata and the name lookups of its small types. Expected output is
 * compared as whole strings, so key order and the choice of omitted members are part of what is
 * checked. MarshalJSON gives a result to dereference, while UnmarshalJSON returns an error that is
 * true on failure, which is why a successful read is asserted with ASSERT_FALSE.
 */
#include "data/frame_meta.h"

#include <gtest/gtest.h>

#include <limits>

#include "data/json_records.h"

namespace data {
namespace {

TEST(FrameMetaTest, TypeVersionIsAlwaysWritten) {
  FrameMeta m;
  m.ExecutedQueryString = "SELECT 1";
  EXPECT_EQ(*MarshalJSON(m), R"({"typeVersion":[0,0],"executedQueryString":"SELECT 1"})");
  EXPECT_EQ(*MarshalJSON(FrameMeta()), R"({"typeVersion":[0,0]})");
}

TEST(FrameMetaTest, FullFormRoundTrips) {
  FrameMeta m;
  m.Type = kFrameTypeTimeSeriesWide;
  m.TypeVersion = {0, 1};
  m.Path = "a/b";
  m.PathSeparator = "/";
  // The keys are given as z, a but expected as a, z, so the order of insertion does not reach the
  // output.
  m.Custom = base::json::Object{{"z", 1}, {"a", base::json::Array{nullptr}}};
  QueryStat stat;
  stat.DisplayName = "rows";
  // An explicit zero must appear as "decimals":0, which keeps it distinct from decimals that were
  // not set.
  stat.SetDecimals(0);
  stat.Value = 42;
  m.Stats.push_back(stat);
  // Link and Inspect stay at their defaults here, so the expected text has neither key for this
  // notice; the next one sets both.
  m.Notices.push_back({.Severity = NoticeSeverity::kWarning, .Text = "slow"});
  m.Notices.push_back({.Severity = NoticeSeverity::kError,
                       .Text = "bad",
                       .Link = "http://l",
                       .Inspect = InspectType::kData});
  m.Channel = "ds/x";
  m.PreferredVisualization = "table";
  m.PreferredVisualizationPluginID = "p";
  m.ExecutedQueryString = "q";
  m.DataTopic = "annotations";
  m.UniqueRowIDFields = {0, 2};
  const char* want =
      R"({"type":"timeseries-wide","typeVersion":[0,1],"path":"a/b","pathSeparator":"/",)"
      R"("custom":{"a":[null],"z":1},"stats":[{"displayName":"rows","decimals":0,"value":42}],)"
      R"("notices":[{"severity":"warning","text":"slow"},)"
      R"({"severity":"error","text":"bad","link":"http://l","inspect":3}],"channel":"ds/x",)"
      R"("preferredVisualisationType":"table","preferredVisualisationPluginId":"p",)"
      R"("executedQueryString":"q","dataTopic":"annotations","uniqueRowIdFields":[0,2]})";
  ASSERT_EQ(*MarshalJSON(m), want);
  FrameMeta back;
  ASSERT_FALSE(UnmarshalJSON(want, back));
  // FrameMeta declares no equality operator, so writing the decoded value again compares all the
  // written members at once.
  EXPECT_EQ(*MarshalJSON(back), want);
  EXPECT_EQ(back.Stats[0].Value, 42);
  EXPECT_EQ(back.Notices[1].Inspect, InspectType::kData);

  // NaN has no JSON form. The failure of one nested statistic must fail the whole document.
  m.Stats[0].Value = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(MarshalJSON(m).ok());
}

TEST(FrameMetaTest, CustomIsWrittenWhenPresentEvenIfEmpty) {
  FrameMeta m;
  m.Custom = base::json::Object{};
  EXPECT_EQ(*MarshalJSON(m), R"({"typeVersion":[0,0],"custom":{}})");
}

TEST(FrameMetaTest, NoticeSeverities) {
  EXPECT_EQ(*MarshalJSON(Notice{.Severity = NoticeSeverity(1), .Text = "t"}),
            R"({"severity":"warning","text":"t"})");
  // The int constructor accepts 7 unchecked. String() then falls to its default, and both required
  // keys are written although empty.
  EXPECT_EQ(*MarshalJSON(Notice{.Severity = NoticeSeverity(7)}), R"({"severity":"","text":""})");
  EXPECT_EQ(NoticeSeverity(NoticeSeverity::kInfo).String(), "info");
  EXPECT_EQ(ParseNoticeSeverity("error")->value(), 2);
  auto fatal = ParseNoticeSeverity("fatal");
  ASSERT_FALSE(fatal.ok());
  EXPECT_EQ(fatal.error().Message(), "unrecognized notice severity fatal");
  Notice n;
  base::Error err = UnmarshalJSON(R"({"severity":"fatal","text":"x"})", n);
  ASSERT_TRUE(err);
  // The parser's message arrives unchanged, without the label that the metadata reader passes
  // elsewhere.
  EXPECT_EQ(err.Message(), "unrecognized notice severity fatal");
  EXPECT_FALSE(ParseNoticeSeverity("Warning").ok());
}

TEST(FrameMetaTest, InspectTypesAndFrameTypes) {
  // The position is the numeric value: 0 is none and 5 is the first number past kStats, so both
  // ends are empty.
  const char* inspect[] = {"", "meta", "error", "data", "stats", ""};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(InspectType(i).String(), inspect[i]);

  // "log-lines" is the one known type with an empty kind, and the capital T in the last row shows
  // that case matters.
  struct Case {
    const char* type;
    bool known, series, numeric, logs;
    const char* kind;
  } cases[] = {
      {"timeseries-wide", true, true, false, false, "timeseries"},
      {"timeseries-long", true, true, false, false, "timeseries"},
      {"timeseries-many", true, true, false, false, "timeseries"},
      {"timeseries-multi", true, true, false, false, "timeseries"},
      {"numeric-wide", true, false, true, false, "numeric"},
      {"numeric-long", true, false, true, false, "numeric"},
      {"numeric-multi", true, false, true, false, "numeric"},
      {"log-lines", true, false, false, true, ""},
      {"", false, false, false, false, ""},
      {"Timeseries-wide", false, false, false, false, ""},
  };
  for (const Case& c : cases) {
    FrameType t(c.type);
    EXPECT_EQ(t.IsKnownType(), c.known) << c.type;
    EXPECT_EQ(t.IsTimeSeries(), c.series) << c.type;
    EXPECT_EQ(t.IsNumeric(), c.numeric) << c.type;
    EXPECT_EQ(t.IsLogs(), c.logs) << c.type;
    EXPECT_EQ(t.Kind(), c.kind) << c.type;
  }
  EXPECT_EQ(FrameTypeVersion({3, 12}).String(), "3.12");
  EXPECT_TRUE(FrameTypeVersion().IsZero());
  EXPECT_FALSE(FrameTypeVersion({0, 1}).IsZero());
}

TEST(FrameMetaTest, ReadingErrors) {
  FrameMeta m;
  // Covers wrong part counts, wrong value types, a fractional index and, in the last two, text
  // that breaks off. Sharing m is fine because only the returned error is checked.
  for (const char* bad :
       {R"({"typeVersion":[1]})", R"({"typeVersion":[1,2,3]})", R"({"typeVersion":"0.1"})",
        R"({"stats":[{"value":"x"}]})", R"({"notices":[{"severity":1}]})",
        R"({"uniqueRowIdFields":[1.5]})", R"({"custom":)", R"({"path":null,)"}) {
    EXPECT_TRUE(UnmarshalJSON(bad, m)) << bad;
  }
  // Reads into the m left by the failed attempts, and shows that a null custom value and an
  // unknown key are both accepted.
  ASSERT_FALSE(UnmarshalJSON(R"({"typeVersion":[2,3],"custom":null,"unknown":1})", m));
  EXPECT_EQ(m.TypeVersion, (FrameTypeVersion{2, 3}));
  EXPECT_TRUE(m.Custom.is_null());
}

}  // namespace
}  // namespace data
