// The Cube data source end to end: the real plugin executable, driven over its socket by the
// stand-in host, queries the development server on loopback; frames are read back with an
// independent Arrow reader.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "base/json_value.h"
#include "base/time.h"
#include "build/buildinfo/buildinfo.h"
#include "genproto/pluginv2/backend.grpc.pb.h"
#include "internal/arrowipc/arrow_reader_peer.h"
#include "tools/cube-devserver/dev_server.h"
#include "tools/cube-devserver/load_engine.h"
#include "tools/testhost/testhost.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using tools::cube_devserver::DevServer;
using tools::cube_devserver::Fault;
using tools::cube_devserver::ServerOptions;
using tools::cube_devserver::StatusFault;
using tools::testhost::Plugin;
using namespace std::chrono_literals;
namespace json = base::json;

// Tail of the success message when the model is not found to be empty. The space after the last
// escape matters: a hex escape takes in every hex digit that follows it.
constexpr char kReview[] =
    ". \xE2\x84\xB9\xEF\xB8\x8F Visit the Data Model tab to review or update your data model";
// Tail of the success message when Cube's meta answer lists no cubes.
constexpr char kEmpty[] =
    ". \xE2\x84\xB9\xEF\xB8\x8F No data model found yet \xE2\x80\x94 visit the Data Model tab to "
    "get started";

// A gRPC client context serves one call only, so each call takes a new one. It is held by pointer
// because it can be neither copied nor moved, and the deadline turns a hanging plugin into a
// failed call.
std::unique_ptr<grpc::ClientContext> Call(std::chrono::milliseconds timeout = 20s) {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + timeout);
  return ctx;
}

// Looks a field up by name in a frame dump and stores its position, which is also its column's
// position. The pointer reaches into dump and must not outlive it. When no field matches, the
// result is null and index keeps its old value.
const json::Value* FieldOf(const json::Value& dump, std::string_view name, size_t* index) {
  const auto& fields = dump.Find("schema")->Find("fields")->as_array();
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].Find("name")->as_string() == name) {
      *index = i;
      return &fields[i];
    }
  }
  return nullptr;
}

