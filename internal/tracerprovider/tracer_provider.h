// The tracer provider and propagator that tracing set-up installs, built from the host's
// settings: the OTLP exporter to the collector, the sampler of the configured type inside the
// parent-based one, the batch span processor, the resource, and the profiling link around it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "backend/tracing/propagation.h"
#include "backend/tracing/sampler.h"
#include "backend/tracing/span_data.h"
#include "base/result.h"
#include "internal/tracerprovider/profiling_tracer_provider.h"

namespace internal::tracerprovider {

// Sampler types: empty or "const", "probabilistic", "rateLimiting", "remote".
struct SamplerOptions {
  std::string type{};
  double param = 0;
  std::string remote_url{};
  std::string remote_service_name{};
};

// The root sampler of the type; fails with "invalid Param for const SamplerType - must be 0 or 1:
// %f" or "invalid SamplerType type: %s".
base::Result<std::shared_ptr<backend::tracing::Sampler>> NewSampler(const SamplerOptions& options);

// Fails with "new otel exporter: %w" or "new otel SamplerType: %w".
base::Result<std::shared_ptr<ProfilingTracerProvider>> NewTracerProvider(
    std::string_view address, const SamplerOptions& sampler, backend::tracing::Resource resource);

// The propagator of a comma-separated list of "w3c" and "jaeger" (empty pieces skipped): none
// gives W3C Trace Context and Baggage, one that one alone, several a composite in their order.
// Fails with "unsupported OpenTelemetry propagator: %q".
base::Result<std::shared_ptr<backend::tracing::TextMapPropagator>> NewTextMapPropagator(
    std::string_view text);

}  // namespace internal::tracerprovider
