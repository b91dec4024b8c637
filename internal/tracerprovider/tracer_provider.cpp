/*
 * Translates configured names and numbers into the sampler, exporter and propagator objects that
 * tracing runs on. NewTracerProvider joins them: it creates the exporter, asks NewSampler for the
 * root sampler, and wraps the finished SDK provider in the profiling one. The first failure ends
 * the build and is returned with a prefix naming the step. Propagators are built separately and
 * share no state with the provider.
 */
#include "internal/tracerprovider/tracer_provider.h"

#include "backend/tracing/batch_span_processor.h"
#include "backend/tracing/otlp_exporter.h"
#include "backend/tracing/sdk_tracer_provider.h"
#include "base/format.h"
#include "base/strings.h"
#include "internal/tracerprovider/rate_limiter.h"
#include "internal/tracerprovider/remote_sampler.h"

namespace internal::tracerprovider {

base::Result<std::shared_ptr<backend::tracing::Sampler>> NewSampler(const SamplerOptions& o) {
  if (o.type.empty() || o.type == "const") {
    // Values outside 0 to 1 are clamped rather than refused: 7 samples everything and -1 nothing.
    // Only a value strictly between, such as 0.5, or NaN, reaches the error.
    if (o.param >= 1) return backend::tracing::AlwaysSample();
    if (o.param <= 0) return backend::tracing::NeverSample();
    return base::Errorf("invalid Param for const SamplerType - must be 0 or 1: %f", o.param);
  }
  if (o.type == "probabilistic") return backend::tracing::TraceIDRatioBased(o.param);
  if (o.type == "rateLimiting") {
    return std::shared_ptr<backend::tracing::Sampler>(std::make_shared<RateLimiter>(o.param));
  }
  if (o.type == "remote") {
    RemoteSamplerOptions remote;
    remote.service_name = o.remote_service_name;
    remote.url = o.remote_url;
    // For this type param is the ratio used until a strategy arrives; the poll interval and
    // request timeout keep their defaults.
    remote.initial_fraction = o.param;
    return std::shared_ptr<backend::tracing::Sampler>(
        std::make_shared<RemoteSampler>(std::move(remote)));
  }
  return base::Errorf("invalid SamplerType type: %s", o.type);
}

base::Result<std::shared_ptr<ProfilingTracerProvider>> NewTracerProvider(
    std::string_view address, const SamplerOptions& sampler, backend::tracing::Resource resource) {
  auto exporter = backend::tracing::OTLPExporter::New(address);
  if (!exporter.ok()) return base::Errorf("new otel exporter: %w", exporter.error());
  auto root = NewSampler(sampler);
  if (!root.ok()) return base::Errorf("new otel SamplerType: %w", root.error());
  auto provider = std::make_shared<backend::tracing::SdkTracerProvider>(
      backend::tracing::ParentBased(*root),
      std::make_unique<backend::tracing::BatchSpanProcessor>(std::move(exporter).value()),
      std::move(resource));
  return std::make_shared<ProfilingTracerProvider>(std::move(provider));
}

base::Result<std::shared_ptr<backend::tracing::TextMapPropagator>> NewTextMapPropagator(
    std::string_view text) {
  std::vector<std::shared_ptr<backend::tracing::TextMapPropagator>> list;
  for (const std::string& piece : base::Split(text, ",")) {
    if (piece.empty()) continue;
    if (piece == "w3c") {
      list.push_back(backend::tracing::TraceContextPropagator());
    } else if (piece == "jaeger") {
      list.push_back(backend::tracing::JaegerPropagator());
    } else {
      // One unknown name fails the whole list, even after valid ones, as in "w3c,b3".
      return base::Errorf("unsupported OpenTelemetry propagator: %q", piece);
    }
  }
  // Reached for "" and for lists of commas alone. Baggage is carried only in this default; naming
  // "w3c" gives trace context without it.
  if (list.empty()) {
    return backend::tracing::CompositePropagator(
        {backend::tracing::TraceContextPropagator(), backend::tracing::BaggagePropagator()});
  }
  if (list.size() == 1) return list.front();
  return backend::tracing::CompositePropagator(std::move(list));
}

}  // namespace internal::tracerprovider
