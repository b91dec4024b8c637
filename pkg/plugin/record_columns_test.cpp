/*
 * Holds the column conversion to slower reference paths fed with the same JSON. A list of rows
 * goes through RecordColumns and through decoded record maps, and the two results must both fail
 * or serialize to the same frame. The one-pass result then serves as the reference for the ranged
 * conversion. The same comparison is made for whole query frames and for time texts, on listed
 * cases and on input drawn from fixed seeds, so that a failing case comes back on the next run.
 * Cases where the record maps are no usable reference are checked against the one pass or against
 * values written out by hand.
 */
#include "pkg/plugin/record_columns.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "base/json_value.h"
#include "data/framestruct/framestruct.h"
#include "pkg/plugin/cube_answer.h"
#include "pkg/plugin/cube_query.h"
#include "pkg/plugin/query.h"

namespace pkg::plugin {
namespace {

namespace fs = data::framestruct;

// The generic path the columns stand in for: every row decoded into a record map, "number"
// members converted, then the record-to-frame conversion.
fs::Any ToAny(const base::json::Value& v) {
  switch (v.type()) {
    case base::json::Value::Type::kNull:
      return fs::Any();
    case base::json::Value::Type::kBool:
      return v.as_bool();
    case base::json::Value::Type::kNumber:
      return v.as_number();
    case base::json::Value::Type::kString:
      return v.as_string();
    case base::json::Value::Type::kArray: {
      fs::Array list;
      // A list stays a list here, empty or not, so that accepting or refusing it is left to the
      // record-to-frame conversion.
      for (const auto& e : v.as_array()) list.push_back(ToAny(e));
      return list;
    }
    case base::json::Value::Type::kObject: {
      fs::Record r;
      // Members go in by assignment, so a later value replaces an earlier one under the same key,
      // which is the rule AddRow and AddNested keep.
      for (const auto& [k, e] : v.as_object()) r.insert_or_assign(k, ToAny(e));
      return r;
    }
  }
  return fs::Any();
}

// Builds the reference frame. The number conversion reaches only text directly under a row's key:
// with "n" in numbers, {"n":{"inner":"5"}} keeps "5" as text, just as AddNested passes false for
// as_number.
base::Result<std::unique_ptr<data::Frame>> ViaRecordMaps(
    std::string_view rows_json, const std::set<std::string, std::less<>>& numbers) {
  auto rows = base::json::Parse(rows_json);
  if (!rows.ok()) return rows.error();
  fs::RecordList records;
  for (const auto& row : rows->as_array()) {
    fs::Record r;
    if (row.is_object()) {
      for (const auto& [key, value] : row.as_object()) {
        fs::Any cell = ToAny(value);
        if (numbers.count(key) > 0 && value.is_string()) {
          // Text that does not parse stays text. A column with "12.50" and then "n/a" thus holds a
          // number and a text, the conflict that ColumnFor reports on the other side.
          if (auto n = convertToNumber(value.as_string())) cell = *n;
        }
        r.insert_or_assign(key, std::move(cell));
      }
    }
    // Added for a null row too, as an empty record: leaving it out would shift the later rows and
    // change the row count.
    records.push_back(std::move(r));
  }
  return fs::ToDataFrame("response", records);
}

// threads > 1: the rows converted in ranges of one row upwards, so that every boundary between
// rows is a boundary between ranges in some case.
base::Result<std::unique_ptr<data::Frame>> ViaColumns(
    std::string_view rows_json, const std::set<std::string, std::less<>>& numbers,
    int threads = 1) {
  // The parser owns the document that root and rows point into, so it has to live until the rows
  // are added. The columns copy their names and texts, so the frame can outlive it.
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (auto err = parser.parse(rows_json.data(), rows_json.size()).get(root)) {
    return base::NewError(simdjson::error_message(err));
  }
  RecordColumns columns(numbers);
  simdjson::dom::array rows = root.get_array().value_unsafe();
  // A minimum of one row per range makes the number of ranges the smaller of threads and rows.
  // Lists of no rows or one row give fewer than two parts and go through AddRows.
  base::Error err = threads > 1 ? columns.AddRowsParallel(rows, threads, 1) : columns.AddRows(rows);
  if (err) return err;
  return columns.ToFrame("response");
}

// Both conversions fail, or both give the same frame.
void ExpectSameOutcome(const base::Result<std::unique_ptr<data::Frame>>& got,
                       const base::Result<std::unique_ptr<data::Frame>>& want) {
  // Where this fails, exactly one side holds an error, and that one is printed.
  ASSERT_EQ(got.ok(), want.ok()) << (got.ok() ? want.error().Message() : got.error().Message());
  // Two failures count as equal here whatever their messages say; callers that need the same
  // wording compare it themselves.
  if (!want.ok()) return;
  auto want_json = (*want)->MarshalJSON();
  auto got_json = (*got)->MarshalJSON();
  ASSERT_TRUE(want_json.ok() && got_json.ok());
  EXPECT_EQ(*got_json, *want_json);
  EXPECT_EQ(*(*got)->RowLen(), *(*want)->RowLen());
}

// The ranged conversion: the one-pass outcome, and the same message where both fail.
void ExpectRangedSameAsOnePass(const std::string& rows,
                               const std::set<std::string, std::less<>>& numbers) {
  auto one_pass = ViaColumns(rows, numbers);
  // Different counts move the cuts. Four rows split 2+2 on two threads, 1+1+2 on three, and into
  // four single rows on five.
  for (int threads : {2, 3, 5}) {
    SCOPED_TRACE(threads);
    auto ranged = ViaColumns(rows, numbers, threads);
    ExpectSameOutcome(ranged, one_pass);
    // The assertion in ExpectSameOutcome ends only that function, so a mismatch still gets here;
    // error() is read only once both sides are known to have failed.
    if (!ranged.ok() && !one_pass.ok()) {
      EXPECT_EQ(ranged.error().Message(), one_pass.error().Message());
    }
  }
}

// The one-pass conversion gives the record maps' outcome, and the ranged one the one-pass one.
void ExpectSameAsRecordMaps(const std::string& rows,
                            const std::set<std::string, std::less<>>& numbers) {
  SCOPED_TRACE(rows);
  ExpectSameOutcome(ViaColumns(rows, numbers), ViaRecordMaps(rows, numbers));
  ExpectRangedSameAsOnePass(rows, numbers);
}

TEST(RecordColumnsTest, SameFrameAsTheRecordMapConversion) {
  // With "n" as the only number member, "1e3" under "n" becomes 1000 while "01234" under "k" keeps
  // its leading zero as text.
  const std::set<std::string, std::less<>> numbers = {"n"};
  // Several cases sit on the border between passing and failing. {"a":1,"a":"dup"} followed by "z"
  // is a plain text column, because the 1 is dropped before it reaches a column. An empty list
  // counts as null, yet [1] fails. Where a row with [2] comes before one with true in a text
  // column, the single pass stops at the list, and the ranged conversion has to report that same
  // error.
  const char* cases[] = {
      R"([])",
      R"([{"b":"x","a":1.5},{"a":2.0,"c":true}])",
      R"([{"a":null},{"a":1}])",
      R"([{},{},{"z":"last"}])",
      R"([{"m":{"y":1.0,"x":"t"}}])",
      R"([{"m":{"y":null,"x":{"deep":false}}},{"m":{}}])",
      R"([{"a":[]},{"a":"x"}])",
      R"([{"a":[1]}])",
      R"([{"a":1.0},{"a":"one"}])",
      R"([{"a":true},{"a":1}])",
      R"([null,{"a":"x"},null])",
      R"([{"n":"12.50"},{"n":"7"},{"n":null},{"n":3}])",
      R"([{"n":"12.50"},{"n":"n/a"}])",
      R"([{"n":"x"},{"n":"y"}])",
      R"([{"n":{"inner":"5"}}])",
      R"([{"k":"01234","n":"1e3"}])",
      R"([{"a":1,"a":"dup"},{"a":"z"}])",
      R"([{"a":"dup","a":2}])",
      R"([{"b":1,"a":2,"c":3},{"c":4,"a":5,"b":6},{"a":7,"b":8,"c":9}])",
      // A value type that changes only in a later range.
      R"([{"a":1},{"a":2},{"a":3},{"a":"late"}])",
      R"([{"a":null},{"a":null},{"a":"x"},{"b":1},{"a":2}])",
      R"([{"a":"x"},{"a":[]},{"a":[2]},{"a":true}])",
      // Escapes and text beyond ASCII, in keys and values.
      R"([{"q":"a\"b\\c\/d\b\f\n\r\t"},{"q":"\u00e9\u4e2d\ud83d\ude00"},{"\u00fcber":"\u0000x"}])",
      R"([{"k\u00e9y":"café"},{"kéy":"naïve ✓ 😀"},{"k":"\u2028"}])",
      // Every number form the conversion reads, and some it does not.
      R"([{"n":"1e3"},{"n":"-0"},{"n":"+5"},{"n":".5"},{"n":"5."},{"n":"0x1p3"},{"n":"0X1F"}])",
      R"([{"n":"Inf"},{"n":"-infinity"},{"n":"NaN"},{"n":"1e400"},{"n":"-1e-400"},{"n":"1E+2"}])",
      R"([{"n":"12345678901234567890"},{"n":"0.1"},{"n":"3.141592653589793238"},{"n":"007"}])",
      R"j([{"n":"1_000"},{"n":" 5"},{"n":"5 "},{"n":"--5"},{"n":"nan(1)"},{"n":""},{"n":"0x"}])j",
      R"([{"n":-0.0},{"n":1E5},{"n":18446744073709551615},{"n":-9223372036854775808},{"n":1e308}])",
  };
  for (const char* rows : cases) ExpectSameAsRecordMaps(rows, numbers);
}

