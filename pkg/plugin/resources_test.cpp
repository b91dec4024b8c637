// The editor resources against a development server on loopback: the answers of every route and
// their failures, with Cube's answers in the shapes that must work and in the many that must
// not crash.
#include "pkg/plugin/resources.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/httpclient/url.h"
#include "pkg/plugin/datasource.h"
#include "pkg/plugin/testing_support_test.h"

namespace pkg::plugin {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using tools::cube_devserver::DevServer;
using tools::cube_devserver::Fault;
using tools::cube_devserver::StatusFault;
namespace http = backend::httpclient;

using Headers = std::map<std::string, std::vector<std::string>>;
// ExpectJSON compares the whole map with this, so an additional header fails as well.
const Headers kJSONHeaders = {{"Content-Type", {"application/json"}}};

// Nothing listens there: every request fails without an answer.
constexpr char kRefusingURL[] = "http://127.0.0.1:1";

// Stands in for the host's side of the stream: it keeps a copy of each answer and returns a result
// the test can choose.
class Collect : public backend::CallResourceResponseSender {
 public:
  base::Error Send(const backend::CallResourceResponse& resp) override {
    // The answer is recorded even when fail is set, so a test could still see what the handler
    // tried to send.
    sent.push_back(resp);
    return fail;
  }
  std::vector<backend::CallResourceResponse> sent;
  // No error by default; setting it makes the sender behave like a stream that is already closed.
  base::Error fail;
};

// One resource call. An empty url means the path is used as the URL, and an unset role means the
// request has no user.
struct Call {
  std::string path{};
  std::string url{};
  std::string method = "GET";
  std::string body{};
  std::optional<std::string> role{};
};

// Calls the data source's CallResource directly, in this process, against a development server of
// its own for each test. The logs go to a sink that can be searched by message at once, without
// waiting.
class ResourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A new server for each test, so the list of requests starts empty and tests may check it as a
    // whole.
    server_ = std::make_unique<DevServer>(tools::cube_devserver::ServerOptions{});
    ASSERT_FALSE(server_->Start());
    // Built only now because the server's address is not known before it has started. Tests assign
    // another context to reach a different address or to use other settings.
    plugin_context_ =
        testing::PluginContextFor(server_->URL(), R"({"deploymentType":"self-hosted-dev"})");
  }

  // Makes the call and returns its answer, checking on the way that the handler reported no error
  // and sent exactly one response. Handlers turn their failures into answers, so this holds for
  // the error cases too.
  backend::CallResourceResponse Send(const Call& call) {
    backend::CallResourceRequest req;
    req.PluginContext = plugin_context_;
    // The user is set on the request's copy of the context, so a role given in one call does not
    // carry over to the next.
    if (call.role) {
      backend::User user;
      user.Login = "u";
      user.Role = *call.role;
      req.PluginContext.User = user;
    }
    req.Path = call.path;
    req.Method = call.method;
    req.URL = call.url.empty() ? call.path : call.url;
    req.Body = call.body;
    Collect sender;
    base::Error err = c_.ds.CallResource(base::Context(), req, sender);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(sender.sent.size(), 1u) << call.path;
    // The check above does not stop the test, so an empty list has to be handled here before
    // front() is called.
    return sender.sent.empty() ? backend::CallResourceResponse{} : sender.sent.front();
  }

  // Expects an answer with the JSON header.
  void ExpectJSON(const backend::CallResourceResponse& r, int status, std::string_view body) {
    // Prints the body when the status is wrong, since the error text there usually tells why.
    EXPECT_EQ(r.Status, status) << r.Body;
    EXPECT_EQ(r.Body, body);
    EXPECT_EQ(r.Headers, kJSONHeaders);
  }

  // The query parameter of the latest request Cube received, or an empty string if there was none.
  // Earlier requests are ignored, so call it right after the call in question.
  std::string LastQuery() {
    auto requests = server_->Requests();
    return requests.empty() ? "" : requests.back().query;
  }

  // The "error" attribute of the only record with this message.
  std::string LoggedError(std::string_view message) {
    // Expects the message to have been logged exactly once in the whole test; for repeated
    // failures use the sink's records directly.
    auto records = c_.sink->Records(message);
    EXPECT_EQ(records.size(), 1u) << message;
    if (records.empty()) return "";
    const auto* err = records.front().Find("error");
    // An attribute that is missing or is not text gives an empty string, which then fails the
    // caller's comparison.
    return err && err->is_string() ? err->as_string() : "";
  }

  // Declared before c_ and therefore destroyed after it, so the server outlives the data source
  // that talks to it.
  std::unique_ptr<DevServer> server_;
  // A failed load is final here; the retries have tests of their own.
  testing::CapturedDatasource c_{{.maxNetworkRetries = 0}};
  // Copied into each request by Send. A test that replaces it affects its own later calls as well,
  // and must restore it if those need the server.
  backend::PluginContext plugin_context_;
};

// Routes match on the exact text: a leading or trailing slash, a trailing space or different
// capitals miss. The URL is set to "x" because Send would otherwise take it from the path, which
// is empty in one of the cases.
TEST_F(ResourcesTest, PathsMatchExactlyAndUnknownOnesAnswer404WithoutHeaders) {
  for (const char* path : {"/metadata", "Metadata", "metadata/", "", "tag-values ", "SQL",
                           "playground/files", "generate-schema/"}) {
    auto r = Send({.path = path, .url = "x"});
    EXPECT_EQ(r.Status, 404) << path;
    EXPECT_EQ(r.Body, R"({"error": "not found"})") << path;
    EXPECT_TRUE(r.Headers.empty()) << path;
  }
  // An unknown path must be refused before Cube is asked anything.
  EXPECT_TRUE(server_->Requests().empty());
}

