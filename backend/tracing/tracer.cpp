#include "backend/tracing/tracer.h"

namespace backend::tracing {

StartedSpan NoopTracer::Start(const base::Context& ctx, std::string_view, SpanStartOptions) {
  // The parent's span (a remote parent, or a span of this process) stands in for the new one,
  // so its span context keeps travelling; without a parent the span context is invalid.
  const std::shared_ptr<Span>& parent = SpanFromContext(ctx);
  if (!parent->IsRecording()) return {ContextWithSpan(ctx, parent), parent};
  auto span = std::make_shared<NonRecordingSpan>(parent->GetSpanContext());
  return {ContextWithSpan(ctx, span), span};
}

std::shared_ptr<Tracer> NoopTracerProvider::GetTracer(std::string_view, std::string_view) {
  static const std::shared_ptr<Tracer> tracer = std::make_shared<NoopTracer>();
  return tracer;
}

}  // namespace backend::tracing
