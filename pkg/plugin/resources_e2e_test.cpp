// The editor resources end to end: the real plugin executable, started and called over its
// socket by the stand-in host, against the development server on loopback. Each case is one
// resource call as the host's editor makes it, with what Cube answers and what must come back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "backend/httpclient/url.h"
#include "base/json_value.h"
#include "genproto/pluginv2/backend.grpc.pb.h"
#include "tools/cube-devserver/dev_server.h"
#include "tools/testhost/testhost.h"

namespace pkg::plugin {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using tools::cube_devserver::DevServer;
using tools::cube_devserver::Fault;
using tools::cube_devserver::StatusFault;
using tools::testhost::Plugin;
using namespace std::chrono_literals;
namespace http = backend::httpclient;

using Headers = std::map<std::string, std::vector<std::string>>;
// The loop over the cases compares the whole header map with this one, so an extra header fails a
// case just as a missing one does.
const Headers kJSONHeaders = {{"Content-Type", {"application/json"}}};
// The settings a call carries unless it names others. Calls with them succeed without any secret,
// which is why most cases leave the source alone.
constexpr char kDev[] = R"({"deploymentType":"self-hosted-dev"})";

// What one call came to. The gRPC status tells whether the stream itself ended well, while code is
// the status inside the answer: a 404 from the router still arrives with an OK stream. Code,
// headers and body are those of the last message read.
struct Reply {
  grpc::Status status;
  int code = 0;
  Headers headers;
  std::string body;
  // Counted so that a test can demand exactly one message; the other fields would not show that an
  // earlier one was overwritten.
  size_t messages = 0;
};

// The data source settings that Send copies into the request. Since they travel with each call,
// one running plugin can be asked about many data sources.
struct DataSource {
  std::string url{};  // empty: the development server's
  std::string json = kDev;
  std::map<std::string, std::string> secrets{};
};

// One resource call, with defaults chosen so that a case writes only what differs: a GET without a
// body, without a user, to the development server.
struct Call {
  std::string path;
  std::string url{};  // empty: the path
  std::string method = "GET";
  std::string body{};
  // Unset leaves the user out of the request altogether, which is a different input from a user
  // whose role is empty.
  std::optional<std::string> role{};
  DataSource source{};
};

// One plugin process and one development server serve the whole suite, so tests share them through
// the static members. What keeps tests apart is SetUp: it resets the server and remembers how long
// the log already is.
class ResourcesEndToEndTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new DevServer(tools::cube_devserver::ServerOptions{});
    // A failed assertion here returns at once and leaves plugin_ null, which SetUp then reports
    // for each test instead of calling through a null pointer.
    ASSERT_FALSE(server_->Start());
    auto started = Plugin::Start({});
    ASSERT_TRUE(started.ok()) << started.error().Message();
    // Ownership passes from the start result to the static pointer; TearDownTestSuite deletes it.
    plugin_ = started->release();
  }
  static void TearDownTestSuite() {
    // Null when the start failed, in which case there is no process to shut down or wait for.
    if (plugin_) {
      // Ask for the shutdown first, then wait for the process, then delete the object. The server
      // goes last, so it outlives any request the plugin still has under way.
      base::Error err = plugin_->Shutdown();
      EXPECT_FALSE(err) << err.Message();
      plugin_->Wait();
    }
    delete plugin_;
    plugin_ = nullptr;
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(plugin_, nullptr);
    // The server is shared, so requests recorded by an earlier test would otherwise be counted in
    // this one.
    server_->Reset();
    // The snapshot holds the log since the plugin started. Its length now is the index of the
    // first line that can belong to this test.
    log_mark_ = plugin_->logs().Snapshot().size();
  }

  // Builds the request as the host would, plugin context included, and reads the answer stream to
  // its end. It judges nothing itself: a broken stream shows up in the returned status, so callers
  // check that before the other fields.
  Reply Send(const Call& call) {
    pluginv2::CallResourceRequest req;
    auto* pc = req.mutable_plugincontext();
    pc->set_orgid(1);
    pc->set_pluginid("orvane-cube-datasource");
    if (call.role) {
      pc->mutable_user()->set_login("editor");
      pc->mutable_user()->set_role(*call.role);
    }
    auto* ds = pc->mutable_datasourceinstancesettings();
    ds->set_id(7);
    ds->set_uid("cube-e2e");
    ds->set_name("Cube");
    // The server's address is known only at run time, so an empty URL in the settings stands for
    // it here.
    ds->set_url(call.source.url.empty() ? server_->URL() : call.source.url);
    ds->set_jsondata(call.source.json);
    for (const auto& [k, v] : call.source.secrets) (*ds->mutable_decryptedsecurejsondata())[k] = v;
    // A constant, like the id and uid above: calls that differ in URL, JSON or secrets still carry
    // the same identity and update time.
    ds->set_lastupdatedms(1700000000000);
    req.set_path(call.path);
    req.set_method(call.method);
    req.set_url(call.url.empty() ? call.path : call.url);
    req.set_body(call.body);

    grpc::ClientContext ctx;
    // A plugin that hangs ends the call with a failed status after ten seconds instead of blocking
    // the test run.
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    auto stream = pluginv2::Resource::NewStub(plugin_->Channel())->CallResource(&ctx, req);
    Reply reply;
    pluginv2::CallResourceResponse msg;
    // Read returns false once the stream has ended or broken; only Finish, called after that,
    // tells which of the two it was.
    while (stream->Read(&msg)) {
      ++reply.messages;
      reply.code = msg.code();
      // Cleared for each message, so headers of an earlier message cannot mix with those of the
      // last.
      reply.headers.clear();
      for (const auto& [name, values] : msg.headers()) {
        reply.headers[name].assign(values.values().begin(), values.values().end());
      }
      reply.body = msg.body();
    }
    reply.status = stream->Finish();
    return reply;
  }

  // The log records with this message written since the test began, waiting a little for them
  // to arrive through the plugin's standard error.
  std::vector<base::json::Value> Logged(std::string_view message, size_t at_least = 1) {
    std::vector<base::json::Value> found;
    // Polls every 5 ms for at most 5 seconds, because the plugin's log arrives independently of
    // its answer. On a timeout the records found so far are returned, perhaps none, and the
    // caller's check on their number fails.
    for (auto until = std::chrono::steady_clock::now() + 5s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(5ms)) {
      // Each round scans again from the mark, so keeping the previous finds would count the same
      // record twice.
      found.clear();
      auto lines = plugin_->logs().Snapshot();
      for (size_t i = log_mark_; i < lines.size(); ++i) {
        auto v = base::json::Parse(lines[i]);
        // Lines that are not JSON are passed over, so other output among the records does no harm.
        if (!v.ok()) continue;
        const auto* m = v->Find("@message");
        if (m && m->is_string() && m->as_string() == message) found.push_back(*v);
      }
      // Returns as soon as enough records are there. One that arrives later is not seen, so a
      // caller that expects several must say so in at_least.
      if (found.size() >= at_least) break;
    }
    return found;
  }

  // Static because SetUpTestSuite and TearDownTestSuite are static and run outside any single test
  // object.
  static DevServer* server_;
  static Plugin* plugin_;
  // Index into the log snapshot, not a count of records. A test that makes several independent
  // calls can move it forward, as the loop over the cases does.
  size_t log_mark_ = 0;
};

