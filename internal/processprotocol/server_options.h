// How the plugin's gRPC server is built: the options that the serving layer and the process
// protocol contribute, and the factory through which the serving layer supplies its own.
#pragma once

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/server_interceptor.h>

#include <functional>
#include <memory>
#include <vector>

#include "internal/processprotocol/call_gate.h"
#include "internal/processprotocol/unknown_methods.h"

namespace internal::processprotocol {

using InterceptorCreator =
    std::function<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>()>;

struct ServerSettings {
  // Applied to the builder in order, before any service is registered.
  std::vector<std::function<void(grpc::ServerBuilder&)>> builder_options;
  // The server's interceptors, outermost first; each creator makes one interceptor factory.
  std::vector<InterceptorCreator> interceptors;
  // Transport security of the listening socket; null means none.
  std::shared_ptr<grpc::ServerCredentials> credentials;
  // Null selects PlainCallGate().
  std::shared_ptr<const CallGate> gate;
  // Answers calls to methods that no service registered. Whoever builds the server starts it
  // once the server runs and stops it after the server's Shutdown.
  std::shared_ptr<UnknownMethods> unknown_methods = std::make_shared<UnknownMethods>();
};

using ServerOption = std::function<void(ServerSettings&)>;

ServerOption MaxRecvMsgSize(int bytes);
ServerOption MaxSendMsgSize(int bytes);
ServerOption Creds(std::shared_ptr<grpc::ServerCredentials> credentials);
// Appends interceptors after those already given (so the first given is the outermost).
ServerOption ChainInterceptors(std::vector<InterceptorCreator> creators);
ServerOption WithCallGate(std::shared_ptr<const CallGate> gate);

ServerSettings ApplyServerOptions(const std::vector<ServerOption>& options);
// Applies the settings' builder options, interceptors and unknown methods to a builder.
void ConfigureBuilder(const ServerSettings& settings, grpc::ServerBuilder& builder);

// Builds the server's settings from the serving layer's options followed by `extra`, the ones
// the process protocol adds.
using GRPCServerFactory = std::function<ServerSettings(const std::vector<ServerOption>& extra)>;

}  // namespace internal::processprotocol