// The role must equal "Admin" to the letter, so "admin" and "Admin " get 403 as no user does. The
// method is just as strict: an admin's "post" gets 405.
TEST_F(ResourcesTest, SchemaGenerationIsForAdminsOnlyAndOnlyWithPost) {
  const std::string body = R"({"format":"yaml","tables":[["public","orders"]]})";
  struct Case {
    // No value means a request without a user, while "" is a user with an empty role. Both are
    // refused, but they reach the check in different ways.
    std::optional<std::string> role;
    std::string method;
    int status;
  } cases[] = {
      {std::nullopt, "POST", 403}, {"Viewer", "POST", 403}, {"Editor", "POST", 403},
      {"admin", "POST", 403},      {"Admin ", "POST", 403}, {"", "POST", 403},
      {"Admin", "GET", 405},       {"Admin", "post", 405},  {"Admin", "POST", 200},
  };
  for (const auto& c : cases) {
    // The body is the same valid one throughout, so only the role and the method decide the
    // outcome.
    auto r = Send({.path = "generate-schema", .method = c.method, .body = body, .role = c.role});
    EXPECT_EQ(r.Status, c.status) << c.role.value_or("(no user)") << " " << c.method;
    EXPECT_EQ(r.Headers, kJSONHeaders);
    if (c.status == 403) {
      EXPECT_EQ(r.Body, R"({"error":"access denied"})");
    } else if (c.status == 405) {
      EXPECT_EQ(r.Body, R"({"error":"method not allowed"})");
    }
  }
  // Only the admin's POST reached Cube.
  ASSERT_EQ(server_->Requests().size(), 1u);
  EXPECT_EQ(server_->Requests()[0].path, "/playground/generate-schema");
}

// Tests both overloads without a call: the one that takes an error uses its text, the other its
// message as given.
TEST_F(ResourcesTest, ErrorAnswersAreCompactJSON) {
  auto r = jsonErrorResponse(502, base::NewError("a \"quoted\" <tag> & more"));
  ExpectJSON(r, 502, R"({"error":"a \"quoted\" \u003ctag\u003e \u0026 more"})");
  ExpectJSON(jsonErrorResponse(400, "bad"), 400, R"({"error":"bad"})");
}

// When the answer cannot be delivered, the handler must hand the sender's own error back to its
// caller. Send cannot be used here, because it expects the handler to succeed.
TEST_F(ResourcesTest, TheSendersErrorIsTheHandlersResult) {
  backend::CallResourceRequest req;
  req.PluginContext = plugin_context_;
  Collect sender;
  sender.fail = base::NewError("stream closed");
  // One path for each way of answering: a success, an unknown route, a refusal for want of a user
  // and a missing key parameter.
  for (const char* path : {"metadata", "nowhere", "generate-schema", "tag-values"}) {
    req.Path = path;
    req.URL = path;
    base::Error err = c_.ds.CallResource(base::Context(), req, sender);
    EXPECT_EQ(err, sender.fail) << path;
  }
}

// -- metadata -------------------------------------------------------------------------------

TEST_F(ResourcesTest, MetadataOffersTheViewsMembersOnce) {
  // The cube named raw is left out because only views count. The second view's shared.region and
  // sales.total are dropped, since the first view already offered them. Dimensions and measures
  // are told apart, so shared.region may still appear once in each list.
  server_->Script({StatusFault("/cubejs-api/v1/meta", 200, R"({"cubes":[
    {"name":"raw","type":"cube","dimensions":[{"name":"raw.id","type":"number"}],
     "measures":[{"name":"raw.count","type":"number"}]},
    {"name":"sales","title":"Sales","type":"view",
     "dimensions":[{"name":"shared.region","title":"T","shortTitle":"S","type":"string",
                    "description":"Where"},
                   {"name":"sales.day","type":"time","description":""}],
     "measures":[{"name":"sales.total","type":"number","format":"currency","currency":"EUR",
                  "description":"Sum"},
                 {"name":"sales.avg","type":"number",
                  "format":{"type":"custom-numeric","value":".2f","alias":"number_2"}},
                 {"name":"shared.region","type":"count"}]},
    {"name":"returns","type":"view",
     "dimensions":[{"name":"shared.region","type":"number","description":"Other"},
                   {"name":"returns.reason","type":"string"}],
     "measures":[{"name":"sales.total","type":"number","format":"percent"}]}
  ]})")});
  auto r = Send({.path = "metadata"});
  // The label is the member's name although a title and a short title were given, and the empty
  // description of sales.day is left out. A format given as an object shrinks to its alias,
  // number_2.
  ExpectJSON(
      r, 200,
      R"({"dimensions":[)"
      R"({"label":"shared.region","value":"shared.region","type":"string","description":"Where","cube":"sales"},)"
      R"({"label":"sales.day","value":"sales.day","type":"time","cube":"sales"},)"
      R"({"label":"returns.reason","value":"returns.reason","type":"string","cube":"returns"}],)"
      R"("measures":[)"
      R"({"label":"sales.total","value":"sales.total","type":"number","description":"Sum","format":"currency","currency":"EUR","cube":"sales"},)"
      R"({"label":"sales.avg","value":"sales.avg","type":"number","format":"number_2","cube":"sales"},)"
      R"({"label":"shared.region","value":"shared.region","type":"count","cube":"sales"}]})");
  // The counts are taken after duplicates are removed: the two views list four dimensions and four
  // measures, and three of each remain.
  auto debug = c_.sink->Records("Extracted metadata from views");
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_EQ(debug[0].Find("views")->as_number(), 2);
  EXPECT_EQ(debug[0].Find("dimensions")->as_number(), 3);
  EXPECT_EQ(debug[0].Find("measures")->as_number(), 3);
  EXPECT_EQ(debug[0].Find("@level")->as_string(), "debug");
  EXPECT_EQ(server_->Requests().back().content_type, "application/json");
}

