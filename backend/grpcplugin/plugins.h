// The members of the plugin set: each registers one pluginv2 service on the plugin's gRPC
// server and forwards every call to its server object unchanged, inside the server's call gate.
#pragma once

#include <memory>

#include "backend/grpcplugin/servers.h"
#include "internal/processprotocol/plugin.h"

namespace backend::grpcplugin {

using internal::processprotocol::Broker;
using internal::processprotocol::GRPCPlugin;
using internal::processprotocol::ServiceRegistrar;

// Registers the pluginv2 service of one server object; defined for the six server kinds below.
template <class Server>
class ServerGRPCPlugin : public GRPCPlugin {
 public:
  explicit ServerGRPCPlugin(std::shared_ptr<Server> server) : server_(std::move(server)) {}
  base::Error GRPCServer(Broker& broker, ServiceRegistrar& registrar) override;

 private:
  std::shared_ptr<Server> server_;
};

using DiagnosticsGRPCPlugin = ServerGRPCPlugin<DiagnosticsServer>;
using ResourceGRPCPlugin = ServerGRPCPlugin<ResourceServer>;
using DataGRPCPlugin = ServerGRPCPlugin<DataServer>;
using StreamGRPCPlugin = ServerGRPCPlugin<StreamServer>;
using AdmissionGRPCPlugin = ServerGRPCPlugin<AdmissionServer>;
using ConversionGRPCPlugin = ServerGRPCPlugin<ConversionServer>;

}  // namespace backend::grpcplugin
