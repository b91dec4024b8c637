// The controller through which the host stops the plugin: Shutdown asks the serving loop to stop
// the server at once and answers without waiting for that.
#pragma once

#include <grpcpp/impl/service_type.h>

#include <functional>
#include <memory>

#include "internal/processprotocol/call_gate.h"

namespace internal::processprotocol {

// `stop` must return at once: the server cannot be stopped from inside one of its own calls.
std::unique_ptr<grpc::Service> NewControllerService(std::function<void()> stop,
                                                    const CallGate& gate);

}  // namespace internal::processprotocol
