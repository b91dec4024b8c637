/*
 * Checks the path from a Cube query to a typed frame, and the pieces along it. Time texts, number
 * texts, the forwarded query JSON, the granular time field names and the responses for load errors
 * are tested on their own. The whole-answer tests wrap rows in one fixed annotation with Answer,
 * take a query from QueryOf or DecodeCubeQuery, and hand both to frameFromCubeAnswer. They then
 * read fields by position, so their indexes depend on the frame order: granular time fields,
 * dimensions, measures. The tests share no mutable state and can run in any order.
 */
#include "pkg/plugin/query.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "base/format.h"
#include "pkg/plugin/cubeclient.h"
#include "pkg/plugin/testing_support_test.h"

namespace pkg::plugin {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Builds the expected instant in UTC from a civil date plus an offset within the day. The offset
// is plain seconds and may include a zone shift: 10:20:30 is 37230, and the same clock time at
// +02:00 is 37230 - 7200, which is 08:20:30 UTC.
base::Time At(int64_t y, unsigned m, unsigned d, int64_t seconds_of_day = 0, int64_t nanos = 0) {
  return base::Time::FromUnix(base::DaysFromCivil(y, m, d) * 86400 + seconds_of_day, nanos);
}

TEST(QueryTest, TimeTextForms) {
  // A want of nullopt means that the text must be refused, not that it reads as a zero time.
  struct Case {
    std::string text;
    std::optional<base::Time> want;
  };
  // A zone east of UTC is subtracted and one west of it is added, so -01:30 gives 37230 + 5400.
  // Without a zone the fraction must have three digits: none, two and four are all refused. The
  // calendar is checked too, so February 29 passes in 2024 but not in 2023, and hour 24 is
  // refused.
  const Case cases[] = {
      // (a) RFC 3339 with any fraction and a zone
      {"2024-03-01T10:20:30Z", At(2024, 3, 1, 37230)},
      {"2024-03-01T10:20:30.123456789+02:00", At(2024, 3, 1, 37230 - 7200, 123456789)},
      {"2024-03-01T10:20:30.5-01:30", At(2024, 3, 1, 37230 + 5400, 500000000)},
      // (b) three digits and Z
      {"2024-03-01T00:00:00.000Z", At(2024, 3, 1)},
      // (c) three digits, no zone: UTC
      {"2024-03-01T00:00:00.000", At(2024, 3, 1)},
      {"2024-02-29T23:59:59.999", At(2024, 2, 29, 86399, 999000000)},
      // (d) the date alone
      {"2024-03-01", At(2024, 3, 1)},
      // none of them
      {"2024-03-01T00:00:00", std::nullopt},
      {"2024-03-01T00:00:00.00", std::nullopt},
      {"2024-03-01T00:00:00.0000", std::nullopt},
      {"2024-03-01 00:00:00.000", std::nullopt},
      {"2023-02-29", std::nullopt},
      {"2024-13-01", std::nullopt},
      {"2024-03-01T24:00:00.000", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parseCubeTime(c.text);
    // Presence is compared first and ends the test on a mismatch, so the dereferences below only
    // happen when both sides hold a value.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    }
  }
}

TEST(QueryTest, NumberConversion) {
  EXPECT_EQ(convertToNumber("12.50"), 12.5);
  EXPECT_EQ(convertToNumber("-3e2"), -300);
  // A leading plus sign and a missing digit before the point are both accepted.
  EXPECT_EQ(convertToNumber("+.5"), 0.5);
  EXPECT_EQ(convertToNumber("1e-400"), 0);  // underflow reads as zero
  EXPECT_TRUE(std::isinf(*convertToNumber("Infinity")));
  // Not-a-number compares unequal even to itself, so this needs isnan instead of EXPECT_EQ.
  EXPECT_TRUE(std::isnan(*convertToNumber("nan")));
  // A refused text is left as text by the caller. Overflow (1e400) is refused although underflow
  // is not, and so are leading blanks, comma decimals and hexadecimal in either case with any
  // sign.
  for (const char* text :
       {"", "abc", "1e400", " 1", "1,5", "12.5.1", "--1", "0x10", "0X1P-2", "-0x1p3", "+0x0"}) {
    EXPECT_FALSE(convertToNumber(text).has_value()) << text;
  }
  // The member m2 is "number" as a dimension and "time" as a time dimension. The second section
  // overrides the first, so m2 drops out and only d and m remain.
  CubeAnnotation a;
  a.Measures["m"].Type = "number";
  a.Dimensions["d"].Type = "number";
  a.Dimensions["m2"].Type = "number";
  a.TimeDimensions["m2"].Type = "time";  // a later section wins
  a.Segments["s"].Type = "boolean";
  EXPECT_EQ(convertDataTypes(a), (std::set<std::string, std::less<>>{"d", "m"}));
}

TEST(QueryTest, CubeQueryIsForwardedWithSortedKeysOnly) {
  // The input keys are deliberately unsorted at both levels, and refId, datasource and hide stand
  // beside the Cube members to show that they are not forwarded.
  auto q = DecodeCubeQuery(
      R"({"refId":"A","measures":["orders.count"],"dimensions":["orders.status"],)"
      R"("timeDimensions":[{"granularity":"day","dimension":"orders.createdAt","dateRange":)"
      R"(["2024-01-01","2024-01-31"]}],"filters":[{"values":["a<b"],"operator":"equals",)"
      R"("member":"orders.status"}],"order":{"orders.status":"asc","orders.count":"desc"},)"
      R"("limit":10,"datasource":{"uid":"x"},"hide":false})");
  ASSERT_TRUE(q.ok()) << q.error().Message();
  EXPECT_EQ(q->RefID, "A");
  EXPECT_EQ(*MarshalCubeQuery(*q),
            R"({"dimensions":["orders.status"],"filters":[{"member":"orders.status",)"
            R"("operator":"equals","values":["a\u003cb"]}],"limit":10,"measures":)"
            R"(["orders.count"],"order":{"orders.count":"desc","orders.status":"asc"},)"
            R"("timeDimensions":[{"dateRange":["2024-01-01","2024-01-31"],"dimension":)"
            R"("orders.createdAt","granularity":"day"}]})");

  // Empty lists and nulls count as not given, so nothing of them is forwarded and the result is an
  // empty object.
  auto bare = DecodeCubeQuery(R"({"measures":[],"limit":null,"order":null,"filters":[]})");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(*MarshalCubeQuery(*bare), "{}");

  // Decoding is strict about shape: list elements must be texts (a null is refused too), limit
  // must be a whole JSON number, filters must be a list, and the root must be a complete object.
  for (const char* bad :
       {R"({"measures":[1]})", R"({"measures":"a"})", R"({"limit":1.5})", R"({"limit":"10"})",
        R"({"dimensions":[null]})", R"([1])", "{", R"({"filters":{}})"}) {
    EXPECT_FALSE(DecodeCubeQuery(bad).ok()) << bad;
  }
}

// A load answer with the annotation Cube sends for the members used below.
std::string Answer(std::string rows) {
  // The rows are pasted in as raw JSON, so a caller can pass "null" or malformed values as well as
  // a list. Tests rely on what is annotated where: orders.createdAt is a time under dimensions,
  // orders.createdAt.day is a time under timeDimensions, and orders.extra, orders.unknown and
  // orders.shippedAt have no annotation at all.
  return R"({"query":{},"data":)" + rows +
         R"(,"annotation":{"measures":{"orders.count":{"title":"Count","shortTitle":"Count",)"
         R"("type":"number"},"orders.total":{"title":"Total","type":"number","format":"currency",)"
         R"("currency":"EUR"},"orders.share":{"type":"number","format":"percent_1"}},)"
         R"("dimensions":{"orders.status":{"type":"string"},"orders.zip":{"type":"string"},)"
         R"("orders.isPaid":{"type":"boolean"},"orders.createdAt":{"type":"time"},)"
         R"("orders.id":{"type":"number","format":"id"}},"segments":{},)"
         R"("timeDimensions":{"orders.createdAt.day":{"type":"time"}}}})";
}

// Sets no time dimensions, so the frame holds just the given dimensions and then the measures, in
// the order passed here.
CubeQuery QueryOf(std::vector<std::string> dims, std::vector<std::string> measures) {
  CubeQuery q;
  q.Dimensions = std::move(dims);
  q.Measures = std::move(measures);
  return q;
}

TEST(QueryTest, FrameHoldsDimensionsThenMeasuresTypedAndConfigured) {
  // The row keys come in another order than the query's, and the second row lacks some of them.
  // orders.createdAt and orders.extra are in the rows but not in the query, so they must not
  // appear in the frame; orders.isPaid and orders.share are the reverse and must appear as nulls.
  auto frame = frameFromCubeAnswer(
      Answer(R"([{"orders.total":"12.50","orders.status":"completed","orders.zip":"01234",)"
             R"("orders.createdAt.day":"2024-03-01T00:00:00.000","orders.count":"3",)"
             R"("orders.createdAt":"2024-03-01T00:00:00.000","orders.extra":"x"},)"
             R"({"orders.total":null,"orders.status":"shipped","orders.zip":"99999",)"
             R"("orders.createdAt.day":"bad","orders.count":7}])"),
      QueryOf({"orders.status", "orders.createdAt.day", "orders.zip", "orders.isPaid"},
              {"orders.count", "orders.total", "orders.share"}));
  ASSERT_TRUE(frame.ok()) << frame.error().Message();
  const data::Frame& f = **frame;
  EXPECT_EQ(f.Name, "response");
  // The conversion leaves the frame's RefID empty even though queries carry one.
  EXPECT_EQ(f.RefID, "");
  EXPECT_EQ(f.Meta, nullptr);
  std::vector<std::string> names;
  for (const auto& field : f.Fields) names.push_back(field->Name);
  EXPECT_EQ(names, (std::vector<std::string>{"orders.status", "orders.createdAt.day", "orders.zip",
                                             "orders.isPaid", "orders.count", "orders.total",
                                             "orders.share"}));
  ASSERT_TRUE(f.RowLen().ok());
  EXPECT_EQ(*f.RowLen(), 2);

  const auto& status = *f.Fields[0];
  EXPECT_EQ(status.Type(), data::FieldType::kNullableString);
  EXPECT_EQ(status.NullableElements<std::string>()[1], "shipped");
  ASSERT_TRUE(status.Config);
  EXPECT_EQ(status.Config->Filterable, true);
  EXPECT_EQ(status.Config->Unit, "");

  const auto& day = *f.Fields[1];
  EXPECT_EQ(day.Type(), data::FieldType::kNullableTime);
  EXPECT_EQ(day.NullableElements<base::Time>()[0], At(2024, 3, 1));
  // The text "bad" fits no time form and becomes a null in its row; it neither fails the answer
  // nor keeps the column as text.
  EXPECT_FALSE(day.NullableElements<base::Time>()[1].has_value());
  EXPECT_EQ(day.Config->Filterable, true);

  // Digits in a "string" dimension stay text.
  EXPECT_EQ(f.Fields[2]->NullableElements<std::string>()[0], "01234");
  // A dimension no row holds: nulls of its annotated type.
  EXPECT_EQ(f.Fields[3]->Type(), data::FieldType::kNullableBool);
  EXPECT_FALSE(f.Fields[3]->NullableElements<bool>()[0].has_value());
  EXPECT_EQ(f.Fields[3]->Config->Filterable, true);

  // The rows give this count once as the text "3" and once as the number 7. Because the member is
  // annotated "number", the text is parsed first and both land in one float column.
  const auto& count = *f.Fields[4];
  EXPECT_EQ(count.Type(), data::FieldType::kNullableFloat64);
  EXPECT_EQ(count.NullableElements<double>()[0], 3.0);
  EXPECT_EQ(count.NullableElements<double>()[1], 7.0);
  EXPECT_EQ(count.Config, nullptr);  // no format, no unit, not a dimension

  const auto& total = *f.Fields[5];
  EXPECT_EQ(total.NullableElements<double>()[0], 12.5);
  EXPECT_FALSE(total.NullableElements<double>()[1].has_value());
  // The unit joins the word currency with the annotated currency code, EUR here.
  EXPECT_EQ(total.Config->Unit, "currencyEUR");
  EXPECT_FALSE(total.Config->Filterable.has_value());

  const auto& share = *f.Fields[6];
  // No row holds this measure, so its type comes from the annotation alone, and its unit is still
  // set from the percent_1 format.
  EXPECT_EQ(share.Type(), data::FieldType::kNullableFloat64);
  EXPECT_EQ(share.Config->Unit, "percentunit");
}

// Broken text in Cube's answer costs only that text: it reads as U+FFFD, the rest stays exact.
TEST(QueryTest, BrokenTextInTheAnswerBecomesReplacementCharacters) {
  // Two kinds of damage are mixed: unpaired surrogate escapes inside the JSON, and raw bytes that
  // are not valid UTF-8, which need an ordinary literal between the raw ones.
  auto frame = frameFromCubeAnswer(
      Answer(R"([{"orders.status":"a\ud800b","orders.zip":"\udc00","orders.total":"1.5"},)"
             R"({"orders.status":"\ud83d\ude00 ok \" \\ud800","orders.zip":"x)"
             "\xff\xc3(y\xe2\x82"
             R"(","orders.total":"2"}])"),
      QueryOf({"orders.status", "orders.zip"}, {"orders.total"}));
  ASSERT_TRUE(frame.ok()) << frame.error().Message();
  const auto& status = (*frame)->Fields[0]->NullableElements<std::string>();
  // The expected literal is split because "b" is a hexadecimal digit and would otherwise be read
  // as part of the \xBD escape.
  EXPECT_EQ(status[0],
            "a\xEF\xBF\xBD"
            "b");
  // A proper surrogate pair decodes to its one character, and an escaped backslash followed by
  // ud800 is plain text, not a broken escape.
  EXPECT_EQ(status[1], "\xF0\x9F\x98\x80 ok \" \\ud800");
  const auto& zip = (*frame)->Fields[1]->NullableElements<std::string>();
  EXPECT_EQ(zip[0], "\xEF\xBF\xBD");
  // Each broken byte gives its own replacement character: \xff and \xc3 give two, and the cut-off
  // sequence \xe2\x82 gives two more, while "(" and "y" between them survive.
  EXPECT_EQ(zip[1], "x\xEF\xBF\xBD\xEF\xBF\xBD(y\xEF\xBF\xBD\xEF\xBF\xBD");
  const auto& total = (*frame)->Fields[2]->NullableElements<double>();
  EXPECT_EQ(total[0], 1.5);
  EXPECT_EQ(total[1], 2.0);
  // Broken text that is no JSON is still no JSON.
  EXPECT_FALSE(frameFromCubeAnswer("{\"data\":[\xff", QueryOf({"orders.status"}, {})).ok());
}

