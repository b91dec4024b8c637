// Opens one span per request, "sdk." followed by the endpoint, with the request's plugin, data
// source and user, and closes it with the request's status and error source; a failed call
// marks the span as failed. It sits inside the contextual logger and outside the metrics.
#pragma once

#include <memory>

#include "backend/handler_middleware.h"
#include "backend/request_status.h"
#include "backend/tracing/span.h"
#include "backend/tracing/tracer.h"

namespace backend {

class TracingMiddleware : public CallInterceptor<TracingMiddleware> {
 public:
  TracingMiddleware(std::shared_ptr<Handler> next, std::shared_ptr<tracing::Tracer> tracer)
      : CallInterceptor(std::move(next)), tracer_(std::move(tracer)) {}

 private:
  friend CallInterceptor;

  // The span of the request, started with the tracer and the request's attributes.
  tracing::StartedSpan StartSpan(const base::Context& ctx, const PluginContext& pctx) const;
  // Sets the outcome on the span.
  static void RecordOutcome(const base::Context& ctx, tracing::Span& span, RequestStatus status,
                            const base::Error& err);

  template <class Next>
  auto Intercept(const base::Context& ctx, const PluginContext& pctx, Next&& next) {
    tracing::StartedSpan started = StartSpan(ctx, pctx);
    // Ends the span on every path, a panic unwinding through here included.
    tracing::EndSpanOnExit end(*started.span);
    auto result = next(started.ctx);
    const base::Error& err = ErrorOf(result);
    RecordOutcome(started.ctx, *started.span, StatusOf(result, err), err);
    return result;
  }

  static const base::Error& ErrorOf(const base::Error& err) { return err; }
  template <class T>
  static const base::Error& ErrorOf(const base::Result<T>& result) {
    return result.error();
  }
  static RequestStatus StatusOf(const QueryDataResult& result, const base::Error& err) {
    return RequestStatusFromQueryDataResponse(result.ok() ? result->get() : nullptr, err);
  }
  template <class T>
  static RequestStatus StatusOf(const T&, const base::Error& err) {
    return err ? RequestStatusFromError(err) : RequestStatus::kOK;
  }

  std::shared_ptr<tracing::Tracer> tracer_;
};

// The tracing middleware with the given tracer; the process-wide default tracer (taken when the
// first call arrives, after tracing set-up) when none is given.
std::shared_ptr<HandlerMiddleware> NewTracingMiddleware(
    std::shared_ptr<tracing::Tracer> tracer = nullptr);

}  // namespace backend
