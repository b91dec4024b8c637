/*
 * Runs a real gRPC server with the metrics interceptor on a Unix socket, makes one call to each of
 * four methods and compares the gathered text with the exact series expected. The methods take and
 * return raw byte buffers, so neither the server nor the client side needs generated message code.
 * Data flows from the calls through the interceptor into the metric families, and from there
 * through a registry local to the test into the text exposition. The server has to be shut down
 * before the text is gathered. A second test checks the code names and the call labels without any
 * server.
 */
#include "internal/metrics/grpc_server_metrics.h"

#include <gmock/gmock.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/client_unary_call.h>
#include <grpcpp/impl/codegen/method_handler.h>
#include <grpcpp/impl/codegen/rpc_service_method.h>
#include <grpcpp/impl/codegen/sync_stream.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/temp_for_test.h"
#include "internal/metrics/text_format.h"

namespace internal::metrics {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A service of raw byte messages: one unary method that fails with INTERNAL, one that answers,
// and one that streams two replies.
class RawService : public grpc::Service {
 public:
  // Does by hand what the constructor of a generated service does: each AddMethod binds a full
  // method name and a call type to a handler. The service takes ownership of the RpcServiceMethod,
  // which in turn owns its handler, so the bare new expressions are not leaks.
  RawService() {
    using grpc::internal::RpcMethod;
    using grpc::internal::RpcServiceMethod;
    // Returns an error without touching the reply, which lets the test see how messages are
    // counted for a call that ends in a status other than OK.
    AddMethod(new RpcServiceMethod(
        "/test.Raw/Fail", RpcMethod::NORMAL_RPC,
        new grpc::internal::RpcMethodHandler<RawService, grpc::ByteBuffer, grpc::ByteBuffer>(
            [](RawService*, grpc::ServerContext*, const grpc::ByteBuffer*, grpc::ByteBuffer*) {
              return grpc::Status(grpc::StatusCode::INTERNAL, "broken");
            },
            this)));
    AddMethod(new RpcServiceMethod(
        "/test.Raw/Echo", RpcMethod::NORMAL_RPC,
        new grpc::internal::RpcMethodHandler<RawService, grpc::ByteBuffer, grpc::ByteBuffer>(
            [](RawService*, grpc::ServerContext*, const grpc::ByteBuffer* in,
               grpc::ByteBuffer* out) {
              *out = *in;
              return grpc::Status::OK;
            },
            this)));
    // The handler type must match SERVER_STREAMING: the library reads the single request before
    // calling the lambda, which then writes as many replies as it likes. That gives one message
    // received and two sent.
    AddMethod(new RpcServiceMethod(
        "/test.Raw/Stream", RpcMethod::SERVER_STREAMING,
        new grpc::internal::ServerStreamingHandler<RawService, grpc::ByteBuffer, grpc::ByteBuffer>(
            [](RawService*, grpc::ServerContext*, const grpc::ByteBuffer* in,
               grpc::ServerWriter<grpc::ByteBuffer>* w) {
              w->Write(*in);
              w->Write(*in);
              return grpc::Status::OK;
            },
            this)));
  }
};

TEST(GrpcServerMetricsTest, CountsCallsMessagesAndCodes) {
  // A fresh registry and a fresh metrics object keep the counts apart from the process-wide ones,
  // so the exact values below hold whatever other tests have recorded.
  Registry registry;
  auto metrics = std::make_shared<GrpcServerMetrics>();
  metrics->RegisterWith(registry);
  // Before any call the families are registered but have no series.
  ASSERT_TRUE(registry.Gather().ok());
  EXPECT_TRUE(registry.Gather()->empty());

  // The socket sits in a new directory, so parallel runs need no free TCP port and cannot collide
  // on a name.
  const std::string dir = base::MakeTempDir("ov-grpc-metrics");
  ASSERT_FALSE(dir.empty());
  const std::string address = "unix:" + dir + "/server.sock";
  RawService service;
  grpc::ServerBuilder builder;
  builder.AddListeningPort(address, grpc::InsecureServerCredentials());
  builder.RegisterService(&service);
  // Catches every method RawService does not register. Its default reactor finishes the call with
  // UNIMPLEMENTED, and since a generic call has no declared shape it is recorded as bidi_stream
  // even though the client made a unary call.
  grpc::CallbackGenericService unknown_methods;
  builder.RegisterCallbackGenericService(&unknown_methods);
  // The creators must be handed to the builder before BuildAndStart, which fixes the interceptors
  // of the server.
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> creators;
  creators.push_back(metrics->NewInterceptorFactory());
  builder.experimental().SetInterceptorCreators(std::move(creators));
  auto server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);