DevServer* ResourcesEndToEndTest::server_ = nullptr;
Plugin* ResourcesEndToEndTest::plugin_ = nullptr;

// Escapes the value only; the name goes in as written. JSON needs this, since its quotes, braces
// and any & would otherwise break up the query string.
std::string Param(std::string_view name, std::string_view value) {
  return std::string(name) + "=" + http::QueryEscape(value);
}

// One call with its expectations. An empty string means "not checked", so a case cannot use body
// to demand an empty answer; most checks are skipped in this way when a case leaves them out.
struct Case {
  std::string name;
  Call call;
  std::vector<Fault> cube{};  // Cube's scripted answers; none: the built-in model answers
  int code = 200;
  std::string body{};        // the exact answer, when set
  std::string body_has{};    // a part of the answer, when set
  bool json_header = true;   // else no headers at all
  std::string cube_path{};   // the path Cube was asked for, when set ("" with no_cube: none)
  bool no_cube = false;      // Cube must not have been asked at all
  std::string cube_query{};  // the "query" parameter Cube got, when set
  // The message of a record that must be found exactly once for this case. Empty skips the log
  // check, log_has included.
  std::string log_message{};
  std::string log_has{};  // a part of that record's "error" or of the whole record
};

// Fourteen rows that must give nine values. The null and the row without the key drop out, as do
// the second "b", the second true and 3.0, whose text is the same "3" as that of 3. The empty
// string is a value and stays.
const std::string kTagRows = R"({"data":[
  {"v.k":"b"},{"v.k":"a"},{"v.k":"b"},{"v.k":null},{"other":1},{"v.k":3},{"v.k":3.0},
  {"v.k":0.5},{"v.k":1e21},{"v.k":0.00002},{"v.k":true},{"v.k":false},{"v.k":true},{"v.k":""}
],"annotation":{"dimensions":{"v.k":{"type":"string"}}}})";

