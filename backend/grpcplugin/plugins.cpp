#include "backend/grpcplugin/plugins.h"

#include <type_traits>

#include "backend/grpcplugin/call_workers.h"
#include "backend/grpcplugin/reply_buffer.h"
#include "base/core_mask.h"
#include "genproto/pluginv2/backend.grpc.pb.h"

namespace backend::grpcplugin {

namespace {

using internal::processprotocol::CallGate;

// Lets a server object send messages without knowing gRPC's writer. It holds references to objects
// of the call, so it must not be kept after the handler returns.
template <class Message>
class WriterStream : public ServerStream<Message> {
 public:
  WriterStream(grpc::ServerContext& call, grpc::ServerWriter<Message>& writer)
      : call_(call), writer_(writer) {}
  base::Error Send(const Message& message) override {
    // Write returns false once the stream can take no more messages, and the server learns of it
    // only through the error returned here.
    if (writer_.Write(message)) return {};
    // Cancellation is told apart from other closed streams, so that a cancelled call is reported
    // as Canceled and not as a send failure.
    if (call_.IsCancelled()) return base::Canceled();
    return base::NewError("failed to send message: the call's stream is closed");
  }

 private:
  grpc::ServerContext& call_;
  grpc::ServerWriter<Message>& writer_;
};

// A unary call: the server's result becomes the reply.
template <class Reply, class Call>
grpc::Status Unary(const CallGate& gate, grpc::ServerContextBase* sc, Reply* reply, Call call) {
  return gate.Run(*sc, [&](const base::Context& ctx) -> base::Error {
    auto result = call(ctx);
    if (!result.ok()) return result.error();
    *reply = std::move(result).value();
    return {};
  });
}

// A server-streaming call: the server sends through the stream until it returns.
template <class Message, class Call>
grpc::Status Streaming(const CallGate& gate, grpc::ServerContext* sc,
                       grpc::ServerWriter<Message>* writer, Call call) {
  return gate.Run(*sc, [&](const base::Context& ctx) -> base::Error {
    // The stream lives in this lambda's frame, so the server may use it only until call returns.
    WriterStream<Message> stream(*sc, *writer);
    return call(ctx, stream);
  });
}

// The base of the services: the server object they forward to, and the call gate.
template <class GRPCService, class Server>
class ServerService : public GRPCService {
 public:
  // The gate is kept by reference and must outlive the service; the server is shared, so the
  // service keeps it alive.
  ServerService(std::shared_ptr<Server> server, const CallGate& gate)
      : server_(std::move(server)), gate_(gate) {}

 protected:
  std::shared_ptr<Server> server_;
  const CallGate& gate_;
};

class DiagnosticsService : public ServerService<pluginv2::Diagnostics::Service, DiagnosticsServer> {
 public:
  // The proto package and service name, which GRPCServer passes to RegisterService.
  static constexpr const char* kName = "pluginv2.Diagnostics";

  using ServerService::ServerService;
  grpc::Status CheckHealth(grpc::ServerContext* sc, const pluginv2::CheckHealthRequest* req,
                           pluginv2::CheckHealthResponse* resp) override {
    return Unary(gate_, sc, resp,
                 [&](const base::Context& ctx) { return server_->CheckHealth(ctx, *req); });
  }
  grpc::Status CollectMetrics(grpc::ServerContext* sc, const pluginv2::CollectMetricsRequest* req,
                              pluginv2::CollectMetricsResponse* resp) override {
    return Unary(gate_, sc, resp,
                 [&](const base::Context& ctx) { return server_->CollectMetrics(ctx, *req); });
  }
};

class ResourceService : public ServerService<pluginv2::Resource::Service, ResourceServer> {
 public:
  static constexpr const char* kName = "pluginv2.Resource";

