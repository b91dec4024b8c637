#include "backend/handler_middleware.h"

#include "backend/request_context.h"
#include "config/orvane_cfg.h"
#include "experimental/status/source_context.h"

namespace backend {

BaseHandler::BaseHandler(std::shared_ptr<Handler> next) : next_(std::move(next)) {
  if (!next_) base::ThrowPanic("next handler cannot be nil");
}

QueryDataResult BaseHandler::QueryData(const base::Context& ctx, const QueryDataRequest& req) {
  return next_->QueryData(ctx, req);
}

base::Error BaseHandler::QueryChunkedData(const base::Context& ctx,
                                          const QueryChunkedDataRequest& req,
                                          ChunkedDataWriter& writer) {
  return next_->QueryChunkedData(ctx, req, writer);
}

base::Result<CheckHealthResult> BaseHandler::CheckHealth(const base::Context& ctx,
                                                         const CheckHealthRequest& req) {
  return next_->CheckHealth(ctx, req);
}

base::Result<CollectMetricsResult> BaseHandler::CollectMetrics(const base::Context& ctx,
                                                               const CollectMetricsRequest& req) {
  return next_->CollectMetrics(ctx, req);
}

base::Error BaseHandler::CallResource(const base::Context& ctx, const CallResourceRequest& req,
                                      CallResourceResponseSender& sender) {
  return next_->CallResource(ctx, req, sender);
}

base::Result<SubscribeStreamResponse> BaseHandler::SubscribeStream(
    const base::Context& ctx, const SubscribeStreamRequest& req) {
  return next_->SubscribeStream(ctx, req);
}

base::Result<PublishStreamResponse> BaseHandler::PublishStream(const base::Context& ctx,
                                                               const PublishStreamRequest& req) {
  return next_->PublishStream(ctx, req);
}

base::Error BaseHandler::RunStream(const base::Context& ctx, const RunStreamRequest& req,
                                   StreamSender& sender) {
  return next_->RunStream(ctx, req, sender);
}

base::Result<ValidationResponse> BaseHandler::ValidateAdmission(const base::Context& ctx,
                                                                const AdmissionRequest& req) {
  return next_->ValidateAdmission(ctx, req);
}

base::Result<MutationResponse> BaseHandler::MutateAdmission(const base::Context& ctx,
                                                            const AdmissionRequest& req) {
  return next_->MutateAdmission(ctx, req);
}

base::Result<ConversionResponse> BaseHandler::ConvertObjects(const base::Context& ctx,
                                                             const ConversionRequest& req) {
  return next_->ConvertObjects(ctx, req);
}

base::Context WithRequestValues(const base::Context& ctx, std::string_view endpoint,
                                const PluginContext& pctx) {
  base::Context out = experimental::status::InitSource(ctx);
  out = WithEndpoint(out, endpoint);
  out = WithPluginContext(out, pctx);
  out = config::WithOrvaneConfig(out, pctx.OrvaneConfig);
  out = WithUser(out, pctx.User);
  return WithUserAgent(out, pctx.UserAgent);
}

QueryDataResult MiddlewareHandler::QueryData(const base::Context& ctx,
                                             const QueryDataRequest& req) {
  return outermost_->QueryData(WithRequestValues(ctx, kEndpointQueryData, req.PluginContext), req);
}

base::Error MiddlewareHandler::QueryChunkedData(const base::Context& ctx,
                                                const QueryChunkedDataRequest& req,
                                                ChunkedDataWriter& writer) {
  return outermost_->QueryChunkedData(
      WithRequestValues(ctx, kEndpointQueryChunkedData, req.PluginContext), req, writer);
}

base::Result<CheckHealthResult> MiddlewareHandler::CheckHealth(const base::Context& ctx,
                                                               const CheckHealthRequest& req) {
  return outermost_->CheckHealth(WithRequestValues(ctx, kEndpointCheckHealth, req.PluginContext),
                                 req);
}

base::Result<CollectMetricsResult> MiddlewareHandler::CollectMetrics(
    const base::Context& ctx, const CollectMetricsRequest& req) {
  return outermost_->CollectMetrics(
      WithRequestValues(ctx, kEndpointCollectMetrics, req.PluginContext), req);
}

base::Error MiddlewareHandler::CallResource(const base::Context& ctx,
                                            const CallResourceRequest& req,
                                            CallResourceResponseSender& sender) {
  return outermost_->CallResource(WithRequestValues(ctx, kEndpointCallResource, req.PluginContext),
                                  req, sender);
}

base::Result<SubscribeStreamResponse> MiddlewareHandler::SubscribeStream(
    const base::Context& ctx, const SubscribeStreamRequest& req) {
  return outermost_->SubscribeStream(
      WithRequestValues(ctx, kEndpointSubscribeStream, req.PluginContext), req);
}

base::Result<PublishStreamResponse> MiddlewareHandler::PublishStream(
    const base::Context& ctx, const PublishStreamRequest& req) {
  return outermost_->PublishStream(
      WithRequestValues(ctx, kEndpointPublishStream, req.PluginContext), req);
}

base::Error MiddlewareHandler::RunStream(const base::Context& ctx, const RunStreamRequest& req,
                                         StreamSender& sender) {
  return outermost_->RunStream(WithRequestValues(ctx, kEndpointRunStream, req.PluginContext), req,
                               sender);
}

base::Result<ValidationResponse> MiddlewareHandler::ValidateAdmission(const base::Context& ctx,
                                                                      const AdmissionRequest& req) {
  return outermost_->ValidateAdmission(
      WithRequestValues(ctx, kEndpointValidateAdmission, req.PluginContext), req);
}

base::Result<MutationResponse> MiddlewareHandler::MutateAdmission(const base::Context& ctx,
                                                                  const AdmissionRequest& req) {
  return outermost_->MutateAdmission(
      WithRequestValues(ctx, kEndpointMutateAdmission, req.PluginContext), req);
}

base::Result<ConversionResponse> MiddlewareHandler::ConvertObjects(const base::Context& ctx,
                                                                   const ConversionRequest& req) {
  return outermost_->ConvertObjects(
      WithRequestValues(ctx, kEndpointConvertObjects, req.PluginContext), req);
}

base::Result<std::shared_ptr<MiddlewareHandler>> HandlerFromMiddlewares(
    std::shared_ptr<Handler> finalHandler, const HandlerMiddlewares& middlewares) {
  if (!finalHandler) return base::NewError("finalHandler cannot be nil");
  std::shared_ptr<Handler> handler = std::move(finalHandler);
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) {
    if (*it) handler = (*it)->CreateHandlerMiddleware(std::move(handler));
  }
  return std::make_shared<MiddlewareHandler>(std::move(handler));
}

}  // namespace backend