TEST(QueryTest, EmptyAnswerGivesTypedFieldsWithoutRows) {
  // A null in place of the rows is treated like an empty list, not as a parse failure.
  for (const char* rows : {"[]", "null"}) {
    auto frame = frameFromCubeAnswer(
        Answer(rows), QueryOf({"orders.createdAt", "orders.unknown"}, {"orders.total"}));
    ASSERT_TRUE(frame.ok()) << frame.error().Message();
    const data::Frame& f = **frame;
    ASSERT_EQ(f.Fields.size(), 3u);
    EXPECT_EQ(f.Fields[0]->Type(), data::FieldType::kNullableTime);
    // A member with neither values nor an annotation falls back to text.
    EXPECT_EQ(f.Fields[1]->Type(), data::FieldType::kNullableString);
    EXPECT_EQ(f.Fields[2]->Type(), data::FieldType::kNullableFloat64);
    EXPECT_EQ(f.Fields[2]->Config->Unit, "currencyEUR");
    EXPECT_EQ(*f.RowLen(), 0);
  }
}

TEST(QueryTest, TimeDimensionOnlyConvertsText) {
  // Numbers under a time member stay numbers; texts of a "time" dimension become instants.
  auto frame = frameFromCubeAnswer(
      Answer(R"([{"orders.createdAt":12,"orders.createdAt.day":"2024-01-02"}])"),
      QueryOf({"orders.createdAt", "orders.createdAt.day"}, {}));
  ASSERT_TRUE(frame.ok());
  // The column's type follows its values here: 12 makes it a float column, and the time conversion
  // only takes text fields, so the "time" annotation does not change it.
  EXPECT_EQ((*frame)->Fields[0]->Type(), data::FieldType::kNullableFloat64);
  EXPECT_EQ((*frame)->Fields[1]->Type(), data::FieldType::kNullableTime);
  EXPECT_EQ((*frame)->Fields[1]->NullableElements<base::Time>()[0], At(2024, 1, 2));
}

