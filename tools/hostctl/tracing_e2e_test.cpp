// Tracing end to end: the real plugin executable, started with the host's tracing variables,
// serves traced calls from the stand-in host against the development server, and an independent
// collector (tools/testpeers/otlp-collector.mjs: @grpc/grpc-js with the OTLP definitions of
// @opentelemetry/otlp-transformer) receives and decodes the spans. The callers' propagation
// headers come from @opentelemetry/core and @opentelemetry/propagator-jaeger.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json_value.h"
#include "build/buildinfo/buildinfo.h"
#include "genproto/pluginv2/backend.grpc.pb.h"
#include "tools/cube-devserver/dev_server.h"
#include "tools/cube-devserver/fault.h"
#include "tools/testhost/dev_query.h"
#include "tools/testhost/otlp_collector_peer.h"
#include "tools/testhost/testhost.h"

namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;
using tools::cube_devserver::DevServer;
using tools::cube_devserver::StatusFault;
using tools::testhost::Plugin;
using namespace std::chrono_literals;
namespace json = base::json;

// 16 bytes as 32 hexadecimal digits, and the span ID below is 8 bytes as 16. The collector's spans
// are compared with these texts exactly, so they have to stay in lower case.
constexpr char kTraceID[] = "4bf92f3577b34da6a3ce929d0e0e4736";
constexpr char kCallerSpanID[] = "00f067aa0ba902b7";
constexpr char kQuery[] =
    R"({"measures":["orders_view.count"],"dimensions":["orders_view.status"]})";

// What the OpenTelemetry JavaScript propagators write for the caller's span.
std::map<std::string, std::string> CallerHeaders() {
  // ASSERT macros cannot be used in a function that returns a value, so a failure is recorded with
  // ADD_FAILURE and the caller goes on with no headers, which leaves its spans without the
  // expected parent.
  auto headers = tools::testhost::CallerPropagationHeaders(kTraceID, kCallerSpanID, true);
  if (!headers.ok()) {
    ADD_FAILURE() << headers.error().Message();
    return {};
  }
  return *headers;
}

// The tests check the result for null before using it. It refers to an element of the list passed
// in, so that list has to stay alive and unchanged.
const json::Value* Find(const std::vector<json::Value>& spans, std::string_view name) {
  return tools::testhost::FindSpan(spans, name);
}

// For names where the number of spans matters, such as one exchange per query. The pointers refer
// to elements of spans and are valid only as long as that vector is not reassigned.
std::vector<const json::Value*> All(const std::vector<json::Value>& spans, std::string_view name) {
  std::vector<const json::Value*> out;
  for (const auto& s : spans) {
    if (s.Find("name")->as_string() == name) out.push_back(&s);
  }
  return out;
}

// Turns an attribute into text, so that strings and numbers are compared in one way: the number
// 200 and the string "200" both give "200". A missing or null attribute gives "<absent>" and any
// other kind, such as a boolean, "<other>".
std::string Attr(const json::Value& span, std::string_view key) {
  const json::Value* v = span.Find("attributes")->Find(key);
  if (v == nullptr || v->is_null()) return "<absent>";
  if (v->is_string()) return v->as_string();
  // The cast to an integer drops the decimals that to_string would print for a floating-point
  // value, "200.000000" for 200; a fraction would be cut off.
  if (v->is_number()) return std::to_string(static_cast<int64_t>(v->as_number()));
  return "<other>";
}

// Reads a direct field of the object, not an attribute. A field that is not a string also counts
// as "<absent>", so comparing against that text proves that a string is there.
std::string Str(const json::Value& v, std::string_view key) {
  const json::Value* f = v.Find(key);
  return f && f->is_string() ? f->as_string() : "<absent>";
}

// Missing or non-numeric fields give -1, which keeps them apart from 0, a value the tests expect
// for an unset span status.
int Int(const json::Value& v, std::string_view key) {
  const json::Value* f = v.Find(key);
  return f && f->is_number() ? static_cast<int>(f->as_number()) : -1;
}

