// The members of a plugin set: each one registers its services on the plugin's gRPC server.
#pragma once

#include <grpcpp/impl/service_type.h>

#include <map>
#include <memory>
#include <string>

#include "base/error.h"
#include "internal/processprotocol/broker.h"
#include "internal/processprotocol/call_gate.h"

namespace internal::processprotocol {

// Where plugin-set members register their services. The registrar keeps every service alive
// until the server is gone, and lists it under its full name for server reflection.
class ServiceRegistrar {
 public:
  virtual ~ServiceRegistrar() = default;
  // Fails when a service of that name is registered already.
  virtual base::Error RegisterService(std::string full_name,
                                      std::unique_ptr<grpc::Service> service) = 0;
  // The gate that every handler of a registered service runs its calls through.
  virtual const CallGate& gate() const = 0;
};

class Plugin {
 public:
  virtual ~Plugin() = default;
};

// A member that serves over gRPC.
class GRPCPlugin : public Plugin {
 public:
  virtual base::Error GRPCServer(Broker& broker, ServiceRegistrar& registrar) = 0;
};

using PluginSet = std::map<std::string, std::shared_ptr<Plugin>>;

}  // namespace internal::processprotocol
