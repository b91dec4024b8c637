// The request road end to end: the real executables over their real socket, driven by the
// stand-in host. The test data source shows what the product's cannot on purpose; the product
// shows the operations its data source declines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/json_value.h"
#include "genproto/pluginv2/backend.grpc.pb.h"
#include "genproto/pluginv2/rpc_status.pb.h"
#include "internal/metrics/promtool_for_test.h"
#include "tools/testhost/testhost.h"

namespace {

using internal::metrics::Promtool;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using tools::testhost::Plugin;
using namespace std::chrono_literals;

// A gRPC client context serves one call and cannot be reused, so each request asks for a new one.
// The 10 s deadline turns a plugin that never answers into a failed status instead of a hung test.
// Written as Call().get(), the context lives until the end of that full expression, which covers a
// blocking unary call; a streaming call has to keep the pointer in a variable until Finish has
// returned.
std::unique_ptr<grpc::ClientContext> Call(
    std::vector<std::pair<std::string, std::string>> metadata = {}) {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + 10s);
  for (const auto& [k, v] : metadata) ctx->AddMetadata(k, v);
  return ctx;
}

// The id also gives the uid, so 1 becomes "uid-1". The JSON settings are the lever for steering
// the instance factory, as the health test does with failFactory.
pluginv2::PluginContext DataSourceContext(int64_t id, std::string json_data = "{}") {
  pluginv2::PluginContext pctx;
  pctx.set_orgid(1);
  pctx.set_pluginid("road-test-datasource");
  pctx.set_pluginversion("1.0.0");
  pctx.set_useragent("Orvane/10.4.0 (linux; amd64)");
  auto* ds = pctx.mutable_datasourceinstancesettings();
  ds->set_id(id);
  ds->set_uid("uid-" + std::to_string(id));
  ds->set_name("Test source");
  ds->set_jsondata(std::move(json_data));
  // A fixed time keeps the settings of two requests with the same id identical. The metrics test
  // leans on that when its first and third queries are to meet one instance.
  ds->set_lastupdatedms(1700000000000);
  return pctx;
}

// The answer word selects what the test source does with the query. It is pasted into the JSON
// unescaped, so it must hold no quote or backslash: "frames" gives {"answer":"frames"}.
pluginv2::QueryDataRequest Query(std::string answer,
                                 pluginv2::DataFrameFormat format = pluginv2::ARROW) {
  pluginv2::QueryDataRequest req;
  *req.mutable_plugincontext() = DataSourceContext(1);
  req.set_format(format);
  auto* q = req.add_queries();
  q->set_refid("A");
  q->set_json(R"({"answer":")" + answer + R"("})");
  // The range spans 3,600,000 ms, one hour. It has to be present, since a query without one is
  // refused with INVALID_ARGUMENT.
  q->mutable_timerange()->set_fromepochms(1700000000000);
  q->mutable_timerange()->set_toepochms(1700003600000);
  return req;
}

// A derived fixture's SetUp calls Start, which launches the process and opens the three stubs on
// its channel. gtest builds a fresh fixture for each test, so each test has its own process and
// its counters begin at zero; the exact counts expected in the metrics tests depend on that.
class RoadTest : public ::testing::Test {
 protected:
  void Start(std::string executable) {
    tools::testhost::StartOptions opts;
    opts.executable = std::move(executable);
    auto started = Plugin::Start(opts);
    // A failed ASSERT returns from Start alone, leaving the stubs null. gtest then skips the test
    // body because SetUp failed fatally, so the null stubs are not used.
    ASSERT_TRUE(started.ok()) << started.error().Message();
    plugin_ = std::move(started).value();
    data_ = pluginv2::Data::NewStub(plugin_->Channel());
    diagnostics_ = pluginv2::Diagnostics::NewStub(plugin_->Channel());
    stream_ = pluginv2::Stream::NewStub(plugin_->Channel());
  }
  void TearDown() override {
    // TearDown runs even when SetUp failed, and plugin_ is null if the process did not start.
    // Otherwise the stop request goes out first and Wait follows it; the result of the request is
    // dropped on purpose.
    if (plugin_) {
      (void)plugin_->Shutdown();
      plugin_->Wait();
    }
  }

