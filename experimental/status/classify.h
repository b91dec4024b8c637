// The rules that tell a downstream failure from a plugin failure, shared by the error-source
// middleware, the request status of logs and metrics, and the response conversion.
#pragma once

#include "base/error.h"

namespace experimental::status {

// The request was cancelled: the error is or wraps the context's cancellation, or carries the
// gRPC code CANCELLED.
bool IsCancelledError(const base::Error& err);

// Marked downstream, a network time-out (the deadline of the request context included), the
// deadline-exceeded I/O error of a connection, or a cancellation.
bool IsDownstreamError(const base::Error& err);

}  // namespace experimental::status
