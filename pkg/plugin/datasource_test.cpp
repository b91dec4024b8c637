/*
 * Drives the data source against a local development server and checks what comes back to the host
 * as well as what reached Cube. The fixture starts a fresh server before each test; Script queues
 * answers that later requests to the given path use up in order, and Requests shows what arrived.
 * Health and Query wrap one call each on the fixture's data source, so the calls of a test share
 * its connections and cached tokens. The last test goes on past the query and encodes the
 * resulting frame as Arrow and as JSON.
 */
#include "pkg/plugin/datasource.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "data/frame.h"
#include "internal/arrowipc/arrow_reader_peer.h"
#include "pkg/plugin/testing_support_test.h"
#include "tools/cube-devserver/auth.h"

namespace pkg::plugin {
namespace {

using ::testing::HasSubstr;
using testing::PluginContextFor;
using tools::cube_devserver::DevServer;
using tools::cube_devserver::Fault;
using tools::cube_devserver::ServerOptions;
using tools::cube_devserver::StatusFault;

// The hints are spelled out again because those in health.cpp are local to that file; a change of
// wording there has to be repeated here.
constexpr char kReview[] =
    ". \xE2\x84\xB9\xEF\xB8\x8F Visit the Data Model tab to review or update your data model";
// Expected only when the meta answer decodes and lists no cubes; an answer that cannot be decoded
// gets kReview.
constexpr char kEmpty[] =
    ". \xE2\x84\xB9\xEF\xB8\x8F No data model found yet \xE2\x80\x94 visit the Data Model tab to "
    "get started";

class DatasourceTest : public ::testing::Test {
 protected:
  // SetUp has already started a server with default options, so a test that calls this again
  // replaces it. Contexts made before then still carry the former server's address and must be
  // built anew.
  void Start(ServerOptions options = {}) {
    server_ = std::make_unique<DevServer>(std::move(options));
    ASSERT_FALSE(server_->Start());
  }
  void SetUp() override { Start(); }

  // The address ends in a slash on purpose of the join: requests must still arrive at
  // /cubejs-api/v1/..., without a doubled slash. The type is pasted into the JSON unescaped, so it
  // must not contain quotes or backslashes.
  backend::PluginContext Context(std::string type,
                                 std::map<std::string, std::string> secrets = {}) {
    return PluginContextFor(server_->URL() + "/", R"({"deploymentType":")" + type + R"("})",
                            std::move(secrets));
  }
  // A failed check is still an ok Result whose Status is kError, so an error here fails the test
  // whatever the message would have been.
  backend::CheckHealthResult Health(const backend::PluginContext& pc) {
    backend::CheckHealthRequest req;
    req.PluginContext = pc;
    auto r = c_.ds.CheckHealth(base::Context(), req);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : backend::CheckHealthResult{};
  }
  // Sends one query under refId "A" and hands back its response. The query's own failure stays in
  // the response's Error for the caller to examine; only a failure of the whole request is
  // reported here.
  backend::DataResponse Query(std::string json, const backend::PluginContext& pc) {
    backend::DataQuery q;
    q.RefID = "A";
    q.JSON = std::move(json);
    backend::QueryDataRequest req;
    req.PluginContext = pc;
    req.Queries.push_back(std::move(q));
    auto resp = c_.ds.QueryData(base::Context(), req);
    EXPECT_TRUE(resp.ok());
    if (!resp.ok()) return {};
    return std::move((*resp)->Responses["A"]);
  }

