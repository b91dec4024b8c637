// Serving the plugin set over the process protocol: one member per service object given,
// offered to the host under application protocol version 2.
#pragma once

#include <memory>

#include "backend/grpcplugin/servers.h"
#include "internal/processprotocol/server_options.h"

namespace backend::grpcplugin {

struct ServeOpts {
  std::shared_ptr<grpcplugin::DiagnosticsServer> DiagnosticsServer;
  std::shared_ptr<grpcplugin::ResourceServer> ResourceServer;
  std::shared_ptr<grpcplugin::DataServer> DataServer;
  std::shared_ptr<grpcplugin::StreamServer> StreamServer;
  std::shared_ptr<grpcplugin::AdmissionServer> AdmissionServer;
  std::shared_ptr<grpcplugin::ConversionServer> ConversionServer;
  // Null selects a server with the process protocol's options only.
  internal::processprotocol::GRPCServerFactory GRPCServer;
};

// Logs "Serving plugin" with the set's names, serves until the server stops, then logs
// "Plugin server exited".
void Serve(ServeOpts opts);

}  // namespace backend::grpcplugin
