// The place of the per-request span in the chain. Until the tracer exists, calls pass through
// unchanged; the span will open here, inside the contextual logger and outside the metrics.
#pragma once

#include "backend/handler_middleware.h"

namespace backend {

class TracingMiddleware : public BaseHandler {
 public:
  using BaseHandler::BaseHandler;
};

std::shared_ptr<HandlerMiddleware> NewTracingMiddleware();

}  // namespace backend