  // Scrapes the plugin through its own CollectMetrics call, so a scrape is itself counted by the
  // gRPC server metrics that a later scrape shows. The check is an EXPECT because gtest's ASSERT
  // macros do not compile in a function that returns a value.
  std::string Metrics() {
    pluginv2::CollectMetricsResponse resp;
    grpc::Status st = diagnostics_->CollectMetrics(Call().get(), {}, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return resp.metrics().prometheus();
  }

  // Declared before the stubs so that it is destroyed after them: members go in reverse order, and
  // the stubs work over this plugin's channel.
  std::unique_ptr<Plugin> plugin_;
  std::unique_ptr<pluginv2::Data::Stub> data_;
  std::unique_ptr<pluginv2::Diagnostics::Stub> diagnostics_;
  std::unique_ptr<pluginv2::Stream::Stub> stream_;
};

class TestSourceRoadTest : public RoadTest {
 protected:
  void SetUp() override { Start(ROAD_TESTPLUGIN); }
};

TEST_F(TestSourceRoadTest, FramesWithoutStatusOrRefIdAreCompleted) {
  pluginv2::QueryDataResponse resp;
  grpc::Status st = data_->QueryData(Call().get(), Query("frames"), &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  const auto& a = resp.responses().at("A");
  EXPECT_EQ(a.status(), 200);
  EXPECT_EQ(a.error(), "");
  EXPECT_EQ(a.format(), pluginv2::ARROW);
  ASSERT_EQ(a.frames_size(), 2);
  for (const auto& f : a.frames()) {
    // An Arrow file starts and ends with the same magic text. Checking both ends also catches a
    // file that was cut short.
    EXPECT_EQ(f.substr(0, 6), "ARROW1");
    EXPECT_EQ(f.substr(f.size() - 6), "ARROW1");
  }

  // The new reply is parsed over resp and replaces its content, so the reference a must not be
  // read from here on.
  ASSERT_TRUE(data_->QueryData(Call().get(), Query("frames", pluginv2::JSON), &resp).ok());
  const auto& j = resp.responses().at("A");
  EXPECT_EQ(j.format(), pluginv2::JSON);
  ASSERT_EQ(j.frames_size(), 2);
  std::vector<std::string> names;
  for (const auto& f : j.frames()) {
    auto doc = base::json::Parse(f);
    ASSERT_TRUE(doc.ok()) << f;
    const auto* schema = doc->Find("schema");
    ASSERT_NE(schema, nullptr) << f;
    EXPECT_EQ(schema->Find("refId")->as_string(), "A");
    names.push_back(schema->Find("name")->as_string());
  }
  // ElementsAre compares order as well as content, so the frames must arrive in the order given
  // here.
  EXPECT_THAT(names, ElementsAre("response", "second"));
}

// A failure inside one query leaves the call itself OK: status, text and source travel in the
// response of that ref ID. The source here is "plugin", while the same connection failure ending
// the whole call is reported as "downstream" in the failed-call test.
TEST_F(TestSourceRoadTest, RefusedConnectionInAQueryIs502) {
  pluginv2::QueryDataResponse resp;
  ASSERT_TRUE(data_->QueryData(Call().get(), Query("refused"), &resp).ok());
  const auto& a = resp.responses().at("A");
  EXPECT_EQ(a.status(), 502);
  // The text is compared in full, so the test needs port 1 on the loopback address to have no
  // listener.
  EXPECT_EQ(a.error(),
            "failed to make API request: Post \"http://127.0.0.1:1/cubejs-api/v1/load\": dial tcp "
            "127.0.0.1:1: connect: connection refused");
  EXPECT_EQ(a.errorsource(), "plugin");
  EXPECT_EQ(a.frames_size(), 0);
}

std::string ErrorSourceDetail(const grpc::Status& st) {
  google::rpc::Status details;
  if (!details.ParseFromString(st.error_details())) return "<unparsable>";
  for (const auto& any : details.details()) {
    google::rpc::ErrorInfo info;
    // UnpackTo returns false for an entry of another type, which is then passed over. The count
    // check has to come before at(), which must not be asked for a missing key.
    if (any.UnpackTo(&info) && info.metadata().count("errorSource")) {
      return info.metadata().at("errorSource");
    }
  }
  return "<none>";
}

// Covers failures of the whole call, as opposed to a failed query inside an OK call. All three end
// as UNKNOWN, so the message and the detail are what distinguish a downstream failure from one of
// the plugin's own.
TEST_F(TestSourceRoadTest, FailedCallCarriesTheErrorSourceDetail) {
  pluginv2::QueryDataResponse resp;
  grpc::Status st = data_->QueryData(Call().get(), Query("refused-call"), &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(),
            "failed to make API request: Post \"http://127.0.0.1:1/cubejs-api/v1/load\": dial tcp "
            "127.0.0.1:1: connect: connection refused");
  EXPECT_EQ(ErrorSourceDetail(st), "downstream");

  st = data_->QueryData(Call().get(), Query("plugin-call"), &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(), "broken query builder");
  EXPECT_EQ(ErrorSourceDetail(st), "plugin");

  // A handler that yields neither a response nor an error must still fail the call, or the host
  // would take an empty reply for success.
  st = data_->QueryData(Call().get(), Query("nothing"), &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(), "both response and error are nil, but one must be provided");

  // The log reaches the test by another way than the reply and may come later, so the test waits
  // for the line. The statusSource condition picks a record of a downstream failure, which the
  // first call was and the second was not.
  auto line = plugin_->logs().WaitFor([](const std::string& l) {
    return l.find("\"Plugin Request Completed\"") != std::string::npos &&
           l.find("\"statusSource\":\"downstream\"") != std::string::npos;
  });
  ASSERT_TRUE(line.has_value());
  auto record = base::json::Parse(*line);
  ASSERT_TRUE(record.ok());
  std::vector<std::string> keys;
  for (const auto& [k, v] : record->as_object()) keys.push_back(k);
  // The exact list fails the test on a key that is added as well as on one that is lost.
  EXPECT_THAT(keys, ElementsAre("@level", "@message", "@timestamp", "dsName", "dsUid", "duration",
                                "endpoint", "error", "pluginId", "pluginVersion", "status",
                                "statusSource"));
}

TEST_F(TestSourceRoadTest, RequestWithoutTimeRangeFailsOnlyThatCall) {
  auto req = Query("frames");
  // Clearing removes the sub-message altogether, which differs from a range of zeros. The refusal
  // names the query by its ref ID and uses INVALID_ARGUMENT, where the handler failures above give
  // UNKNOWN.
  req.mutable_queries(0)->clear_timerange();
  pluginv2::QueryDataResponse resp;
  grpc::Status st = data_->QueryData(Call().get(), req, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(st.error_message(), "query \"A\" has no time range");
  // A valid query to the same process shows that the refusal left nothing broken behind.
  EXPECT_TRUE(data_->QueryData(Call().get(), Query("frames"), &resp).ok());
}

// A factory that cannot build its instance is reported as an ERROR result inside an OK call, with
// the factory's text as the message. The failing settings use id 9 and the working ones id 1, so
// the second check concerns a different data source.
TEST_F(TestSourceRoadTest, HealthOfAFailingFactoryIsAnErrorResult) {
  pluginv2::CheckHealthRequest req;
  *req.mutable_plugincontext() = DataSourceContext(9, R"({"failFactory":"cannot reach Cube"})");
  pluginv2::CheckHealthResponse resp;
  grpc::Status st = diagnostics_->CheckHealth(Call().get(), req, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(resp.status(), pluginv2::CheckHealthResponse::ERROR);
  EXPECT_EQ(resp.message(), "cannot reach Cube");

  *req.mutable_plugincontext() = DataSourceContext(1);
  ASSERT_TRUE(diagnostics_->CheckHealth(Call().get(), req, &resp).ok());
  EXPECT_EQ(resp.status(), pluginv2::CheckHealthResponse::OK);
  EXPECT_EQ(resp.message(), "Data source is working");
}

TEST_F(TestSourceRoadTest, CollectMetricsBeforeAndAfterRequests) {
  // Must run before any other request: the zero counts and absent families below hold only for an
  // untouched process.
  std::string before = Metrics();
  auto lint = Promtool(before);
  EXPECT_EQ(lint.first, 0) << lint.second << before;
  // The leading line break ties the match to the start of a sample line, so HELP and TYPE lines do
  // not count. The trailing one pins the whole value, as "2" would otherwise also match "20".
  EXPECT_THAT(before, HasSubstr("\nplugins_active_instances 0\n"));
  EXPECT_THAT(before, HasSubstr("\nplugins_datasource_instances_total 0\n"));
  EXPECT_THAT(before, HasSubstr("\nprocess_resident_memory_bytes "));
  // These labelled families show nothing until a request has been counted. That
  // grpc_server_handled_total is absent too shows that a scrape in progress does not yet count
  // itself.
  EXPECT_THAT(before, Not(HasSubstr("orvane_plugin_request_total")));
  EXPECT_THAT(before, Not(HasSubstr("grpc_server_handled_total")));
  EXPECT_THAT(before, Not(HasSubstr("plugins_datasource_request_total")));

  pluginv2::QueryDataResponse resp;
  ASSERT_TRUE(data_->QueryData(Call().get(), Query("frames"), &resp).ok());
  // The same data source under another tenant is another instance.
  ASSERT_TRUE(data_->QueryData(Call({{"tenantid", "t-2"}}).get(), Query("frames"), &resp).ok());
  // Returns to the first tenant and meets its instance again. Three requests against two instances
  // give the different totals, 3 and 2, that the checks below tell apart.
  ASSERT_TRUE(data_->QueryData(Call().get(), Query("frames"), &resp).ok());

  std::string after = Metrics();
  lint = Promtool(after);
  EXPECT_EQ(lint.first, 0) << lint.second << after;
  EXPECT_THAT(after, HasSubstr("\nplugins_active_instances 2\n"));
  EXPECT_THAT(after, HasSubstr("\nplugins_datasource_instances_total 2\n"));
  EXPECT_THAT(after, HasSubstr("orvane_plugin_request_total{endpoint=\"queryData\",status=\"ok\","
                               "status_source=\"plugin\"} 3\n"));
  EXPECT_THAT(after,
              HasSubstr("grpc_server_handled_total{grpc_code=\"OK\",grpc_method="
                        "\"QueryData\",grpc_service=\"pluginv2.Data\",grpc_type=\"unary\"} 3\n"));
  // The value is 1 after two scrapes, because the second one is still being answered while it
  // writes this text.
  EXPECT_THAT(after, HasSubstr("grpc_server_handled_total{grpc_code=\"OK\",grpc_method="
                               "\"CollectMetrics\",grpc_service=\"pluginv2.Diagnostics\","
                               "grpc_type=\"unary\"} 1\n"));
  // The match stops inside the label set, leaving the rest of the labels and the count open.
  EXPECT_THAT(after, HasSubstr("grpc_server_handling_seconds_count{grpc_method=\"QueryData\""));
  // Metrics collection is answered outside the chain: it is never a request of its own.
  EXPECT_THAT(after, Not(HasSubstr("endpoint=\"collectMetrics\"")));
}

// A panic in the query handler must end as a failed call with its text in the message, not as a
// dead process. The following good query proves that the process survived and supplies the second
// call for the counts.
TEST_F(TestSourceRoadTest, RecoveredPanicCountsAsUnknown) {
  pluginv2::QueryDataResponse resp;
  grpc::Status st = data_->QueryData(Call().get(), Query("panic"), &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(), "panic triggered: query handler exploded");
  ASSERT_TRUE(data_->QueryData(Call().get(), Query("frames"), &resp).ok());
  std::string metrics = Metrics();
  EXPECT_THAT(metrics,
              HasSubstr("grpc_server_handled_total{grpc_code=\"Unknown\",grpc_method="
                        "\"QueryData\",grpc_service=\"pluginv2.Data\",grpc_type=\"unary\"} 1\n"));
  // The failed call counts as a sent message too: one for the panic and one for the good query
  // make 2, while only one call was handled as Unknown.
  EXPECT_THAT(metrics, HasSubstr("grpc_server_msg_sent_total{grpc_method=\"QueryData\","
                                 "grpc_service=\"pluginv2.Data\",grpc_type=\"unary\"} 2\n"));
}

// Builds a good query A and a failing query B. B starts as a copy of A so that it keeps the valid
// time range; only its ref ID and JSON are then replaced, which makes the handler fail it and not
// the request check.
pluginv2::QueryChunkedDataRequest ChunkedQuery(pluginv2::DataFrameFormat format) {
  pluginv2::QueryChunkedDataRequest req;
  pluginv2::QueryDataRequest query = Query("frames", format);
  *req.mutable_plugincontext() = query.plugincontext();
  req.set_format(format);
  *req.add_queries() = query.queries(0);
  auto* bad = req.add_queries();
  *bad = query.queries(0);
  bad->set_refid("B");
  bad->set_json(R"({"answer":"error"})");
  return req;
}

// Drains the stream before asking for its status: Read returns false both at a normal end and on
// failure, and only Finish tells which it was. The context sits in a variable because it has to
// outlive the reader's use of it.
std::vector<pluginv2::QueryChunkedDataResponse> ReadChunks(
    pluginv2::Data::Stub& data, const pluginv2::QueryChunkedDataRequest& req) {
  auto ctx = Call();
  auto reader = data.QueryChunkedData(ctx.get(), req);
  std::vector<pluginv2::QueryChunkedDataResponse> out;
  pluginv2::QueryChunkedDataResponse msg;
  while (reader->Read(&msg)) out.push_back(msg);
  grpc::Status st = reader->Finish();
  EXPECT_TRUE(st.ok()) << st.error_message();
  return out;
}

TEST_F(TestSourceRoadTest, ChunkedQueriesSendEachFrameAndErrorAsItsOwnReply) {
  auto json = ReadChunks(*data_, ChunkedQuery(pluginv2::JSON));
  ASSERT_EQ(json.size(), 4u);
  std::vector<std::string> ids;
  for (const auto& m : json) ids.push_back(m.refid() + "/" + m.frameid());
  // A sends three replies over two frame IDs, and B's error comes as a fourth with an empty frame
  // ID. The failure of B does not fail the stream, since ReadChunks expects an OK status.
  EXPECT_THAT(ids, ElementsAre("A/f1", "A/f1", "A/f2", "B/"));
  // The first three replies belong to A; index 3 is B's error and is checked on its own.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(json[i].status(), 200);
    EXPECT_EQ(json[i].format(), pluginv2::JSON);
    EXPECT_EQ(json[i].error(), "");
  }
  // The first write of a frame carries its schema and data, every later one its data only.
  auto first = base::json::Parse(json[0].frame());
  auto again = base::json::Parse(json[1].frame());
  auto other = base::json::Parse(json[2].frame());
  ASSERT_TRUE(first.ok() && again.ok() && other.ok());
  ASSERT_NE(first->Find("schema"), nullptr);
  EXPECT_EQ(first->Find("schema")->Find("refId")->as_string(), "A");
  EXPECT_EQ(first->Find("schema")->Find("name")->as_string(), "values");
  EXPECT_EQ(again->Find("schema"), nullptr);
  EXPECT_EQ(*base::json::Marshal(*again->Find("data")), R"({"values":[[2,-2]]})");
  EXPECT_NE(other->Find("schema"), nullptr) << "another frame ID has its own schema";
  EXPECT_EQ(json[3].status(), 400);
  EXPECT_EQ(json[3].error(), "query B is not valid");
  EXPECT_EQ(json[3].frame(), "");

  // In Arrow every reply is a whole Arrow file.
  auto arrow = ReadChunks(*data_, ChunkedQuery(pluginv2::ARROW));
  ASSERT_EQ(arrow.size(), 4u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(arrow[i].frame().substr(0, 6), "ARROW1") << i;
    EXPECT_EQ(arrow[i].format(), pluginv2::ARROW);
  }
}

TEST_F(TestSourceRoadTest, StreamsSubscribePublishAndRunUntilTheCallerCancels) {
  // Pairs a subscription path with the answer expected for it. "empty" and "denied" both return no
  // data, so the status alone separates an allowed subscription without initial data from a
  // refused one.
  struct Subscription {
    const char* path;
    pluginv2::SubscribeStreamResponse::Status status;
    const char* data;
  };
  for (const Subscription& c : std::vector<Subscription>{
           {"initial", pluginv2::SubscribeStreamResponse::OK, R"({"path":"initial"})"},
           {"empty", pluginv2::SubscribeStreamResponse::OK, ""},
           {"denied", pluginv2::SubscribeStreamResponse::PERMISSION_DENIED, ""},
           {"elsewhere", pluginv2::SubscribeStreamResponse::NOT_FOUND, ""}}) {
    pluginv2::SubscribeStreamRequest req;
    *req.mutable_plugincontext() = DataSourceContext(1);
    req.set_path(c.path);
    pluginv2::SubscribeStreamResponse resp;
    grpc::Status st = stream_->SubscribeStream(Call().get(), req, &resp);
    ASSERT_TRUE(st.ok()) << c.path << ": " << st.error_message();
    EXPECT_EQ(resp.status(), c.status) << c.path;
    EXPECT_EQ(resp.data(), c.data) << c.path;
  }

  pluginv2::PublishStreamRequest pub;
  *pub.mutable_plugincontext() = DataSourceContext(1);
  pub.set_path("live");
  pub.set_data(R"({"value":42})");
  pluginv2::PublishStreamResponse published;
  ASSERT_TRUE(stream_->PublishStream(Call().get(), pub, &published).ok());
  EXPECT_EQ(published.status(), pluginv2::PublishStreamResponse::OK);
  EXPECT_EQ(published.data(), R"({"value":42})");

  pluginv2::RunStreamRequest run;
  *run.mutable_plugincontext() = DataSourceContext(1);
  run.set_path("live");
  grpc::ClientContext ctx;  // no deadline: the stream lasts until it is cancelled
  auto reader = stream_->RunStream(&ctx, run);
  std::vector<std::string> packets;
  pluginv2::StreamPacket packet;
  while (packets.size() < 7 && reader->Read(&packet)) packets.push_back(packet.data());
  // The stream has no end of its own, so reading stops at seven packets. The ASSERT guards the
  // indexing below when the stream broke off early.
  ASSERT_EQ(packets.size(), 7u);
  EXPECT_EQ(packets[0], "invalid JSON data") << "the refused packet was not sent";
  auto frame = base::json::Parse(packets[1]);
  ASSERT_TRUE(frame.ok());
  EXPECT_NE(frame->Find("schema"), nullptr);
  EXPECT_EQ(packets[2], R"({"round":1})");
  EXPECT_EQ(packets[3], "raw-1");
  // After the leading error text the packets come in rounds of three: a frame, a JSON value, a raw
  // text. Packets 1 to 3 are round one and 4 to 6 round two. The frame of round two has data only,
  // as its schema already went out in packet 1.
  EXPECT_EQ(packets[4], R"({"data":{"values":[[2]]}})");
  EXPECT_EQ(packets[5], R"({"round":2})");
  EXPECT_EQ(packets[6], "raw-2");
  ctx.TryCancel();
  // Packets already on their way can still be read after the cancel. They are discarded until Read
  // returns false, and only then is Finish called.
  while (reader->Read(&packet)) {
  }
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);

  // The cancelled stream's handler returned: the process serves on.
  pluginv2::QueryDataResponse resp;
  EXPECT_TRUE(data_->QueryData(Call().get(), Query("frames"), &resp).ok());
}

TEST_F(TestSourceRoadTest, AdmissionAndConversionAnswerThroughTheirServices) {
  auto admission = pluginv2::AdmissionControl::NewStub(plugin_->Channel());
  pluginv2::AdmissionRequest req;
  *req.mutable_plugincontext() = DataSourceContext(1);
  req.set_operation(pluginv2::AdmissionRequest::UPDATE);
  req.mutable_kind()->set_group("dashboard.orvane.app");
  req.mutable_kind()->set_version("v1");
  req.mutable_kind()->set_kind("Dashboard");
  req.set_object_bytes(R"({"title":"sales"})");

  pluginv2::ValidationResponse valid;
  ASSERT_TRUE(admission->ValidateAdmission(Call().get(), req, &valid).ok());
  EXPECT_TRUE(valid.allowed());
  // An allowed object carries no result at all; the status result is filled in for a refusal.
  EXPECT_FALSE(valid.has_result());
  pluginv2::MutationResponse mutated;
  ASSERT_TRUE(admission->MutateAdmission(Call().get(), req, &mutated).ok());
  EXPECT_EQ(mutated.object_bytes(), R"({"mutated":{"title":"sales"}})");
  EXPECT_THAT(mutated.warnings(), ElementsAre("UPDATE of Dashboard"));

  // "[1]" is valid JSON but not an object. Validation reports that as a refusal with code 400
  // inside an OK call, while mutation has no object to return and fails the call.
  req.set_object_bytes("[1]");
  ASSERT_TRUE(admission->ValidateAdmission(Call().get(), req, &valid).ok());
  EXPECT_FALSE(valid.allowed());
  EXPECT_EQ(valid.result().code(), 400);
  grpc::Status refused = admission->MutateAdmission(Call().get(), req, &mutated);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(refused.error_message(), "cannot mutate a non-object");
  // Without a kind the call is refused before the handler decides anything: ValidateAdmission in
  // the handlers returns a response on every path and has no error of its own.
  req.clear_kind();
  EXPECT_EQ(admission->ValidateAdmission(Call().get(), req, &valid).error_code(),
            grpc::StatusCode::INVALID_ARGUMENT);

  auto conversion = pluginv2::ResourceConversion::NewStub(plugin_->Channel());
  pluginv2::ConversionRequest convert;
  *convert.mutable_plugincontext() = DataSourceContext(1);
  convert.set_uid("c-1");
  convert.mutable_target_version()->set_group("query.orvane.app");
  convert.mutable_target_version()->set_version("v2");
  auto* object = convert.add_objects();
  object->set_content_type("application/json");
  object->set_raw(
      R"({"Queries":[{"refId":"A","json":{"measures":["orders.count"]}},{"refId":"B"}]})");
  pluginv2::ConversionResponse converted;
  ASSERT_TRUE(conversion->ConvertObjects(Call().get(), convert, &converted).ok());
  // This answer comes from the query conversion, whose response is filled with queries only, so
  // the request's uid "c-1" is not echoed.
  EXPECT_EQ(converted.uid(), "");
  // One object holding two queries turns into two objects, one for each query.
  ASSERT_EQ(converted.objects_size(), 2);
  EXPECT_EQ(converted.objects(0).raw(),
            R"({"model":{"measures":["orders.count"]},"orgId":1,"refId":"A"})");
  // Query B has no JSON, which the handler turns into a null model. The expected keys are sorted,
  // although the handler lists refId first.
  EXPECT_EQ(converted.objects(1).raw(), R"({"model":null,"orgId":1,"refId":"B"})");
  EXPECT_EQ(converted.objects(1).content_type(), "application/json");

  // Objects that are not query requests go to the conversion handler.
  object->set_content_type("application/yaml");
  // The bytes are unchanged and only the content type differs, so here the content type alone
  // decides the route. The uid and the result now come back because the conversion handler sets
  // them.
  ASSERT_TRUE(conversion->ConvertObjects(Call().get(), convert, &converted).ok());
  EXPECT_EQ(converted.uid(), "c-1");
  EXPECT_EQ(converted.result().status(), "Success");
  ASSERT_EQ(converted.objects_size(), 1);
  EXPECT_EQ(converted.objects(0).raw(), R"({"converted":"query.orvane.app/v2"})");

  std::string metrics = Metrics();
  // Two ConvertObjects calls succeeded, yet this sample stands at 1: one of them is not counted
  // under these labels.
  EXPECT_THAT(metrics, HasSubstr("orvane_plugin_request_total{endpoint=\"convertObjects\",status="
                                 "\"ok\",status_source=\"plugin\"} 1\n"));
  EXPECT_THAT(metrics, HasSubstr("orvane_plugin_request_total{endpoint=\"validateAdmission\""));
}

class ProductRoadTest : public RoadTest {
 protected:
  void SetUp() override { Start(tools::testhost::PluginExecutable()); }
};

// Shared by unary and streaming calls, since both end in a grpc::Status. The message is compared
// whole, so extra detail in it would fail the test.
void ExpectUnimplemented(const grpc::Status& st) {
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(st.error_message(), "unimplemented");
}

TEST_F(ProductRoadTest, ChunkedAndStreamCallsAreDeclined) {
  pluginv2::PluginContext pctx = DataSourceContext(4);
  // The shared context names the test source, so the product's ID replaces it.
  pctx.set_pluginid("orvane-cube-datasource");
  {
    pluginv2::QueryChunkedDataRequest req;
    *req.mutable_plugincontext() = pctx;
    auto ctx = Call();
    auto reader = data_->QueryChunkedData(ctx.get(), req);
    pluginv2::QueryChunkedDataResponse msg;
    // A declined stream delivers no message: the first Read already returns false, and the reason
    // is available only from Finish.
    EXPECT_FALSE(reader->Read(&msg));
    ExpectUnimplemented(reader->Finish());
  }
  {
    pluginv2::RunStreamRequest req;
    *req.mutable_plugincontext() = pctx;
    auto ctx = Call();
    auto reader = stream_->RunStream(ctx.get(), req);
    pluginv2::StreamPacket msg;
    EXPECT_FALSE(reader->Read(&msg));
    ExpectUnimplemented(reader->Finish());
  }
  pluginv2::SubscribeStreamRequest sub;
  *sub.mutable_plugincontext() = pctx;
  pluginv2::SubscribeStreamResponse sub_resp;
  ExpectUnimplemented(stream_->SubscribeStream(Call().get(), sub, &sub_resp));
  pluginv2::PublishStreamRequest pub;
  *pub.mutable_plugincontext() = pctx;
  pluginv2::PublishStreamResponse pub_resp;
  ExpectUnimplemented(stream_->PublishStream(Call().get(), pub, &pub_resp));

  std::string metrics = Metrics();
  EXPECT_THAT(metrics, HasSubstr("grpc_server_handled_total{grpc_code=\"Unimplemented\","
                                 "grpc_method=\"RunStream\",grpc_service=\"pluginv2.Stream\","
                                 "grpc_type=\"server_stream\"} 1\n"));
  // Unlike the chunked query, a declined stream run is counted as a request, as an error whose
  // source is the plugin.
  EXPECT_THAT(metrics, HasSubstr("orvane_plugin_request_total{endpoint=\"runStream\",status="
                                 "\"error\",status_source=\"plugin\"} 1\n"));
  // Chunked queries pass the middlewares untouched, so they are not counted as requests.
  EXPECT_THAT(metrics, Not(HasSubstr("endpoint=\"queryChunkedData\"")));
}

}  // namespace