class TracingEndToEndTest : public ::testing::Test {
 protected:
  // The order is fixed by the addresses: the collector has to be up before the plugin, whose
  // variables carry its address. A non-zero collector_refuses_with is the gRPC code with which the
  // collector answers exports.
  void StartAll(std::map<std::string, std::optional<std::string>> env = {}, bool mutual_tls = false,
                int collector_refuses_with = 0) {
    ASSERT_FALSE(server_.Start());
    auto collector = tools::testhost::OTLPCollectorPeer::Start(collector_refuses_with);
    ASSERT_TRUE(collector.ok()) << collector.error().Message();
    collector_ = std::move(collector).value();
    // emplace leaves an existing key alone, so a variable passed in by a test wins over these
    // defaults.
    env.emplace("OV_INSTANCE_OTLP_ADDRESS", collector_->Address());
    // The constant sampler with parameter 1 records every trace, so no test depends on chance.
    env.emplace("OV_INSTANCE_OTLP_SAMPLER_TYPE", "const");
    env.emplace("OV_INSTANCE_OTLP_SAMPLER_PARAM", "1");
    // The service name here collides with the plugin's own on purpose: the first test checks that
    // the plugin's name wins while the environment attribute is still added.
    env.emplace("OTEL_RESOURCE_ATTRIBUTES", "deployment.environment=test,service.name=ignored");
    auto plugin = Plugin::Start({.env = std::move(env), .mutual_tls = mutual_tls});
    ASSERT_TRUE(plugin.ok()) << plugin.error().Message();
    plugin_ = std::move(plugin).value();
  }
  void TearDown() override {
    // Tests that stop the plugin themselves also reset the pointer, so it is not shut down a
    // second time here.
    if (plugin_) StopPlugin();
  }
  void StopPlugin() {
    (void)plugin_->Shutdown();
    // Waits for the process to end and demands exit code 0. The remaining spans are flushed during
    // shutdown, so tests call this before they ask the collector for spans. The pointer stays set,
    // which keeps the logs readable afterwards.
    auto status = plugin_->Wait();
    EXPECT_TRUE(status && status->code == 0);
  }

  // The development server's query request, from a signed-in user of organisation 7.
  pluginv2::QueryDataRequest Request(std::string query) {
    pluginv2::QueryDataRequest req = tools::testhost::DevQueryRequest(server_.URL(), query);
    auto* pc = req.mutable_plugincontext();
    // The organisation, data source and user set here come back as attributes of the request span
    // in the first test.
    pc->set_orgid(7);
    pc->set_pluginversion(build::buildinfo::GetInfo()->Version);
    pc->mutable_datasourceinstancesettings()->set_uid("cube-uid");
    pc->mutable_datasourceinstancesettings()->set_name("Cube");
    pc->mutable_user()->set_login("admin");
    // Login and name differ so that the test can tell which one ends up in the "user" attribute:
    // it expects the name.
    pc->mutable_user()->set_name("Admin Person");
    return req;
  }
  // Only the context is taken, so the query can be an empty object.
  pluginv2::PluginContext Context() { return Request("{}").plugincontext(); }

  // Sends one query with the headers as call metadata. The returned status covers the call alone;
  // an error of the query itself is in the response under "A", and tests check both.
  grpc::Status Query(const std::map<std::string, std::string>& headers, std::string query,
                     pluginv2::QueryDataResponse* resp) {
    grpc::ClientContext call;
    call.set_deadline(std::chrono::system_clock::now() + 30s);
    for (const auto& [k, v] : headers) call.AddMetadata(k, v);
    return pluginv2::Data::NewStub(plugin_->Channel())->QueryData(&call, Request(query), resp);
  }

  // Members are destroyed in reverse order, so the plugin goes first, then the collector and the
  // server it talks to.
  DevServer server_{{}};
  std::unique_ptr<tools::testhost::OTLPCollectorPeer> collector_;
  std::unique_ptr<Plugin> plugin_;
};

