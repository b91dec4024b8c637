/*
 * Runs real gRPC calls over loopback and checks the server spans they leave behind. The fixture
 * installs a recording provider and a composite propagator, then starts the server; Call injects a
 * caller's context into the metadata, the interceptor extracts it, and the service notes which
 * context its handler got. Tests compare the exported span with that context and with the caller's
 * IDs.
 */
#include "backend/tracing/grpc_server_tracing.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include <mutex>

#include "backend/tracing/baggage.h"
#include "backend/tracing/global.h"
#include "backend/tracing/grpc_metadata_carrier.h"
#include "backend/tracing/memory_exporter_for_test.h"
#include "genproto/otlp/trace_service.grpc.pb.h"

namespace backend::tracing {
namespace {

namespace collector = opentelemetry::proto::collector::trace::v1;

// Without the leading slash, as the interceptor names its spans.
constexpr char kMethod[] = "opentelemetry.proto.collector.trace.v1.TraceService/Export";

// Answers every call with the status it is given and keeps the context its handler started from.
class Service final : public collector::TraceService::Service {
 public:
  // Runs on a server thread, hence the lock around what the test reads and sets. The context has
  // to be fetched in here, because its table entry is gone once the status is sent.
  grpc::Status Export(grpc::ServerContext* call, const collector::ExportTraceServiceRequest*,
                      collector::ExportTraceServiceResponse*) override {
    std::lock_guard<std::mutex> lock(mu);
    seen = ServerCallContext(*call);
    return answer;
  }
  std::mutex mu;
  base::Context seen;
  grpc::Status answer = grpc::Status::OK;
};

// A loopback server with the tracing interceptor, under a recording provider and a propagator
// of every format; its client writes the caller's span with InjectMetadata.
class ServerTracingTest : public ::testing::Test {
 protected:
  // The old propagator is saved before the body replaces it, and both globals are set before the
  // server can take a call.
  ServerTracingTest() : previous_propagator_(GetTextMapPropagator()) {
    SetTracerProvider(RecordingProvider(exporter_));
    SetTextMapPropagator(
        CompositePropagator({TraceContextPropagator(), BaggagePropagator(), JaegerPropagator()}));
    grpc::ServerBuilder builder;
    int port = 0;
    // Port 0 lets the system choose a free one; port is filled in by BuildAndStart, so the channel
    // is made after it.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&service_);
    std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> factories;
    factories.push_back(NewServerTracingInterceptorFactory());
    builder.experimental().SetInterceptorCreators(std::move(factories));
    server_ = builder.BuildAndStart();
    stub_ = collector::TraceService::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  }
  ~ServerTracingTest() override {
    // Stopping the server first means that no call is still running while the globals are put
    // back.
    server_->Shutdown();
    SetTracerProvider(std::make_shared<NoopTracerProvider>());
    SetTextMapPropagator(previous_propagator_);
  }

  grpc::Status Call(const base::Context& caller) {
    grpc::ClientContext call;
    // A call that hangs fails after 30 seconds instead of blocking the test run.
    call.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    InjectMetadata(caller, call);
    collector::ExportTraceServiceRequest req;
    collector::ExportTraceServiceResponse resp;
    return stub_->Export(&call, req, &resp);
  }

  // The caller's span, with baggage, as a propagator read it from the caller's own caller.
  static base::Context Caller(const std::string& baggage) {
    // The traceparent holds the version, the trace ID, the parent's span ID and the flags, where
    // 01 means sampled. Extracting it yields a remote span context, as a real incoming request
    // would.
    MapCarrier headers(std::map<std::string, std::string>{
        {"traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"},
        {"baggage", baggage}});
    return CompositePropagator({TraceContextPropagator(), BaggagePropagator()})
        ->Extract(base::Context::Background(), headers);
  }

  // Makes every outcome a string, so that a missing attribute shows up as a readable mismatch
  // rather than a null access.
  static std::string Text(const SpanData& span, std::string_view key) {
    const AttributeValue* v = FindAttribute(span.attributes, key);
    if (v == nullptr) return "<absent>";
    if (const auto* s = std::get_if<std::string>(v)) return *s;
    if (const auto* i = std::get_if<int64_t>(v)) return std::to_string(*i);
    return "<other>";
  }