// Gives each test its own development server and its own plugin process. A test builds a context
// that points the plugin at the server, sends it through Query or Health, and may first script the
// server's next answers. Query and Health check only that the gRPC call went through, so errors
// inside the response are left to the test.
class CubeRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartServer({});
    auto started = Plugin::Start({});
    ASSERT_TRUE(started.ok()) << started.error().Message();
    plugin_ = std::move(started).value();
    data_ = pluginv2::Data::NewStub(plugin_->Channel());
    diagnostics_ = pluginv2::Diagnostics::NewStub(plugin_->Channel());
  }
  void TearDown() override {
    // plugin_ is null when Start failed in SetUp or when a test has already ended the plugin
    // itself.
    if (plugin_) {
      (void)plugin_->Shutdown();
      plugin_->Wait();
    }
  }
  void StartServer(ServerOptions options) {
    server_ = std::make_unique<DevServer>(std::move(options));
    // Start returns something that tests true on failure, hence ASSERT_FALSE.
    ASSERT_FALSE(server_->Start());
  }

  // Each context gets its own data source ID, so settings of one test never meet another's.
  pluginv2::PluginContext Context(std::string settings_json,
                                  std::map<std::string, std::string> secrets = {},
                                  std::string url = "") {
    pluginv2::PluginContext pc;
    pc.set_orgid(1);
    pc.set_pluginid("orvane-cube-datasource");
    pc.set_pluginversion(build::buildinfo::GetInfo()->Version);
    auto* ds = pc.mutable_datasourceinstancesettings();
    // Counting up before use makes the first ID 1 and its UID "cube-1". The update time below is
    // the same for all contexts, so the ID and UID are what tell them apart.
    ds->set_id(++next_id_);
    ds->set_uid("cube-" + std::to_string(next_id_));
    ds->set_name("Cube");
    // An empty url means the fixture's server, so server_ must be running before a context is
    // built this way.
    ds->set_url(url.empty() ? server_->URL() : url);
    ds->set_jsondata(std::move(settings_json));
    for (auto& [k, v] : secrets) (*ds->mutable_decryptedsecurejsondata())[k] = v;
    ds->set_lastupdatedms(1700000000000);
    return pc;
  }
  pluginv2::PluginContext Dev() { return Context(R"({"deploymentType":"self-hosted-dev"})"); }

  pluginv2::QueryDataResponse Query(const pluginv2::PluginContext& pc,
                                    std::vector<std::string> queries,
                                    pluginv2::DataFrameFormat format = pluginv2::ARROW) {
    pluginv2::QueryDataRequest req;
    *req.mutable_plugincontext() = pc;
    req.set_format(format);
    for (size_t i = 0; i < queries.size(); ++i) {
      auto* q = req.add_queries();
      // Ref IDs follow the position: the first query is "A", the third "C". Tests look up their
      // responses by these letters.
      q->set_refid(std::string(1, static_cast<char>('A' + i)));
      q->set_json(queries[i]);
      // A fixed window of 3,600,000 ms, one hour, so that no test depends on the clock.
      q->mutable_timerange()->set_fromepochms(1700000000000);
      q->mutable_timerange()->set_toepochms(1700003600000);
    }
    pluginv2::QueryDataResponse resp;
    // The context from Call() is a temporary that lives to the end of this statement, which is
    // long enough because the call blocks. A query that fails still comes back with an OK gRPC
    // status and carries its error in its own response.
    grpc::Status status = data_->QueryData(Call().get(), req, &resp);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return resp;
  }
  pluginv2::CheckHealthResponse Health(const pluginv2::PluginContext& pc) {
    pluginv2::CheckHealthRequest req;
    *req.mutable_plugincontext() = pc;
    pluginv2::CheckHealthResponse resp;
    grpc::Status status = diagnostics_->CheckHealth(Call().get(), req, &resp);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return resp;
  }
  // Uses a fresh context, so settings that a test broke on purpose have no part in the result;
  // what is checked is the plugin process itself.
  void ExpectStillServing() {
    auto h = Health(Dev());
    EXPECT_EQ(h.status(), pluginv2::CheckHealthResponse::OK) << h.message();
  }

  // Members are destroyed in reverse order, so the stubs go first, then the plugin, and the server
  // it queries goes last.
  std::unique_ptr<DevServer> server_;
  std::unique_ptr<Plugin> plugin_;
  std::unique_ptr<pluginv2::Data::Stub> data_;
  std::unique_ptr<pluginv2::Diagnostics::Stub> diagnostics_;
  int64_t next_id_ = 0;
};