  using ServerService::ServerService;
  grpc::Status CallResource(grpc::ServerContext* sc, const pluginv2::CallResourceRequest* req,
                            grpc::ServerWriter<pluginv2::CallResourceResponse>* writer) override {
    // The auto& parameter stands for the WriterStream that Streaming creates for this message
    // type.
    return Streaming(gate_, sc, writer, [&](const base::Context& ctx, auto& stream) {
      return server_->CallResource(ctx, *req, stream);
    });
  }
};

// Registered by hand rather than through the generated base class, so that the query reply
// goes out as message bytes made by QueryDataReplyBuffer: the frames reach the transport without
// another copy. The methods and their types are the generated service's.
//
// QueryData, the call dashboards make most, is announced through a callback and runs on a warm
// thread of workers_. The synchronous server runs a call on the thread that took it from the
// queue and starts another in its place, so under concurrent queries it kept starting and ending
// threads; a warm thread also finishes sooner on this kind of machine than one woken from idle.
class DataService : public grpc::Service {
 public:
  static constexpr const char* kName = "pluginv2.Data";

  DataService(std::shared_ptr<DataServer> server, const CallGate& gate)
      : server_(std::move(server)), gate_(gate) {
    AddMethod(new grpc::internal::RpcServiceMethod("/pluginv2.Data/QueryData",
                                                   grpc::internal::RpcMethod::NORMAL_RPC, nullptr));
    MarkMethodCallback(
        0, new grpc::internal::CallbackUnaryHandler<pluginv2::QueryDataRequest, grpc::ByteBuffer>(
               [this](grpc::CallbackServerContext* sc, const pluginv2::QueryDataRequest* req,
                      grpc::ByteBuffer* reply) {
                 grpc::ServerUnaryReactor* reactor = sc->DefaultReactor();
                 workers_.Run([=, this] {
                   const grpc::Status status = QueryDataCaught(sc, req, reply);
                   // gRPC may start threads of its own here.
                   base::LeaveCore();
                   reactor->Finish(status);
                 });
                 return reactor;
               }));
    AddMethod(new grpc::internal::RpcServiceMethod(
        "/pluginv2.Data/QueryChunkedData", grpc::internal::RpcMethod::SERVER_STREAMING,
        new grpc::internal::ServerStreamingHandler<DataService, pluginv2::QueryChunkedDataRequest,
                                                   pluginv2::QueryChunkedDataResponse>(
            [](DataService* service, grpc::ServerContext* sc,
               const pluginv2::QueryChunkedDataRequest* req,
               grpc::ServerWriter<pluginv2::QueryChunkedDataResponse>* writer) {
              return service->QueryChunkedData(sc, req, writer);
            },
            this)));
  }

  grpc::Status QueryData(grpc::ServerContextBase* sc, const pluginv2::QueryDataRequest* req,
                         grpc::ByteBuffer* reply) {
    pluginv2::QueryDataResponse message;
    grpc::Status status = Unary(gate_, sc, &message, [&](const base::Context& ctx) {
      return server_->QueryData(ctx, *req);
    });
    if (!status.ok()) return status;
    // Encoded once the call is through the gate, where the generated handler serialized it.
    auto bytes = QueryDataReplyBuffer(message);
    if (!bytes) return grpc::Status(grpc::StatusCode::INTERNAL, "Failed to serialize message");
    *reply = std::move(*bytes);
    return status;
  }
  // What the synchronous server does with an exception that escapes a handler.
  grpc::Status QueryDataCaught(grpc::ServerContextBase* sc, const pluginv2::QueryDataRequest* req,
                               grpc::ByteBuffer* reply) {
    try {
      return QueryData(sc, req, reply);
    } catch (...) {
      return grpc::Status(grpc::StatusCode::UNKNOWN, "Unexpected error in RPC handling");
    }
  }
  grpc::Status QueryChunkedData(grpc::ServerContext* sc,
                                const pluginv2::QueryChunkedDataRequest* req,
                                grpc::ServerWriter<pluginv2::QueryChunkedDataResponse>* writer) {
    return Streaming(gate_, sc, writer, [&](const base::Context& ctx, auto& stream) {
      return server_->QueryChunkedData(ctx, *req, stream);
    });
  }

 private:
  std::shared_ptr<DataServer> server_;
  const CallGate& gate_;
  // Last: goes first, once the server has ended every call, waiting for the threads' last work.
  CallWorkers workers_;
};

class StreamService : public ServerService<pluginv2::Stream::Service, StreamServer> {
 public:
  static constexpr const char* kName = "pluginv2.Stream";