  std::shared_ptr<MemoryExporter> exporter_ = std::make_shared<MemoryExporter>();
  std::shared_ptr<TextMapPropagator> previous_propagator_;
  Service service_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<collector::TraceService::Stub> stub_;
};

TEST_F(ServerTracingTest, TheCallersSpanIsTheParentAndTheHandlerWorksUnderTheServerSpan) {
  // "odd*key" is a baggage key that gRPC refuses as a metadata name (in uberctx-odd*key): it is
  // left out of the metadata rather than failing the call.
  grpc::Status status = Call(Caller("tenant=acme,odd*key=1"));
  ASSERT_TRUE(status.ok()) << status.error_message();

  // The interceptor ends the span before the status goes out, so it has ended by the time Call
  // returns.
  auto span = exporter_->Find(kMethod);
  ASSERT_TRUE(span);
  EXPECT_EQ(span->kind, SpanKind::kServer);
  // The trace ID carries over from the caller, while the caller's span ID becomes the parent's.
  EXPECT_EQ(span->span_context.trace_id.Hex(), "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_EQ(span->parent.span_id.Hex(), "00f067aa0ba902b7");
  EXPECT_TRUE(span->parent.remote);
  EXPECT_EQ(Text(*span, "rpc.system"), "grpc");
  EXPECT_EQ(Text(*span, "rpc.service"), "opentelemetry.proto.collector.trace.v1.TraceService");
  EXPECT_EQ(Text(*span, "rpc.method"), "Export");
  EXPECT_EQ(Text(*span, "rpc.grpc.status_code"), "0");
  // Success leaves the status unset; the interceptor sets one only for server errors.
  EXPECT_EQ(span->status, StatusCode::kUnset);

  std::lock_guard<std::mutex> lock(service_.mu);
  // The handler must see the new server span as current, not the caller's.
  EXPECT_EQ(SpanContextFromContext(service_.seen).span_id, span->span_context.span_id);
  // Baggage travels in the same context, so the valid member arrives although the other was left
  // out.
  const BaggageMember* tenant = BaggageFromContext(service_.seen).Get("tenant");
  ASSERT_NE(tenant, nullptr);
  EXPECT_EQ(tenant->value, "acme");
}

// The background context holds no span to inject, so the server span has no parent and becomes a
// root.
TEST_F(ServerTracingTest, WithoutTheCallersSpanTheCallStartsATrace) {
  ASSERT_TRUE(Call(base::Context::Background()).ok());
  auto span = exporter_->Find(kMethod);
  ASSERT_TRUE(span);
  EXPECT_FALSE(span->parent.IsValid());
  EXPECT_TRUE(span->span_context.IsSampled());
}

// Codes that blame the request must leave the span's status unset, yet still be recorded as an
// attribute: NOT_FOUND gives "5" and no error, INTERNAL gives "13" and an error.
TEST_F(ServerTracingTest, OnlyCodesThatMeanTheServerFailedMarkTheSpan) {
  struct Case {
    grpc::StatusCode code;
    bool error;
  } cases[] = {
      {grpc::StatusCode::NOT_FOUND, false},         {grpc::StatusCode::INVALID_ARGUMENT, false},
      {grpc::StatusCode::PERMISSION_DENIED, false}, {grpc::StatusCode::UNKNOWN, true},
      {grpc::StatusCode::INTERNAL, true},           {grpc::StatusCode::UNAVAILABLE, true},
      {grpc::StatusCode::UNIMPLEMENTED, true},      {grpc::StatusCode::DATA_LOSS, true},
  };
  for (const auto& c : cases) {
    {
      // The handler reads answer under the same lock on its own thread.
      std::lock_guard<std::mutex> lock(service_.mu);
      service_.answer = grpc::Status(c.code, "told to fail");
    }
    EXPECT_EQ(Call(Caller("")).error_code(), c.code);
    auto spans = exporter_->Spans();
    ASSERT_FALSE(spans.empty());
    // The exporter gathers the spans of all cases; calls run one after another, so the last span
    // belongs to this one.
    const SpanData& span = spans.back();
    EXPECT_EQ(Text(span, "rpc.grpc.status_code"), std::to_string(static_cast<int>(c.code)));
    EXPECT_EQ(span.status, c.error ? StatusCode::kError : StatusCode::kUnset) << c.code;
    // The message is kept only together with an error status, so for the other codes the
    // description is empty.
    EXPECT_EQ(span.status_description, c.error ? "told to fail" : "") << c.code;
  }
}

}  // namespace
}  // namespace backend::tracing