TEST_F(TracingEndToEndTest, ATracedQueryIsOneTraceFromTheCallerDownToCube) {
  // Taken before the plugin starts, so the time measured is never shorter than the plugin's own
  // running time. Less than 4 s here therefore means that its 5 s batch delay cannot have passed.
  auto started = std::chrono::steady_clock::now();
  StartAll();
  pluginv2::QueryDataResponse resp;
  grpc::Status status = Query(CallerHeaders(), kQuery, &resp);
  ASSERT_TRUE(status.ok()) << status.error_message();
  ASSERT_TRUE(resp.responses().at("A").error().empty()) << resp.responses().at("A").error();
  // Waited for while the plugin is running and examined at the end, where the line's trace ID is
  // compared.
  auto completed = plugin_->logs().WaitForMessage("Plugin Request Completed");
  // Within the batch delay of 5 s nothing has left yet, so what arrives below was flushed by the
  // shutdown. (On a machine so slow that 4 s went by, the batch may have left on its own.)
  if (std::chrono::steady_clock::now() - started < 4s) {
    EXPECT_TRUE(collector_->Spans().empty()) << collector_->Spans().size() << " spans";
  }
  // Shutdown right after the call: the spans still reach the collector.
  StopPlugin();
  // The process has ended; clearing the pointer keeps TearDown from stopping it again.
  plugin_.reset();

  auto spans = collector_->WaitForSpans(
      {"pluginv2.Data/QueryData", "sdk.queryData", "cube.load", "GET /cubejs-api/v1/load"});
  const json::Value* server = Find(spans, "pluginv2.Data/QueryData");
  const json::Value* request = Find(spans, "sdk.queryData");
  const json::Value* load = Find(spans, "cube.load");
  const json::Value* frame = Find(spans, "cube.frame");
  auto exchanges = All(spans, "GET /cubejs-api/v1/load");
  // A missing span ends the test here, before the pointers are dereferenced.
  ASSERT_TRUE(server && request && load && frame) << spans.size() << " spans";
  // One query makes exactly one HTTP request to Cube; a retry or a repeated load would show up as
  // a second span.
  ASSERT_EQ(exchanges.size(), 1u);
  for (const json::Value* s : {server, request, load, frame, exchanges[0]}) {
    EXPECT_EQ(Str(*s, "traceId"), kTraceID) << Str(*s, "name");
  }

  // The server span, under the caller's span.
  EXPECT_EQ(Str(*server, "parentSpanId"), kCallerSpanID);
  // In OTLP, kind 2 is a server span and 3, expected for the HTTP exchange below, a client span.
  EXPECT_EQ(Int(*server, "kind"), 2);
  EXPECT_EQ(Attr(*server, "rpc.system"), "grpc");
  EXPECT_EQ(Attr(*server, "rpc.service"), "pluginv2.Data");
  EXPECT_EQ(Attr(*server, "rpc.method"), "QueryData");
  EXPECT_EQ(Attr(*server, "rpc.grpc.status_code"), "0");

  // The request's span below it, with every attribute of the request.
  EXPECT_EQ(Str(*request, "parentSpanId"), Str(*server, "spanId"));
  EXPECT_EQ(Attr(*request, "plugin_id"), "orvane-cube-datasource");
  EXPECT_EQ(Attr(*request, "org_id"), "7");
  EXPECT_EQ(Attr(*request, "datasource_name"), "Cube");
  EXPECT_EQ(Attr(*request, "datasource_uid"), "cube-uid");
  EXPECT_EQ(Attr(*request, "user"), "Admin Person");
  EXPECT_EQ(Attr(*request, "request_status"), "ok");
  EXPECT_EQ(Attr(*request, "status_source"), "plugin");
  EXPECT_EQ(Attr(*request, "tarvex.profile.id"), "<absent>");  // not the local root
  // The server span is the local root, as its parent belongs to the caller's process, and it
  // carries its own span ID as the profile ID.
  EXPECT_EQ(Attr(*server, "tarvex.profile.id"), Str(*server, "spanId"));
  // OTLP's status 0 is "unset": success is recorded in the request_status attribute, not as an
  // explicit OK status.
  EXPECT_EQ(Int(*request->Find("status"), "code"), 0);

  // Cube's work below the request's span.
  EXPECT_EQ(Str(*load, "parentSpanId"), Str(*request, "spanId"));
  // The nesting is server, request, load, HTTP exchange. The frame span checked further down is a
  // sibling of the load, directly below the request.
  EXPECT_EQ(Str(*exchanges[0], "parentSpanId"), Str(*load, "spanId"));
  EXPECT_EQ(Int(*exchanges[0], "kind"), 3);
  EXPECT_EQ(Attr(*exchanges[0], "http.request.method"), "GET");
  EXPECT_EQ(Attr(*exchanges[0], "http.response.status_code"), "200");
  EXPECT_EQ(Attr(*exchanges[0], "server.address"), "127.0.0.1");
  EXPECT_EQ(Attr(*exchanges[0], "server.port"), std::to_string(server_.port()));
  // Only the beginning is compared, because the encoded query follows it.
  EXPECT_THAT(Attr(*exchanges[0], "url.full"),
              StartsWith(server_.URL() + "/cubejs-api/v1/load?query="));
  EXPECT_EQ(Str(*frame, "parentSpanId"), Str(*request, "spanId"));
  // The number of rows is up to the server's data, so only its presence is checked.
  EXPECT_NE(Attr(*frame, "rows"), "<absent>");

  // The resource: the plugin's name and version win over the variables, which add theirs.
  const json::Value& resource = *server->Find("resource");
  // OTEL_RESOURCE_ATTRIBUTES said "ignored" for this key; seeing the plugin's name proves which
  // side wins.
  EXPECT_EQ(Str(resource, "service.name"), "orvane-cube-datasource");
  EXPECT_EQ(Str(resource, "service.version"), build::buildinfo::GetInfo()->Version);
  EXPECT_EQ(Str(resource, "deployment.environment"), "test");
  EXPECT_EQ(Str(resource, "telemetry.sdk.name"), "opentelemetry");
  EXPECT_EQ(Str(resource, "telemetry.sdk.language"), "cpp");
  EXPECT_NE(Str(resource, "process.runtime.description"), "<absent>");
  EXPECT_EQ(Str(*request->Find("scope"), "name"), "orvane-cube-datasource");

  // The request log line carries the same trace.
  ASSERT_TRUE(completed.has_value());
  auto record = json::Parse(*completed);
  ASSERT_TRUE(record.ok());
  // This lets a log line be matched with its trace: the ID is the one the caller sent.
  EXPECT_EQ(Str(*record, "traceId"), kTraceID);
}