  std::unique_ptr<DevServer> server_;
  // The data source under test together with the sink that collects its log records; both last for
  // one test, so record counts add up over its calls.
  testing::CapturedDatasource c_;
};

// Walks through the successful outcomes: the deployment type decides whether authentication is
// mentioned, and the meta body decides which hint follows.
TEST_F(DatasourceTest, HealthMessagesPerDeploymentType) {
  auto dev = Health(Context("self-hosted-dev"));
  EXPECT_EQ(dev.Status, backend::HealthStatus::kOk);
  EXPECT_EQ(dev.Message, std::string("Successfully connected to Cube API") + kReview);
  EXPECT_TRUE(dev.JSONDetails.empty());
  EXPECT_EQ(server_->Requests().back().content_type, "");  // no Content-Type on this one

  // An empty cube list is a valid answer, so the status stays kOk and only the hint changes.
  server_->Script({StatusFault("/cubejs-api/v1/meta", 200, R"({"cubes":[]})")});
  auto empty = Health(Context("cloud", {{"apiKey", "k"}}));
  EXPECT_EQ(empty.Status, backend::HealthStatus::kOk);
  EXPECT_EQ(empty.Message,
            std::string("Successfully connected to Cube API and verified authentication") + kEmpty);
  EXPECT_EQ(server_->Requests().back().authorization_scheme, "Bearer");

  // Status 200 alone makes the check succeed. A body that is not JSON merely rules out the claim
  // that no model exists, hence the review hint.
  server_->Script({StatusFault("/cubejs-api/v1/meta", 200, "not json", "text/plain")});
  EXPECT_EQ(
      Health(Context("cloud", {{"apiKey", "k"}})).Message,
      std::string("Successfully connected to Cube API and verified authentication") + kReview);
  // A meta answer that does not decode in full counts as not decoding.
  server_->Script(
      {StatusFault("/cubejs-api/v1/meta", 200, R"({"cubes":[],"x":1})"),
       StatusFault("/cubejs-api/v1/meta", 200, R"({"cubes":[{"measures":[{"format":7}]}]})")});
  // The unknown member "x" does not stop the decoding, so the list is known to be empty.
  EXPECT_EQ(Health(Context("self-hosted-dev")).Message,
            std::string("Successfully connected to Cube API") + kEmpty);
  // Here the number 7 stands where "format" cannot take one; decoding fails and the review hint
  // appears.
  EXPECT_EQ(Health(Context("self-hosted-dev")).Message,
            std::string("Successfully connected to Cube API") + kReview);
}

// Covers the failures in the order CheckHealth can meet them: refused answers first, then settings
// that stop the request from being sent, and last a server that cannot be reached.
TEST_F(DatasourceTest, HealthFailures) {
  // Each of the next three checks uses up one of these answers, so their order must match the
  // calls below.
  server_->Script({StatusFault("/cubejs-api/v1/meta", 401, "{}"),
                   StatusFault("/cubejs-api/v1/meta", 403, "{}"),
                   StatusFault("/cubejs-api/v1/meta", 404, "<html><body>Not Found</body></html>",
                               "text/html")});
  auto h401 = Health(Context("self-hosted", {{"apiSecret", "s"}}));
  EXPECT_EQ(h401.Status, backend::HealthStatus::kError);
  EXPECT_EQ(h401.Message, "Authentication failed: Invalid credentials for self-hosted deployment");
  EXPECT_EQ(Health(Context("cloud", {{"apiKey", "k"}})).Message,
            "Authentication failed: Invalid credentials for cloud deployment");
  EXPECT_EQ(Health(Context("self-hosted-dev")).Message,
            "Cube API returned status 404: <html><body>Not Found</body></html>");

  // A missing key is noticed while the request is being authorised. The unchanged request count
  // shows that nothing was sent.
  size_t before = server_->Requests().size();
  auto no_key = Health(Context("cloud"));
  EXPECT_EQ(no_key.Status, backend::HealthStatus::kError);
  EXPECT_EQ(no_key.Message, "API key is required for Cube Cloud deployments");
  EXPECT_EQ(server_->Requests().size(), before);

  // These settings lack the API key as well as the address; the message shows that the address is
  // checked first.
  EXPECT_EQ(Health(PluginContextFor("", R"({"deploymentType":"cloud"})")).Message,
            "Cube API URL is required");
  EXPECT_EQ(Health(PluginContextFor(server_->URL(), "{}")).Message, "deployment type is required");
  // Nothing is expected to listen on port 1 of the loopback address, so the connection is refused
  // at once. The message holds the whole chain from the request down to the dial.
  EXPECT_EQ(
      Health(PluginContextFor("http://127.0.0.1:1", R"({"deploymentType":"self-hosted-dev"})"))
          .Message,
      "Failed to connect to Cube API: Get \"http://127.0.0.1:1/cubejs-api/v1/meta\": dial "
      "tcp 127.0.0.1:1: connect: connection refused");
}

// This server checks tokens against its own secret, unlike the scripted answers elsewhere, so a
// wrongly signed token would be refused.
TEST_F(DatasourceTest, SignedTokensPassARealCheck) {
  ServerOptions options;
  options.auth.api_secret = "dev-secret";
  Start(options);
  EXPECT_EQ(Health(Context("self-hosted", {{"apiSecret", "dev-secret"}})).Status,
            backend::HealthStatus::kOk);
  // A second instance has a token cache of its own, so nothing signed for the right secret can
  // help the wrong one.
  testing::CapturedDatasource other;
  backend::CheckHealthRequest req;
  req.PluginContext = Context("self-hosted", {{"apiSecret", "wrong"}});
  EXPECT_EQ(other.ds.CheckHealth(base::Context(), req)->Message,
            "Authentication failed: Invalid credentials for self-hosted deployment");
  // Back on the first instance, the load request has to pass the same check as the meta request
  // did.
  auto r = Query(R"({"measures":["orders.count"]})",
                 Context("self-hosted", {{"apiSecret", "dev-secret"}}));
  EXPECT_FALSE(r.Error) << r.Error.Message();
}

TEST_F(DatasourceTest, QueryFailuresCarryTheirStatus) {
  auto pc = Context("self-hosted-dev");
  struct Case {
    std::string json;
    std::string message;
    int status;
  };
  // No text, malformed text, a number among the measure names and a fractional limit all count as
  // the caller's mistake, hence 400. The parser's own wording after the prefix is left open.
  const Case cases[] = {
      {"", "Query JSON is required", 400},
      {"{not json", "Invalid query JSON: ", 400},
      {R"({"measures":[7]})", "Invalid query JSON: ", 400},
      {R"({"limit":2.5})", "Invalid query JSON: ", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = Query(c.json, pc);
    ASSERT_TRUE(r.Error);
    EXPECT_THAT(r.Error.Message(), ::testing::StartsWith(c.message));
    EXPECT_EQ(r.Status, c.status);
    EXPECT_TRUE(r.Frames.empty());
  }
  auto no_type = Query(R"({"measures":["orders.count"]})", PluginContextFor(server_->URL(), "{}"));
  // Credentials are checked when the load is sent, so this is a load failure.
  EXPECT_EQ(no_type.Error.Message(), "failed to add auth headers: deployment type is required");
  EXPECT_EQ(no_type.Status, 500);
  // A retry count given as text fails when the settings are read, which counts as a bad request,
  // whereas the missing deployment type above ends in 500.
  auto bad_settings = Query(R"({"measures":["orders.count"]})",
                            PluginContextFor(server_->URL(), R"({"networkErrorRetries":"x"})"));
  EXPECT_THAT(bad_settings.Error.Message(), HasSubstr("could not unmarshal PluginSettings json: "));
  EXPECT_EQ(bad_settings.Status, 400);

  // Earlier queries in this test may have logged the same message, so only the increase is
  // checked: one record for each of the two failed loads below.
  size_t logged = c_.sink->Records("Failed to fetch data from Cube API").size();
  // Cube's 403 is passed on as the response's status. 600 is no HTTP status, and the host gets 500
  // in its place.
  server_->Script({StatusFault("/cubejs-api/v1/load", 403, R"({"error":"forbidden"})"),
                   StatusFault("/cubejs-api/v1/load", 600, "odd")});
  auto forbidden = Query(R"({"measures":["orders.count"]})", pc);
  EXPECT_EQ(forbidden.Error.Message(),
            R"(Cube API request failed with status 403: {"error":"forbidden"})");
  EXPECT_EQ(forbidden.Status, 403);
  EXPECT_EQ(Query(R"({"measures":["orders.count"]})", pc).Status, 500);
  EXPECT_EQ(c_.sink->Records("Failed to fetch data from Cube API").size(), logged + 2);

  // Cube's own refusal of a query it cannot answer.
  auto unknown = Query(R"({"measures":["nope.count"]})", pc);
  EXPECT_EQ(unknown.Status, 400);
  EXPECT_THAT(unknown.Error.Message(), HasSubstr("Cube API request failed with status 400: "));
}

TEST_F(DatasourceTest, OnlyForwardedMembersReachCube) {
  auto pc = Context("self-hosted-dev");
  auto r = Query(R"({"refId":"A","measures":[],"dimensions":[],"limit":null,"order":null,)"
                 R"("filters":[],"datasource":{"type":"cube"}})",
                 pc);
  // Empty lists, nulls and the host's own members (refId, datasource) are all dropped, which
  // leaves an empty object.
  EXPECT_EQ(server_->Requests().back().query, "{}");
  auto records = c_.sink->Records("Full JSON structure");
  // Just one query has run so far, so one record is expected; the queries below would add to the
  // count.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].Find("structure")->is_object());
  Query(R"({"measures":["orders.count"],"order":{"orders.count":"desc"},"limit":5})", pc);
  // The members arrive in alphabetical order, not in the order written: "order" came before
  // "limit" in the query but follows "measures" here.
  EXPECT_EQ(server_->Requests().back().query,
            R"({"limit":5,"measures":["orders.count"],"order":{"orders.count":"desc"}})");
  // Numbers reach Cube in the form they were written in, big integers included.
  auto numbers =
      Query(R"({"measures":["orders.count"],"filters":[{"member":"orders.count","operator":"gt",)"
            R"("values":[1e20,-0.0,100000000000000000000,0.10]}],"limit":7})",
            pc);
  // Had the values gone through a double, 0.10 would have lost its last zero; the text match
  // catches such a change.
  EXPECT_EQ(server_->Requests().back().query,
            R"({"filters":[{"member":"orders.count","operator":"gt","values":[1e20,-0.0,)"
            R"(100000000000000000000,0.10]}],"limit":7,"measures":["orders.count"]})");
  // The limit must be written as an integer that fits 64 bits. 1e2 equals 100 but has an exponent,
  // and 100000000000000000000 exceeds the largest value, 9223372036854775807.
  for (const char* bad : {R"({"limit":1e2})", R"({"limit":100000000000000000000})"}) {
    auto r = Query(bad, pc);
    EXPECT_EQ(r.Status, 400) << bad;
    EXPECT_EQ(r.Error.Message().rfind("Invalid query JSON: cannot decode number ", 0), 0u)
        << r.Error.Message();
  }
}

TEST_F(DatasourceTest, QueriesOfOneRequestAreAnsweredOneByOne) {
  backend::QueryDataRequest req;
  req.PluginContext = Context("self-hosted-dev");
  backend::DataQuery bad;
  bad.RefID = "A";
  bad.JSON = R"({"measures":["nope.count"]})";
  backend::DataQuery good;
  good.RefID = "B";
  good.JSON = R"({"measures":["orders.count"],"dimensions":["orders.status"]})";
  backend::DataQuery later;
  later.RefID = "B";
  later.JSON = R"({"measures":["orders.totalAmount"]})";
  // The failing query comes first, so an answer for "B" proves that the others still run. Three
  // queries with two distinct refIds give two responses.
  req.Queries = {bad, good, later};
  auto resp = c_.ds.QueryData(base::Context(), req);
  ASSERT_TRUE(resp.ok());
  const auto& responses = (*resp)->Responses;
  ASSERT_EQ(responses.size(), 2u);
  EXPECT_TRUE(responses.at("A").Error);
  const auto& b = responses.at("B");
  EXPECT_FALSE(b.Error);
  // Success leaves the status at zero; it is not set to 200.
  EXPECT_EQ(b.Status, 0);
  ASSERT_EQ(b.Frames.size(), 1u);
  // The later query with the same refId wins.
  ASSERT_EQ(b.Frames[0]->Fields.size(), 1u);
  EXPECT_EQ(b.Frames[0]->Fields[0]->Name, "orders.totalAmount");
  EXPECT_EQ(b.Frames[0]->Fields[0]->Config->Unit, "currencyEUR");
}

// Instants beyond what Arrow's 64-bit nanoseconds hold stay intact up to the frame; both
// encodings write them as null and say so in a warning notice.
TEST_F(DatasourceTest, InstantsOutsideTheEncodableRangeBecomeNullsWithANotice) {
  // The dates sit on both sides of each limit. 2262-04-11 begins 9223286400 seconds after 1970,
  // and the limit of 9223372036.854775807 seconds falls at 23:47:16 that day, so this midnight
  // fits and the next does not. At the lower end the limit falls at 00:12:43 on 1677-09-21, so
  // that midnight is already too early and the following one fits.
  struct Case {
    const char* text;
    const char* arrow;  // the stored nanoseconds, or nullptr for a null cell
    const char* json;   // the written milliseconds
  } cases[] = {
      {"0001-01-01", nullptr, "null"},
      {"1677-09-21", nullptr, "null"},
      {"1677-09-22", "-9223286400000000000", "-9223286400000"},
      {"2024-03-01T00:00:00.000", "1709251200000000000", "1709251200000"},
      {"2262-04-11", "9223286400000000000", "9223286400000"},
      {"2262-04-12", nullptr, "null"},
      {"9999-12-31", nullptr, "null"},
      {"9999-12-31T23:59:59.999Z", nullptr, "null"},
  };
  std::string rows;
  for (const Case& c : cases) {
    rows += std::string(rows.empty() ? "" : ",") + R"({"orders.createdAt":")" + c.text + R"("})";
  }
  server_->Script({StatusFault("/cubejs-api/v1/load", 200,
                               R"({"data":[)" + rows +
                                   R"(],"annotation":{"dimensions":)"
                                   R"({"orders.createdAt":{"type":"time"}}}})")});
  auto r = Query(R"({"dimensions":["orders.createdAt"]})", Context("self-hosted-dev"));
  ASSERT_FALSE(r.Error) << r.Error.Message();
  ASSERT_EQ(r.Frames.size(), 1u);
  const data::Frame& frame = *r.Frames[0];
  // The frame itself keeps every instant.
  const auto& cells = frame.Fields[0]->NullableElements<base::Time>();
  ASSERT_EQ(cells.size(), std::size(cases));
  // Indexes 0 and 7 are the first and last rows of the table above, the two extremes.
  EXPECT_EQ(base::FormatRFC3339Nano(*cells[0]), "0001-01-01T00:00:00Z");
  EXPECT_EQ(base::FormatRFC3339Nano(*cells[7]), "9999-12-31T23:59:59.999Z");
  // The notice belongs to the encoded output, so the frame carries no metadata of its own.
  EXPECT_EQ(frame.Meta, nullptr);

  // Five of the eight rows are out of range: 0001, 1677-09-21, 2262-04-12 and the two of 9999.
  const std::string notice =
      R"({"severity":"warning","text":"field \"orders.createdAt\": 5 values lie outside )"
      R"(1677-09-21T00:12:43.145224192Z to 2262-04-11T23:47:16.854775807Z and are shown as )"
      R"(null"})";
  auto arrow = frame.MarshalArrow();
  ASSERT_TRUE(arrow.ok()) << arrow.error().Message();
  auto dump = internal::arrowipc::ReadWithPeer(*arrow);
  ASSERT_TRUE(dump.ok()) << dump.error().Message();
  EXPECT_EQ(dump->Find("schema")->Find("metadata")->Find("meta")->as_string(),
            R"({"typeVersion":[0,0],"notices":[)" + notice + "]}");
  const auto& column = dump->Find("columns")->as_array()[0].as_array();
  ASSERT_EQ(column.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].text);
    if (cases[i].arrow == nullptr) {
      EXPECT_TRUE(column[i].is_null());
    } else {
      EXPECT_EQ(column[i].as_string(), cases[i].arrow);
    }
  }

  // The same frame is encoded a second time. A single notice in the output shows that MarshalArrow
  // did not leave its own behind in the frame.
  auto json = frame.MarshalJSON();
  ASSERT_TRUE(json.ok()) << json.error().Message();
  std::string values;
  // JSON carries milliseconds, so 1709251200000000000 becomes 1709251200000. The last instant of
  // 9999 would fit as 253402300799999, yet it is null here too, so that both encodings show the
  // same cells.
  for (const Case& c : cases) values += std::string(values.empty() ? "" : ",") + c.json;
  EXPECT_EQ(*json, R"({"schema":{"name":"response","meta":{"typeVersion":[0,0],"notices":[)" +
                       notice +
                       R"(]},"fields":[{"name":"orders.createdAt","type":"time",)"
                       R"("typeInfo":{"frame":"time.Time","nullable":true},)"
                       R"("config":{"filterable":true}}]},"data":{"values":[[)" +
                       values + "]]}}");
}

}  // namespace
}  // namespace pkg::plugin
