// The standard chain, outermost first: tenant ID, contextual logger, tracing, request metrics,
// request logger, header forwarding, alert forwarding, HAR capture, error source.
#pragma once

#include "backend/handler_middleware.h"
#include "backend/log/logger.h"
#include "internal/metrics/registry.h"

namespace backend {

// Registers the request counter with the registry, so build the list once per registry.
HandlerMiddlewares DefaultHandlerMiddlewares(internal::metrics::Registry& registry,
                                             log::Logger logger);
// The list over the process-wide registry and logger; built once, later calls return it again.
const HandlerMiddlewares& DefaultHandlerMiddlewares();

}  // namespace backend
