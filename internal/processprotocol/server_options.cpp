#include "internal/processprotocol/server_options.h"

namespace internal::processprotocol {

ServerOption MaxRecvMsgSize(int bytes) {
  return [bytes](ServerSettings& s) {
    s.builder_options.push_back(
        [bytes](grpc::ServerBuilder& b) { b.SetMaxReceiveMessageSize(bytes); });
  };
}

ServerOption MaxSendMsgSize(int bytes) {
  return [bytes](ServerSettings& s) {
    s.builder_options.push_back(
        [bytes](grpc::ServerBuilder& b) { b.SetMaxSendMessageSize(bytes); });
  };
}

ServerOption Creds(std::shared_ptr<grpc::ServerCredentials> credentials) {
  // Assigns rather than appends, so of several Creds options the last one counts; WithCallGate
  // works the same way.
  return [credentials = std::move(credentials)](ServerSettings& s) { s.credentials = credentials; };
}

ServerOption ChainInterceptors(std::vector<InterceptorCreator> creators) {
  return [creators = std::move(creators)](ServerSettings& s) {
    s.interceptors.insert(s.interceptors.end(), creators.begin(), creators.end());
  };
}

ServerOption WithCallGate(std::shared_ptr<const CallGate> gate) {
  return [gate = std::move(gate)](ServerSettings& s) { s.gate = gate; };
}

ServerSettings ApplyServerOptions(const std::vector<ServerOption>& options) {
  ServerSettings settings;
  for (const ServerOption& option : options) option(settings);
  return settings;
}

void ConfigureBuilder(const ServerSettings& settings, grpc::ServerBuilder& builder) {
  // The handlers end at their call's deadline through the request context and answer with their
  // own time-out error (a 504 that names what was waited for). gRPC's own check would end the
  // call at that same instant and drop that answer; a caller still gives up at its deadline.
  builder.AddChannelArgument(GRPC_ARG_ENABLE_DEADLINE_CHECKS, 0);
  for (const auto& option : settings.builder_options) option(builder);
  if (!settings.interceptors.empty()) {
    std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> factories;
    for (const auto& create : settings.interceptors) factories.push_back(create());
    builder.experimental().SetInterceptorCreators(std::move(factories));
  }
  if (settings.unknown_methods) settings.unknown_methods->Install(builder);
}

}  // namespace internal::processprotocol
