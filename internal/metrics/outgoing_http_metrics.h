// The metric families of outgoing data-source requests and of dials through the secure SOCKS
// proxy. They are registered with the process-wide registry from the start and appear in the
// output once something records into them.
#pragma once

#include <memory>

#include "internal/metrics/metric.h"

namespace internal::metrics {

struct OutgoingHTTPMetrics {
  std::shared_ptr<CounterVec> RequestTotal;
  std::shared_ptr<HistogramVec> RequestDurationSeconds;
  std::shared_ptr<HistogramVec> ResponseSizeBytes;
  std::shared_ptr<GaugeVec> ResponseSize;
  std::shared_ptr<GaugeVec> RequestInFlight;
  std::shared_ptr<HistogramVec> SecureSocksRequestsDuration;

  static OutgoingHTTPMetrics New();
  void RegisterWith(Registry& registry) const;
};

// The instance registered with DefaultRegistry().
const OutgoingHTTPMetrics& DefaultOutgoingHTTPMetrics();

}  // namespace internal::metrics
