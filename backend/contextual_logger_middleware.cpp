#include "backend/contextual_logger_middleware.h"

#include "backend/request_context.h"

namespace backend {

log::Attrs RequestLogAttributes(const base::Context& ctx, const PluginContext& pctx) {
  log::Attrs attrs{"pluginId", pctx.PluginID, "pluginVersion", pctx.PluginVersion};
  std::string_view endpoint = EndpointFromContext(ctx);
  if (!endpoint.empty()) {
    attrs.emplace_back("endpoint");
    attrs.emplace_back(endpoint);
  }
  if (const auto& ds = pctx.DataSourceInstanceSettings) {
    attrs.emplace_back("dsName");
    attrs.emplace_back(ds->Name);
    attrs.emplace_back("dsUid");
    attrs.emplace_back(ds->UID);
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

QueryDataResult ContextualLoggerMiddleware::QueryData(const base::Context& ctx,
                                                      const QueryDataRequest& req) {
  return next().QueryData(WithRequestLogAttributes(ctx, req.PluginContext), req);
}

base::Result<CheckHealthResult> ContextualLoggerMiddleware::CheckHealth(
    const base::Context& ctx, const CheckHealthRequest& req) {
  return next().CheckHealth(WithRequestLogAttributes(ctx, req.PluginContext), req);
}

base::Result<CollectMetricsResult> ContextualLoggerMiddleware::CollectMetrics(
    const base::Context& ctx, const CollectMetricsRequest& req) {
  return next().CollectMetrics(WithRequestLogAttributes(ctx, req.PluginContext), req);
}

base::Error ContextualLoggerMiddleware::CallResource(const base::Context& ctx,
                                                     const CallResourceRequest& req,
                                                     CallResourceResponseSender& sender) {
  return next().CallResource(WithRequestLogAttributes(ctx, req.PluginContext), req, sender);
}

base::Result<SubscribeStreamResponse> ContextualLoggerMiddleware::SubscribeStream(
    const base::Context& ctx, const SubscribeStreamRequest& req) {
  return next().SubscribeStream(WithRequestLogAttributes(ctx, req.PluginContext), req);
}

base::Result<PublishStreamResponse> ContextualLoggerMiddleware::PublishStream(
    const base::Context& ctx, const PublishStreamRequest& req) {
  return next().PublishStream(WithRequestLogAttributes(ctx, req.PluginContext), req);
}

base::Error ContextualLoggerMiddleware::RunStream(const base::Context& ctx,
                                                  const RunStreamRequest& req,
                                                  StreamSender& sender) {
  return next().RunStream(WithRequestLogAttributes(ctx, req.PluginContext), req, sender);
}

base::Result<ValidationResponse> ContextualLoggerMiddleware::ValidateAdmission(
    const base::Context& ctx, const AdmissionRequest& req) {
  return next().ValidateAdmission(WithRequestLogAttributes(ctx, req.PluginContext), req);
}

base::Result<MutationResponse> ContextualLoggerMiddleware::MutateAdmission(
    const base::Context& ctx, const AdmissionRequest& req) {
  return next().MutateAdmission(WithRequestLogAttributes(ctx, req.PluginContext), req);
}

base::Result<ConversionResponse> ContextualLoggerMiddleware::ConvertObjects(
    const base::Context& ctx, const ConversionRequest& req) {
  return next().ConvertObjects(WithRequestLogAttributes(ctx, req.PluginContext), req);
}

std::shared_ptr<HandlerMiddleware> NewContextualLoggerMiddleware() {
  return MiddlewareOf<ContextualLoggerMiddleware>();
}

}  // namespace backend
