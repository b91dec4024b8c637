// The gate through which the handler of every call of the plugin's gRPC server runs. The serving
// layer's gate builds the call's request context, stops panics and turns the outcome into the
// status sent back; the gRPC server's interceptors sit outside it and see that status.
#pragma once

#include <grpcpp/server_context.h>
#include <grpcpp/support/status.h>

#include <functional>
#include <memory>

#include "base/context.h"
#include "base/error.h"

namespace internal::processprotocol {

class CallGate {
 public:
  // A handler whose failures are error values (the plugin's services).
  using Handler = std::function<base::Error(const base::Context&)>;
  // A handler that answers with a gRPC status itself (the process protocol's services).
  using StatusHandler = std::function<grpc::Status(const base::Context&)>;

  virtual ~CallGate() = default;
  virtual grpc::Status Run(grpc::ServerContextBase& server_context,
                           const Handler& handler) const = 0;
  virtual grpc::Status RunStatus(grpc::ServerContextBase& server_context,
                                 const StatusHandler& handler) const = 0;
};

// A gate that only converts: handlers get the background context and an error becomes
// UNKNOWN with its text (or the code it carries). For servers built without the serving layer.
std::shared_ptr<const CallGate> PlainCallGate();

}  // namespace internal::processprotocol