// Follows one query with measures, a plain dimension, a time dimension, a filter and an order
// through to the frame, and checks names, types, field configs and values.
TEST_F(CubeRoadTest, FrameReachesTheHostTypedAndConfigured) {
  auto resp = Query(
      Dev(),
      {R"({"measures":["orders_view.count","orders_view.totalAmount","orders_view.paidShare"],)"
       R"("dimensions":["orders_view.status","orders_view.createdAt.month"],)"
       R"("timeDimensions":[{"dimension":"orders_view.createdAt","granularity":"month"}],)"
       R"("filters":[{"member":"orders_view.status","operator":"equals","values":)"
       R"(["completed","shipped"]}],"order":{"orders_view.createdAt.month":"asc",)"
       R"("orders_view.status":"asc"}})"});
  const auto& a = resp.responses().at("A");
  ASSERT_EQ(a.error(), "");
  EXPECT_EQ(a.status(), 200);
  // Must stop the test on failure, since frames(0) is read next.
  ASSERT_EQ(a.frames_size(), 1);
  auto dump = internal::arrowipc::ReadWithPeer(a.frames(0));
  ASSERT_TRUE(dump.ok()) << dump.error().Message();

  const json::Value& schema = *dump->Find("schema");
  EXPECT_EQ(schema.Find("metadata")->Find("name")->as_string(), "response");
  EXPECT_EQ(schema.Find("metadata")->Find("refId")->as_string(), "A");
  std::vector<std::string> names, types;
  for (const auto& f : schema.Find("fields")->as_array()) {
    names.push_back(f.Find("name")->as_string());
    types.push_back(f.Find("type")->as_string());
    EXPECT_TRUE(f.Find("nullable")->as_bool());
  }
  // The time dimension's field first (named among the dimensions too, it comes once), the other
  // dimensions in the query's order, then the measures.
  EXPECT_EQ(names, (std::vector<std::string>{"orders_view.createdAt.month", "orders_view.status",
                                             "orders_view.count", "orders_view.totalAmount",
                                             "orders_view.paidShare"}));
  // The measures are Float64 although Cube sends numbers as text, so the plugin has to convert
  // them.
  EXPECT_EQ(types, (std::vector<std::string>{"Timestamp<NANOSECOND>", "Utf8", "Float64", "Float64",
                                             "Float64"}));

  // The config is stored as JSON text inside the field's metadata and is parsed here, so that key
  // order and spacing don't matter. A field without a config gives a null value, and so does a
  // missing field; the comparison of names above tells the two apart.
  auto config = [&](std::string_view name) {
    size_t i = 0;
    const json::Value* f = FieldOf(*dump, name, &i);
    const json::Value* c = f ? f->Find("metadata")->Find("config") : nullptr;
    return c ? json::Parse(c->as_string()).value() : json::Value();
  };
  EXPECT_EQ(config("orders_view.status"), json::Value(json::Object{{"filterable", true}}));
  EXPECT_EQ(config("orders_view.createdAt.month"), json::Value(json::Object{{"filterable", true}}));
  // A measure with no unit gets no config at all, not an empty object.
  EXPECT_TRUE(config("orders_view.count").is_null());
  EXPECT_EQ(config("orders_view.totalAmount"), json::Value(json::Object{{"unit", "currencyEUR"}}));
  EXPECT_EQ(config("orders_view.paidShare"), json::Value(json::Object{{"unit", "percentunit"}}));

  const auto& columns = dump->Find("columns")->as_array();
  const auto& month = columns[0].as_array();
  const auto& status = columns[1].as_array();
  const auto& count = columns[2].as_array();
  ASSERT_FALSE(status.empty());
  // The query sorts by month and then by status, so the first row is the earliest month, and
  // "completed" comes before "shipped" within it.
  EXPECT_EQ(status[0].as_string(), "completed");
  // 2024-01-01T00:00:00Z in nanoseconds, as the reader prints timestamps.
  EXPECT_EQ(month[0].as_string(), "1704067200000000000");
  for (const auto& c : count) EXPECT_TRUE(c.is_number());  // "21" arrived as text
  const auto& amounts = columns[3].as_array();
  EXPECT_TRUE(amounts[0].is_number());
  EXPECT_GT(amounts[0].as_number(), 0);
}

// No order has the status "lost", so Cube returns no rows and there are no values to tell the
// types from. The fields must still come with their types and units, or a panel would lose its
// columns when a filter matches nothing.
TEST_F(CubeRoadTest, EmptyAnswerGivesTypedFieldsWithoutRows) {
  auto resp = Query(Dev(), {R"({"measures":["orders.totalAmount"],"dimensions":["orders.status",)"
                            R"("orders.createdAt"],"filters":[{"member":"orders.status",)"
                            R"("operator":"equals","values":["lost"]}]})"});
  const auto& a = resp.responses().at("A");
  ASSERT_EQ(a.error(), "");
  auto dump = internal::arrowipc::ReadWithPeer(a.frames(0));
  ASSERT_TRUE(dump.ok()) << dump.error().Message();
  EXPECT_EQ(dump->Find("rows")->as_number(), 0);
  std::vector<std::string> types;
  for (const auto& f : dump->Find("schema")->Find("fields")->as_array()) {
    types.push_back(f.Find("type")->as_string());
  }
  // Without a timeDimensions entry the dimensions lead in the query's order, and the measure comes
  // last.
  EXPECT_EQ(types, (std::vector<std::string>{"Utf8", "Timestamp<NANOSECOND>", "Float64"}));
  size_t i = 0;
  const json::Value* total = FieldOf(*dump, "orders.totalAmount", &i);
  EXPECT_THAT(total->Find("metadata")->Find("config")->as_string(), HasSubstr("currencyEUR"));
}