TEST(RecordColumnsTest, SameFrameOnGeneratedRows) {
  const std::set<std::string, std::less<>> numbers = {"m1", "m2"};
  const std::vector<std::string> keys = {"d1", "d2", "m1", "m2", "t"};
  std::mt19937 rng(7);
  // Gives 0 to n - 1; n must be above zero, since the remainder by zero is undefined.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  for (int round = 0; round < 300; ++round) {
    // Each key keeps one kind of value in a round, as Cube's columns do, with some exceptions.
    std::map<std::string, int> kind;
    for (const auto& k : keys) kind[k] = pick(6);
    std::string rows = "[";
    // Every third round draws up to 39 rows, the others up to 5. Zero is possible and gives an
    // empty list.
    int n = pick(round % 3 == 0 ? 40 : 6);
    for (int r = 0; r < n; ++r) {
      if (r > 0) rows += ',';
      if (pick(10) == 0) {
        rows += "null";
        // The comma before this row is already written, so skipping the rest leaves a well-formed
        // list.
        continue;
      }
      rows += '{';
      bool first = true;
      std::vector<std::string> order = keys;
      // A new key order in each row keeps AddRow from simply reusing the previous row's plan, so
      // slots are looked up again and must lead to the same columns.
      std::shuffle(order.begin(), order.end(), rng);
      for (const auto& k : order) {
        // About a quarter of the keys are left out. The first one may be among them, which is why
        // the comma depends on a flag and not on the position.
        if (pick(4) == 0) continue;
        if (!first) rows += ',';
        first = false;
        rows += "\"" + k + "\":";
        // About one cell in twenty draws its kind afresh. It may draw the same kind again or one
        // that conflicts, in which case both conversions have to fail.
        int kd = pick(20) == 0 ? pick(6) : kind[k];
        switch (kd) {
          case 0:
            rows += "null";
            break;
          case 1:
            rows += std::to_string(pick(1000)) + ".5";
            break;
          case 2:
            // A number in quotes: read as a number under "m1" and "m2", kept as text under the
            // other keys. Next to the words of the following case it therefore conflicts only in
            // the number members.
            rows += "\"" + std::to_string(pick(100)) + ".25\"";
            break;
          case 3:
            rows += pick(2) ? "\"text\"" : "\"x" + std::to_string(pick(9)) + "\"";
            break;
          case 4:
            rows += pick(2) ? "true" : "false";
            break;
          default:
            // An object fills a column such as "d1.x" and none named "d1", so it can stand beside
            // plain values of "d1" in other rows without a conflict.
            rows += R"({"x":)" + std::to_string(pick(5)) + "}";
        }
      }
      rows += '}';
    }
    rows += ']';
    ExpectSameAsRecordMaps(rows, numbers);
  }
}

