// The recording tracer provider: new spans get fresh IDs (a child keeps its parent's trace ID),
// the sampler decides whether they are recorded, and recorded spans go to the span processor
// when they end, with the provider's resource and the tracer's scope.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "backend/tracing/sampler.h"
#include "backend/tracing/span_data.h"
#include "backend/tracing/tracer.h"

namespace backend::tracing {

// Per span; what goes beyond is counted as dropped.
inline constexpr size_t kMaxSpanAttributes = 128;
inline constexpr size_t kMaxSpanEvents = 128;

class SdkTracerProvider final : public TracerProvider,
                                public std::enable_shared_from_this<SdkTracerProvider> {
 public:
  SdkTracerProvider(std::shared_ptr<Sampler> sampler, std::unique_ptr<SpanProcessor> processor,
                    Resource resource);

  std::shared_ptr<Tracer> GetTracer(std::string_view name, std::string_view version) override;
  base::Error Shutdown(const base::Context& ctx) override;
  base::Error ForceFlush(const base::Context& ctx);

  Sampler& sampler() const { return *sampler_; }

 private:
  friend class SdkTracer;
  friend class RecordingSpan;

  std::shared_ptr<Sampler> sampler_;
  std::unique_ptr<SpanProcessor> processor_;
  std::shared_ptr<const Resource> resource_;
  std::atomic<bool> shut_down_{false};
};

}  // namespace backend::tracing
