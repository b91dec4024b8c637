// The process-wide tracer provider and propagator (installed once at start-up, read by every
// request afterwards), the default tracer that the request middleware uses, and Error, which
// marks a span as failed.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "backend/tracing/propagation.h"
#include "backend/tracing/tracer.h"

namespace backend::tracing {

// Until SetTracerProvider: the no-op provider.
std::shared_ptr<TracerProvider> GetTracerProvider();
void SetTracerProvider(std::shared_ptr<TracerProvider> provider);

// Until SetTextMapPropagator: one that carries nothing.
std::shared_ptr<TextMapPropagator> GetTextMapPropagator();
void SetTextMapPropagator(std::shared_ptr<TextMapPropagator> propagator);

// The instrumentation scope of the default tracer when tracing set-up installed none.
inline constexpr std::string_view kDefaultTracerScope = "orvane/backend/tracing";

// The default tracer: the one InitDefaultTracer installed, else one of the process-wide
// provider under kDefaultTracerScope, made on first use.
std::shared_ptr<Tracer> DefaultTracer();
void InitDefaultTracer(std::shared_ptr<Tracer> tracer);

// The extra attributes a contextual tracer sets on each span it starts, read from the request
// context.
using ContextAttributesFn = std::function<void(const base::Context&, Span&)>;

// Starts spans with the wrapped tracer, then adds the request's attributes.
class ContextualTracer final : public Tracer {
 public:
  ContextualTracer(std::shared_ptr<Tracer> tracer, ContextAttributesFn attributes)
      : tracer_(std::move(tracer)), attributes_(std::move(attributes)) {}
  StartedSpan Start(const base::Context& ctx, std::string_view name,
                    SpanStartOptions options = {}) override;

 private:
  std::shared_ptr<Tracer> tracer_;
  ContextAttributesFn attributes_;
};

// Sets the span's status to error with the error's text, records the error as an exception
// event, and returns the error.
base::Error Error(Span& span, base::Error err);

}  // namespace backend::tracing
