// The place of HAR capture in the chain, between alert forwarding and the error source. Until
// capture exists, queries pass through unchanged.
#pragma once

#include "backend/handler_middleware.h"

namespace backend {

class HARCaptureMiddleware : public BaseHandler {
 public:
  using BaseHandler::BaseHandler;
};

std::shared_ptr<HandlerMiddleware> NewHARCaptureMiddleware();

}  // namespace backend
