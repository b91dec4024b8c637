/*
 * Builds the vectors that describe outgoing data-source requests and hands them to a registry. New
 * only creates them; nothing is gathered until RegisterWith has run. The registry and this struct
 * then share the same objects through shared pointers, so what is recorded through the struct
 * shows up in the next gathering.
 */
#include "internal/metrics/outgoing_http_metrics.h"

namespace internal::metrics {

OutgoingHTTPMetrics OutgoingHTTPMetrics::New() {
  // WithLabelValues matches values to these names by position, so reordering them would mislabel
  // what existing callers record.
  const std::vector<std::string> full = {"datasource_type", "code", "method",
                                         "secure_socks_ds_proxy_enabled", "endpoint"};
  // Leaving out code and method keeps the number of series lower for the families that use this
  // list.
  const std::vector<std::string> sized = {"datasource_type", "secure_socks_ds_proxy_enabled",
                                          "endpoint"};
  OutgoingHTTPMetrics m;
  m.RequestTotal = std::make_shared<CounterVec>(
      Opts{"plugins", "", "datasource_request_total",
           "A counter for outgoing requests for an external data source"},
      full);
  m.RequestDurationSeconds = std::make_shared<HistogramVec>(
      HistogramOpts{{"plugins", "", "datasource_request_duration_seconds",
                     "histogram of durations of outgoing external data source requests sent from "
                     "Orvane"},
                    {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 25, 50, 100}},
      full);
  // The bounds double from 128 bytes: 128, 256, 512 and so on up to 128 * 2^26, which is 8 GiB.
  m.ResponseSizeBytes = std::make_shared<HistogramVec>(
      HistogramOpts{{"plugins", "", "datasource_response_size_bytes",
                     "histogram of external data source response sizes returned to Orvane"},
                    ExponentialBuckets(128, 2, 27)},
      sized);
  m.ResponseSize = std::make_shared<GaugeVec>(
      Opts{"plugins", "", "datasource_response_size",
           "gauge of data source response sizes returned to Orvane in bytes"},
      sized);
  m.RequestInFlight = std::make_shared<GaugeVec>(
      Opts{"plugins", "", "datasource_request_in_flight",
           "A gauge of outgoing external data source requests currently being sent by Orvane"},
      sized);
  m.SecureSocksRequestsDuration = std::make_shared<HistogramVec>(
      HistogramOpts{{"orvane", "", "secure_socks_requests_duration",
                     "Duration of requests to the secure socks proxy"},
                    DefBuckets()},
      std::vector<std::string>{"code", "datasource", "datasource_type"});
  return m;
}

// A second call with the same registry panics at the first family, because its name is already
// taken.
void OutgoingHTTPMetrics::RegisterWith(Registry& registry) const {
  registry.MustRegister(RequestTotal);
  registry.MustRegister(RequestDurationSeconds);
  registry.MustRegister(ResponseSizeBytes);
  registry.MustRegister(ResponseSize);
  registry.MustRegister(RequestInFlight);
  registry.MustRegister(SecureSocksRequestsDuration);
}

}  // namespace internal::metrics