// The same rule against the development server's own model, where the members are not known here.
// It is enough that each one names a view as its cube.
TEST_F(ResourcesTest, MetadataFromTheBuiltInModelTakesViewsOnly) {
  auto r = Send({.path = "metadata"});
  ASSERT_EQ(r.Status, 200) << r.Body;
  auto doc = base::json::Parse(r.Body);
  ASSERT_TRUE(doc.ok());
  for (const char* list : {"dimensions", "measures"}) {
    // An empty list would let the loop below pass without checking anything.
    ASSERT_FALSE(doc->Find(list)->as_array().empty()) << list;
    for (const auto& o : doc->Find(list)->as_array()) {
      EXPECT_THAT(o.Find("cube")->as_string(), HasSubstr("_view"));
    }
  }
}

// Missing or null cubes, and even a null document, mean no views and not a failure. The type is
// compared with its capitals, so "View" does not count as a view. Both lists must then be [] and
// not null, since the body is compared as text.
TEST_F(ResourcesTest, MetadataWithoutViewsIsTwoEmptyLists) {
  for (const char* body : {R"({"cubes":[]})", R"({"cubes":null})", "{}", "null",
                           R"({"cubes":[{"name":"c","type":"cube","dimensions":[{"name":"c.a"}]},)"
                           R"({"name":"v","type":"View","dimensions":[{"name":"v.a"}]}]})"}) {
    server_->Script({StatusFault("/cubejs-api/v1/meta", 200, body)});
    ExpectJSON(Send({.path = "metadata"}), 200, R"({"dimensions":[],"measures":[]})");
  }
}

// The caller gets the same fixed message whatever went wrong; the reason goes to the log alone. A
// change that puts the cause into the answer breaks this test.
TEST_F(ResourcesTest, MetadataFailuresHideTheirReason) {
  // Pairs what Cube answers with a part of the error that must be logged for it: a refusal, text
  // that is not JSON, and JSON that has the wrong type at different depths.
  struct Case {
    Fault fault;
    std::string logged;
  } cases[] = {
      {StatusFault("/cubejs-api/v1/meta", 401, "no entry"),
       "API request failed with status 401: no entry"},
      {StatusFault("/cubejs-api/v1/meta", 200, "<html>"),
       "failed to parse API response: invalid JSON"},
      {StatusFault("/cubejs-api/v1/meta", 200, "[1]"),
       "failed to parse API response: cannot decode"},
      {StatusFault("/cubejs-api/v1/meta", 200, R"({"cubes":{}})"),
       "cannot decode object into list"},
      {StatusFault("/cubejs-api/v1/meta", 200, R"({"cubes":[5]})"),
       "cannot decode number into a cube"},
      {StatusFault("/cubejs-api/v1/meta", 200, R"({"cubes":[{"dimensions":[{"name":1}]}]})"),
       "cannot decode number into text"},
      {StatusFault("/cubejs-api/v1/meta", 200, R"({"cubes":[{"measures":[{"format":5}]}]})"),
       "failed to parse API response"},
  };
  for (const auto& c : cases) {
    server_->Script({c.fault});
    ExpectJSON(Send({.path = "metadata"}), 500,
               R"({"error":"failed to fetch metadata from Cube API"})");
  }
  // The last failure has no answer from Cube at all, so it needs an address where nothing listens
  // instead of a scripted response.
  plugin_context_ =
      testing::PluginContextFor(kRefusingURL, R"({"deploymentType":"self-hosted-dev"})");
  ExpectJSON(Send({.path = "metadata"}), 500,
             R"({"error":"failed to fetch metadata from Cube API"})");
  auto records = c_.sink->Records("Failed to fetch cube metadata");
  // One record for each failure, in the order of the calls, which lets the loop below match
  // records[i] with cases[i]. The extra one is the refused connection.
  ASSERT_EQ(records.size(), std::size(cases) + 1);
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_THAT(records[i].Find("error")->as_string(), HasSubstr(cases[i].logged));
    EXPECT_EQ(records[i].Find("@level")->as_string(), "error");
  }
  EXPECT_THAT(records.back().Find("error")->as_string(), HasSubstr("failed to make API request: "));
}

// Settings that cannot produce a request. To the editor they look like any other metadata failure,
// and only the logged text tells them apart.
TEST_F(ResourcesTest, SettingsFailuresStopBeforeCube) {
  // Empty settings text and "{}" fail at different steps: the first is not JSON, while the second
  // parses but has no deployment type to choose the authentication by.
  struct Case {
    std::string url;
    std::string json;
    std::string logged;
  } cases[] = {
      {"", R"({"deploymentType":"self-hosted-dev"})", "Cube API URL is required"},
      {"ftp://x", R"({"deploymentType":"self-hosted-dev"})", "invalid protocol scheme"},
      {"http://127.0.0.1:1", "", "could not unmarshal PluginSettings json"},
      {"http://127.0.0.1:1", "{}", "failed to add auth headers: deployment type is required"},
      {"http://127.0.0.1:1", R"({"deploymentType":"cloud"})", "API key is required"},
  };
  for (const auto& c : cases) {
    plugin_context_ = testing::PluginContextFor(c.url, c.json);
    ExpectJSON(Send({.path = "metadata"}), 500,
               R"({"error":"failed to fetch metadata from Cube API"})");
  }
  auto records = c_.sink->Records("Failed to fetch cube metadata");
  // The records follow the order of the cases, so an index serves for both.
  ASSERT_EQ(records.size(), std::size(cases));
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_THAT(records[i].Find("error")->as_string(), HasSubstr(cases[i].logged));
  }
  EXPECT_TRUE(server_->Requests().empty());
}