TEST(QueryTest, GranularTimeFieldsOfTheTimeDimensions) {
  struct Case {
    std::string time_dimensions;
    std::vector<std::string> want;
  };
  // A name is the dimension, a point and the granularity, as in o.at.month. In the second case
  // o.at.day is asked for twice but listed once, at its first position. Entries of an unexpected
  // shape are passed over without failing, and decoding the query accepts them too.
  const Case cases[] = {
      {R"([{"dimension":"o.at","granularity":"month"}])", {"o.at.month"}},
      {R"([{"granularity":"day","dimension":"o.at","dateRange":["2024-01-01","2024-01-31"]},)"
       R"({"dimension":"c.at","granularity":"week"},{"dimension":"o.at","granularity":"day"}])",
       {"o.at.day", "c.at.week"}},
      // A date range alone, or no usable granularity or dimension: nothing to add.
      {R"([{"dimension":"o.at","dateRange":"last week"}])", {}},
      {R"([{"dimension":"o.at","granularity":null}])", {}},
      {R"([{"dimension":"o.at","granularity":7}])", {}},
      {R"([{"dimension":["o.at"],"granularity":"day"},{"granularity":"day"}])", {}},
      {R"(["o.at.day",null,[{"dimension":"o.at","granularity":"day"}]])", {}},
      {"null", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.time_dimensions);
    auto q = DecodeCubeQuery(R"({"timeDimensions":)" + c.time_dimensions + "}");
    ASSERT_TRUE(q.ok()) << q.error().Message();
    EXPECT_EQ(GranularTimeFields(*q), c.want);
  }
}

