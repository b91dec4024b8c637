/*
 * Assembles the standard middleware list, once for a given registry and logger and once as a
 * process-wide instance.
 */
#include "backend/default_middlewares.h"

#include "backend/alert_forwarding_middleware.h"
#include "backend/contextual_logger_middleware.h"
#include "backend/error_source_middleware.h"
#include "backend/forward_http_headers_middleware.h"
#include "backend/har_capture_middleware.h"
#include "backend/logger_middleware.h"
#include "backend/metrics_middleware.h"
#include "backend/tenant_id_middleware.h"
#include "backend/tracing_middleware.h"

namespace backend {

HandlerMiddlewares DefaultHandlerMiddlewares(internal::metrics::Registry& registry,
                                             log::Logger logger) {
  // The position in the list is the nesting order, so moving an entry changes what the ones around
  // it see.
  return {
      NewTenantIDMiddleware(),
      NewContextualLoggerMiddleware(),
      NewTracingMiddleware(),
      NewMetricsMiddleware(registry, "orvane", false),
      NewLoggerMiddleware(std::move(logger)),
      NewForwardHTTPHeadersMiddleware(),
      NewAlertForwardingMiddleware(),
      NewHARCaptureMiddleware(),
      NewErrorSourceMiddleware(),
  };
}

const HandlerMiddlewares& DefaultHandlerMiddlewares() {
  // A function-local static is initialised once even with concurrent first calls, which keeps the
  // metrics from being registered twice with the default registry.
  static const HandlerMiddlewares middlewares =
      DefaultHandlerMiddlewares(internal::metrics::DefaultRegistry(), log::Default());
  return middlewares;
}

}  // namespace backend
