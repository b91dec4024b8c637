/*
 * Checks the JSON form of query responses in both directions and the copies made through it.
 * Expected documents are compared as exact text, which also fixes member order and escaping. The
 * reader is driven by a table of small documents, each with a part of the error it must give. The
 * copy test then relies on both directions working together.
 */
#include "backend/response_json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "data/field.h"
#include "experimental/status/error_with_source.h"

namespace backend {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Builds a response with one frame holding a single field "n"; error and status keep their
// defaults.
DataResponse WithFrame(std::string name, std::vector<int64_t> values) {
  DataResponse r;
  r.Frames.push_back(data::NewFrame(std::move(name), data::NewField("n", std::nullopt, values)));
  return r;
}

TEST(ResponseJSONTest, DataResponseMembers) {
  struct Case {
    const char* name;
    DataResponse resp;
    std::string want;
  };
  std::vector<Case> cases;
  cases.push_back({"status 0, no error", DataResponse{}, R"({"status":200,"frames":[]})"});
  {
    // Status 0 is not valid, so it is derived from the error: the refused-connection trait gives
    // 502. The unset source is still written, as empty text.
    DataResponse r;
    r.Error = base::MakeError<base::SimpleError>(
        "dial tcp: connection refused", std::vector<base::Error>{}, base::kTraitConnRefused);
    cases.push_back(
        {"error, status 0", std::move(r),
         R"({"error":"dial tcp: connection refused","errorSource":"","status":502,"frames":[]})"});
  }
  {
    // The explicit 400 is kept. The characters <, > and & must come out as unicode escapes.
    DataResponse r;
    r.Error = base::NewError("bad <query> & more");
    r.ErrorSource = experimental::status::Source::Plugin();
    r.Status = StatusBadRequest;
    cases.push_back(
        {"error with status", std::move(r),
         R"({"error":"bad \u003cquery\u003e \u0026 more","errorSource":"plugin","status":400,"frames":[]})"});
  }
  {
    // 42 is invalid and there is no error to derive a status from, so the member is left out
    // entirely.
    DataResponse r;
    r.Status = Status(42);
    cases.push_back({"invalid status without error", std::move(r), R"({"frames":[]})"});
  }
  for (const auto& c : cases) {
    auto json = MarshalJSON(c.resp);
    ASSERT_TRUE(json.ok()) << c.name;
    EXPECT_EQ(*json, c.want) << c.name;
  }
}

TEST(ResponseJSONTest, ResultsInRefIdOrderAndBack) {
  QueryDataResponse resp;
  // B is inserted before A, yet the document must list A first because the map orders its keys.
  resp.Responses["B"] = WithFrame("b", {1, 2});
  resp.Responses["A"] = DataResponse{};
  resp.Responses["A"].Error = base::NewError("failed");
  resp.Responses["A"].ErrorSource = experimental::status::Source::Downstream();
  resp.Responses["A"].Status = StatusTimeout;
  auto json = MarshalJSON(resp);
  ASSERT_TRUE(json.ok());
  EXPECT_THAT(*json,
              StartsWith(R"({"results":{"A":{"error":"failed","errorSource":"downstream",)"
                         R"("status":504,"frames":[]},"B":{"status":200,"frames":[{"schema":)"));

  QueryDataResponse back;
  ASSERT_FALSE(UnmarshalJSON(*json, back));
  ASSERT_EQ(back.Responses.size(), 2u);
  EXPECT_EQ(back.Responses.at("A").Error.Message(), "failed");
  EXPECT_EQ(back.Responses.at("A").ErrorSource.Text(), "downstream");
  EXPECT_EQ(back.Responses.at("A").Status, StatusTimeout);
  const auto& b = back.Responses.at("B");
  ASSERT_EQ(b.Frames.size(), 1u);
  EXPECT_EQ(b.Frames[0]->Name, "b");
  EXPECT_EQ(b.Frames[0]->Rows(), 2);
  // B was stored with status 0 but written and read back as 200. Writing it again gives 200, so
  // the two documents match even though the structures differ.
  EXPECT_EQ(*MarshalJSON(back), *json);
}

TEST(ResponseJSONTest, ReaderRules) {
  struct Case {
    const char* json;
    // The prefix in the expected text tells which level refused the input: "bind l1" for the outer
    // object, "read results" for the map of entries, "bind l2" for one entry.
    std::string error;  // substring of the error; empty for success
  } cases[] = {
      {R"({"results":{}})", ""},
      {R"({"results":{"":{"status":200}}})", ""},
      {R"({"results":{},"extra":1})", "bind l1: unexpected field: extra"},
      {R"({"results":{},"results":{}})", "read results: already found results"},
      {R"({"results":{"A":{"status":200,"meta":{}}}})", "bind l2: unexpected field: meta"},
      {R"({"results":{"A":{"status":"200"}}})", "bind l2"},
      {R"({"results":{"A":{"status":9999999999}}})", "bind l2"},
      {R"({"results":{"A":{"frames":[{"schema":{"fields":[]},"bogus":1}]}}})",
       "unexpected field: bogus"},
      {R"({"results":{"A":{"frames":[null]}}})", ""},
      {R"({"results":)", "read results"},
  };
  for (const auto& c : cases) {
    QueryDataResponse resp;
    base::Error err = UnmarshalJSON(c.json, resp);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << c.json << ": " << err.Message();
    } else {
      ASSERT_TRUE(err) << c.json;
      EXPECT_THAT(err.Message(), HasSubstr(c.error)) << c.json;
    }
  }
  // An empty refId is a usable key, and the entry must be stored under it, not merely accepted.
  QueryDataResponse empty_key;
  ASSERT_FALSE(UnmarshalJSON(R"({"results":{"":{"status":201}}})", empty_key));
  EXPECT_EQ(empty_key.Responses.at("").Status, Status(201));
}

