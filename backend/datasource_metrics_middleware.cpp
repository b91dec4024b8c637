/*
 * Wraps a client's round tripper so that its requests are measured. The labels fixed per client
 * are worked out once when the chain is built; the endpoint, status code and method are read for
 * each request.
 */
#include "backend/datasource_metrics_middleware.h"

#include <chrono>
#include <string>

#include "backend/request_context.h"

namespace backend {

httpclient::MiddlewarePtr DataSourceMetricsMiddleware(
    const internal::metrics::OutgoingHTTPMetrics& metrics) {
  return httpclient::NamedMiddlewareFunc(
      std::string(kDataSourceMetricsMiddlewareName),
      [metrics](const httpclient::Options& opts,
                httpclient::RoundTripperPtr next) -> httpclient::RoundTripperPtr {
        auto type = opts.Labels.find("datasource_type");
        // Returning next itself leaves an unlabelled client without any extra layer.
        if (type == opts.Labels.end()) return next;
        std::string ds_type = type->second;
        std::string proxied = opts.ProxyOptions && opts.ProxyOptions->Enabled ? "true" : "false";
        return httpclient::MakeRoundTripper([metrics, next, ds_type,
                                             proxied](const httpclient::Request& req) {
          // Read from the request's context, since one client can serve calls to different
          // endpoints.
          std::string endpoint(EndpointFromContext(req.context));
          auto& in_flight = metrics.RequestInFlight->WithLabelValues({ds_type, proxied, endpoint});
          in_flight.Inc();
          auto start = base::SteadyClock::now();
          auto resp = next->RoundTrip(req);
          double seconds = std::chrono::duration<double>(base::SteadyClock::now() - start).count();
          // Lowered before the error check so that failed requests also leave the gauge; they add
          // nothing to the count, duration or size.
          in_flight.Dec();
          if (!resp.ok()) return resp;
          std::string code = std::to_string(resp->status_code);
          // Label values are matched by position, so their order must follow the family's
          // declaration.
          metrics.RequestTotal->WithLabelValues({ds_type, code, req.method, proxied, endpoint})
              .Inc();
          metrics.RequestDurationSeconds
              ->WithLabelValues({ds_type, code, req.method, proxied, endpoint})
              .Observe(seconds);
          double size = static_cast<double>(resp->body.size());
          metrics.ResponseSizeBytes->WithLabelValues({ds_type, proxied, endpoint}).Observe(size);
          // The line above adds the size to a distribution, while Set keeps just the latest one
          // per label set.
          metrics.ResponseSize->WithLabelValues({ds_type, proxied, endpoint}).Set(size);
          return resp;
        });
      });
}

}  // namespace backend