const std::string kTwoViews = R"({"cubes":[
  {"name":"base","type":"cube","dimensions":[{"name":"base.region","type":"string"}],"measures":[]},
  {"name":"north","type":"view",
   "dimensions":[{"name":"geo.region","title":"Region","type":"string","description":"Sales region"}],
   "measures":[{"name":"north.revenue","type":"number","format":"currency","currency":"USD"}]},
  {"name":"south","type":"view",
   "dimensions":[{"name":"geo.region","type":"string","description":"Other"},{"name":"south.rep","type":"string"}],
   "measures":[{"name":"south.margin","type":"number",
                "format":{"type":"custom-numeric","value":".1%","alias":"percent_1"}}]}
]})";

// The table of cases. Each stands alone, since the loop resets the server and moves the log mark
// before each one, so cases can be added or reordered freely.
std::vector<Case> Cases() {
  // Serves both as the query sent and as the text Cube is expected to receive, which shows that
  // the query passes through unchanged.
  const std::string count_query = R"({"measures":["orders_view.count"]})";
  return {
      // Every route with its success answer.
      {.name = "metadata",
       .call = {.path = "metadata"},
       .body_has = R"({"label":"orders_view.status","value":"orders_view.status","type":"string",)"
                   R"("description":"Fulfilment state","cube":"orders_view"})",
       .cube_path = "/cubejs-api/v1/meta"},
      {.name = "tag values",
       .call = {.path = "tag-values", .url = "tag-values?" + Param("key", "customers_view.city")},
       .body = R"([{"text":"Lisbon"},{"text":"Nairobi"},{"text":"Oslo"}])",
       .cube_path = "/cubejs-api/v1/load",
       .cube_query = R"({"dimensions":["customers_view.city"],"limit":10000})"},
      {.name = "sql",
       .call = {.path = "sql", .url = "sql?" + Param("query", count_query)},
       .body = R"({"sql":"SELECT \"orders_view.count\" FROM orders"})",
       .cube_path = "/cubejs-api/v1/sql",
       .cube_query = count_query},
      {.name = "model files",
       .call = {.path = "model-files"},
       .body_has = R"({"files":[{"fileName":"orders_view.yml","content":"views:\n  - name: )"
                   R"(orders_view\n"},)",
       .cube_path = "/playground/files"},
      {.name = "database schema",
       .call = {.path = "db-schema"},
       .body_has = R"({"tablesSchema":{"public":{"customers":[{"attributes":[],"name":"id",)"
                   R"("type":"integer"},)",
       .cube_path = "/playground/db-schema"},
      {.name = "schema generation by an admin with POST",
       .call = {.path = "generate-schema",
                .method = "POST",
                .body = R"({"format":"yaml","tables":[["public","line_items"]]})",
                .role = "Admin"},
       .body = R"({"files":[{"fileName":"line_items.yml","content":"cubes:\n  - name: line_items\n)"
               R"(    sql_table: public.line_items\n    measures:\n      - name: count\n)"
               R"(        type: count\n"}]})",
       .cube_path = "/playground/generate-schema"},

      // Routing and the admin rule.
      {.name = "leading slash",
       .call = {.path = "/metadata"},
       .code = 404,
       .body = R"({"error": "not found"})",
       .json_header = false,
       .no_cube = true},
      {.name = "capital letter",
       .call = {.path = "Metadata"},
       .code = 404,
       .body = R"({"error": "not found"})",
       .json_header = false,
       .no_cube = true},
      {.name = "schema generation without a user",
       .call = {.path = "generate-schema", .method = "POST", .body = "{}"},
       .code = 403,
       .body = R"({"error":"access denied"})",
       .no_cube = true},
      {.name = "schema generation by a non-admin",
       .call = {.path = "generate-schema", .method = "POST", .body = "{}", .role = "Editor"},
       .code = 403,
       .body = R"({"error":"access denied"})",
       .no_cube = true},
      {.name = "schema generation by an admin with GET",
       .call = {.path = "generate-schema", .role = "Admin"},
       .code = 405,
       .body = R"({"error":"method not allowed"})",
       .no_cube = true},
      {.name = "schema generation with a body that is not JSON",
       .call =
           {.path = "generate-schema", .method = "POST", .body = "tables=orders", .role = "Admin"},
       .code = 400,
       .body = R"({"error":"invalid request body"})",
       .no_cube = true,
       .log_message = "Failed to parse generate schema request"},

      // Metadata from Cube's answers.
      {.name = "two views sharing a dimension",
       .call = {.path = "metadata"},
       .cube = {StatusFault("/cubejs-api/v1/meta", 200, kTwoViews)},
       .body =
           R"({"dimensions":[)"
           R"({"label":"geo.region","value":"geo.region","type":"string","description":"Sales region","cube":"north"},)"
           R"({"label":"south.rep","value":"south.rep","type":"string","cube":"south"}],)"
           R"("measures":[)"
           R"({"label":"north.revenue","value":"north.revenue","type":"number","format":"currency","currency":"USD","cube":"north"},)"
           R"({"label":"south.margin","value":"south.margin","type":"number","format":"percent_1","cube":"south"}]})",
       .log_message = "Extracted metadata from views",
       .log_has = R"("views":2)"},
      {.name = "meta answer without views",
       .call = {.path = "metadata"},
       .cube = {StatusFault(
           "/cubejs-api/v1/meta", 200,
           R"({"cubes":[{"name":"c","type":"cube","dimensions":[{"name":"c.a"}]}]})")},
       .body = R"({"dimensions":[],"measures":[]})"},
      {.name = "meta answer of the wrong shape",
       .call = {.path = "metadata"},
       .cube = {StatusFault("/cubejs-api/v1/meta", 200, R"({"cubes":"all"})")},
       .code = 500,
       .body = R"({"error":"failed to fetch metadata from Cube API"})",
       .log_message = "Failed to fetch cube metadata",
       .log_has = "failed to parse API response: "},

      // Tag values.
      {.name = "tag values with repeats, nulls, numbers and booleans",
       .call = {.path = "tag-values", .url = "tag-values?key=v.k"},
       .cube = {StatusFault("/cubejs-api/v1/load", 200, kTagRows)},
       .body = R"([{"text":"b"},{"text":"a"},{"text":"3"},{"text":"0.5"},{"text":"1e+21"},)"
               R"({"text":"2e-05"},{"text":"true"},{"text":"false"},{"text":""}])"},
      {.name = "tag values with filters that do not parse",
       .call = {.path = "tag-values",
                .url = "tag-values?key=customers_view.city&" + Param("filters", "[{\"member\":")},
       .body = R"([{"text":"Lisbon"},{"text":"Nairobi"},{"text":"Oslo"}])",
       .cube_query = R"({"dimensions":["customers_view.city"],"limit":10000})",
       .log_message = "Failed to parse scoping filters, ignoring"},
      {.name = "tag values scoped by filters",
       .call = {.path = "tag-values",
                .url = "tag-values?key=customers_view.city&" +
                       Param("filters", R"([{"values":["true"],"operator":"equals",)"
                                        R"("member":"customers_view.isVip"}])")},
       .body = R"([{"text":"Oslo"}])",
       .cube_query = R"({"dimensions":["customers_view.city"],"filters":[{"member":)"
                     R"("customers_view.isVip","operator":"equals","values":["true"]}],)"
                     R"("limit":10000})",
       .log_message = "Scoping tag values with existing filters"},
      {.name = "tag values that Cube refuses with 400",
       .call = {.path = "tag-values", .url = "tag-values?key=nope.nope"},
       .cube = {StatusFault("/cubejs-api/v1/load", 400, "{\"error\":\"Cube: unknown member\"}\n")},
       .code = 400,
       .body = "{\"error\":\"Cube: unknown member\"}\n",
       .log_message = "Failed to fetch tag values from Cube API",
       .log_has = "API request failed with status 400"},
      {.name = "tag values without a key",
       .call = {.path = "tag-values", .url = "tag-values?keys=a"},
       .code = 400,
       .body = R"({"error":"key parameter is required"})",
       .no_cube = true},
      {.name = "tag values with a URL that does not parse",
       .call = {.path = "tag-values", .url = "%zz?key=a"},
       .code = 400,
       .body = R"({"error":"invalid URL"})",
       .no_cube = true},

      // SQL.
      {.name = "sql with a query that is not an object",
       .call = {.path = "sql", .url = "sql?" + Param("query", R"(["orders_view.count"])")},
       .code = 400,
       .body = R"({"error":"invalid query JSON"})",
       .no_cube = true},
      {.name = "sql with keys the data source does not know",
       .call = {.path = "sql",
                .url = "sql?" + Param("query", R"({"measures": ["orders_view.count"],)"
                                               R"( "total": true, "renewQuery": false})")},
       .body = R"({"sql":"SELECT \"orders_view.count\" FROM orders"})",
       .cube_query = R"({"measures": ["orders_view.count"], "total": true, "renewQuery": false})"},
      {.name = "sql with an empty list",
       .call = {.path = "sql", .url = "sql?" + Param("query", count_query)},
       .cube = {StatusFault("/cubejs-api/v1/sql", 200, R"({"sql":{"sql":[]}})")},
       .code = 500,
       .body = R"({"error":"SQL array is empty"})",
       .log_message = "Failed to fetch SQL from Cube",
       .log_has = "SQL array is empty"},

      // The playground.
      {.name = "model files below a base URL with a trailing slash",
       .call = {.path = "model-files", .source = {.url = "/"}},
       .cube = {StatusFault("/playground/files", 200, R"({"files":[]})")},
       .body = R"({"files":[]})",
       .cube_path = "/playground/files"},
      {.name = "database schema that Cube fails",
       .call = {.path = "db-schema"},
       .cube = {StatusFault("/playground/db-schema", 503, "warehouse unreachable")},
       .code = 500,
       .body = R"({"error":"failed to fetch database schema from Cube API"})",
       .log_message = "Failed to fetch cube database schema",
       .log_has = "API request failed with status 503: warehouse unreachable"},
  };
}