TEST_F(TracingEndToEndTest, AnEditorResourceCallTracesItsCubeExchange) {
  StartAll();
  pluginv2::CallResourceRequest req;
  *req.mutable_plugincontext() = Context();
  req.set_path("metadata");
  req.set_method("GET");
  req.set_url("metadata");
  grpc::ClientContext call;
  call.set_deadline(std::chrono::system_clock::now() + 30s);
  for (const auto& [k, v] : CallerHeaders()) call.AddMetadata(k, v);
  // The context has to live as long as the stream that was opened with it, so both stay local to
  // the test until Finish.
  auto stream = pluginv2::Resource::NewStub(plugin_->Channel())->CallResource(&call, req);
  pluginv2::CallResourceResponse msg;
  // Starts at 0, so a stream that ends without any message fails the check for 200. With several
  // messages the code of the last one stands.
  int code = 0;
  while (stream->Read(&msg)) code = msg.code();
  // The final status is asked for once Read has returned false, when all messages are consumed.
  ASSERT_TRUE(stream->Finish().ok());
  EXPECT_EQ(code, 200);
  StopPlugin();
  plugin_.reset();

  auto spans = collector_->WaitForSpans(
      {"pluginv2.Resource/CallResource", "sdk.callResource", "GET /cubejs-api/v1/meta"});
  const json::Value* server = Find(spans, "pluginv2.Resource/CallResource");
  const json::Value* request = Find(spans, "sdk.callResource");
  const json::Value* meta = Find(spans, "GET /cubejs-api/v1/meta");
  ASSERT_TRUE(server && request && meta) << spans.size() << " spans";
  EXPECT_EQ(Str(*server, "parentSpanId"), kCallerSpanID);
  EXPECT_EQ(Str(*request, "parentSpanId"), Str(*server, "spanId"));
  // Unlike a query, which has cube.load in between, the metadata exchange hangs directly below the
  // request's span.
  EXPECT_EQ(Str(*meta, "parentSpanId"), Str(*request, "spanId"));
  EXPECT_EQ(Str(*meta, "traceId"), kTraceID);
  EXPECT_EQ(Int(*meta, "kind"), 3);
  EXPECT_EQ(Attr(*meta, "http.response.status_code"), "200");
  EXPECT_EQ(Attr(*request, "request_status"), "ok");
}

