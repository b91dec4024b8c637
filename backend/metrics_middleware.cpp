#include "backend/metrics_middleware.h"

#include "backend/request_context.h"
#include "experimental/status/source_context.h"

namespace backend {

RequestStatus QueryDataCallStatus(const QueryDataResult& result) {
  if (!result.ok()) return RequestStatusFromError(result.error());
  if (!*result) return RequestStatus::kError;
  return RequestStatusFromQueryDataResponse(result->get(), {});
}

void MetricsMiddleware::Count(const base::Context& ctx, const PluginContext& pctx,
                              RequestStatus status) const {
  std::string source = experimental::status::ErrorSourceFromContext(ctx).String();
  std::string_view endpoint = EndpointFromContext(ctx);
  std::string_view text = RequestStatusText(status);
  if (includePluginID_) {
    std::string_view values[] = {endpoint, text, source, pctx.PluginID};
    requestCounter_->WithLabelValues(values).Inc();
  } else {
    std::string_view values[] = {endpoint, text, source};
    requestCounter_->WithLabelValues(values).Inc();
  }
}

QueryDataResult MetricsMiddleware::QueryData(const base::Context& ctx,
                                             const QueryDataRequest& req) {
  auto result = next().QueryData(ctx, req);
  Count(ctx, req.PluginContext, QueryDataCallStatus(result));
  return result;
}

base::Result<CheckHealthResult> MetricsMiddleware::CheckHealth(const base::Context& ctx,
                                                               const CheckHealthRequest& req) {
  auto result = next().CheckHealth(ctx, req);
  Count(ctx, req.PluginContext, CallStatus(result));
  return result;
}

base::Result<CollectMetricsResult> MetricsMiddleware::CollectMetrics(
    const base::Context& ctx, const CollectMetricsRequest& req) {
  auto result = next().CollectMetrics(ctx, req);
  Count(ctx, req.PluginContext, CallStatus(result));
  return result;
}

base::Error MetricsMiddleware::CallResource(const base::Context& ctx,
                                            const CallResourceRequest& req,
                                            CallResourceResponseSender& sender) {
  auto err = next().CallResource(ctx, req, sender);
  Count(ctx, req.PluginContext, CallStatus(err));
  return err;
}

base::Result<SubscribeStreamResponse> MetricsMiddleware::SubscribeStream(
    const base::Context& ctx, const SubscribeStreamRequest& req) {
  auto result = next().SubscribeStream(ctx, req);
  Count(ctx, req.PluginContext, CallStatus(result));
  return result;
}

base::Result<PublishStreamResponse> MetricsMiddleware::PublishStream(
    const base::Context& ctx, const PublishStreamRequest& req) {
  auto result = next().PublishStream(ctx, req);
  Count(ctx, req.PluginContext, CallStatus(result));
  return result;
}

base::Error MetricsMiddleware::RunStream(const base::Context& ctx, const RunStreamRequest& req,
                                         StreamSender& sender) {
  auto err = next().RunStream(ctx, req, sender);
  Count(ctx, req.PluginContext, CallStatus(err));
  return err;
}

base::Result<ValidationResponse> MetricsMiddleware::ValidateAdmission(const base::Context& ctx,
                                                                      const AdmissionRequest& req) {
  auto result = next().ValidateAdmission(ctx, req);
  Count(ctx, req.PluginContext, CallStatus(result));
  return result;
}

base::Result<MutationResponse> MetricsMiddleware::MutateAdmission(const base::Context& ctx,
                                                                  const AdmissionRequest& req) {
  auto result = next().MutateAdmission(ctx, req);
  Count(ctx, req.PluginContext, CallStatus(result));
  return result;
}

base::Result<ConversionResponse> MetricsMiddleware::ConvertObjects(const base::Context& ctx,
                                                                   const ConversionRequest& req) {
  auto result = next().ConvertObjects(ctx, req);
  Count(ctx, req.PluginContext, CallStatus(result));
  return result;
}

std::shared_ptr<HandlerMiddleware> NewMetricsMiddleware(internal::metrics::Registry& registry,
                                                        std::string_view ns, bool includePluginID) {
  std::vector<std::string> labels = {"endpoint", "status", "status_source"};
  if (includePluginID) labels.emplace_back("plugin_id");
  auto counter = std::make_shared<internal::metrics::CounterVec>(
      internal::metrics::Opts{std::string(ns), "plugin", "request_total",
                              "The total amount of plugin requests"},
      std::move(labels));
  registry.MustRegister(counter);
  return std::make_shared<HandlerMiddlewareFunc>(
      [counter, includePluginID](std::shared_ptr<Handler> next) -> std::shared_ptr<Handler> {
        return std::make_shared<MetricsMiddleware>(std::move(next), counter, includePluginID);
      });
}

}  // namespace backend
