// Tracers start spans; a tracer provider hands out tracers, one per instrumentation scope, and
// owns what happens to ended spans. The no-op provider's spans record nothing but keep the
// parent's span context, so that propagation works with tracing off.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "backend/tracing/span.h"
#include "base/context.h"
#include "base/error.h"

namespace backend::tracing {

struct SpanStartOptions {
  SpanKind kind = SpanKind::kInternal;
  Attributes attributes{};
  // Now when unset.
  std::optional<SystemTime> start_time{};
};

// What Start gives: the span, and the context that carries it as the current span.
struct StartedSpan {
  base::Context ctx;
  std::shared_ptr<Span> span;
};

class Tracer {
 public:
  virtual ~Tracer() = default;
  // Starts a span as a child of the context's current span (a root span when it has none).
  virtual StartedSpan Start(const base::Context& ctx, std::string_view name,
                            SpanStartOptions options = {}) = 0;
};

class TracerProvider {
 public:
  virtual ~TracerProvider() = default;
  // The tracer of one instrumentation scope.
  virtual std::shared_ptr<Tracer> GetTracer(std::string_view name,
                                            std::string_view version = {}) = 0;
  // Flushes and stops: ended spans are exported before the context ends.
  virtual base::Error Shutdown(const base::Context& ctx) = 0;
};

class NoopTracer final : public Tracer {
 public:
  StartedSpan Start(const base::Context& ctx, std::string_view name,
                    SpanStartOptions options = {}) override;
};

class NoopTracerProvider final : public TracerProvider {
 public:
  std::shared_ptr<Tracer> GetTracer(std::string_view name, std::string_view version) override;
  base::Error Shutdown(const base::Context&) override { return {}; }
};

}  // namespace backend::tracing