TEST(QueryTest, GranularTimeDimensionsLeadTheFrameAsInstants) {
  // The day is also named among the dimensions and asked for twice; the month is in no row and
  // not annotated (as from an older Cube); the week is not annotated either.
  auto q = DecodeCubeQuery(
      R"({"dimensions":["orders.status","orders.createdAt.day"],"measures":["orders.count"],)"
      R"("timeDimensions":[{"dimension":"orders.createdAt","granularity":"day"},)"
      R"({"dimension":"orders.createdAt","granularity":"month"},)"
      R"({"dimension":"orders.createdAt","dateRange":["2024-01-01","2024-01-31"]},)"
      R"({"dimension":"orders.createdAt","granularity":"day"},)"
      R"({"dimension":"orders.shippedAt","granularity":"week"}]})");
  ASSERT_TRUE(q.ok()) << q.error().Message();
  auto frame = frameFromCubeAnswer(
      Answer(R"([{"orders.createdAt.day":"2024-01-02T00:00:00.000","orders.status":"completed",)"
             R"("orders.createdAt":"2024-01-02T00:00:00.000","orders.count":"4",)"
             R"("orders.shippedAt.week":"2024-01-01"},)"
             R"({"orders.createdAt.day":null,"orders.status":"shipped","orders.count":"1"}])"),
      *q);
  ASSERT_TRUE(frame.ok()) << frame.error().Message();
  const data::Frame& f = **frame;
  std::vector<std::string> names;
  for (const auto& field : f.Fields) names.push_back(field->Name);
  // The day is listed once, in the leading group, although the query also names it as a dimension
  // and repeats it as a time dimension. The entry with only a date range adds no field.
  EXPECT_EQ(names,
            (std::vector<std::string>{"orders.createdAt.day", "orders.createdAt.month",
                                      "orders.shippedAt.week", "orders.status", "orders.count"}));
  ASSERT_EQ(*f.RowLen(), 2);
  // The first three fields are the time fields. They must be instants and filterable whether or
  // not the annotation knows them, since only the day is annotated.
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(f.Fields[i]->Type(), data::FieldType::kNullableTime);
    ASSERT_TRUE(f.Fields[i]->Config);
    EXPECT_EQ(f.Fields[i]->Config->Filterable, true);
    EXPECT_EQ(f.Fields[i]->Config->Unit, "");
  }
  const auto& day = f.Fields[0]->NullableElements<base::Time>();
  EXPECT_EQ(*day[0], At(2024, 1, 2));
  EXPECT_FALSE(day[1].has_value());
  // The month has no values in the rows, so it is a column of nulls, still as long as the others.
  EXPECT_FALSE(f.Fields[1]->NullableElements<base::Time>()[0].has_value());
  // The week has values but no annotation; being a granular time field is enough for its texts to
  // be converted.
  EXPECT_EQ(*f.Fields[2]->NullableElements<base::Time>()[0], At(2024, 1, 1));
  EXPECT_EQ(f.Fields[3]->NullableElements<std::string>()[1], "shipped");
  EXPECT_EQ(f.Fields[4]->NullableElements<double>()[0], 4.0);

  // No rows at all: the time fields are there, typed time, annotated or not.
  auto empty = frameFromCubeAnswer(Answer("[]"), *q);
  ASSERT_TRUE(empty.ok()) << empty.error().Message();
  ASSERT_EQ((*empty)->Fields.size(), 5u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*empty)->Fields[i]->Type(), data::FieldType::kNullableTime) << names[i];
  }
  EXPECT_EQ(*(*empty)->RowLen(), 0);
}

