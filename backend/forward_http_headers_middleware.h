// Forwards the HTTP headers of the user's request (as the host passed them inside the request)
// to the outgoing requests of this call, for clients whose options ask for it.
// Placeholder so far: the Cube data source's client does not apply the context's middlewares.
#pragma once

#include "backend/handler_middleware.h"
#include "backend/httpclient/header.h"
#include "backend/httpclient/middleware.h"

namespace backend {

inline constexpr std::string_view kForwardHTTPHeadersMiddlewareName = "forward-http-headers";

// The outgoing-request middleware that adds the forwarded headers a request does not carry
// yet, when the client's options have ForwardHTTPHeaders set.
httpclient::MiddlewarePtr ForwardHTTPHeadersOutgoingMiddleware(httpclient::Header headers);
// The context with that middleware appended, or unchanged when there is nothing to forward.
base::Context WithForwardedHTTPHeaders(const base::Context& ctx, httpclient::Header headers);

class ForwardHTTPHeadersMiddleware : public RequestHeadersMiddleware<ForwardHTTPHeadersMiddleware> {
 public:
  using RequestHeadersMiddleware::RequestHeadersMiddleware;

 private:
  friend RequestHeadersMiddleware;

  template <class Request>
  static base::Context WithRequestHeaders(const base::Context& ctx, const Request& req) {
    return WithForwardedHTTPHeaders(ctx, req.GetHTTPHeaders());
  }
};

std::shared_ptr<HandlerMiddleware> NewForwardHTTPHeadersMiddleware();

}  // namespace backend