  using ServerService::ServerService;
  grpc::Status SubscribeStream(grpc::ServerContext* sc, const pluginv2::SubscribeStreamRequest* req,
                               pluginv2::SubscribeStreamResponse* resp) override {
    return Unary(gate_, sc, resp,
                 [&](const base::Context& ctx) { return server_->SubscribeStream(ctx, *req); });
  }
  grpc::Status PublishStream(grpc::ServerContext* sc, const pluginv2::PublishStreamRequest* req,
                             pluginv2::PublishStreamResponse* resp) override {
    return Unary(gate_, sc, resp,
                 [&](const base::Context& ctx) { return server_->PublishStream(ctx, *req); });
  }
  // The stream stays open for as long as the server's RunStream runs, and its return ends the
  // call.
  grpc::Status RunStream(grpc::ServerContext* sc, const pluginv2::RunStreamRequest* req,
                         grpc::ServerWriter<pluginv2::StreamPacket>* writer) override {
    return Streaming(gate_, sc, writer, [&](const base::Context& ctx, auto& stream) {
      return server_->RunStream(ctx, *req, stream);
    });
  }
};

// Both calls take the same request type and differ in the reply: a validation response or a
// mutation response.
class AdmissionService
    : public ServerService<pluginv2::AdmissionControl::Service, AdmissionServer> {
 public:
  static constexpr const char* kName = "pluginv2.AdmissionControl";

  using ServerService::ServerService;
  grpc::Status ValidateAdmission(grpc::ServerContext* sc, const pluginv2::AdmissionRequest* req,
                                 pluginv2::ValidationResponse* resp) override {
    return Unary(gate_, sc, resp,
                 [&](const base::Context& ctx) { return server_->ValidateAdmission(ctx, *req); });
  }
  grpc::Status MutateAdmission(grpc::ServerContext* sc, const pluginv2::AdmissionRequest* req,
                               pluginv2::MutationResponse* resp) override {
    return Unary(gate_, sc, resp,
                 [&](const base::Context& ctx) { return server_->MutateAdmission(ctx, *req); });
  }
};

class ConversionService
    : public ServerService<pluginv2::ResourceConversion::Service, ConversionServer> {
 public:
  static constexpr const char* kName = "pluginv2.ResourceConversion";

  using ServerService::ServerService;
  grpc::Status ConvertObjects(grpc::ServerContext* sc, const pluginv2::ConversionRequest* req,
                              pluginv2::ConversionResponse* resp) override {
    return Unary(gate_, sc, resp,
                 [&](const base::Context& ctx) { return server_->ConvertObjects(ctx, *req); });
  }
};

// The service that forwards to each kind of server object.
template <class Server>
struct ServiceOf;
template <>
struct ServiceOf<DiagnosticsServer> {
  using type = DiagnosticsService;
};
template <>
struct ServiceOf<ResourceServer> {
  using type = ResourceService;
};
template <>
struct ServiceOf<DataServer> {
  using type = DataService;
};
template <>
struct ServiceOf<StreamServer> {
  using type = StreamService;
};
template <>
struct ServiceOf<AdmissionServer> {
  using type = AdmissionService;
};
template <>
struct ServiceOf<ConversionServer> {
  using type = ConversionService;
};

}  // namespace

template <class Server>
base::Error ServerGRPCPlugin<Server>::GRPCServer(Broker&, ServiceRegistrar& registrar) {
  if (!server_) return base::NewError("no server object given");
  using Service = typename ServiceOf<Server>::type;
  return registrar.RegisterService(Service::kName,
                                   std::make_unique<Service>(server_, registrar.gate()));
}

// The member's body is in a source file, so other files can link only against the kinds
// instantiated here. A new kind needs a service class, a ServiceFor overload and a line in this
// list.
template class ServerGRPCPlugin<DiagnosticsServer>;
template class ServerGRPCPlugin<ResourceServer>;
template class ServerGRPCPlugin<DataServer>;
template class ServerGRPCPlugin<StreamServer>;
template class ServerGRPCPlugin<AdmissionServer>;
template class ServerGRPCPlugin<ConversionServer>;

}  // namespace backend::grpcplugin