// The query's frame built the generic way: the record-map conversion's frame, its fields picked
// by name (granular time fields, dimensions, measures), then the field-by-field steps.
base::Result<std::unique_ptr<data::Frame>> QueryFrameViaRecordMaps(const std::string& body,
                                                                   const CubeQuery& query) {
  // Declared before the answer, whose data lies in the parser's document and is read again below.
  simdjson::dom::parser parser;
  auto answer = DecodeCubeAPIResponse(parser, body);
  if (!answer.ok()) return answer.error();
  const CubeAnnotation& annotation = answer->Annotation;
  // The rows are written back to JSON and parsed anew by the other reader, so the reference shares
  // no columns with the conversion under test.
  auto converted = ViaRecordMaps(simdjson::to_string(answer->Data), convertDataTypes(annotation));
  if (!converted.ok()) return converted.error();
  // Fields for names without a column are built from this count, as a frame's fields must be
  // equally long.
  const int64_t rows = static_cast<int64_t>(answer->RowCount());
  // Gives a copy, leaving the converted frame whole for further lookups. Null means the name has
  // no column there, as happens when its cells are all null or missing.
  auto copy_of = [&](const std::string& name) -> std::unique_ptr<data::Field> {
    for (const auto& f : (*converted)->Fields) {
      if (f->Name != name) continue;
      auto copy = data::NewFieldFromFieldType(f->Type(), 0);
      copy->Name = f->Name;
      copy->AppendAll(f.get());
      return copy;
    }
    return nullptr;
  };
  auto frame = std::make_unique<data::Frame>("response");
  const std::vector<std::string> time_fields = GranularTimeFields(query);
  auto is_time_field = [&](const std::string& name) {
    return std::find(time_fields.begin(), time_fields.end(), name) != time_fields.end();
  };
  for (const auto& name : time_fields) {
    auto field = copy_of(name);
    // Three outcomes: no column gives a time field of nulls, a column that converts is replaced by
    // its instants, and one that does not convert stays in the frame as it was.
    if (!field) {
      field = data::NewField(name, std::nullopt, std::vector<std::optional<base::Time>>(rows));
    } else if (auto instants = convertTimeField(*field)) {
      field = std::move(instants);
    }
    frame->Fields.push_back(std::move(field));
  }
  for (const auto& name : query.Dimensions) {
    // A name that is both a dimension and a granular time field is already in the frame and must
    // not appear twice.
    if (is_time_field(name)) continue;
    auto field = copy_of(name);
    frame->Fields.push_back(field ? std::move(field) : createNullField(name, rows, annotation));
  }
  for (const auto& name : query.Measures) {
    auto field = copy_of(name);
    frame->Fields.push_back(field ? std::move(field) : createNullField(name, rows, annotation));
  }
  for (auto& field : frame->Fields) {
    bool dimension = std::find(query.Dimensions.begin(), query.Dimensions.end(), field->Name) !=
                     query.Dimensions.end();
    // Measures are left out of this: only dimensions and time fields are marked filterable.
    if (dimension || is_time_field(field->Name)) {
      // A field may come without a config, so one is made before the flag is set.
      if (!field->Config) field->Config = std::make_shared<data::FieldConfig>();
      field->Config->SetFilterable(true);
    }
  }
  convertTimeDimensions(*frame, annotation);
  applyFieldUnits(*frame, annotation);
  return frame;
}

