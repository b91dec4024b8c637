// The profiling link: a tracer provider around the recording one whose tracers label the work
// done under a span for the profiler (span name, span ID and trace ID on the thread, see
// profiler_labels.h) and mark the local root span with "tarvex.profile.id", so that profiles
// can be matched with traces.
#pragma once

#include <memory>

#include "backend/tracing/sdk_tracer_provider.h"
#include "backend/tracing/tracer.h"
#include "internal/tracerprovider/profiler_labels.h"

namespace internal::tracerprovider {

// Which spans a label (or the profile ID) describes.
enum class Scope { kNone = 0, kRootSpan = 1, kAllSpans = 2 };

inline constexpr std::string_view kProfileIDAttribute = "tarvex.profile.id";

class ProfilingTracerProvider final : public backend::tracing::TracerProvider {
 public:
  explicit ProfilingTracerProvider(std::shared_ptr<backend::tracing::SdkTracerProvider> provider,
                                   Scope span_name_scope = Scope::kRootSpan,
                                   Scope span_id_scope = Scope::kRootSpan);

  std::shared_ptr<backend::tracing::Tracer> GetTracer(std::string_view name,
                                                      std::string_view version) override;
  // Shuts down the wrapped provider, flushing the spans that wait for export.
  base::Error Shutdown(const base::Context& ctx) override;

  backend::tracing::SdkTracerProvider& wrapped() const { return *provider_; }

 private:
  std::shared_ptr<backend::tracing::SdkTracerProvider> provider_;
  Scope span_name_scope_;
  Scope span_id_scope_;
};

// The profiler labels that the context carries (those of the span it was started under).
const ProfilerLabels* ProfilerLabelsFromContext(const base::Context& ctx);

}  // namespace internal::tracerprovider