  auto channel = grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
  grpc::Slice slice(std::string("hi"));
  grpc::ByteBuffer request(&slice, 1);
  // Calls a method by its full name without a stub. Each call gets its own ClientContext, because
  // a context cannot be reused for a second call.
  auto unary = [&](const char* method) {
    grpc::ClientContext ctx;
    grpc::ByteBuffer reply;
    return grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(
        channel.get(), grpc::internal::RpcMethod(method, grpc::internal::RpcMethod::NORMAL_RPC),
        &ctx, request, &reply);
  };
  EXPECT_EQ(unary("/test.Raw/Fail").error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_TRUE(unary("/test.Raw/Echo").ok());
  EXPECT_EQ(unary("/test.Missing/Call").error_code(), grpc::StatusCode::UNIMPLEMENTED);
  {
    grpc::ClientContext ctx;
    std::unique_ptr<grpc::ClientReader<grpc::ByteBuffer>> reader(
        grpc::internal::ClientReaderFactory<grpc::ByteBuffer>::Create(
            channel.get(),
            grpc::internal::RpcMethod("/test.Raw/Stream",
                                      grpc::internal::RpcMethod::SERVER_STREAMING),
            &ctx, request));
    // Read returns false at the end of the stream, and only then does Finish deliver the final
    // status. Skipping the loop would leave replies unread.
    grpc::ByteBuffer msg;
    int n = 0;
    while (reader->Read(&msg)) ++n;
    EXPECT_EQ(n, 2);
    EXPECT_TRUE(reader->Finish().ok());
  }
  // A client can see its status before the server has finished with the call. Shutdown waits for
  // the calls in progress, so the counters are final when they are gathered below.
  server->Shutdown();
  server.reset();
  // With an error code remove_all does not throw, so a failed cleanup does not fail the test.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);

  auto text = GatherText(registry);
  ASSERT_TRUE(text.ok());
  // Labels are written in name order, so these three stay adjacent: grpc_code sorts before them
  // and le is written after them. The same fragment therefore fits every family.
  const std::string fail = "grpc_method=\"Fail\",grpc_service=\"test.Raw\",grpc_type=\"unary\"";
  const std::string stream =
      "grpc_method=\"Stream\",grpc_service=\"test.Raw\",grpc_type=\"server_stream\"";
  // The closing newline is part of each expected value; without it \" 1\" would also match 10 or
  // 17.
  EXPECT_THAT(*text, HasSubstr("grpc_server_started_total{" + fail + "} 1\n"));
  EXPECT_THAT(*text,
              HasSubstr("grpc_server_handled_total{grpc_code=\"Internal\"," + fail + "} 1\n"));
  // The failed unary call still counts its one reply.
  EXPECT_THAT(*text, HasSubstr("grpc_server_msg_sent_total{" + fail + "} 1\n"));
  EXPECT_THAT(*text, HasSubstr("grpc_server_msg_received_total{" + fail + "} 1\n"));
  EXPECT_THAT(*text, HasSubstr("grpc_server_handled_total{grpc_code=\"OK\",grpc_method=\"Echo\""));
  // The streaming call counts its messages, not its calls: two writes give 2 here, while the
  // received count below stays at 1 for the single request.
  EXPECT_THAT(*text, HasSubstr("grpc_server_msg_sent_total{" + stream + "} 2\n"));
  EXPECT_THAT(*text, HasSubstr("grpc_server_msg_received_total{" + stream + "} 1\n"));
  EXPECT_THAT(*text, HasSubstr("grpc_server_handling_seconds_count{" + fail + "} 1\n"));
  // A call to a method no service offers keeps its service and method names when the server
  // answers it through a generic service (the plugin's server has one of its own).
  EXPECT_THAT(*text, HasSubstr("grpc_server_handled_total{grpc_code=\"Unimplemented\","
                               "grpc_method=\"Call\",grpc_service=\"test.Missing\","
                               "grpc_type=\"bidi_stream\"} 1\n"));
  // The quotes on both sides restrict this to a label whose whole value is unknown, so other text
  // containing the word does not matter.
  EXPECT_THAT(*text, Not(HasSubstr("\"unknown\"")));
  // The +Inf bucket holds every observation, so 1 means the stream was timed once as a whole and
  // not once per message.
  EXPECT_THAT(*text,
              HasSubstr("grpc_server_handling_seconds_bucket{" + stream + ",le=\"+Inf\"} 1\n"));
}

TEST(GrpcServerMetricsTest, CodeNamesAndCallLabels) {
  EXPECT_EQ(GrpcCodeName(0), "OK");
  EXPECT_EQ(GrpcCodeName(1), "Canceled");
  EXPECT_EQ(GrpcCodeName(12), "Unimplemented");
  EXPECT_EQ(GrpcCodeName(16), "Unauthenticated");
  // 16 is the last named code, so 17 is the first value to take the numeric form.
  EXPECT_EQ(GrpcCodeName(17), "Code(17)");
  // The leading slash is dropped and the dot stays in the service name:
  // \"/pluginv2.Data/QueryData\" gives \"pluginv2.Data\" and \"QueryData\".
  auto call = GrpcServerMetrics::Describe("/pluginv2.Data/QueryData",
                                          grpc::internal::RpcMethod::NORMAL_RPC);
  EXPECT_EQ(call.type, "unary");
  EXPECT_EQ(call.service, "pluginv2.Data");
  EXPECT_EQ(call.method, "QueryData");
  EXPECT_EQ(GrpcServerMetrics::Describe("/a/b", grpc::internal::RpcMethod::BIDI_STREAMING).type,
            "bidi_stream");
  EXPECT_EQ(GrpcServerMetrics::Describe("/a/b", grpc::internal::RpcMethod::CLIENT_STREAMING).type,
            "client_stream");
}

}  // namespace
}  // namespace internal::metrics