// -- tag values -----------------------------------------------------------------------------

std::string TagURL(const std::string& key, const std::string& extra = "") {
  // Escapes the key but appends extra as it stands, so the caller supplies the leading & and
  // escapes its own values.
  return "tag-values?key=" + http::QueryEscape(key) + extra;
}

TEST_F(ResourcesTest, TagValuesAreDistinctInOrderOfFirstAppearance) {
  // Values count as equal when their texts are equal: 1, 1.0 and "1" give one entry, and so do
  // true and "true". Null, a missing key and a null row give none, while "" does. In the last row
  // the key occurs twice and its later value is the one used.
  server_->Script({StatusFault("/cubejs-api/v1/load", 200, R"({"data":[
    {"k":"b"},{"k":"a"},{"k":"b"},{"k":null},{"other":"x"},null,{"k":""},
    {"k":1},{"k":1.0},{"k":"1"},{"k":2.5},{"k":-0.125},{"k":1000000},{"k":999999},
    {"k":0.0001},{"k":0.00001},{"k":123456789012},{"k":18446744073709551615},{"k":1e-300},
    {"k":true},{"k":false},{"k":"true"},{"k":[1,"x"]},{"k":{"z":1,"a":2}},{"k":"a","k":"last"}
  ],"annotation":{}})")});
  auto r = Send({.path = "tag-values", .url = TagURL("k")});
  // Numbers turn to exponents at both ends: 999999 stays plain while 1000000 becomes 1e+06, and
  // 0.0001 stays while 0.00001 becomes 1e-05. Lists and objects appear as compact JSON text with
  // sorted keys, so {"z":1,"a":2} starts with "a".
  ExpectJSON(r, 200,
             R"([{"text":"b"},{"text":"a"},{"text":""},{"text":"1"},{"text":"2.5"},)"
             R"({"text":"-0.125"},{"text":"1e+06"},{"text":"999999"},{"text":"0.0001"},)"
             R"({"text":"1e-05"},{"text":"1.23456789012e+11"},{"text":"1.8446744073709552e+19"},)"
             R"({"text":"1e-300"},{"text":"true"},{"text":"false"},{"text":"[1,\"x\"]"},)"
             R"({"text":"{\"a\":2,\"z\":1}"},{"text":"last"}])");
}

TEST_F(ResourcesTest, TagValuesFromTheBuiltInModel) {
  auto r = Send({.path = "tag-values", .url = TagURL("orders_view.status")});
  ASSERT_EQ(r.Status, 200) << r.Body;
  EXPECT_THAT(r.Body, HasSubstr(R"({"text":"completed"})"));
  // The whole query is compared: the one dimension and a limit of 10000, with no filters key when
  // there is nothing to filter by.
  EXPECT_EQ(LastQuery(), R"({"dimensions":["orders_view.status"],"limit":10000})");

  // A dimension that holds booleans must not fail just because its values are not text.
  auto booleans = Send({.path = "tag-values", .url = TagURL("orders_view.isPaid")});
  EXPECT_EQ(booleans.Status, 200) << booleans.Body;

  // The filter matches no row, which leaves nothing to offer; the answer must then be an empty
  // list and not null.
  auto empty =
      Send({.path = "tag-values",
            .url = TagURL(
                "orders_view.status",
                "&filters=" + http::QueryEscape(R"([{"member":"orders_view.status",)"
                                                R"("operator":"equals","values":["none"]}])"))});
  ExpectJSON(empty, 200, "[]");
}

TEST_F(ResourcesTest, TagValuesAreScopedByFiltersAndTimeDimensions) {
  // The keys are deliberately not in the order in which they must reach Cube.
  std::string filters =
      R"([{"values":["completed"],"operator":"equals","member":"orders_view.status"}])";
  std::string times =
      R"([{"granularity":null,"dimension":"orders_view.createdAt","dateRange":["2024-01-01","2024-01-31"]}])";
  auto r = Send(
      {.path = "tag-values",
       .url = TagURL("orders_view.isPaid", "&filters=" + http::QueryEscape(filters) +
                                               "&timeDimensions=" + http::QueryEscape(times))});
  EXPECT_EQ(r.Status, 200) << r.Body;
  // Filters are rebuilt with member, operator and values in that order, whereas a time dimension
  // keeps what it was given with its keys sorted. Its null granularity is therefore passed on and
  // not dropped.
  EXPECT_EQ(
      LastQuery(),
      R"({"dimensions":["orders_view.isPaid"],)"
      R"("filters":[{"member":"orders_view.status","operator":"equals","values":["completed"]}],)"
      R"("limit":10000,)"
      R"("timeDimensions":[{"dateRange":["2024-01-01","2024-01-31"],)"
      R"("dimension":"orders_view.createdAt","granularity":null}]})");
  // One record for each kind of scope, so a log reader can tell which of the two narrowed the
  // list.
  EXPECT_EQ(c_.sink->Records("Scoping tag values with existing filters").size(), 1u);
  EXPECT_EQ(c_.sink->Records("Scoping tag values with dashboard time range").size(), 1u);

  // Empty lists and null scope nothing, and say nothing.
  Send({.path = "tag-values",
        .url = TagURL("orders_view.isPaid", "&filters=%5B%5D&timeDimensions=null")});
  EXPECT_EQ(LastQuery(), R"({"dimensions":["orders_view.isPaid"],"limit":10000})");
  // Still one, from the first call: the empty list was not logged as a scope, and the next check
  // shows it was not taken for a parse error either.
  EXPECT_EQ(c_.sink->Records("Scoping tag values with existing filters").size(), 1u);
  EXPECT_TRUE(c_.sink->Records("Failed to parse scoping filters, ignoring").empty());
}