TEST(QueryTest, BadAnswersFailTheQueryWithTheirMessage) {
  // The prefix shows which stage failed: reading the JSON and its annotation, or turning the rows
  // into typed columns.
  struct Case {
    std::string body, prefix;
  };
  const std::string parse = "Failed to parse API response: ";
  const std::string convert = "Failed to convert data to frame: ";
  // The parse cases include valid JSON of the wrong shape, such as rows that are no objects or a
  // format that is a number. The convert cases parse well but hold a list as a value, or values of
  // two types in one column.
  const Case cases[] = {
      {"<html>bad gateway</html>", parse},
      {R"({"data":[{"orders.count":"1"})", parse},
      {"", parse},
      {R"({"data":{"orders.count":"1"}})", parse},
      {R"({"data":[1,2]})", parse},
      {R"({"data":[],"annotation":{"measures":{"m":{"format":5}}}})", parse},
      {R"({"data":[],"annotation":{"measures":{"m":{"title":["x"]}}}})", parse},
      {R"({"data":[],"annotation":[]})", parse},
      {Answer(R"([{"orders.status":["a"]}])"), convert},
      {Answer(R"([{"orders.status":"a"},{"orders.status":5}])"), convert},
      // A numeric member whose texts do not all parse holds numbers and texts side by side.
      {Answer(R"([{"orders.count":"3"},{"orders.count":"n/a"}])"), convert},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto frame = frameFromCubeAnswer(c.body, QueryOf({"orders.status"}, {"orders.count"}));
    ASSERT_FALSE(frame.ok());
    EXPECT_THAT(frame.error().Message(), StartsWith(c.prefix));
  }
  auto mixed = frameFromCubeAnswer(Answer(R"([{"orders.count":"3"},{"orders.count":"n/a"}])"),
                                   QueryOf({}, {"orders.count"}));
  // For a number member "3" becomes a float while "n/a" stays text, so the column holds two types.
  // The message names the member and both types in the order they were met.
  EXPECT_EQ(mixed.error().Message(),
            "Failed to convert data to frame: field \"orders.count\" holds values of different "
            "types: *float64 and *string");
  // The query asks for no member, yet the list under orders.status still fails it: the columns of
  // the rows are checked whether or not the frame would use them.
  auto sliced = frameFromCubeAnswer(Answer(R"([{"orders.status":[1]}])"), QueryOf({}, {}));
  EXPECT_EQ(sliced.error().Message(),
            "Failed to convert data to frame: unsupported type: converted types may not contain "
            "slices");
}

