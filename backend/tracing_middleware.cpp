#include "backend/tracing_middleware.h"

#include "backend/request_context.h"
#include "backend/tracing/global.h"
#include "experimental/status/source_context.h"

namespace backend {

namespace {

// Defers to the default tracer of the moment, so that a chain built before tracing set-up
// still uses the tracer it installs.
class DefaultTracerOfTheMoment final : public tracing::Tracer {
 public:
  tracing::StartedSpan Start(const base::Context& ctx, std::string_view name,
                             tracing::SpanStartOptions options) override {
    return tracing::DefaultTracer()->Start(ctx, name, std::move(options));
  }
};

}  // namespace

tracing::StartedSpan TracingMiddleware::StartSpan(const base::Context& ctx,
                                                  const PluginContext& pctx) const {
  std::string name = "sdk.";
  name += EndpointFromContext(ctx);
  tracing::SpanStartOptions options;
  // Passed with the start options, so the tracer has them when it creates the span; the attributes
  // below are added afterwards.
  options.attributes = {{"plugin_id", pctx.PluginID}, {"org_id", int64_t{pctx.OrgID}}};
  tracing::StartedSpan started = tracer_->Start(ctx, name, std::move(options));
  tracing::Span& span = *started.span;
  // Skips building attributes that a non-recording span would discard. The data source settings
  // and the user may be absent from a request, and then their attributes are left out.
  if (span.IsRecording()) {
    if (const auto& ds = pctx.DataSourceInstanceSettings) {
      span.SetAttribute({"datasource_name", ds->Name});
      span.SetAttribute({"datasource_uid", ds->UID});
    }
    if (pctx.User) span.SetAttribute({"user", pctx.User->Name});
  }
  return started;
}

void TracingMiddleware::RecordOutcome(const base::Context& ctx, tracing::Span& span,
                                      RequestStatus status, const base::Error& err) {
  if (!span.IsRecording()) return;
  span.SetAttribute({"request_status", RequestStatusText(status)});
  // The source is read from the context, so ctx must be the one the handler ran with.
  span.SetAttribute({"status_source", experimental::status::ErrorSourceFromContext(ctx).String()});
  if (err) (void)tracing::Error(span, err);
}

std::shared_ptr<HandlerMiddleware> NewTracingMiddleware(std::shared_ptr<tracing::Tracer> tracer) {
  if (!tracer) tracer = std::make_shared<DefaultTracerOfTheMoment>();
  return std::make_shared<HandlerMiddlewareFunc>(
      [tracer](std::shared_ptr<Handler> next) -> std::shared_ptr<Handler> {
        // Every handler wrapped by this middleware shares the one tracer.
        return std::make_shared<TracingMiddleware>(std::move(next), tracer);
      });
}

}  // namespace backend