// A scope that cannot be read widens the list instead of failing the picker: the answer is still
// 200 and the query goes out as if no scope had been given. Valid JSON is not enough, as it must
// be a list of objects with nothing after it.
TEST_F(ResourcesTest, UnreadableScopesAreIgnoredWithAWarning) {
  for (const char* bad : {"[", "{\"member\":\"x\"}", "[1]", "[[]]", "\"x\"", "nul", "[{}] x"}) {
    std::string escaped = http::QueryEscape(bad);
    // The same bad text goes into both parameters, so neither problem may hide the other.
    auto r = Send({.path = "tag-values",
                   .url = TagURL("orders_view.status",
                                 "&filters=" + escaped + "&timeDimensions=" + escaped)});
    EXPECT_EQ(r.Status, 200) << bad << " " << r.Body;
    EXPECT_EQ(LastQuery(), R"({"dimensions":["orders_view.status"],"limit":10000})") << bad;
  }
  auto filters = c_.sink->Records("Failed to parse scoping filters, ignoring");
  auto times = c_.sink->Records("Failed to parse time dimensions, ignoring");
  // Seven bad texts give seven warnings of each kind, which shows that a bad filter does not keep
  // the time dimensions from being looked at.
  EXPECT_EQ(filters.size(), 7u);
  EXPECT_EQ(times.size(), 7u);
  for (const auto& rec : filters) {
    EXPECT_EQ(rec.Find("@level")->as_string(), "warn");
    EXPECT_FALSE(rec.Find("error")->as_string().empty());
  }
}

TEST_F(ResourcesTest, TagValuesRequestFailures) {
  // Cube's own complaint reaches the picker unchanged.
  const std::string cube_body = R"({"error":"Unknown member: nope.nope"} )";
  // The space after the closing brace is there on purpose: it survives only if the body is passed
  // on byte for byte and not parsed and written again.
  server_->Script({StatusFault("/cubejs-api/v1/load", 400, cube_body)});
  ExpectJSON(Send({.path = "tag-values", .url = TagURL("nope.nope")}), 400, cube_body);
  EXPECT_THAT(LoggedError("Failed to fetch tag values from Cube API"),
              HasSubstr("API request failed with status 400"));

  // Valid JSON in which data is an object instead of a list. Cube said 200, so the failure is the
  // data source's to report, with a 500.
  server_->Script({StatusFault("/cubejs-api/v1/load", 200, R"({"data":{"k":1}})")});
  ExpectJSON(Send({.path = "tag-values", .url = TagURL("k")}), 500,
             R"({"error":"failed to parse API response"})");
  auto parse = c_.sink->Records("Failed to parse Cube API response for tag values");
  ASSERT_EQ(parse.size(), 1u);
  // The record holds the body as received, since the answer to the editor says only that parsing
  // failed.
  EXPECT_EQ(parse[0].Find("body")->as_string(), R"({"data":{"k":1}})");

  // A key that is absent, empty, misspelt in its capitals or badly escaped counts as missing. A
  // URL that cannot be parsed at all, such as one with an unclosed bracket or a control character,
  // gets its own message.
  struct Case {
    std::string url;
    int status;
    std::string body;
  } cases[] = {
      {"tag-values", 400, R"({"error":"key parameter is required"})"},
      {"tag-values?key=", 400, R"({"error":"key parameter is required"})"},
      {"tag-values?key=%zz", 400, R"({"error":"key parameter is required"})"},
      {"tag-values?Key=a", 400, R"({"error":"key parameter is required"})"},
      {":no-scheme?key=a", 400, R"({"error":"invalid URL"})"},
      {"http://[::1?key=a", 400, R"({"error":"invalid URL"})"},
      {std::string("tag-values?key=a\x7f"), 400, R"({"error":"invalid URL"})"},
  };
  for (const auto& c : cases)
    ExpectJSON(Send({.path = "tag-values", .url = c.url}), c.status, c.body);

  // An answer that is a list, or a row that is a number, is an error. Null data, just below, is
  // not: it means there are no rows.
  server_->Script({StatusFault("/cubejs-api/v1/load", 200, "[]")});
  EXPECT_EQ(Send({.path = "tag-values", .url = TagURL("k")}).Status, 500);
  server_->Script({StatusFault("/cubejs-api/v1/load", 200, R"({"data":[5]})")});
  EXPECT_EQ(Send({.path = "tag-values", .url = TagURL("k")}).Status, 500);
  server_->Script({StatusFault("/cubejs-api/v1/load", 200, R"({"data":null})")});
  ExpectJSON(Send({.path = "tag-values", .url = TagURL("k")}), 200, "[]");

  plugin_context_ =
      testing::PluginContextFor(kRefusingURL, R"({"deploymentType":"self-hosted-dev"})");
  auto refused = Send({.path = "tag-values", .url = TagURL("k")});
  EXPECT_EQ(refused.Status, 500);
  // Unlike the metadata route, this one passes the reason for a failed connection on to the
  // caller.
  EXPECT_THAT(refused.Body, HasSubstr(R"({"error":"failed to make API request: )"));

  // A URL of blanks counts as no URL at all, so the call fails while the address is being built
  // and no request is made.
  plugin_context_ = testing::PluginContextFor(" ", R"({"deploymentType":"self-hosted-dev"})");
  ExpectJSON(Send({.path = "tag-values", .url = TagURL("k")}), 500,
             R"({"error":"failed to build API URL: Cube API URL is required"})");
  EXPECT_EQ(LoggedError("Failed to build API URL for tag values"), "Cube API URL is required");
}

// -- sql ------------------------------------------------------------------------------------

std::string SqlURL(const std::string& query) { return "sql?query=" + http::QueryEscape(query); }

TEST_F(ResourcesTest, SqlIsCubesTextForTheEditorsQuery) {
  // Cube sends the SQL as the first element of a list inside an object; the editor gets just that
  // text under a single key.
  auto r = Send({.path = "sql", .url = SqlURL(R"({"measures":["orders_view.count"]})")});
  ExpectJSON(r, 200, R"({"sql":"SELECT \"orders_view.count\" FROM orders"})");

  // The editor's own text goes to Cube, keys this data source does not know and spacing kept.
  const std::string query =
      R"({ "measures": ["orders_view.count"], "ungrouped": true, "order": {"b":1, "a":2} })";
  EXPECT_EQ(Send({.path = "sql", .url = SqlURL(query)}).Status, 200);
  // Compared as text: the spaces and the order of "b" before "a" would be lost if the query were
  // parsed and written again before being sent.
  EXPECT_EQ(LastQuery(), query);
  EXPECT_EQ(server_->Requests().back().path, "/cubejs-api/v1/sql");
  EXPECT_EQ(server_->Requests().back().content_type, "application/json");
}