// Every column of a dumped frame against the rows Cube sent: instants as the reader prints
// timestamps (nanoseconds), numbers from Cube's decimal texts, texts unchanged.
void ExpectColumnsHoldCubeRows(const json::Value& dump, const json::Array& rows) {
  const auto& fields = dump.Find("schema")->Find("fields")->as_array();
  const auto& columns = dump.Find("columns")->as_array();
  // Stops here on a mismatch, because the loops below index every column by the row numbers of
  // rows.
  ASSERT_EQ(dump.Find("rows")->as_number(), static_cast<double>(rows.size()));
  for (size_t f = 0; f < fields.size(); ++f) {
    const std::string& name = fields[f].Find("name")->as_string();
    const std::string& type = fields[f].Find("type")->as_string();
    for (size_t r = 0; r < rows.size(); ++r) {
      SCOPED_TRACE(name + " row " + std::to_string(r));
      const json::Value& got = columns[f].as_array()[r];
      const json::Value* sent = rows[r].Find(name);
      // A key missing from Cube's row counts the same as an explicit null.
      if (sent == nullptr || sent->is_null()) {
        EXPECT_TRUE(got.is_null());
      } else if (type == "Timestamp<NANOSECOND>") {
        // Cube writes instants without a zone, meaning UTC.
        auto t = base::ParseRFC3339(sent->as_string() + "Z");
        ASSERT_TRUE(t.has_value()) << sent->as_string();
        // For example, "2024-01-01T00:00:00.000" becomes 1704067200000000000. The comparison is
        // between texts because a double cannot hold every nanosecond count of this size exactly.
        EXPECT_EQ(got.as_string(), std::to_string(t->UnixNanos().value()));
      } else if (type == "Float64") {
        // Exact equality is fine here, as both sides come from parsing the same decimal text.
        EXPECT_EQ(got.as_number(), std::stod(sent->as_string()));
      } else {
        EXPECT_EQ(got, *sent);
      }
    }
  }
}