TEST(ResponseJSONTest, DeepCopy) {
  QueryDataResponse resp;
  resp.Responses["A"] = WithFrame("a", {7});
  // The wrapped error's text is just "x", and the source is set separately because the JSON form
  // takes it from ErrorSource, not from the error.
  resp.Responses["A"].Error = experimental::status::DownstreamError(base::NewError("x"));
  resp.Responses["A"].ErrorSource = experimental::status::Source::Downstream();
  auto copy = DeepCopy(&resp);
  ASSERT_NE(copy, nullptr);
  const auto& a = copy->Responses.at("A");
  EXPECT_EQ(a.Error.Message(), "x");
  EXPECT_EQ(a.ErrorSource.Text(), "downstream");
  // The copy is the JSON form read back: status completed, frames independent.
  EXPECT_EQ(a.Status, StatusInternal);
  ASSERT_EQ(a.Frames.size(), 1u);
  // Different addresses show that the frame is not shared, and renaming the original must leave
  // the copy's name at "a".
  EXPECT_NE(a.Frames[0].get(), resp.Responses["A"].Frames[0].get());
  resp.Responses["A"].Frames[0]->Name = "changed";
  EXPECT_EQ(a.Frames[0]->Name, "a");
  // The cast selects the pointer overload of DeepCopy.
  EXPECT_EQ(DeepCopy(static_cast<const QueryDataResponse*>(nullptr)), nullptr);

  // A response that cannot be written copies as an empty one.
  DataResponse bad;
  bad.Frames.push_back(data::NewFrame(
      "f", data::NewField("v", std::nullopt,
                          std::vector<double>{std::numeric_limits<double>::quiet_NaN()})));
  auto written = MarshalJSON(bad);
  // JSON has no number for NaN. The checks apply only if the writer refuses it; if it finds a form
  // for it, there is no failed copy to examine.
  if (!written.ok()) {
    DataResponse c = DeepCopy(bad);
    EXPECT_TRUE(c.Frames.empty());
    EXPECT_FALSE(c.Error);
    EXPECT_EQ(c.Status, Status(0));
  }
}

}  // namespace
}  // namespace backend