// Runs the whole table in one test. An EXPECT that fails lets the loop go on, but a failed ASSERT
// ends the test and leaves the later cases unrun.
TEST_F(ResourcesEndToEndTest, EveryRouteAnswersAsTheEditorExpects) {
  for (Case c : Cases()) {
    SCOPED_TRACE(c.name);
    // SetUp ran only once for the whole table, so its two resets are repeated here for each case.
    server_->Reset();
    log_mark_ = plugin_->logs().Snapshot().size();
    // The table cannot know the server's address, so a source URL of "/" stands for that address
    // with a slash added. The loop variable is a copy, which makes the change harmless to the
    // table.
    if (c.call.source.url == "/") c.call.source.url = server_->URL() + "/";
    server_->Script(c.cube);

    Reply r = Send(c.call);
    // Holds for the error cases too: a refusal is an ordinary answer with a 4xx or 5xx code, never
    // a failed gRPC call.
    ASSERT_TRUE(r.status.ok()) << r.status.error_message();
    EXPECT_EQ(r.messages, 1u);
    EXPECT_EQ(r.code, c.code) << r.body;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
    if (!c.body_has.empty()) {
      EXPECT_THAT(r.body, HasSubstr(c.body_has));
    }
    // Without json_header the answer must have no headers at all, as with the router's 404.
    EXPECT_EQ(r.headers, c.json_header ? kJSONHeaders : Headers{});

    auto requests = server_->Requests();
    if (c.no_cube) {
      EXPECT_TRUE(requests.empty());
    }
    if (!c.cube_path.empty()) {
      // Exactly one request, so a repeated or additional call to Cube also fails the case.
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].path, c.cube_path);
    }
    if (!c.cube_query.empty()) {
      ASSERT_FALSE(requests.empty());
      // Compared as text, so the order of keys and the spacing matter. The "total" case relies on
      // this to show that the editor's own spacing is kept.
      EXPECT_EQ(requests.back().query, c.cube_query);
    }
    if (!c.log_message.empty()) {
      auto records = Logged(c.log_message);
      ASSERT_EQ(records.size(), 1u) << c.log_message;
      const auto* err = records[0].Find("error");
      // Records of failures have an "error" text. Others, such as the debug record of the
      // metadata, are searched as a whole, which is how "views":2 is found.
      std::string text =
          err && err->is_string() ? err->as_string() : base::json::Marshal(records[0]).value();
      if (!c.log_has.empty()) {
        EXPECT_THAT(text, HasSubstr(c.log_has));
      }
    }
  }
}

