#include "backend/alert_forwarding_middleware.h"

namespace backend {

namespace {

std::string FromAlertValue(const StringMapHeaders& headers) {
  auto it = headers.find(std::string(kFromAlertHeader));
  return it == headers.end() ? std::string() : it->second;
}

std::string FromAlertValue(const ListMapHeaders& headers) {
  auto it = headers.find(std::string(kFromAlertHeader));
  return it == headers.end() || it->second.empty() ? std::string() : it->second.front();
}

}  // namespace

httpclient::MiddlewarePtr AlertForwardingOutgoingMiddleware(std::string value) {
  return httpclient::NamedMiddlewareFunc(
      std::string(kAlertForwardingMiddlewareName),
      [value = std::move(value)](const httpclient::Options&,
                                 httpclient::RoundTripperPtr next) -> httpclient::RoundTripperPtr {
        return httpclient::MakeRoundTripper(
            [value, next](const httpclient::Request& req) -> base::Result<httpclient::Response> {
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

QueryDataResult AlertForwardingMiddleware::QueryData(const base::Context& ctx,
                                                     const QueryDataRequest& req) {
  return next().QueryData(WithAlertForwarding(ctx, FromAlertValue(req.Headers)), req);
}

base::Result<CheckHealthResult> AlertForwardingMiddleware::CheckHealth(
    const base::Context& ctx, const CheckHealthRequest& req) {
  return next().CheckHealth(WithAlertForwarding(ctx, FromAlertValue(req.Headers)), req);
}

base::Error AlertForwardingMiddleware::CallResource(const base::Context& ctx,
                                                    const CallResourceRequest& req,
                                                    CallResourceResponseSender& sender) {
  return next().CallResource(WithAlertForwarding(ctx, FromAlertValue(req.Headers)), req, sender);
}

std::shared_ptr<HandlerMiddleware> NewAlertForwardingMiddleware() {
  return MiddlewareOf<AlertForwardingMiddleware>();
}

}  // namespace backend
