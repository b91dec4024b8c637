/*
 * Keeps the current span in a context under a key private to this file and reads it back from
 * there. A span context that came from another process takes the same path, wrapped in a span that
 * records nothing.
 */
#include "backend/tracing/span.h"

namespace backend::tracing {

namespace {

const base::ContextKey<std::shared_ptr<Span>> kSpanKey;

}  // namespace

void Span::RecordError(const base::Error& err) {
  if (!err || !IsRecording()) return;
  AddEvent("exception", {{"exception.type", std::string(err.get()->TypeName())},
                         {"exception.message", err.Message()}});
}

void Span::SetAttributes(Attributes attributes) {
  for (auto& a : attributes) SetAttribute(std::move(a));
}

base::Context ContextWithSpan(const base::Context& ctx, std::shared_ptr<Span> span) {
  return ctx.WithValue(kSpanKey, std::move(span));
}

const std::shared_ptr<Span>& SpanFromContext(const base::Context& ctx) {
  static const std::shared_ptr<Span> kNone = std::make_shared<NonRecordingSpan>(SpanContext{});
  const std::shared_ptr<Span>* span = ctx.Value(kSpanKey);
  // A null pointer stored under the key counts as no span, so callers can dereference the result
  // without a check.
  return span != nullptr && *span ? *span : kNone;
}

const SpanContext& SpanContextFromContext(const base::Context& ctx) {
  return SpanFromContext(ctx)->GetSpanContext();
}

base::Context ContextWithRemoteSpanContext(const base::Context& ctx, SpanContext sc) {
  sc.remote = true;
  return ContextWithSpan(ctx, std::make_shared<NonRecordingSpan>(std::move(sc)));
}

}  // namespace backend::tracing