TEST(QueryTest, LargeAnswerConverts) {
  std::string rows = "[";
  // Comparing the last row's value as well as the row count would show rows that are lost or out
  // of place. The fraction .25 has an exact binary form, so 199999.25 can be compared for
  // equality.
  constexpr int kRows = 200000;
  for (int i = 0; i < kRows; ++i) {
    if (i > 0) rows += ',';
    rows += R"({"orders.status":"s)" + std::to_string(i % 7) + R"(","orders.count":")" +
            std::to_string(i) + R"(.25"})";
  }
  rows += "]";
  auto frame = frameFromCubeAnswer(Answer(rows), QueryOf({"orders.status"}, {"orders.count"}));
  ASSERT_TRUE(frame.ok()) << frame.error().Message();
  EXPECT_EQ(*(*frame)->RowLen(), kRows);
  EXPECT_EQ((*frame)->Fields[1]->NullableElements<double>()[kRows - 1], kRows - 1 + 0.25);
}

TEST(QueryTest, LoadErrorsBecomeResponses) {
  // The status Cube answered with is passed on, and the body is kept in the message.
  auto forbidden = loadErrorResponse(base::MakeError<CubeAPIError>(403, "{\"error\":\"no\"}"));
  EXPECT_EQ(forbidden.Status, 403);
  EXPECT_EQ(forbidden.Error.Message(),
            "Cube API request failed with status 403: {\"error\":\"no\"}");
  EXPECT_TRUE(forbidden.Frames.empty());
  // Numbers outside the range of HTTP statuses, on either side, are replaced by 500.
  EXPECT_EQ(loadErrorResponse(base::MakeError<CubeAPIError>(600, "x")).Status, 500);
  EXPECT_EQ(loadErrorResponse(base::MakeError<CubeAPIError>(99, "x")).Status, 500);
  // The status is found through the wrapping error, while the message keeps the outer text.
  auto wrapped = loadErrorResponse(
      base::Errorf("outer: %w", base::MakeError<loadRequestError>(504, "timed out")));
  EXPECT_EQ(wrapped.Status, 504);
  EXPECT_EQ(wrapped.Error.Message(), "outer: timed out");
  // An error that carries no status of its own becomes a 500.
  EXPECT_EQ(loadErrorResponse(base::NewError("failed to read response body: EOF")).Status, 500);
}

}  // namespace
}  // namespace pkg::plugin
