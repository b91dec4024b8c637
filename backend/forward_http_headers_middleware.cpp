/*
 * Wraps a set of headers in an outgoing HTTP middleware and attaches it to a call's context, so
 * that requests made during the call can carry them.
 */
#include "backend/forward_http_headers_middleware.h"

namespace backend {

httpclient::MiddlewarePtr ForwardHTTPHeadersOutgoingMiddleware(httpclient::Header headers) {
  return httpclient::NamedMiddlewareFunc(
      std::string(kForwardHTTPHeadersMiddlewareName),
      [headers = std::move(headers)](
          const httpclient::Options& opts,
          httpclient::RoundTripperPtr next) -> httpclient::RoundTripperPtr {
        // Returning next itself adds no step per request for clients that did not opt in.
        if (!opts.ForwardHTTPHeaders) return next;
        return httpclient::MakeRoundTripper(
            [headers, next](const httpclient::Request& req) -> base::Result<httpclient::Response> {
              httpclient::Request out = req;
              for (const auto& [name, values] : headers) {
                // A non-empty value already on the request wins. The test is made once per name,
                // so a forwarded header with two values still adds both.
                if (!out.header.Get(name).empty()) continue;
                for (const auto& v : values) out.header.Add(name, v);
              }
              return next->RoundTrip(out);
            });
      });
}

base::Context WithForwardedHTTPHeaders(const base::Context& ctx, httpclient::Header headers) {
  if (headers.empty()) return ctx;
  return httpclient::WithContextualMiddleware(
      ctx, {ForwardHTTPHeadersOutgoingMiddleware(std::move(headers))});
}

std::shared_ptr<HandlerMiddleware> NewForwardHTTPHeadersMiddleware() {
  return MiddlewareOf<ForwardHTTPHeadersMiddleware>();
}

}  // namespace backend