// Runs the six routes for three data sources, once with Cube answering normally and once with it
// refusing, 36 calls in all, and then searches what the plugin logged for the credentials it was
// given.
TEST_F(ResourcesEndToEndTest, NoSecretReachesTheLog) {
  // The three values are long and unlike anything else in the log, so a substring search finds
  // them only if they were really written.
  const std::string api_key = "key-4f1d0c9e-never-logged";
  const std::string api_secret = "secret-77ab31-never-logged";
  const std::string url_password = "pw-9931-never-logged";
  // One source for each place a credential can sit: the API key, the API secret and the password
  // inside the URL. The last address fails to connect, which covers errors whose text might quote
  // the URL.
  std::vector<DataSource> sources = {
      {.json = R"({"deploymentType":"cloud"})", .secrets = {{"apiKey", api_key}}},
      {.json = R"({"deploymentType":"self-hosted"})", .secrets = {{"apiSecret", api_secret}}},
      {.url = "http://cube:" + url_password + "@127.0.0.1:1",
       .json = R"({"deploymentType":"cloud","networkErrorRetries":0})",
       .secrets = {{"apiKey", api_key}}},
  };
  const std::string count_query = R"({"measures":["orders_view.count"]})";
  // One call for each route. The filters of the tag-values call decode to a lone "[", so the
  // record about unreadable filters is among the lines searched too.
  std::vector<Call> calls = {
      {.path = "metadata"},
      {.path = "tag-values", .url = "tag-values?key=orders_view.status&filters=%5B"},
      {.path = "sql", .url = "sql?" + Param("query", count_query)},
      {.path = "model-files"},
      {.path = "db-schema"},
      {.path = "generate-schema", .method = "POST", .body = "{\"tables\":[]}", .role = "Admin"},
  };
  size_t failures = 0;
  for (const auto& source : sources) {
    for (int fail = 0; fail < 2; ++fail) {
      for (Call call : calls) {
        // The call is taken by copy, so the source set here does not stay in the list for the next
        // round.
        call.source = source;
        if (fail) {
          // Cube refuses each with an answer that echoes nothing secret; the log gets the
          // details of every failure.
          for (const char* path :
               {"/cubejs-api/v1/meta", "/cubejs-api/v1/load", "/cubejs-api/v1/sql",
                "/playground/files", "/playground/db-schema", "/playground/generate-schema"}) {
            server_->Script({StatusFault(path, 401, "unauthorised")});
          }
        }
        Reply r = Send(call);
        ASSERT_TRUE(r.status.ok()) << r.status.error_message();
        // Adds one for each answer other than 200.
        failures += r.code != 200;
        // Each call asks only one of the scripted paths; the reset keeps the remaining refusals
        // from reaching a later call.
        server_->Reset();
      }
    }
  }
  // At least 12 of the 36 calls must have failed. Otherwise the search below would say little
  // about failures, where details are most likely to be logged.
  EXPECT_GE(failures, calls.size() * 2);
  // The last call's records are written once its request is logged as completed.
  Logged("Failed to generate cube schema", 4);
  // The wait above counts four failed schema generations: one refusal for each of the first two
  // sources, and both passes for the unreachable one.
  auto lines = plugin_->logs().Snapshot();
  // With no new lines the loop below would pass without having checked anything.
  ASSERT_GT(lines.size(), log_mark_);
  for (size_t i = log_mark_; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    // Searches the raw lines, not the parsed records, so output that is not JSON is covered as
    // well.
    EXPECT_THAT(line, Not(HasSubstr(api_key)));
    EXPECT_THAT(line, Not(HasSubstr(api_secret)));
    EXPECT_THAT(line, Not(HasSubstr(url_password)));
    EXPECT_THAT(line, Not(HasSubstr("eyJhbGci")));  // a signed token's header
    EXPECT_THAT(line, Not(HasSubstr("Bearer")));
  }
}

