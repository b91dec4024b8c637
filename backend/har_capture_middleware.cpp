/*
 * Supplies the middleware that wraps the next handler in a pass-through HARCaptureMiddleware.
 */
#include "backend/har_capture_middleware.h"

namespace backend {

std::shared_ptr<HandlerMiddleware> NewHARCaptureMiddleware() {
  return MiddlewareOf<HARCaptureMiddleware>();
}

}  // namespace backend
