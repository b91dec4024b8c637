#include "backend/handler.h"

namespace backend {

namespace {
base::Error Missing(const char* what) {
  return base::NewError(std::string(what) + " handler not set");
}
}  // namespace

QueryDataResult Handlers::QueryData(const base::Context& ctx, const QueryDataRequest& req) {
  if (!QueryDataHandler) return Missing("query data");
  return QueryDataHandler->QueryData(ctx, req);
}

base::Error Handlers::QueryChunkedData(const base::Context& ctx, const QueryChunkedDataRequest& req,
                                       ChunkedDataWriter& writer) {
  if (!QueryChunkedDataHandler) return Missing("chunked query data");
  return QueryChunkedDataHandler->QueryChunkedData(ctx, req, writer);
}

base::Result<CheckHealthResult> Handlers::CheckHealth(const base::Context& ctx,
                                                      const CheckHealthRequest& req) {
  if (!CheckHealthHandler) return Missing("check health");
  return CheckHealthHandler->CheckHealth(ctx, req);
}

base::Result<CollectMetricsResult> Handlers::CollectMetrics(const base::Context& ctx,
                                                            const CollectMetricsRequest& req) {
  if (!CollectMetricsHandler) return Missing("collect metrics");
  return CollectMetricsHandler->CollectMetrics(ctx, req);
}

base::Error Handlers::CallResource(const base::Context& ctx, const CallResourceRequest& req,
                                   CallResourceResponseSender& sender) {
  if (!CallResourceHandler) return Missing("call resource");
  return CallResourceHandler->CallResource(ctx, req, sender);
}

base::Result<SubscribeStreamResponse> Handlers::SubscribeStream(const base::Context& ctx,
                                                                const SubscribeStreamRequest& req) {
  if (!StreamHandler) return Missing("stream");
  return StreamHandler->SubscribeStream(ctx, req);
}

base::Result<PublishStreamResponse> Handlers::PublishStream(const base::Context& ctx,
                                                            const PublishStreamRequest& req) {
  if (!StreamHandler) return Missing("stream");
  return StreamHandler->PublishStream(ctx, req);
}

base::Error Handlers::RunStream(const base::Context& ctx, const RunStreamRequest& req,
                                StreamSender& sender) {
  if (!StreamHandler) return Missing("stream");
  return StreamHandler->RunStream(ctx, req, sender);
}

base::Result<ValidationResponse> Handlers::ValidateAdmission(const base::Context& ctx,
                                                             const AdmissionRequest& req) {
  if (!AdmissionHandler) return Missing("admission");
  return AdmissionHandler->ValidateAdmission(ctx, req);
}

base::Result<MutationResponse> Handlers::MutateAdmission(const base::Context& ctx,
                                                         const AdmissionRequest& req) {
  if (!AdmissionHandler) return Missing("admission");
  return AdmissionHandler->MutateAdmission(ctx, req);
}

base::Result<ConversionResponse> Handlers::ConvertObjects(const base::Context& ctx,
                                                          const ConversionRequest& req) {
  if (!ConversionHandler) return Missing("conversion");
  return ConversionHandler->ConvertObjects(ctx, req);
}

}  // namespace backend