// The query is parsed as a check although its original text is what gets sent. It must be an
// object in which the known keys have the right types, so a limit of 1.5 or measures given as
// plain text are refused. Null is refused too, with or without spaces around it.
TEST_F(ResourcesTest, SqlRefusesQueriesItCannotRead) {
  struct Case {
    std::string url;
    std::string error;
  } cases[] = {
      {"sql", "query parameter is required"},
      {"sql?query=", "query parameter is required"},
      {"sql?q=%7B%7D", "query parameter is required"},
      {SqlURL("[1]"), "invalid query JSON"},
      {SqlURL("\"text\""), "invalid query JSON"},
      {SqlURL("5"), "invalid query JSON"},
      {SqlURL("null"), "invalid query JSON"},
      {SqlURL(" null "), "invalid query JSON"},
      {SqlURL("{"), "invalid query JSON"},
      {SqlURL(R"({"measures":"orders_view.count"})"), "invalid query JSON"},
      {SqlURL(R"({"measures":[1]})"), "invalid query JSON"},
      {SqlURL(R"({"limit":1.5})"), "invalid query JSON"},
      {":?query=%7B%7D", "invalid URL"},
  };
  for (const auto& c : cases) {
    ExpectJSON(Send({.path = "sql", .url = c.url}), 400, R"({"error":")" + c.error + "\"}");
  }
  // A refused query must never reach Cube.
  EXPECT_TRUE(server_->Requests().empty());
}

