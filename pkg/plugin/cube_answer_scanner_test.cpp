#include "pkg/plugin/cube_answer_scanner.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "pkg/plugin/query.h"

namespace pkg::plugin {
namespace {

// What a reading of an answer gives: the rows' frame, the annotation and the row count.
struct Outcome {
  std::string frame;
  std::string arrow;
  std::string annotation;
  int64_t rows = 0;
};

std::string Describe(const CubeAnnotation& a) {
  std::string out;
  for (const auto* section : {&a.Measures, &a.Dimensions, &a.Segments, &a.TimeDimensions}) {
    out += "[";
    for (const auto& [name, info] : *section) {
      out += name + "|" + info.Title + "|" + info.ShortTitle + "|" + info.Type + "|" +
             info.Format.String() + "|" + info.Currency + ";";
    }
    out += "]";
  }
  return out;
}

Outcome Of(const RecordColumns& columns, const CubeAnnotation& annotation, int64_t rows) {
  auto frame = columns.ToFrame("response");
  auto json = frame->MarshalJSON();
  auto arrow = frame->MarshalArrow();
  EXPECT_TRUE(json.ok() && arrow.ok());
  return {json.ok() ? *json : "", arrow.ok() ? std::string(arrow->begin(), arrow->end()) : "",
          Describe(annotation), rows};
}

// The general reading: the whole answer parsed, then the rows converted from the document.
std::optional<Outcome> General(const std::string& body) {
  simdjson::dom::parser parser;
  auto answer = DecodeCubeAPIResponse(parser, body);
  if (!answer.ok()) return std::nullopt;
  RecordColumns columns(convertDataTypes(answer->Annotation));
  if (answer->HasData && columns.AddRows(answer->Data)) return std::nullopt;
  return Of(columns, answer->Annotation, static_cast<int64_t>(answer->RowCount()));
}

ScanOptions Split(int threads, size_t min_bytes) {
  ScanOptions options;
  options.threads = threads;
  options.min_bytes_per_range = min_bytes;
  return options;
}

std::optional<Outcome> Scanned(const std::string& body, int threads, size_t min_bytes) {
  auto scanned = scanCubeAnswer(body, Split(threads, min_bytes));
  if (!scanned) return std::nullopt;
  EXPECT_TRUE(RecordColumns::CanJoinInOrder(scanned->ranges));
  return Of(RecordColumns::JoinInOrder(std::move(scanned->ranges), threads), scanned->annotation,
            scanned->row_count);
}

void ExpectSame(const Outcome& got, const Outcome& want) {
  EXPECT_EQ(got.frame, want.frame);
  EXPECT_TRUE(got.arrow == want.arrow);
  EXPECT_EQ(got.annotation, want.annotation);
  EXPECT_EQ(got.rows, want.rows);
}

// One thread, and ranges from one byte up on several, so that a range may start at every row and
// at guesses inside texts.
const std::pair<int, size_t> kSplits[] = {
    {1, kMinBytesPerScanRange}, {2, 1}, {3, 1}, {5, 1}, {8, 64}};

// Scanned as the general reading reads it, or left to it (handled: never left).
void ExpectScannedAsGeneral(const std::string& body, bool handled) {
  SCOPED_TRACE(body.size() > 600 ? body.substr(0, 600) + "..." : body);
  const std::optional<Outcome> want = General(body);
  for (const auto& [threads, min_bytes] : kSplits) {
    SCOPED_TRACE(testing::Message() << threads << " threads, ranges from " << min_bytes);
    const std::optional<Outcome> got = Scanned(body, threads, min_bytes);
    if (handled) {
      ASSERT_TRUE(got.has_value());
    }
    if (!got) continue;
    ASSERT_TRUE(want.has_value()) << "scanned an answer the general reading refuses";
    ExpectSame(*got, *want);
  }
}

const std::string kAnnotation =
    R"("annotation":{"measures":{"o.n":{"title":"N","shortTitle":"n","type":"number",)"
    R"("format":"currency","currency":"USD"},"o.c":{"type":"number"}},)"
    R"("dimensions":{"o.s":{"type":"string"},"o.at":{"type":"time"},"o.b":{"type":"boolean"}},)"
    R"("segments":{},"timeDimensions":{"o.at.day":{"type":"time"}}})";

std::string CubeAnswer(const std::string& rows) {
  return R"({"query":{"measures":["o.n"],"dimensions":["o.s"],"timezone":"UTC"},"data":)" + rows +
         R"(,"lastRefreshTime":"2024-03-01T00:00:00.000Z","usedPreAggregations":{},)" +
         kAnnotation +
         R"(,"dataSource":"default","dbType":"postgres","slowQuery":false,"total":null})";
}

TEST(CubeAnswerScannerTest, ReadsCubesAnswersAsTheGeneralReading) {
  const std::string rows =
      R"([{"o.s":"shipped","o.at":"2024-03-01T00:00:00.000","o.n":"12.50","o.c":"3"},)"
      R"({"o.s":"a\"b\\c\/d\b\f\n\r\t","o.at":null,"o.n":"-7","o.c":"1e3"},)"
      R"({"o.s":"caf\u00e9 \ud83d\ude00 \u0000 naïve ✓","o.n":".5","o.c":"Inf"},null,{},)"
      R"({"o.c":"NaN","o.n":"+5","o.s":"","o.at":"2024-03-01"},)"
      R"({"o.b":true,"o.n":-0,"o.c":-0.0},{"o.b":false,"o.n":1e20,"o.c":18446744073709551615},)"
      R"({"o.n":-9223372036854775808,"o.c":1E5,"o.s":"soon"},{"o.n":0.1,"o.c":"-1e-400"},)"
      R"({"o.n":"12345678901234567890","o.c":"007","o.s":"x"},{"o.n":"3.141592653589793238"},)"
      R"({"o.s":"0x10","o.n":null}])";
  const std::vector<std::string> bodies = {
      CubeAnswer(rows),
      CubeAnswer("[]"),
      CubeAnswer("[null,null]"),
      CubeAnswer(R"([{"o.s":"only"}])"),
      // The annotation before the rows, or none at all.
      "{" + kAnnotation + R"(,"data":)" + rows + "}",
      R"({"data":[{"o.s":"x","o.n":"1"},null,{"o.n":"2.5","o.b":true}]})",
      // Written with spaces and lines.
      "\n { \"query\" : { } ,\n  \"data\" : [ { \"o.s\" : \"x\" , \"o.n\" : \"1\" } ,\n"
      "  null , { } , { \"o.n\" : 2 } ] , " +
          kAnnotation + " } \n",
      // Texts that look like the boundaries between rows, or like the annotation.
      CubeAnswer(R"([{"o.s":"},{\"o.s\":\"no\"},{"},{"o.s":"}, {"},{"o.s":"\"annotation\":{}"},)"
                 R"({"o.s":"},{"},{"o.s":"]}"}])"),
  };
  for (const auto& body : bodies) ExpectScannedAsGeneral(body, true);
}