// Sends all cases as one request and checks each frame twice: its field names against the list in
// the case, and its cells against the rows Cube would send for that query.
TEST_F(CubeRoadTest, TimeDimensionsWithAGranularityLeadTheFrame) {
  struct Case {
    std::string what, query;
    std::vector<std::string> fields;
    size_t time_fields;  // how many of the first fields are the time dimensions' own
  };
  // The order matters, since the checks at the end pick dumps 0, 2 and 5 by position; add new
  // cases after the last one. In the fourth case three entries give two fields because the
  // repeated quarter is dropped. In the fifth neither entry has a granularity, a null counting as
  // none, so the date range only filters and no time field appears.
  const Case cases[] = {
      {"a month series of counts",
       R"({"measures":["orders.count"],"timeDimensions":[{"dimension":"orders.createdAt",)"
       R"("granularity":"month"}]})",
       {"orders.createdAt.month", "orders.count"},
       1},
      {"a day series split by a string dimension",
       R"({"measures":["orders.count"],"dimensions":["orders.status"],"timeDimensions":)"
       R"([{"dimension":"orders.createdAt","granularity":"day","dateRange":["2024-01-01",)"
       R"("2024-01-10"]}],"order":{"orders.createdAt.day":"asc","orders.status":"asc"}})",
       {"orders.createdAt.day", "orders.status", "orders.count"},
       1},
      {"a time dimension with a granularity that is also a plain dimension",
       R"({"measures":["orders.totalQuantity"],"dimensions":["orders.createdAt"],)"
       R"("timeDimensions":[{"dimension":"orders.createdAt","granularity":"week"}],"limit":6})",
       {"orders.createdAt.week", "orders.createdAt", "orders.totalQuantity"},
       1},
      {"two time dimensions, one asked for twice",
       R"({"measures":["orders.count"],"timeDimensions":[{"dimension":"orders.createdAt",)"
       R"("granularity":"quarter"},{"dimension":"orders.createdAt","granularity":"month"},)"
       R"({"dimension":"orders.createdAt","granularity":"quarter"}]})",
       {"orders.createdAt.quarter", "orders.createdAt.month", "orders.count"},
       2},
      {"a date range without a granularity",
       R"({"measures":["orders.count"],"dimensions":["orders.status"],"timeDimensions":)"
       R"([{"dimension":"orders.createdAt","dateRange":["2024-01-01","2024-01-31"]},)"
       R"({"dimension":"orders.createdAt","granularity":null}]})",
       {"orders.status", "orders.count"},
       0},
      {"an empty answer",
       R"({"measures":["orders.count"],"timeDimensions":[{"dimension":"orders.createdAt",)"
       R"("granularity":"month","dateRange":["2030-01-01","2030-12-31"]}]})",
       {"orders.createdAt.month", "orders.count"},
       1},
  };
  std::vector<std::string> queries;
  for (const auto& c : cases) queries.push_back(c.query);
  auto resp = Query(Dev(), queries);
  std::vector<std::string> files;
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Case 0 was sent as "A", case 1 as "B" and so on, as Query numbers them.
    const auto& r = resp.responses().at(std::string(1, static_cast<char>('A' + i)));
    ASSERT_EQ(r.error(), "") << cases[i].what;
    ASSERT_EQ(r.frames_size(), 1) << cases[i].what;
    files.push_back(r.frames(0));
  }
  // Reads all frames in one go; the dumps come back in the order of files, which is the order of
  // cases.
  auto dumps = internal::arrowipc::ReadAllWithPeer(files);
  ASSERT_TRUE(dumps.ok()) << dumps.error().Message();

  // The expected rows come from running each query directly against the built-in model, not from
  // values copied into the test.
  const auto model = tools::cube_devserver::DataModel::BuiltIn();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const json::Value& dump = (*dumps)[i];
    std::vector<std::string> names, types;
    for (const auto& f : dump.Find("schema")->Find("fields")->as_array()) {
      names.push_back(f.Find("name")->as_string());
      types.push_back(f.Find("type")->as_string());
    }
    EXPECT_EQ(names, c.fields);
    // Covers only the leading fields made by timeDimensions. A plain time dimension, such as
    // orders.createdAt in the third case, is a timestamp too but is not counted in time_fields.
    for (size_t f = 0; f < c.time_fields; ++f) {
      EXPECT_EQ(types[f], "Timestamp<NANOSECOND>");
      size_t index = 0;
      const json::Value* field = FieldOf(dump, c.fields[f], &index);
      // Filterable like a dimension, and no unit.
      EXPECT_EQ(json::Parse(field->Find("metadata")->Find("config")->as_string()).value(),
                json::Value(json::Object{{"filterable", true}}));
    }
    // The development server answers the same query the same way every time.
    auto answer = tools::cube_devserver::Load(model, json::Parse(c.query).value());
    ASSERT_EQ(answer.status, 200) << answer.body;
    auto sent = json::Parse(answer.body);
    ASSERT_TRUE(sent.ok());
    ExpectColumnsHoldCubeRows(dump, sent->Find("data")->as_array());
  }

  // The month series, as instants: 2024-01-01, 2024-02-01 and 2024-03-01 UTC.
  const auto& months = (*dumps)[0].Find("columns")->as_array()[0].as_array();
  EXPECT_EQ(months,
            (json::Array{"1704067200000000000", "1706745600000000000", "1709251200000000000"}));
  // The counts for the same three months, as numbers although Cube sends them as texts.
  EXPECT_EQ((*dumps)[0].Find("columns")->as_array()[1], (json::Array{21.0, 18.0, 9.0}));
  // The plain dimension keeps its own instants beside the week they fall in.
  const auto& week_columns = (*dumps)[2].Find("columns")->as_array();
  ASSERT_FALSE(week_columns[0].as_array().empty());
  bool inside_a_week = false;
  for (size_t r = 0; r < week_columns[0].as_array().size(); ++r) {
    // Timestamps are dumped as text, and parsing them as 64-bit integers keeps every nanosecond
    // digit.
    int64_t week = std::stoll(week_columns[0].as_array()[r].as_string());
    int64_t at = std::stoll(week_columns[1].as_array()[r].as_string());
    EXPECT_LE(week, at);
    // A week is 604,800,000,000,000 ns. The bound is strict because an instant exactly that far on
    // belongs to the next week.
    EXPECT_LT(at - week, int64_t{7} * 86400 * 1000000000);
    // At least one instant must differ from its week's start. Otherwise a plain dimension wrongly
    // filled with the week values would pass both bounds above.
    inside_a_week = inside_a_week || at != week;
  }
  EXPECT_TRUE(inside_a_week);
  // The last case asks for 2030, where there are no orders; its names and types were checked in
  // the loop all the same.
  EXPECT_EQ((*dumps)[5].Find("rows")->as_number(), 0);
}