void ExpectQueryFrameSameAsRecordMaps(const std::string& body, const std::string& query_json) {
  SCOPED_TRACE(query_json + " over " + body);
  auto query = DecodeCubeQuery(query_json);
  // Ends the helper if the query does not decode, since the next line dereferences it.
  ASSERT_TRUE(query.ok()) << query.error().Message();
  ExpectSameOutcome(frameFromCubeAnswer(body, *query), QueryFrameViaRecordMaps(body, *query));
}

TEST(RecordColumnsTest, QueryFrameSameAsTheRecordMapConversion) {
  // "o.at.day" is annotated as Cube does; "o.at.week" is not annotated at all.
  const std::string annotation =
      R"("annotation":{"measures":{"o.n":{"type":"number","format":"currency","currency":"USD"}},)"
      R"("dimensions":{"o.s":{"type":"string"},"o.at":{"type":"time"}},)"
      R"("timeDimensions":{"o.at.day":{"type":"time"},"o.at":{"type":"time"}}})";
  // The second query repeats the week granularity and also lists "o.at.day" as a dimension, so
  // each name must still give one field. The third has a time dimension with no granularity.
  const std::vector<std::string> queries = {
      R"({"measures":["o.n"],"dimensions":["o.s"],"timeDimensions":[{"dimension":"o.at",)"
      R"("granularity":"day"}]})",
      R"({"measures":["o.n"],"dimensions":["o.at.day","o.at","o.s"],"timeDimensions":[)"
      R"({"dimension":"o.at","granularity":"week"},{"dimension":"o.at","granularity":"day"},)"
      R"({"dimension":"o.at","granularity":"week"}]})",
      R"({"measures":["o.n"],"timeDimensions":[{"dimension":"o.at","dateRange":"today"}]})",
  };
  // Each of these may land under each key, so a time column can hold "soon", an empty text or a
  // bare 12, and the fallback for columns that are not times is compared too.
  const std::vector<std::string> cell_kinds = {"null",
                                               R"("2024-03-01T00:00:00.000")",
                                               R"("2024-03-01")",
                                               R"("soon")",
                                               R"("")",
                                               "12",
                                               R"("12.50")",
                                               R"("shipped")"};
  const std::vector<std::string> keys = {"o.at.day", "o.at.week", "o.at", "o.s", "o.n"};
  std::mt19937 rng(19);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  for (int round = 0; round < 150; ++round) {
    // Each key keeps one kind of cell in a round, as Cube's columns do, with a few exceptions.
    std::map<std::string, size_t> kind;
    for (const auto& k : keys) kind[k] = pick(cell_kinds.size());
    std::string rows = "[";
    // Zero to four rows; with none, every requested name has to be filled in without a column.
    size_t n = pick(5);
    for (size_t r = 0; r < n; ++r) {
      if (r > 0) rows += ',';
      rows += '{';
      bool first = true;
      for (const auto& k : keys) {
        if (pick(4) == 0) continue;
        if (!first) rows += ',';
        first = false;
        rows += "\"" + k + "\":" + cell_kinds[pick(15) == 0 ? pick(cell_kinds.size()) : kind[k]];
      }
      rows += '}';
    }
    rows += ']';
    const std::string body = R"({"data":)" + rows + "," + annotation + "}";
    // The queries take turns, so 150 rounds give each of the three 50 bodies.
    ExpectQueryFrameSameAsRecordMaps(body, queries[static_cast<size_t>(round) % queries.size()]);
  }
}