TEST(CubeAnswerScannerTest, LeavesOtherFormsToTheGeneralReading) {
  const std::vector<std::string> bodies = {
      // Rows holding what the columns take only through the general reading.
      CubeAnswer(R"([{"o.s":{"inner":"x"}}])"),
      CubeAnswer(R"([{"o.s":[]}])"),
      CubeAnswer(R"([{"o.s":[1]}])"),
      CubeAnswer(R"([{"o.s":"a","o.s":"b"}])"),
      CubeAnswer(R"([{"o.s":"a"},{"o.s":"a","o.n":"1","o.s":"b"}])"),
      CubeAnswer(R"([{"o\u002es":"a"}])"),
      CubeAnswer(R"([{"o.n":"1"},{"o.n":"one"}])"),
      CubeAnswer(R"([{"o.s":"x"},{"o.s":1}])"),
      CubeAnswer(R"([1])"),
      CubeAnswer(R"(["row"])"),
      // Numbers that 64 bits or a double do not hold.
      CubeAnswer(R"([{"o.c":1e400}])"),
      CubeAnswer(R"([{"o.c":-1e-400}])"),
      CubeAnswer(R"([{"o.c":18446744073709551616}])"),
      CubeAnswer(R"([{"o.c":-9223372036854775809}])"),
      // Text that is broken, or not JSON.
      CubeAnswer("[{\"o.s\":\"\xff\"}]"),
      CubeAnswer("[{\"o.s\":\"\xc3\"}]"),
      CubeAnswer(R"([{"o.s":"\ud83d"}])"),
      CubeAnswer(R"([{"o.s":"\ude00x"}])"),
      CubeAnswer(R"([{"o.s":"\x"}])"),
      CubeAnswer("[{\"o.s\":\"tab\there\"}]"),
      CubeAnswer(R"([{"o.c":01}])"),
      CubeAnswer(R"([{"o.c":1.}])"),
      CubeAnswer(R"([{"o.c":+1}])"),
      CubeAnswer(R"([{"o.b":tru}])"),
      CubeAnswer(R"([{"o.b":truex}])"),
      CubeAnswer(R"([{"o.s":"x"},])"),
      CubeAnswer(R"([{"o.s":"x"} {"o.s":"y"}])"),
      CubeAnswer(R"([{"o.s":"x",}])"),
      CubeAnswer(R"([{"o.s" "x"}])"),
      R"({"data":[{"o.s":"x"}])",
      R"({"data":[{"o.s":"x"}]} trailing)",
      R"({"data":[{"o.s":"x"}],})",
      R"({"data":[{"o.s":"x"}],"annotation":{"measures":[]}})",
      "[]",
      "null",
      "",
      // Answers without a list of rows, or with two.
      R"({"data":null})",
      R"({"annotation":{}})",
      R"({"data":[{"o.s":"x"}],"data":[]})",
      R"({"data":[],"data":[{"o.s":"x"}]})",
      R"({"d\u0061ta":[{"o.s":"x"}]})",
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    for (const auto& [threads, min_bytes] : kSplits) {
      EXPECT_FALSE(scanCubeAnswer(body, Split(threads, min_bytes)).has_value());
    }
  }
}