// The query asks for months, but the scripted rows carry only "orders.createdAt". The frame must
// keep the field the query promises and fill it with nulls, not fail or borrow values from the
// other key.
TEST_F(CubeRoadTest, OlderCubeWithoutTheGranularKeyGivesNullInstants) {
  // An answer that reports the time dimension under its own name only, and annotates nothing.
  server_->Script(
      {StatusFault("/cubejs-api/v1/load", 200,
                   R"({"data":[{"orders.createdAt":"2024-01-01T00:00:00.000","orders.count":"21"},)"
                   R"({"orders.createdAt":"2024-02-01T00:00:00.000","orders.count":"18"}],)"
                   R"("annotation":{"measures":{"orders.count":{"type":"number"}}}})")});
  auto resp = Query(Dev(), {R"({"measures":["orders.count"],"timeDimensions":[{"dimension":)"
                            R"("orders.createdAt","granularity":"month"}]})"});
  const auto& a = resp.responses().at("A");
  ASSERT_EQ(a.error(), "");
  auto dump = internal::arrowipc::ReadWithPeer(a.frames(0));
  ASSERT_TRUE(dump.ok()) << dump.error().Message();
  const auto& fields = dump->Find("schema")->Find("fields")->as_array();
  // Exactly two: the key that the query did not ask for must not turn into a third field.
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[0].Find("name")->as_string(), "orders.createdAt.month");
  EXPECT_EQ(fields[0].Find("type")->as_string(), "Timestamp<NANOSECOND>");
  // One null for each of the two rows, so the column stays as long as the counts beside it.
  EXPECT_EQ(dump->Find("columns")->as_array()[0], (json::Array{nullptr, nullptr}));
  EXPECT_EQ(dump->Find("columns")->as_array()[1], (json::Array{21.0, 18.0}));
}

// Both queries travel in one request. The unknown cube in the first gives an error and no frame
// under "A", while "B" must come back as if it had been sent alone.
TEST_F(CubeRoadTest, FirstQueryFailingLeavesTheSecondAnswered) {
  auto resp = Query(Dev(), {R"({"measures":["nowhere.count"]})",
                            R"({"measures":["customers_view.count"],"dimensions":)"
                            R"(["customers_view.city"]})"});
  const auto& a = resp.responses().at("A");
  EXPECT_EQ(a.status(), 400);
  // Only the start is compared, as the rest is the server's own wording.
  EXPECT_THAT(a.error(), StartsWith("Cube API request failed with status 400: "));
  EXPECT_EQ(a.frames_size(), 0);
  const auto& b = resp.responses().at("B");
  EXPECT_EQ(b.error(), "");
  EXPECT_EQ(b.status(), 200);
  ASSERT_EQ(b.frames_size(), 1);
}

TEST_F(CubeRoadTest, HealthMessages) {
  // Nothing is scripted yet, so the server answers from its own model, which has cubes.
  EXPECT_EQ(Health(Dev()).message(), std::string("Successfully connected to Cube API") + kReview);

  // An empty list of cubes still means a healthy connection; only the tail of the message changes.
  // Cloud deployments also mention the verified authentication, which the dev type above does not.
  server_->Script({StatusFault("/cubejs-api/v1/meta", 200, R"({"cubes":[]})")});
  auto cloud = Health(Context(R"({"deploymentType":"cloud"})", {{"apiKey", "k-1"}}));
  EXPECT_EQ(cloud.status(), pluginv2::CheckHealthResponse::OK);
  EXPECT_EQ(cloud.message(),
            std::string("Successfully connected to Cube API and verified authentication") + kEmpty);

  // Four answers for the four health checks below, used up in this order. Adding or moving a check
  // means changing this list with it.
  server_->Script({StatusFault("/cubejs-api/v1/meta", 200, "<html>", "text/html"),
                   StatusFault("/cubejs-api/v1/meta", 401, "{}"),
                   StatusFault("/cubejs-api/v1/meta", 403, "{}"),
                   StatusFault("/cubejs-api/v1/meta", 404, "<h1>Not Found</h1>", "text/html")});
  // A 200 whose body is not JSON still counts as connected, with the tail for a model that is not
  // known to be empty.
  EXPECT_EQ(Health(Dev()).message(), std::string("Successfully connected to Cube API") + kReview);
  auto h401 = Health(Context(R"({"deploymentType":"self-hosted"})", {{"apiSecret", "s"}}));
  // 401 here and 403 in the next check give the same message, apart from the deployment type it
  // names.
  EXPECT_EQ(h401.status(), pluginv2::CheckHealthResponse::ERROR);
  EXPECT_EQ(h401.message(),
            "Authentication failed: Invalid credentials for self-hosted deployment");
  EXPECT_EQ(Health(Context(R"({"deploymentType":"cloud"})", {{"apiKey", "k"}})).message(),
            "Authentication failed: Invalid credentials for cloud deployment");
  // Any other status is reported with its number and the body as received.
  EXPECT_EQ(Health(Dev()).message(), "Cube API returned status 404: <h1>Not Found</h1>");
}

