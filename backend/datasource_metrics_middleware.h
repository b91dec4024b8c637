// The outgoing-request middleware that records every answered request of a data source's
// client in the outgoing-request metric families: count and duration by data source type,
// status code, method, whether the secure proxy is on and the endpoint of the call it serves,
// the answer's size, and the requests in flight.
#pragma once

#include <string_view>

#include "backend/httpclient/middleware.h"
#include "internal/metrics/outgoing_http_metrics.h"

namespace backend {

inline constexpr std::string_view kDataSourceMetricsMiddlewareName =
    "datasource_metrics_middleware";

// Records into the given families (the process-wide ones by default). Clients whose options
// carry no "datasource_type" label are not recorded.
httpclient::MiddlewarePtr DataSourceMetricsMiddleware(
    const internal::metrics::OutgoingHTTPMetrics& metrics =
        internal::metrics::DefaultOutgoingHTTPMetrics());

}  // namespace backend
