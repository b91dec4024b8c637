// Marks the outgoing requests of a call that an alert rule made: the request's "FromAlert"
// entry becomes the "FromAlert" header of the outgoing requests of the call.
// Placeholder so far: the Cube data source's client does not apply the context's middlewares.
#pragma once

#include <string>

#include "backend/handler_middleware.h"
#include "backend/http_headers.h"
#include "backend/httpclient/middleware.h"

namespace backend {

inline constexpr std::string_view kFromAlertHeader = "FromAlert";
inline constexpr std::string_view kAlertForwardingMiddlewareName = "forward-alert-header";

// The outgoing-request middleware that sets the header, whatever the client's options.
httpclient::MiddlewarePtr AlertForwardingOutgoingMiddleware(std::string value);
// The context with that middleware appended, or unchanged for an empty value.
base::Context WithAlertForwarding(const base::Context& ctx, std::string value);
// The request's "FromAlert" entry, empty when it has none.
std::string FromAlertValue(const StringMapHeaders& headers);
std::string FromAlertValue(const ListMapHeaders& headers);

class AlertForwardingMiddleware : public RequestHeadersMiddleware<AlertForwardingMiddleware> {
 public:
  using RequestHeadersMiddleware::RequestHeadersMiddleware;

 private:
  friend RequestHeadersMiddleware;

  template <class Request>
  static base::Context WithRequestHeaders(const base::Context& ctx, const Request& req) {
    return WithAlertForwarding(ctx, FromAlertValue(req.Headers));
  }
};

std::shared_ptr<HandlerMiddleware> NewAlertForwardingMiddleware();

}  // namespace backend
