/*
 * Collects a request's log attributes and stores them in the context passed on to the next
 * handler. The list is flat, with each key followed by its value, so both must be added together
 * or the later pairs shift.
 */
#include "backend/contextual_logger_middleware.h"

#include "backend/request_context.h"
#include "backend/tracing/span.h"

namespace backend {

log::Attrs RequestLogAttributes(const base::Context& ctx, const PluginContext& pctx) {
  log::Attrs attrs{"pluginId", pctx.PluginID, "pluginVersion", pctx.PluginVersion};
  std::string_view endpoint = EndpointFromContext(ctx);
  if (!endpoint.empty()) {
    attrs.emplace_back("endpoint");
    attrs.emplace_back(endpoint);
  }
  // Added only when the context holds a valid trace ID, so untraced calls carry no "traceId" key.
  if (const auto& sc = tracing::SpanContextFromContext(ctx); sc.trace_id.IsValid()) {
    attrs.emplace_back("traceId");
    attrs.emplace_back(sc.trace_id.Hex());
  }
  if (const auto& ds = pctx.DataSourceInstanceSettings) {
    attrs.emplace_back("dsName");
    attrs.emplace_back(ds->Name);
    attrs.emplace_back("dsUid");
    attrs.emplace_back(ds->UID);
    // The user's name is added only for requests that have data source settings.
    if (pctx.User) {
      attrs.emplace_back("uname");
      attrs.emplace_back(pctx.User->Name);
    }
  }
  for (auto& v : log::ContextualAttributesFromIncomingContext(ctx)) attrs.push_back(std::move(v));
  return attrs;
}

base::Context WithRequestLogAttributes(const base::Context& ctx, const PluginContext& pctx) {
  return log::WithContextualAttributes(ctx, RequestLogAttributes(ctx, pctx));
}

std::shared_ptr<HandlerMiddleware> NewContextualLoggerMiddleware() {
  return MiddlewareOf<ContextualLoggerMiddleware>();
}

}  // namespace backend