// The missing key is noticed before anything is sent. A health check reports the bare message,
// while a query puts the step that failed in front of it.
TEST_F(CubeRoadTest, CloudWithoutKeySendsNothing) {
  auto pc = Context(R"({"deploymentType":"cloud"})");
  auto h = Health(pc);
  EXPECT_EQ(h.status(), pluginv2::CheckHealthResponse::ERROR);
  EXPECT_EQ(h.message(), "API key is required for Cube Cloud deployments");
  auto resp = Query(pc, {R"({"measures":["orders.count"]})"});
  EXPECT_EQ(resp.responses().at("A").error(),
            "failed to add auth headers: API key is required for Cube Cloud deployments");
  // Shows that neither the health check nor the query reached the server, which rules out a
  // request sent without credentials.
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(CubeRoadTest, BadInputIsAnsweredAndNothingCrashes) {
  const std::string query = R"({"measures":["orders.count"],"dimensions":["orders.status"]})";
  struct Case {
    std::string body, error;
  };
  // A valid answer of 100,000 rows, to show that size alone is no error. The statuses cycle
  // through s0 to s4 and the counts are texts, so the first row is
  // {"orders.status":"s0","orders.count":"0"}.
  std::string huge = R"({"data":[)";
  for (int i = 0; i < 100000; ++i) {
    if (i > 0) huge += ',';
    huge += R"({"orders.status":"s)" + std::to_string(i % 5) + R"(","orders.count":")" +
            std::to_string(i) + "\"}";
  }
  huge += R"(],"annotation":{"measures":{"orders.count":{"type":"number"}}}})";
  // An empty error means that the answer must be accepted. The others fail at two stages: broken
  // JSON or a data member that is not a list fails in parsing, while a list as a cell or mixed
  // types in one column fail when the frame is built.
  const Case cases[] = {
      {"this is not JSON", "Failed to parse API response: "},
      {R"({"data":[{"orders.count":"1"})", "Failed to parse API response: "},
      {R"({"data":"rows"})", "Failed to parse API response: "},
      {R"({"data":[{"orders.status":["a","b"]}]})",
       "Failed to convert data to frame: unsupported type: converted types may not contain slices"},
      {R"({"data":[{"orders.status":"a"},{"orders.status":12}]})",
       "Failed to convert data to frame: "},
      {huge, ""},
  };
  for (const auto& c : cases) {
    // Cut to 80 characters because the large body would flood a failure message.
    SCOPED_TRACE(c.body.substr(0, 80));
    // Scripted anew for every case, as each query uses up one answer.
    server_->Script({StatusFault("/cubejs-api/v1/load", 200, c.body)});
    auto resp = Query(Dev(), {query});
    const auto& a = resp.responses().at("A");
    if (c.error.empty()) {
      EXPECT_EQ(a.error(), "");
      EXPECT_EQ(a.frames_size(), 1);
    } else {
      EXPECT_THAT(a.error(), StartsWith(c.error));
      // The status is 400 even though Cube answered 200, since it describes the query's outcome
      // and not the HTTP exchange.
      EXPECT_EQ(a.status(), 400);
    }
  }
  // A cut-off object and an array are both invalid query JSON, while an empty text has a message
  // of its own.
  auto bad_query = Query(Dev(), {"{\"measures\":", "[1,2]", ""});
  EXPECT_THAT(bad_query.responses().at("A").error(), StartsWith("Invalid query JSON: "));
  EXPECT_THAT(bad_query.responses().at("B").error(), StartsWith("Invalid query JSON: "));
  EXPECT_EQ(bad_query.responses().at("C").error(), "Query JSON is required");
  // Settings that don't parse fail the query itself, and the health check below gives the same
  // reason.
  auto bad_settings = Query(Context("{\"deploymentType\":"), {query});
  EXPECT_THAT(bad_settings.responses().at("A").error(),
              HasSubstr("could not unmarshal PluginSettings json: "));
  EXPECT_THAT(Health(Context("not json")).message(),
              HasSubstr("could not unmarshal PluginSettings json: "));
  // All the bad input above went to one plugin process, so a healthy answer now shows that it
  // survived.
  ExpectStillServing();
}