TEST(RecordColumnsTest, LargeQueryFrameSameAsTheRecordMapConversion) {
  // Large enough for the rows to go into columns in ranges on several threads and for the
  // fields to be built side by side; each column keeps one kind of cell, as Cube's do, with
  // nulls, missing keys, escapes, text beyond ASCII and every number form that reads.
  const std::string annotation =
      R"("annotation":{"measures":{"o.n":{"type":"number","format":"currency","currency":"USD"},)"
      R"("o.m":{"type":"number"}},"dimensions":{"o.s":{"type":"string"},"o.b":{"type":"boolean"},)"
      R"("o.at":{"type":"time"}},"timeDimensions":{"o.at.day":{"type":"time"}}})";
  // "o.gone" appears neither in the rows nor in the annotation, so its field has to be made up of
  // nulls at full length.
  const std::string query =
      R"({"measures":["o.n","o.m","o.gone"],"dimensions":["o.s","o.b","o.at"],)"
      R"("timeDimensions":[{"dimension":"o.at","granularity":"day"}]})";
  // Quoted and bare numbers share a column here, which works only while every quoted form parses.
  // Adding one that does not would turn the first pass, which must succeed, into a type conflict.
  const std::vector<std::string> numbers = {R"("12.50")",
                                            R"("-7")",
                                            R"("+5")",
                                            R"(".5")",
                                            R"("5.")",
                                            R"("1e3")",
                                            R"("1E-2")",
                                            R"("-0")",
                                            R"("Inf")",
                                            R"("NaN")",
                                            R"("-1e-400")",
                                            R"("007")",
                                            R"("3.141592653589793238")",
                                            R"("12345678901234567890")",
                                            "12",
                                            "-0.0",
                                            "1e20",
                                            "18446744073709551615",
                                            "null"};
  const std::vector<std::string> texts = {
      R"("shipped")", R"("a\"b\\c\/d\n\t")", R"("caf\u00e9 \ud83d\ude00")", R"("naïve ✓")", R"("")",
      "null"};
  const std::vector<std::string> times = {R"("2024-03-01T00:00:00.000")",
                                          R"("2024-03-01T10:20:30.123Z")",
                                          R"("2024-03-01T10:20:30.5+02:00")",
                                          R"("2024-03-01")",
                                          R"("soon")",
                                          "null"};
  // Seeded once, before the loop: each pass draws on from where the one before it stopped.
  std::mt19937 rng(23);
  auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
  // The same rows alone, then with one cell of another type near the end: the late range's
  // column then differs in type from the rest.
  const std::pair<const char*, const char*> lates[] = {
      {"", ""},
      {R"("o.m":"not a number")",
       "Failed to convert data to frame: field \"o.m\" holds values of different types: "
       "*float64 and *string"},
      {R"("o.s":5)",
       "Failed to convert data to frame: field \"o.s\" holds values of different types: "
       "*string and *float64"}};
  for (const auto& [late, message] : lates) {
    SCOPED_TRACE(late);
    // At AddRowsParallel's default minimum of 25000 rows, 60000 rows give at most two ranges of
    // 30000. The late cell in row 59997 then falls in the second one, away from where the column
    // got its type.
    constexpr int kRows = 60000;
    std::string rows = "[";
    for (int r = 0; r < kRows; ++r) {
      if (r > 0) rows += ',';
      // The row that takes the late cell is kept from being null, as the cell would otherwise be
      // lost and the expected error with it.
      if (rng() % 50 == 0 && r != kRows - 3) {
        rows += "null";
        continue;
      }
      std::string row = "{";
      auto add = [&](const char* key, const std::string& cell) {
        if (rng() % 10 == 0) return;  // missing
        row += std::string("\"") + key + "\":" + cell + ",";
      };
      add("o.at.day", pick(times));
      add("o.at", pick(times));
      add("o.s", pick(texts));
      add("o.b", rng() % 3 == 0 ? "null" : (rng() % 2 ? "true" : "false"));
      add("o.n", pick(numbers));
      add("o.m", pick(numbers));
      // Last: of repeated keys the later one counts.
      if (r == kRows - 3) row += late;
      // Each added cell leaves a comma behind, so the last one is removed. A row whose cells were
      // all dropped is just "{" and closes as an empty object.
      if (row.back() == ',') row.pop_back();
      rows += row + "}";
    }
    rows += ']';
    const std::string body = R"({"data":)" + rows + "," + annotation + "}";
    auto q = DecodeCubeQuery(query);
    ASSERT_TRUE(q.ok()) << q.error().Message();
    auto got = frameFromCubeAnswer(body, *q);
    auto want = QueryFrameViaRecordMaps(body, *q);
    ExpectSameOutcome(got, want);
    if (!got.ok()) {
      // Compares the whole text, including the words put before the message that ColumnFor forms.
      // In the pass without a late cell the expected text is empty, so an error there fails as
      // well.
      EXPECT_EQ(got.error().Message(), message);
      continue;
    }
    // Success is right only in the pass that expects no message; a late cell that went through
    // unnoticed is caught here.
    EXPECT_STREQ(message, "");
    // The reply's bytes too.
    auto got_arrow = (*got)->MarshalArrow();
    auto want_arrow = (*want)->MarshalArrow();
    ASSERT_TRUE(got_arrow.ok() && want_arrow.ok());
    // Compared as a plain truth value, so a mismatch does not print two large byte strings.
    EXPECT_TRUE(*got_arrow == *want_arrow);
  }
}