// Here the reason is part of the answer, unlike the metadata route's fixed message, because the
// editor shows it next to the query.
TEST_F(ResourcesTest, SqlFailuresCarryTheirReason) {
  const std::string q = SqlURL(R"({"measures":["orders_view.count"]})");
  // A missing "sql" at either level counts as an empty list. Only the first element is used and it
  // must be text, so [5,"x"] fails although a string follows.
  struct Case {
    Fault fault;
    std::string error;
  } cases[] = {
      {StatusFault("/cubejs-api/v1/sql", 200, R"({"sql":{"sql":[]}})"), "SQL array is empty"},
      {StatusFault("/cubejs-api/v1/sql", 200, R"({"sql":{}})"), "SQL array is empty"},
      {StatusFault("/cubejs-api/v1/sql", 200, "{}"), "SQL array is empty"},
      {StatusFault("/cubejs-api/v1/sql", 200, R"({"sql":{"sql":[5,"x"]}})"),
       "SQL response is not a string"},
      {StatusFault("/cubejs-api/v1/sql", 200, R"({"sql":{"sql":[null]}})"),
       "SQL response is not a string"},
      {StatusFault("/cubejs-api/v1/sql", 200, R"({"sql":"SELECT 1"})"),
       "failed to parse API response: cannot decode string into object \"sql\""},
      {StatusFault("/cubejs-api/v1/sql", 200, R"({"sql":{"sql":"SELECT 1"}})"),
       "failed to parse API response: cannot decode string into list \"sql\""},
      {StatusFault("/cubejs-api/v1/sql", 200, "SELECT 1"),
       "failed to parse API response: invalid JSON"},
      {StatusFault("/cubejs-api/v1/sql", 400, R"({"error":"bad member"})"),
       R"(API request failed with status 400: {"error":"bad member"})"},
  };
  for (const auto& c : cases) {
    server_->Script({c.fault});
    auto r = Send({.path = "sql", .url = q});
    EXPECT_EQ(r.Status, 500);
    // The body is parsed before the comparison because some reasons contain quotes, which are
    // escaped in the raw answer.
    auto doc = base::json::Parse(r.Body);
    ASSERT_TRUE(doc.ok()) << r.Body;
    EXPECT_THAT(doc->Find("error")->as_string(), HasSubstr(c.error));
  }
  // Each failure is logged once under the same message, including those that Cube answered with
  // 200.
  EXPECT_EQ(c_.sink->Records("Failed to fetch SQL from Cube").size(), std::size(cases));

  // From here on the failures happen before there is any answer: first a refused connection, then
  // settings without a URL.
  plugin_context_ =
      testing::PluginContextFor(kRefusingURL, R"({"deploymentType":"self-hosted-dev"})");
  auto refused = Send({.path = "sql", .url = q});
  EXPECT_EQ(refused.Status, 500);
  EXPECT_THAT(refused.Body, HasSubstr(R"({"error":"failed to make API request: )"));

  plugin_context_ = testing::PluginContextFor("", R"({"deploymentType":"self-hosted-dev"})");
  ExpectJSON(Send({.path = "sql", .url = q}), 500,
             R"({"error":"failed to build API URL: Cube API URL is required"})");
}

// -- model files, database schema, schema generation ----------------------------------------

TEST_F(ResourcesTest, PlaygroundAddressesSitRightBelowTheBase) {
  // The blanks around the base URL and any number of slashes at its end must vanish. With "///"
  // the path is still /playground/files, without doubled slashes.
  for (const char* suffix : {"", "/", "///"}) {
    plugin_context_ = testing::PluginContextFor(std::string(" ") + server_->URL() + suffix + "\t",
                                                R"({"deploymentType":"self-hosted-dev"})");
    EXPECT_EQ(Send({.path = "model-files"}).Status, 200);
    EXPECT_EQ(Send({.path = "db-schema"}).Status, 200);
    EXPECT_EQ(Send({.path = "generate-schema",
                    .method = "POST",
                    .body = R"({"tables":[["public","orders"]]})",
                    .role = "Admin"})
                  .Status,
              200);
  }
  std::vector<std::string> paths;
  // The server keeps requests in the order they came, so three bases with three calls each give
  // nine entries to compare.
  for (const auto& r : server_->Requests()) {
    paths.push_back(r.method + " " + r.path);
    // The GET requests, which have no body, carry the content type as well.
    EXPECT_EQ(r.content_type, "application/json");
  }
  std::vector<std::string> once = {"GET /playground/files", "GET /playground/db-schema",
                                   "POST /playground/generate-schema"};
  std::vector<std::string> want;
  // Repeats the expected sequence once for each of the three suffixes; a new suffix above needs
  // this count raised too.
  for (int i = 0; i < 3; ++i) want.insert(want.end(), once.begin(), once.end());
  EXPECT_EQ(paths, want);
}

TEST_F(ResourcesTest, ModelFilesInCubesOrder) {
  // First the built-in model, of which only the start is compared; the scripted answers below are
  // compared whole.
  auto r = Send({.path = "model-files"});
  ASSERT_EQ(r.Status, 200);
  EXPECT_THAT(r.Body, HasSubstr(R"({"files":[{"fileName":"orders_view.yml","content":"views:)"));

  // Absent or null files become an empty list. A null entry is kept as a file with an empty name
  // and content, unknown keys such as size are dropped, and b.yml stays ahead of a.yml because
  // nothing is sorted.
  struct Case {
    std::string cube;
    std::string want;
  } cases[] = {
      {R"({"files":[]})", R"({"files":[]})"},
      {R"({"files":null})", R"({"files":[]})"},
      {"{}", R"({"files":[]})"},
      {R"({"files":[{"content":"b: 1","fileName":"b.yml","size":3},null,{"fileName":"a.yml"}]})",
       R"({"files":[{"fileName":"b.yml","content":"b: 1"},{"fileName":"","content":""},)"
       R"({"fileName":"a.yml","content":""}]})"},
  };
  for (const auto& c : cases) {
    server_->Script({StatusFault("/playground/files", 200, c.cube)});
    // DELETE is used to show that this route does not look at the method; only schema generation
    // does.
    ExpectJSON(Send({.path = "model-files", .method = "DELETE"}), 200, c.want);
  }
}

TEST_F(ResourcesTest, DatabaseSchemaPassesThroughWithSortedKeys) {
  // Only tablesSchema is passed on; "other" is dropped. Object keys are sorted at each level, so
  // "audit" comes before "public", while lists keep their order. The number 12345678 must stay as
  // written and not turn into an exponent, as it would among the tag values.
  server_->Script(
      {StatusFault("/playground/db-schema", 200,
                   R"({"other":1,"tablesSchema":{"public":{"orders":[{"type":"int",)"
                   R"("name":"id","attributes":[]}],"accounts":[]},"audit":{"big":12345678,)"
                   R"("f":0.5,"t":true,"n":null}}})")});
  ExpectJSON(Send({.path = "db-schema"}), 200,
             R"({"tablesSchema":{"audit":{"big":12345678,"f":0.5,"n":null,"t":true},)"
             R"("public":{"accounts":[],"orders":[{"attributes":[],"name":"id","type":"int"}]}}})");
  // A missing schema and a null one both give null here, not an empty object, in contrast to the
  // files list.
  for (const char* none : {"{}", R"({"tablesSchema":null})"}) {
    server_->Script({StatusFault("/playground/db-schema", 200, none)});
    ExpectJSON(Send({.path = "db-schema"}), 200, R"({"tablesSchema":null})");
  }
}

// Three routes share one rule: the editor sees a fixed message for each route and the log gets the
// cause. Each route is run through the same six bad answers and then a refused connection.
TEST_F(ResourcesTest, PlaygroundFailuresAnswerOnlyTheFixedMessage) {
  struct Case {
    std::string resource;
    std::string path;
    std::string message;
    std::string logged_as;
  } resources[] = {
      {"model-files", "/playground/files", "failed to fetch model files from Cube API",
       "Failed to fetch cube model files"},
      {"db-schema", "/playground/db-schema", "failed to fetch database schema from Cube API",
       "Failed to fetch cube database schema"},
      {"generate-schema", "/playground/generate-schema", "failed to generate schema from Cube API",
       "Failed to generate cube schema"},
  };
  // Several bodies spoil "files" and "tablesSchema" at once, so one shape fails on each route
  // whichever of the two keys it reads.
  struct Shape {
    int status;
    std::string body;
    std::string logged;
  } shapes[] = {
      {500, "warehouse down", "API request failed with status 500: warehouse down"},
      {200, "not json", "failed to parse API response: invalid JSON"},
      {200, "[]", "failed to parse API response: cannot decode array"},
      {200, R"({"files":{},"tablesSchema":[]})", "failed to parse API response: cannot decode"},
      {200, R"({"files":[{"fileName":5}],"tablesSchema":"x"})", "failed to parse API response"},
      {200, R"({"files":[[]],"tablesSchema":5})", "failed to parse API response"},
  };
  for (const auto& res : resources) {
    for (const auto& shape : shapes) {
      server_->Script({StatusFault(res.path, shape.status, shape.body)});
      // Sent as an admin's POST with a valid body so that schema generation gets past its own
      // checks; the other two routes accept the same call.
      ExpectJSON(Send({.path = res.resource, .method = "POST", .body = "{}", .role = "Admin"}), 500,
                 R"({"error":")" + res.message + "\"}");
    }
    // Kept to be put back below, because the next route's scripted answers need the real server
    // again.
    backend::PluginContext reachable = plugin_context_;
    plugin_context_ =
        testing::PluginContextFor(kRefusingURL, R"({"deploymentType":"self-hosted-dev"})");
    ExpectJSON(Send({.path = res.resource, .method = "POST", .body = "{}", .role = "Admin"}), 500,
               R"({"error":")" + res.message + "\"}");
    plugin_context_ = reachable;
    auto records = c_.sink->Records(res.logged_as);
    // Six shapes and the refused connection, in that order; the loop below relies on it to pair
    // records with shapes.
    ASSERT_EQ(records.size(), std::size(shapes) + 1) << res.resource;
    for (size_t i = 0; i < std::size(shapes); ++i) {
      EXPECT_THAT(records[i].Find("error")->as_string(), HasSubstr(shapes[i].logged))
          << res.resource << " " << shapes[i].body;
    }
    EXPECT_THAT(records.back().Find("error")->as_string(), HasSubstr("failed to make API request"));
  }
}