TEST_F(CubeRoadTest, PollingAndRetriesAreLogged) {
  Fault wait;
  wait.action = Fault::Action::kContinueWait;
  wait.stage = "Executing query";
  wait.time_elapsed = 1;
  // Cube says "Continue wait" twice before it sends the result, which is why exactly two polling
  // lines are expected below.
  wait.times = 2;
  server_->Script({wait});
  auto resp = Query(Dev(), {R"({"measures":["orders.count"]})"});
  EXPECT_EQ(resp.responses().at("A").error(), "");
  // Log lines arrive from another process, so the test waits for the last message of the sequence.
  // Once it is there, the polling lines before it can be counted.
  EXPECT_TRUE(plugin_->logs().WaitForMessage("Cube query results ready after polling").has_value());
  EXPECT_EQ(plugin_->logs().CountMessage("Cube returned 'Continue wait', polling again"), 2u);
}

// Uses each kind of credential in requests that succeed and in requests that fail, then searches
// everything the plugin logged for them. Failures matter most here, because error texts tend to
// quote URLs and headers.
TEST_F(CubeRoadTest, NoSecretInAnyLogLine) {
  const std::string key = "key-Zq7pW3nL";
  const std::string secret = "secret-Hx4vR9tK";
  const std::string url_password = "pw-Jm2bQ8sD";
  ServerOptions with_key;
  with_key.auth.api_key = key;
  DevServer keyed(with_key);
  ASSERT_FALSE(keyed.Start());
  ServerOptions with_secret;
  with_secret.auth.api_secret = secret;
  DevServer signed_server(with_secret);
  ASSERT_FALSE(signed_server.Start());

  const std::string q = R"({"measures":["orders.count"],"dimensions":["orders.status"]})";
  auto cloud = Context(R"({"deploymentType":"cloud"})", {{"apiKey", key}}, keyed.URL());
  auto self_hosted =
      Context(R"({"deploymentType":"self-hosted"})", {{"apiSecret", secret}}, signed_server.URL());
  // The wrong secret is the right one with a letter added, so the search for secret finds it too.
  auto wrong_secret = Context(R"({"deploymentType":"self-hosted","networkErrorRetries":0})",
                              {{"apiSecret", secret + "x"}}, signed_server.URL());
  // Nothing is expected to listen on port 1, so the connection fails and the URL with its password
  // ends up in an error. Zero retries make the failure come at once.
  auto with_password = Context(R"({"deploymentType":"self-hosted-dev","networkErrorRetries":0})",
                               {}, "http://admin:" + url_password + "@127.0.0.1:1");
  EXPECT_EQ(Health(cloud).status(), pluginv2::CheckHealthResponse::OK);
  EXPECT_EQ(Health(self_hosted).status(), pluginv2::CheckHealthResponse::OK);
  EXPECT_EQ(Query(cloud, {q}).responses().at("A").error(), "");
  EXPECT_EQ(Query(self_hosted, {q}).responses().at("A").error(), "");
  EXPECT_THAT(Query(wrong_secret, {q}).responses().at("A").error(), HasSubstr("403"));
  auto unreachable = Query(with_password, {q}).responses().at("A");
  // The user name stays readable and only the password is masked.
  EXPECT_THAT(unreachable.error(), HasSubstr("admin:xxxxx@"));
  EXPECT_THAT(unreachable.error(), ::testing::Not(HasSubstr(url_password)));

  // Proves that the failing path did log something; without it the search below could pass for
  // lack of error lines.
  ASSERT_TRUE(plugin_->logs().WaitForMessage("Failed to fetch data from Cube API").has_value());
  (void)plugin_->Shutdown();
  // Waiting for the process to end before taking the snapshot brings in the lines it writes while
  // shutting down.
  plugin_->Wait();
  auto lines = plugin_->logs().Snapshot();
  // Guards against an empty log, on which the loop would pass without checking anything.
  ASSERT_GT(lines.size(), 10u);
  for (const auto& line : lines) {
    EXPECT_EQ(line.find(key), std::string::npos) << line;
    EXPECT_EQ(line.find(secret), std::string::npos) << line;
    EXPECT_EQ(line.find(url_password), std::string::npos) << line;
    // Every token this data source signs starts with this header.
    EXPECT_EQ(line.find("eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9"), std::string::npos) << line;
  }
  // The plugin has already been shut down, so TearDown must find a null pointer and not do it
  // again.
  plugin_.reset();
}

}  // namespace