// "m" sorts before "m.x", so the nested value comes first and the dotted one replaces it. In the
// first case a single pass already has "m.x" as a number from row 0 and fails on the text "t". A
// range starting at the third row would create the column as text, retype it to a number and see
// no error; CanJoinInOrder refuses such a range because of retyped_, and the rows are converted
// again in one pass.
TEST(RecordColumnsTest, RangedConversionKeepsTheOnePassRetyping) {
  // A row whose nested object and dotted key give one name two values: the later one stays, and
  // the column may take its type only in the row that created it, which a range starting at
  // that row must not change.
  const char* cases[] = {
      R"([{"m.x":1},{"z":0},{"m":{"x":"t"},"m.x":2}])",
      R"([{"m.x":"s"},{"z":0},{"m":{"x":"t"},"m.x":2}])",
      R"([{"z":0},{"z":1},{"m":{"x":"t"},"m.x":2},{"m.x":3}])",
      R"([{"z":0},{"m":{"x":true},"m.x":"u"},{"m":{"x":"t"},"m.x":2},{"m.x":3}])",
  };
  for (const char* rows : cases) {
    SCOPED_TRACE(rows);
    ExpectRangedSameAsOnePass(rows, {});
  }
}

// Cube's time forms tried one after another in the documented order.
std::optional<base::Time> TimeInDocumentedOrder(std::string_view s) {
  if (auto t = base::ParseRFC3339(s)) return t;
  // Read from the front of the text whatever its length, because the date opens both remaining
  // forms; a date that does not exist rules out both.
  std::optional<int64_t> days = base::ParseCivilDate(s);
  if (!days) return std::nullopt;
  if (s.size() == 10) return base::Time::FromUnix(*days * 86400, 0);
  // What is left is 23 characters long, with the milliseconds in places 20 to 22.
  if (s.size() != 23 || s[10] != 'T' || s[19] != '.') return std::nullopt;
  std::optional<int64_t> time_of_day = base::ParseTimeOfDay(s, 11);
  std::optional<int64_t> ms = base::ParseDigits(s, 20, 3);
  if (!time_of_day || !ms) return std::nullopt;
  // For 12:30:45.678 this adds 45045 seconds to the day's start and passes 678000000 nanoseconds.
  return base::Time::FromUnix(*days * 86400 + *time_of_day, *ms * 1000000);
}