TEST(CubeAnswerScannerTest, AnAnnotationThatIsNotTheAnswersOwnIsCheckedAgainstIt) {
  // The number members come from the annotation before the rows, or else from the last one
  // after them, found by its key.
  // - Before the rows: a key of that name in a row does not take its place.
  const std::string before = "{" + kAnnotation + R"(,"data":[{"o.n":"1.5"},{"annotation":"x"}]})";
  ExpectScannedAsGeneral(before, true);
  // - After the rows: a row's key of that name is found instead, and the check leaves the answer
  //   to the general reading.
  const std::string in_a_row =
      R"({"data":[{"o.n":"1.5"},{"annotation":"x"}],)" + kAnnotation + R"(,"x":{"annotation":1}})";
  ExpectScannedAsGeneral(in_a_row, false);
  // - Twice: the later one counts for the parsed document, and the check finds the difference.
  const std::string twice =
      R"({"annotation":{"measures":{"o.n":{"type":"string"}}},"data":[{"o.n":"1.5"}],)" +
      kAnnotation + "}";
  ExpectScannedAsGeneral(twice, false);
  const std::string after_twice =
      R"({"data":[{"o.n":"1.5"}],"annotation":{"measures":{"o.n":{"type":"string"}}},)" +
      kAnnotation + "}";
  ExpectScannedAsGeneral(after_twice, true);
}

