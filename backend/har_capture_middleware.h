// HAR capture of a data query, in the chain between alert forwarding and the error source: when
// the host asks for it with "X-Orvane-HAR-Capture: true", the outgoing exchanges and query
// interactions of the call are recorded and returned as a HAR document in an extra entry of the
// response, under "__har__" followed by the data source UID. Other operations pass through.
#pragma once

#include <string_view>

#include "backend/handler_middleware.h"

namespace backend {

inline constexpr std::string_view kHARCaptureHeader = "X-Orvane-HAR-Capture";
inline constexpr std::string_view kHARReservedPrefix = "__har__";

class HARCaptureMiddleware : public BaseHandler {
 public:
  using BaseHandler::BaseHandler;

  QueryDataResult QueryData(const base::Context& ctx, const QueryDataRequest& req) override;
};

std::shared_ptr<HandlerMiddleware> NewHARCaptureMiddleware();

}  // namespace backend