TEST(RecordColumnsTest, CubeTimeSameAsTheFormsInOrder) {
  // Chosen around the checks in ParseZonelessMillis: leap days (2000 has a 29 February, 1900 and
  // 2023 do not), each field at or past its limit, a lower-case t, and 23-character texts with a
  // sign where a digit belongs.
  std::vector<std::string> texts = {"2024-03-01T00:00:00.000",
                                    "2024-03-01T00:00:00.000Z",
                                    "2024-03-01T00:00:00.00Z",
                                    "2024-03-01t00:00:00.000",
                                    "2024-03-01T00:00:00+01:00",
                                    "2024-03-01",
                                    "2024-02-30",
                                    "2024-03-01T24:00:00.000",
                                    "9999-12-31T23:59:59.999",
                                    "0000-01-01T00:00:00.000",
                                    "2024-02-29T12:30:45.678",
                                    "2023-02-29T12:30:45.678",
                                    "2000-02-29T23:59:59.999",
                                    "1900-02-29T00:00:00.000",
                                    "2024-13-01T00:00:00.000",
                                    "2024-00-10T00:00:00.000",
                                    "2024-04-31T00:00:00.000",
                                    "2024-01-00T00:00:00.000",
                                    "2024-01-01T23:60:00.000",
                                    "2024-01-01T00:00:60.000",
                                    "-024-01-01T00:00:00.000",
                                    "2024-01-01T00:00:00.-00",
                                    "",
                                    "soon"};
  // The empty text and "soon" are checked as they stand but not altered. The count is taken before
  // the list grows, so each variant starts from a listed text and not from another variant.
  const size_t seeds = texts.size() - 2;
  const std::string alphabet = "0123456789-:.TtZz+ ";
  std::mt19937 rng(16);
  for (int i = 0; i < 20000; ++i) {
    std::string t = texts[rng() % seeds];
    // A few characters changed, dropped or added.
    for (int k = static_cast<int>(rng() % 3); k > 0; --k) {
      // The position may be one past the end, where only an insertion has an effect; the other two
      // edits then leave the text alone.
      size_t pos = rng() % (t.size() + 1);
      char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0:
          if (pos < t.size()) t[pos] = c;
          break;
        case 1:
          if (pos < t.size()) t.erase(pos, 1);
          break;
        default:
          t.insert(pos, 1, c);
      }
    }
    texts.push_back(t);
  }
  for (const std::string& t : texts) {
    SCOPED_TRACE(t);
    std::optional<base::Time> got = parseCubeTime(t);
    std::optional<base::Time> want = TimeInDocumentedOrder(t);
    // Stops at the first text that only one side reads, as the comparisons below need a value on
    // both.
    ASSERT_EQ(got.has_value(), want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->unix_seconds, want->unix_seconds);
    EXPECT_EQ(got->nanos, want->nanos);
    // The offset is compared as well, since the same instant written in two zones would agree in
    // the two values above.
    EXPECT_EQ(got->offset_seconds, want->offset_seconds);
  }
}