TEST(CubeAnswerScannerTest, KeepsOnlyTheStoredMembersAndStillFollowsTheOthersKinds) {
  const std::string rows =
      R"([{"o.s":"a","o.at":"2024-03-01T00:00:00.000","o.n":"1.5"},{"o.s":"b","o.n":null},)"
      R"(null,{"o.at":"2024-03-02","o.n":"2"},{"o.s":"c","o.at":"x","o.b":true}])";
  auto stored = std::make_shared<RecordColumns::Names>(RecordColumns::Names{"o.s", "o.n"});
  for (const auto& [threads, min_bytes] : kSplits) {
    SCOPED_TRACE(testing::Message() << threads << " threads, ranges from " << min_bytes);
    ScanOptions all = Split(threads, min_bytes);
    ScanOptions some = all;
    some.stored = stored;
    auto full = scanCubeAnswer(CubeAnswer(rows), all);
    auto kept = scanCubeAnswer(CubeAnswer(rows), some);
    ASSERT_TRUE(full && kept);
    EXPECT_EQ(kept->row_count, full->row_count);
    const RecordColumns whole = RecordColumns::JoinInOrder(std::move(full->ranges), threads);
    const RecordColumns only = RecordColumns::JoinInOrder(std::move(kept->ranges), threads);
    std::vector<std::string> names;
    for (const auto* c : only.Columns()) names.push_back(c->name);
    EXPECT_EQ(names, (std::vector<std::string>{"o.n", "o.s"}));
    EXPECT_EQ(only.Find("o.at"), nullptr);
    EXPECT_EQ(only.Find("o.b"), nullptr);
    for (const char* name : {"o.s", "o.n"}) {
      SCOPED_TRACE(name);
      const RecordColumns::Column* got = only.Find(name);
      const RecordColumns::Column* want = whole.Find(name);
      ASSERT_TRUE(got && want);
      EXPECT_EQ(got->kind, want->kind);
      EXPECT_EQ(got->valid, want->valid);
      EXPECT_EQ(got->numbers, want->numbers);
      EXPECT_EQ(got->chars, want->chars);
      EXPECT_EQ(got->ends, want->ends);
    }
    // A member left out still fails on two kinds of value, as the general reading does.
    const std::string conflict = CubeAnswer(rows.substr(0, rows.size() - 1) + R"(,{"o.b":"yes"}])");
    EXPECT_FALSE(scanCubeAnswer(conflict, some).has_value());
    EXPECT_FALSE(General(conflict).has_value());
  }
}

TEST(CubeAnswerScannerTest, GeneratedAnswersInRanges) {
  // Many rows of Cube's usual forms, with the odd layout change, null and missing cell, and texts
  // that look like row boundaries, so that guessed range starts fall inside texts.
  const std::vector<std::string> texts = {R"("shipped")", R"("},{\"o.s\":\"x\"},{")",
                                          R"("a\"b")",    R"("caf\u00e9")",
                                          R"("")",        "null",
                                          R"("}, {")",    R"("naïve ✓")"};
  const std::vector<std::string> numbers = {R"("12.50")", R"("-7")", "3", "-0.5", "null"};
  std::mt19937 rng(41);
  auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
  for (int round = 0; round < 12; ++round) {
    const bool numbers_as_text = round % 4 == 3;  // then "o.n" holds only texts that do not read
    std::string rows = "[";
    const int n = 50 + static_cast<int>(rng() % 400);
    for (int r = 0; r < n; ++r) {
      if (r > 0) rows += rng() % 7 == 0 ? ", " : ",";
      if (rng() % 40 == 0) {
        rows += "null";
        continue;
      }
      std::string row = "{";
      auto add = [&](const char* key, const std::string& cell) {
        if (rng() % 12 == 0) return;
        if (row.size() > 1) row += ',';
        row += std::string("\"") + key + "\":" + cell;
      };
      if (rng() % 30 == 0) {
        add("o.c", numbers_as_text ? R"("n/a")" : pick(numbers));
        add("o.s", pick(texts));
      } else {
        add("o.s", pick(texts));
        add("o.at", rng() % 5 == 0 ? "null" : R"("2024-03-01T10:20:30.123")");
        add("o.c", numbers_as_text ? R"("n/a")" : "4");
      }
      add("o.n", numbers_as_text ? R"("none")" : pick({R"("12.50")", R"("-7")", "null"}));
      rows += row + "}";
    }
    rows += "]";
    SCOPED_TRACE(round);
    ExpectScannedAsGeneral(CubeAnswer(rows), true);
  }
}

}  // namespace
}  // namespace pkg::plugin
