/*
 * Carries a request's alert marker to the HTTP calls made on its behalf. FromAlertValue reads the
 * marker from either header shape, WithAlertForwarding stores a middleware holding it in the
 * context, and that middleware wraps the next round tripper.
 */
#include "backend/alert_forwarding_middleware.h"

namespace backend {

std::string FromAlertValue(const StringMapHeaders& headers) {
  auto it = headers.find(std::string(kFromAlertHeader));
  return it == headers.end() ? std::string() : it->second;
}

// A key with an empty list counts as absent, which also keeps front() off an empty vector. Of
// several values the first is taken.
std::string FromAlertValue(const ListMapHeaders& headers) {
  auto it = headers.find(std::string(kFromAlertHeader));
  return it == headers.end() || it->second.empty() ? std::string() : it->second.front();
}

httpclient::MiddlewarePtr AlertForwardingOutgoingMiddleware(std::string value) {
  return httpclient::NamedMiddlewareFunc(
      std::string(kAlertForwardingMiddlewareName),
      [value = std::move(value)](const httpclient::Options&,
                                 httpclient::RoundTripperPtr next) -> httpclient::RoundTripperPtr {
        return httpclient::MakeRoundTripper(
            [value, next](const httpclient::Request& req) -> base::Result<httpclient::Response> {
              // The incoming request is const, so the header is set on a copy and the caller's
              // request stays as it was.
              httpclient::Request out = req;
              out.header.Set(kFromAlertHeader, value);
              return next->RoundTrip(out);
            });
      });
}

base::Context WithAlertForwarding(const base::Context& ctx, std::string value) {
  if (value.empty()) return ctx;
  return httpclient::WithContextualMiddleware(
      ctx, {AlertForwardingOutgoingMiddleware(std::move(value))});
}

std::shared_ptr<HandlerMiddleware> NewAlertForwardingMiddleware() {
  return MiddlewareOf<AlertForwardingMiddleware>();
}

}  // namespace backend
