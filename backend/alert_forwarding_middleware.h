// Marks the outgoing requests of a call that an alert rule made: the request's "FromAlert"
// entry becomes the "FromAlert" header of every outgoing request of the call.
#pragma once

#include "backend/handler_middleware.h"
#include "backend/httpclient/middleware.h"

namespace backend {

inline constexpr std::string_view kFromAlertHeader = "FromAlert";
inline constexpr std::string_view kAlertForwardingMiddlewareName = "forward-alert-header";

class AlertForwardingMiddleware : public BaseHandler {
 public:
  using BaseHandler::BaseHandler;

  QueryDataResult QueryData(const base::Context& ctx, const QueryDataRequest& req) override;
  base::Result<CheckHealthResult> CheckHealth(const base::Context& ctx,
                                              const CheckHealthRequest& req) override;
  base::Error CallResource(const base::Context& ctx, const CallResourceRequest& req,
                           CallResourceResponseSender& sender) override;
};

// The outgoing-request middleware that sets the header, whatever the client's options.
httpclient::MiddlewarePtr AlertForwardingOutgoingMiddleware(std::string value);
// The context with that middleware appended, or unchanged for an empty value.
base::Context WithAlertForwarding(const base::Context& ctx, std::string value);

std::shared_ptr<HandlerMiddleware> NewAlertForwardingMiddleware();

}  // namespace backend