TEST_F(TracingEndToEndTest, FailuresMarkTheirSpans) {
  StartAll();
  // A query that Cube refuses inside a QueryData that succeeds.
  server_.Script({StatusFault("/cubejs-api/v1/load", 400, R"({"error":"no such member"})")});
  pluginv2::QueryDataResponse resp;
  // The refusal belongs to one query, so the call as a whole still succeeds and the error is found
  // in the response for "A".
  ASSERT_TRUE(Query(CallerHeaders(), kQuery, &resp).ok());
  ASSERT_FALSE(resp.responses().at("A").error().empty());
  // A call whose handler fails: the data source offers no streams.
  grpc::ClientContext call;
  call.set_deadline(std::chrono::system_clock::now() + 30s);
  pluginv2::SubscribeStreamRequest subscribe;
  *subscribe.mutable_plugincontext() = Context();
  subscribe.set_path("stream");
  pluginv2::SubscribeStreamResponse ignored;
  // The status is kept, not asserted here: its code and message are compared with the spans after
  // the plugin has flushed them.
  grpc::Status failed =
      pluginv2::Stream::NewStub(plugin_->Channel())->SubscribeStream(&call, subscribe, &ignored);
  StopPlugin();
  plugin_.reset();

  auto spans = collector_->WaitForSpans({"sdk.queryData", "GET /cubejs-api/v1/load"});
  const json::Value* request = Find(spans, "sdk.queryData");
  auto exchanges = All(spans, "GET /cubejs-api/v1/load");
  ASSERT_TRUE(request);
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(Attr(*request, "request_status"), "error");
  // The handler itself returned normally, so the span's status stays unset although request_status
  // says "error". The spans of the work that failed, the exchange and the load, carry status 2,
  // which is OTLP's error.
  EXPECT_EQ(Int(*request->Find("status"), "code"), 0);
  EXPECT_EQ(Int(*exchanges[0]->Find("status"), "code"), 2);
  EXPECT_EQ(Attr(*exchanges[0], "http.response.status_code"), "400");
  // For an HTTP failure the error type is the status code as text.
  EXPECT_EQ(Attr(*exchanges[0], "error.type"), "400");
  const json::Value* load = Find(spans, "cube.load");
  ASSERT_TRUE(load);
  EXPECT_EQ(Int(*load->Find("status"), "code"), 2);

  if (!failed.ok()) {
    // Assigning spans invalidates the pointers taken from the old list, so request, load and
    // exchanges must not be used after this line.
    spans = collector_->WaitForSpans({"sdk.subscribeStream"});
    const json::Value* resource = Find(spans, "sdk.subscribeStream");
    ASSERT_TRUE(resource);
    EXPECT_EQ(Int(*resource->Find("status"), "code"), 2);
    // The plugin's message may be longer than the one the caller got, so containing it is enough.
    EXPECT_THAT(Str(*resource->Find("status"), "message"),
                ::testing::HasSubstr(failed.error_message()));
    // The server span of the call carries its code, an error one.
    const json::Value* server = Find(spans, "pluginv2.Stream/SubscribeStream");
    ASSERT_TRUE(server);
    // The attribute is compared as text with whatever code the caller received, so the test fixes
    // no particular code.
    EXPECT_EQ(Attr(*server, "rpc.grpc.status_code"), std::to_string(failed.error_code()));
    EXPECT_EQ(Int(*server->Find("status"), "code"), 2);
    // Checked with ASSERT because the next line takes the first element.
    ASSERT_FALSE(resource->Find("events")->as_array().empty());
    EXPECT_EQ(Str(resource->Find("events")->as_array()[0], "name"), "exception");
    EXPECT_EQ(Attr(*resource, "request_status"), "error");
  } else {
    ADD_FAILURE() << "the stream subscription succeeded";
  }
}

