// The server span of every gRPC call: a server interceptor opens it when the call's metadata
// arrives, as a child of the remote parent that the process-wide propagator finds there, names
// it after the method ("package.Service/Method") with the RPC attributes, and ends it with the
// call's status code. The call gate puts it into the handler's request context.
#pragma once

#include <grpcpp/server_context.h>
#include <grpcpp/support/server_interceptor.h>

#include <memory>
#include <string_view>

#include "backend/tracing/span.h"
#include "base/context.h"

namespace backend::tracing {

inline constexpr std::string_view kGrpcServerScope = "orvane/backend/grpcserver";

std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>
NewServerTracingInterceptorFactory();

// The context the call's handler starts from: the one the server span was started in, which
// carries the span and what the propagator extracted (baggage); the background context for a
// call that the interceptor does not see.
base::Context ServerCallContext(const grpc::ServerContextBase& call);

// The span status of a server call's gRPC code: error for the codes that mean the server
// failed (UNKNOWN, DEADLINE_EXCEEDED, UNIMPLEMENTED, INTERNAL, UNAVAILABLE, DATA_LOSS).
bool IsServerErrorCode(grpc::StatusCode code);

}  // namespace backend::tracing