// Malformed input must cost only its own call. Each one has to end in a proper error answer, and
// the same process must still serve a normal call at the end.
TEST_F(ResourcesEndToEndTest, BadInputLeavesThePluginServing) {
  // Bad bytes and broken escapes in URLs and bodies, JSON nested thousands of levels deep,
  // settings that do not parse, a host with an unclosed bracket and a path of 100000 characters.
  std::vector<Call> calls = {
      {.path = "tag-values", .url = std::string("tag-values?key=\x01")},
      {.path = "tag-values", .url = "tag-values?key=a&filters=%FF%FE&timeDimensions={{"},
      {.path = "sql", .url = "sql?query=%7B%22measures%22%3A%5B%5B%5B%5B%5D%5D%5D%5D%7D"},
      {.path = "sql", .url = "sql?query=" + std::string(5000, '[')},
      {.path = "generate-schema",
       .method = "POST",
       .body = std::string("\xff\xfe{\"tables\":[[\"a\"]]}"),
       .role = "Admin"},
      {.path = "generate-schema",
       .method = "POST",
       .body = R"({"tables":[[["deep"]]],"tablesSchema":{"a":)" + std::string(3000, '[') +
               std::string(3000, ']') + "}}",
       .role = "Admin"},
      {.path = "metadata", .source = {.json = "{not json"}},
      {.path = "db-schema", .source = {.url = "http://[::1"}},
      {.path = std::string(100000, 'x')},
  };
  // Scripted before the bad calls but meant for the loop after them. The metadata call in the list
  // fails on its own settings and so does not use up the answer waiting here.
  server_->Script({StatusFault("/cubejs-api/v1/meta", 200, std::string(100000, '{')),
                   StatusFault("/playground/files", 200, "\xff\xfe\x00garbage")});
  for (const auto& call : calls) {
    Reply r = Send(call);
    ASSERT_TRUE(r.status.ok()) << r.status.error_message();
    EXPECT_EQ(r.messages, 1u);
    // The path is cut to 40 characters in the message, because one of them is 100000 long.
    EXPECT_GE(r.code, 400) << call.path.substr(0, 40) << " " << call.url;
  }
  // Here the input is fine and Cube's answer is the garbage, which must become a 500.
  for (const char* path : {"metadata", "model-files"}) {
    Reply r = Send({.path = path});
    ASSERT_TRUE(r.status.ok());
    EXPECT_EQ(r.code, 500) << path << " " << r.body;
  }
  // The scripted answer was used up by the loop above, so the built-in model answers again and
  // shows that the earlier failure left nothing behind.
  Reply after = Send({.path = "metadata"});
  EXPECT_EQ(after.code, 200);
}

}  // namespace
}  // namespace pkg::plugin