TEST_F(TracingEndToEndTest, ACollectorThatRefusesEveryExportNeverReachesTheCalls) {
  // A refusal that is not worth a retry (a transient one would be tried again until the 5 s
  // of the shutdown ran out).
  StartAll({}, false, static_cast<int>(grpc::StatusCode::INVALID_ARGUMENT));
  // Several calls in a row show that a refused export does not affect later ones either.
  for (int i = 0; i < 3; ++i) {
    pluginv2::QueryDataResponse resp;
    grpc::Status status = Query(CallerHeaders(), kQuery, &resp);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_TRUE(resp.responses().at("A").error().empty()) << resp.responses().at("A").error();
  }
  // The flush at exit is refused; the plugin still ends cleanly, with nothing to report.
  StopPlugin();
  // The collector's count arrives on its own time, so it is polled for up to 500 times 10 ms,
  // about 5 s, and the loop ends at the first refusal seen.
  for (int i = 0; i < 500 && collector_->RefusedExports() == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(collector_->RefusedExports(), 1);
  // Counting zero messages proves something only when no more can arrive, so the plugin's outputs
  // have to be closed first.
  plugin_->process().WaitForOutputsClosed(5s);
  EXPECT_EQ(plugin_->logs().CountMessage("error while shutting down tracer"), 0u);
  // Refused spans are not recorded by the collector, so the list stays empty even though exports
  // reached it.
  EXPECT_TRUE(collector_->Spans().empty());
  plugin_.reset();
}

TEST_F(TracingEndToEndTest, CallsOverMutualTLSAreTracedToo) {
  StartAll({}, /*mutual_tls=*/true);
  grpc::ClientContext call;
  call.set_deadline(std::chrono::system_clock::now() + 30s);
  for (const auto& [k, v] : CallerHeaders()) call.AddMetadata(k, v);
  pluginv2::CheckHealthRequest req;
  *req.mutable_plugincontext() = Context();
  pluginv2::CheckHealthResponse resp;
  // A health check is enough here: the subject is the connection between host and plugin, and the
  // spans expected below are just those two.
  ASSERT_TRUE(
      pluginv2::Diagnostics::NewStub(plugin_->Channel())->CheckHealth(&call, req, &resp).ok());
  StopPlugin();
  plugin_.reset();
  auto spans = collector_->WaitForSpans({"pluginv2.Diagnostics/CheckHealth", "sdk.checkHealth"});
  const json::Value* server = Find(spans, "pluginv2.Diagnostics/CheckHealth");
  const json::Value* request = Find(spans, "sdk.checkHealth");
  // Both spans must have arrived before their IDs are compared.
  ASSERT_TRUE(server && request);
  EXPECT_EQ(Str(*server, "traceId"), kTraceID);
  EXPECT_EQ(Str(*server, "parentSpanId"), kCallerSpanID);
  EXPECT_EQ(Str(*request, "parentSpanId"), Str(*server, "spanId"));
}

TEST_F(TracingEndToEndTest, JaegerHeadersJoinTheTraceAndBadSettingsStopStartUp) {
  StartAll({{"OV_INSTANCE_OTLP_PROPAGATION", "jaeger"}});
  auto headers = CallerHeaders();
  pluginv2::QueryDataResponse resp;
  // Just the Jaeger header is sent. With the W3C header present as well, the test could not tell
  // which of them supplied the parent.
  ASSERT_TRUE(Query({{"uber-trace-id", headers.at("uber-trace-id")}}, kQuery, &resp).ok());
  StopPlugin();
  // The plugin is gone but the collector stays up, because the runs below use its address again.
  plugin_.reset();
  auto spans = collector_->WaitForSpans({"pluginv2.Data/QueryData", "sdk.queryData"});
  const json::Value* server = Find(spans, "pluginv2.Data/QueryData");
  ASSERT_TRUE(server);
  EXPECT_EQ(Str(*server, "traceId"), kTraceID);
  EXPECT_EQ(Str(*server, "parentSpanId"), kCallerSpanID);

  // Each entry is a variable, a bad value for it and the exact error expected. Everything else is
  // set to working values, so the failure can come only from that variable.
  for (auto [name, value, error] : std::vector<std::tuple<const char*, const char*, const char*>>{
           {"OV_INSTANCE_OTLP_SAMPLER_PARAM", "0.5",
            "setup tracer: new trace provider: new otel SamplerType: invalid Param for const "
            "SamplerType - must be 0 or 1: 0.500000"},
           {"OV_INSTANCE_OTLP_PROPAGATION", "b3",
            "setup tracer: new propagator format: unsupported OpenTelemetry propagator: \"b3\""}}) {
    std::map<std::string, std::optional<std::string>> env = {
        {"OV_INSTANCE_OTLP_ADDRESS", collector_->Address()},
        {"OV_INSTANCE_OTLP_SAMPLER_TYPE", "const"},
        {"OV_INSTANCE_OTLP_SAMPLER_PARAM", "1"}};
    // Overwrites or adds: the sampler parameter replaces the "1" above, while the propagation
    // format is a new entry.
    env[name] = value;
    // A plugin that refuses to start ends by itself, so it is run to its end and its exit code and
    // output are examined; Plugin::Start is for one that stays up.
    auto run = tools::testhost::Run({.env = env});
    ASSERT_TRUE(run.ok()) << run.error().Message();
    EXPECT_EQ(run->status.code, 1) << name;
    // The error is expected in the first line of the log, and only that line is parsed. Without a
    // newline, find returns npos and the whole output is taken.
    auto record = json::Parse(run->err.substr(0, run->err.find('\n')));
    ASSERT_TRUE(record.ok()) << run->err;
    // The whole message is compared, with its chain of prefixes, so a change of wording at any
    // level shows up here.
    EXPECT_EQ(Str(*record, "@message"), error);
    EXPECT_EQ(Str(*record, "@level"), "error");
  }
}

}  // namespace