TEST_F(ResourcesTest, SchemaGenerationSendsTheChoiceOnWithSortedSchema) {
  // The keys arrive in a different order from the one Cube must get, and "extra" is one the data
  // source does not know.
  const std::string body =
      R"({"tablesSchema":{"public":{"orders":[{"type":"int","name":"id"}]},"a":{}},)"
      R"("tables":[["public","orders"],["public","customers"]],"format":"yaml","extra":1})";
  auto r = Send({.path = "generate-schema", .method = "POST", .body = body, .role = "Admin"});
  ExpectJSON(
      r, 200,
      R"({"files":[{"fileName":"orders.yml","content":"cubes:\n  - name: orders\n    )"
      R"(sql_table: public.orders\n    measures:\n      - name: count\n        type: count\n"},)"
      R"({"fileName":"customers.yml","content":"cubes:\n  - name: customers\n    )"
      R"(sql_table: public.customers\n    measures:\n      - name: count\n        type: )"
      R"(count\n"}]})");
  // The body is rebuilt, not forwarded: "extra" is gone, format comes first, and the schema's keys
  // are sorted, "a" before "public" and "name" before "type". The order of the chosen tables is
  // kept.
  EXPECT_EQ(server_->Requests().back().body,
            R"({"format":"yaml","tables":[["public","orders"],["public","customers"]],)"
            R"("tablesSchema":{"a":{},"public":{"orders":[{"name":"id","type":"int"}]}}})");

  server_->Script({StatusFault("/playground/generate-schema", 200, R"({"files":[]})")});
  // An empty object and null are both accepted as a choice of nothing. What was left out is still
  // sent, as an empty format and null for the two others.
  for (const char* minimal : {"{}", "null"}) {
    server_->Script({StatusFault("/playground/generate-schema", 200, R"({"files":[]})")});
    ExpectJSON(
        Send({.path = "generate-schema", .method = "POST", .body = minimal, .role = "Admin"}), 200,
        R"({"files":[]})");
    EXPECT_EQ(server_->Requests().back().body,
              R"({"format":"","tables":null,"tablesSchema":null})");
  }
  // A null table and an empty one are different values and must reach Cube as they came, neither
  // merged nor dropped.
  server_->Script({StatusFault("/playground/generate-schema", 200, R"({"files":[]})")});
  Send({.path = "generate-schema",
        .method = "POST",
        .body = R"({"tables":[null,[]]})",
        .role = "Admin"});
  EXPECT_EQ(server_->Requests().back().body,
            R"({"format":"","tables":[null,[]],"tablesSchema":null})");
}

// Bodies that are empty, cut off, of the wrong type at some depth or followed by a second value.
// They come from an admin's POST, so the body alone is the reason for the refusal. Null is not
// among them, because the test above accepts it.
TEST_F(ResourcesTest, SchemaGenerationRefusesBodiesItCannotRead) {
  size_t before = server_->Requests().size();
  for (const char* body : {"", "  ", "{", "[]", "5", R"({"format":1})", R"({"tables":"orders"})",
                           R"({"tables":["orders"]})", R"({"tables":[["public",1]]})",
                           R"({"tablesSchema":[]})", R"({"tablesSchema":"x"})", "{} {}"}) {
    ExpectJSON(Send({.path = "generate-schema", .method = "POST", .body = body, .role = "Admin"}),
               400, R"({"error":"invalid request body"})");
  }
  // The count has not moved, so none of the refused bodies led to a request.
  EXPECT_EQ(server_->Requests().size(), before);
  // One record for each of the twelve bodies; adding a body to the list means raising this number.
  EXPECT_EQ(c_.sink->Records("Failed to parse generate schema request").size(), 12u);
}

}  // namespace
}  // namespace pkg::plugin