TEST(RecordColumnsTest, DottedKeyBesideANestedObjectKeepsOneValuePerRow) {
  // The record map conversion would append twice to "m.x" in this row and leave the frame with
  // fields of different lengths; here the later value (the dotted key) stays.
  auto frame = ViaColumns(R"([{"m":{"x":"nested"},"m.x":"dotted"},{"m.x":"second"}])", {});
  ASSERT_TRUE(frame.ok()) << frame.error().Message();
  ASSERT_TRUE((*frame)->RowLen().ok());
  // "m.x" is the only field: "m" gets a slot but no column, because its value is an object.
  const auto& values = (*frame)->Fields[0]->NullableElements<std::string>();
  EXPECT_EQ(values[0], "dotted");
  EXPECT_EQ(values[1], "second");
}

TEST(RecordColumnsTest, LongTextsFirstDoNotSizeATextColumnForEveryRow) {
  // The first rows' average length sizes a text column for the rows still expected: here
  // 64 KiB a row for 200,000 rows, 13 GB, were it not bounded by what the column holds.
  std::string rows = "[";
  const std::string long_text(64 << 10, 'x');
  // Sixteen rows are what ReserveChars waits for before it uses the average, so the short row
  // after them is the first that can be sized by the long ones.
  for (int r = 0; r < 16; ++r) rows += R"({"s":")" + long_text + R"("},)";
  for (int r = 0; r < 200000; ++r) rows += R"({"s":"a"},)";
  rows += R"({"s":"last"}])";
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  ASSERT_FALSE(parser.parse(rows).get(root));
  RecordColumns columns({});
  ASSERT_FALSE(columns.AddRows(root.get_array().value_unsafe()));
  const RecordColumns::Column* c = columns.Find("s");
  ASSERT_NE(c, nullptr);
  // The four extra bytes are "last": 16 * 65536 + 200000 + 4 = 1248580.
  EXPECT_EQ(c->chars.size(), 16 * long_text.size() + 200000 + 4);
  // After the long rows the column holds 1 MiB, so a projected step is cut to 8 MiB. Sixteen times
  // the final size leaves room above that and is still far below the uncut projection.
  EXPECT_LE(c->chars.capacity(), size_t{16} * c->chars.size());
  EXPECT_EQ(c->TextAt(0), long_text);
  // Row 16 starts where the last long text ends, so this also shows that the cell ends still fit
  // the bytes after the buffer has grown.
  EXPECT_EQ(c->TextAt(16), "a");
  EXPECT_EQ(c->TextAt(200016), "last");
}

}  // namespace
}  // namespace pkg::plugin
