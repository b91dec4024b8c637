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

class DiagnosticsGRPCPlugin : public GRPCPlugin {
 public:
  explicit DiagnosticsGRPCPlugin(std::shared_ptr<DiagnosticsServer> server)
      : server_(std::move(server)) {}
  base::Error GRPCServer(Broker& broker, ServiceRegistrar& registrar) override;

 private:
  std::shared_ptr<DiagnosticsServer> server_;
};

class ResourceGRPCPlugin : public GRPCPlugin {
 public:
  explicit ResourceGRPCPlugin(std::shared_ptr<ResourceServer> server)
      : server_(std::move(server)) {}
  base::Error GRPCServer(Broker& broker, ServiceRegistrar& registrar) override;

 private:
  std::shared_ptr<ResourceServer> server_;
};

class DataGRPCPlugin : public GRPCPlugin {
 public:
  explicit DataGRPCPlugin(std::shared_ptr<DataServer> server) : server_(std::move(server)) {}
  base::Error GRPCServer(Broker& broker, ServiceRegistrar& registrar) override;

 private:
  std::shared_ptr<DataServer> server_;
};

class StreamGRPCPlugin : public GRPCPlugin {
 public:
  explicit StreamGRPCPlugin(std::shared_ptr<StreamServer> server) : server_(std::move(server)) {}
  base::Error GRPCServer(Broker& broker, ServiceRegistrar& registrar) override;

 private:
  std::shared_ptr<StreamServer> server_;
};

class AdmissionGRPCPlugin : public GRPCPlugin {
 public:
  explicit AdmissionGRPCPlugin(std::shared_ptr<AdmissionServer> server)
      : server_(std::move(server)) {}
  base::Error GRPCServer(Broker& broker, ServiceRegistrar& registrar) override;

 private:
  std::shared_ptr<AdmissionServer> server_;
};

class ConversionGRPCPlugin : public GRPCPlugin {
 public:
  explicit ConversionGRPCPlugin(std::shared_ptr<ConversionServer> server)
      : server_(std::move(server)) {}
  base::Error GRPCServer(Broker& broker, ServiceRegistrar& registrar) override;

 private:
  std::shared_ptr<ConversionServer> server_;
};

}  // namespace backend::grpcplugin
