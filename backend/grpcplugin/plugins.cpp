#include "backend/grpcplugin/plugins.h"

#include "genproto/pluginv2/backend.grpc.pb.h"

namespace backend::grpcplugin {

namespace {

using internal::processprotocol::CallGate;

template <class Message>
class WriterStream : public ServerStream<Message> {
 public:
  WriterStream(grpc::ServerContext& call, grpc::ServerWriter<Message>& writer)
      : call_(call), writer_(writer) {}
  base::Error Send(const Message& message) override {
    if (writer_.Write(message)) return {};
    if (call_.IsCancelled()) return base::Canceled();
    return base::NewError("failed to send message: the call's stream is closed");
  }

 private:
  grpc::ServerContext& call_;
  grpc::ServerWriter<Message>& writer_;
};

// A unary call: the server's result becomes the reply.
template <class Reply, class Call>
grpc::Status Unary(const CallGate& gate, grpc::ServerContext* sc, Reply* reply, Call call) {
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
    WriterStream<Message> stream(*sc, *writer);
    return call(ctx, stream);
  });
}

class DiagnosticsService : public pluginv2::Diagnostics::Service {
 public:
  DiagnosticsService(std::shared_ptr<DiagnosticsServer> server, const CallGate& gate)
      : server_(std::move(server)), gate_(gate) {}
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

 private:
  std::shared_ptr<DiagnosticsServer> server_;
  const CallGate& gate_;
};

class ResourceService : public pluginv2::Resource::Service {
 public:
  ResourceService(std::shared_ptr<ResourceServer> server, const CallGate& gate)
      : server_(std::move(server)), gate_(gate) {}
  grpc::Status CallResource(grpc::ServerContext* sc, const pluginv2::CallResourceRequest* req,
                            grpc::ServerWriter<pluginv2::CallResourceResponse>* writer) override {
    return Streaming(gate_, sc, writer, [&](const base::Context& ctx, auto& stream) {
      return server_->CallResource(ctx, *req, stream);
    });
  }

 private:
  std::shared_ptr<ResourceServer> server_;
  const CallGate& gate_;
};

class DataService : public pluginv2::Data::Service {
 public:
  DataService(std::shared_ptr<DataServer> server, const CallGate& gate)
      : server_(std::move(server)), gate_(gate) {}
  grpc::Status QueryData(grpc::ServerContext* sc, const pluginv2::QueryDataRequest* req,
                         pluginv2::QueryDataResponse* resp) override {
    return Unary(gate_, sc, resp,
                 [&](const base::Context& ctx) { return server_->QueryData(ctx, *req); });
  }
  grpc::Status QueryChunkedData(
      grpc::ServerContext* sc, const pluginv2::QueryChunkedDataRequest* req,
      grpc::ServerWriter<pluginv2::QueryChunkedDataResponse>* writer) override {
    return Streaming(gate_, sc, writer, [&](const base::Context& ctx, auto& stream) {
      return server_->QueryChunkedData(ctx, *req, stream);
    });
  }

 private:
  std::shared_ptr<DataServer> server_;
  const CallGate& gate_;
};

class StreamService : public pluginv2::Stream::Service {
 public:
  StreamService(std::shared_ptr<StreamServer> server, const CallGate& gate)
      : server_(std::move(server)), gate_(gate) {}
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
  grpc::Status RunStream(grpc::ServerContext* sc, const pluginv2::RunStreamRequest* req,
                         grpc::ServerWriter<pluginv2::StreamPacket>* writer) override {
    return Streaming(gate_, sc, writer, [&](const base::Context& ctx, auto& stream) {
      return server_->RunStream(ctx, *req, stream);
    });
  }

 private:
  std::shared_ptr<StreamServer> server_;
  const CallGate& gate_;
};

class AdmissionService : public pluginv2::AdmissionControl::Service {
 public:
  AdmissionService(std::shared_ptr<AdmissionServer> server, const CallGate& gate)
      : server_(std::move(server)), gate_(gate) {}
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

 private:
  std::shared_ptr<AdmissionServer> server_;
  const CallGate& gate_;
};

class ConversionService : public pluginv2::ResourceConversion::Service {
 public:
  ConversionService(std::shared_ptr<ConversionServer> server, const CallGate& gate)
      : server_(std::move(server)), gate_(gate) {}
  grpc::Status ConvertObjects(grpc::ServerContext* sc, const pluginv2::ConversionRequest* req,
                              pluginv2::ConversionResponse* resp) override {
    return Unary(gate_, sc, resp,
                 [&](const base::Context& ctx) { return server_->ConvertObjects(ctx, *req); });
  }

 private:
  std::shared_ptr<ConversionServer> server_;
  const CallGate& gate_;
};

template <class Service, class Server>
base::Error Register(ServiceRegistrar& registrar, const char* name,
                     const std::shared_ptr<Server>& server) {
  if (!server) return base::NewError("no server object given");
  return registrar.RegisterService(name, std::make_unique<Service>(server, registrar.gate()));
}

}  // namespace

base::Error DiagnosticsGRPCPlugin::GRPCServer(Broker&, ServiceRegistrar& registrar) {
  return Register<DiagnosticsService>(registrar, "pluginv2.Diagnostics", server_);
}

base::Error ResourceGRPCPlugin::GRPCServer(Broker&, ServiceRegistrar& registrar) {
  return Register<ResourceService>(registrar, "pluginv2.Resource", server_);
}

base::Error DataGRPCPlugin::GRPCServer(Broker&, ServiceRegistrar& registrar) {
  return Register<DataService>(registrar, "pluginv2.Data", server_);
}

base::Error StreamGRPCPlugin::GRPCServer(Broker&, ServiceRegistrar& registrar) {
  return Register<StreamService>(registrar, "pluginv2.Stream", server_);
}

base::Error AdmissionGRPCPlugin::GRPCServer(Broker&, ServiceRegistrar& registrar) {
  return Register<AdmissionService>(registrar, "pluginv2.AdmissionControl", server_);
}

base::Error ConversionGRPCPlugin::GRPCServer(Broker&, ServiceRegistrar& registrar) {
  return Register<ConversionService>(registrar, "pluginv2.ResourceConversion", server_);
}

}  // namespace backend::grpcplugin
