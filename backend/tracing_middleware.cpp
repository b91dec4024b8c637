/*
 * Supplies the pass-through tracing layer as a middleware for the handler chain.
 */
#include "backend/tracing_middleware.h"

namespace backend {

std::shared_ptr<HandlerMiddleware> NewTracingMiddleware() {
  return MiddlewareOf<TracingMiddleware>();
}

}  // namespace backend
