// Server reflection under its current and its older (alpha) name: lists the registered services
// and serves the descriptors of the program's compiled-in protocol files.
#pragma once

#include <grpcpp/impl/service_type.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/processprotocol/call_gate.h"

namespace internal::processprotocol {

// The full names of the services on the server, asked for on every listing.
using ServiceNames = std::function<std::vector<std::string>()>;

inline constexpr const char* kReflectionV1 = "grpc.reflection.v1.ServerReflection";
inline constexpr const char* kReflectionV1Alpha = "grpc.reflection.v1alpha.ServerReflection";

std::unique_ptr<grpc::Service> NewReflectionV1Service(ServiceNames names, const CallGate& gate);
std::unique_ptr<grpc::Service> NewReflectionV1AlphaService(ServiceNames names,
                                                           const CallGate& gate);

}  // namespace internal::processprotocol
